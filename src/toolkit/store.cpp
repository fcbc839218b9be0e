#include <tarsic_tk/store.hpp>

namespace tarsic {
namespace tk {
namespace store {

void check_name(const std::string& value, const char* what, bool is_path) {
  bool bad = value.find('\'') != std::string::npos || value.find('"') != std::string::npos ||
             value.find('\\') != std::string::npos || value.find('\0') != std::string::npos;
  if (is_path) bad = bad || value.find('/') != std::string::npos || value == "." || value == "..";
  if (bad)
    throw py::value_error(std::string("Invalid ") + what + " " + py::repr(py::str(value)).cast<std::string>() +
                          ": it may not hold '/', '\\', a quote or NUL, nor be '.' or '..'.");
}

py::object run_folder(py::handle run) {
  py::object uri = run.attr("info").attr("artifact_uri");
  if (uri.is_none()) return py::none();
  py::object parsed = lookup("urllib.parse.urlparse")(uri);
  std::string scheme = py::str(parsed.attr("scheme"));
  if (scheme != "file" && !scheme.empty()) return py::none();
  py::object Path = lookup("pathlib.Path");
  py::object artifacts = Path(lookup("urllib.parse.unquote")(parsed.attr("path"))).attr("resolve")();
  py::object folder = artifacts.attr("parent");
  py::object root = Path(lookup("tarsic.utils.mlflow.get_mlflow_config")()[py::int_(2)]).attr("resolve")();
  if (!py::bool_(folder.attr("is_relative_to")(root)) || folder.equal(root)) return py::none();
  return folder;
}

void discard_run(py::handle client, py::handle run) {
  py::object folder = run_folder(run);
  if (!folder.is_none()) {
    py::dict kw;
    kw["ignore_errors"] = true;
    lookup("shutil.rmtree")(folder, **kw);
  }
  client.attr("delete_run")(run.attr("info").attr("run_id"));
}

void open(py::handle address) {
  py::object logging = import("logging");
  py::object previous = logging.attr("root").attr("manager").attr("disable");
  logging.attr("disable")(logging.attr("INFO"));
  try {
    lookup("mlflow.set_tracking_uri")(address);
    lookup("mlflow.tracking._tracking_service.utils._get_store")();
  } catch (...) {
    logging.attr("disable")(previous);
    throw;
  }
  logging.attr("disable")(previous);
}

void forget_cached_stores(const std::string& address) {
  // engines are kept per database address by the store classes themselves
  for (const char* cls : {"mlflow.store.tracking.sqlalchemy_store.SqlAlchemyStore",
                          "mlflow.store.model_registry.sqlalchemy_store.SqlAlchemyStore"}) {
    py::object store_class;
    try {
      store_class = lookup(cls);
    } catch (py::error_already_set&) {
      continue;
    }
    py::object engines = py::getattr(store_class, "_db_uri_sql_alchemy_engine_map", py::none());
    if (engines.is_none() || !engines.contains(py::str(address))) continue;
    py::object engine = engines.attr("pop")(py::str(address));
    engine.attr("dispose")();
  }
  for (const char* where : {"mlflow.tracking._tracking_service.utils._tracking_store_registry",
                            "mlflow.tracking._model_registry.utils._model_registry_store_registry"}) {
    py::object registry;
    try {
      registry = lookup(where);
    } catch (py::error_already_set&) {
      continue;  // another layout of the tracking library: nothing cached to forget
    }
    py::object cached = py::getattr(registry, "_get_store_with_resolved_uri", py::none());
    if (!cached.is_none() && py::hasattr(cached, "cache_clear")) cached.attr("cache_clear")();
  }
  try {
    py::object fluent = import("mlflow.tracking.fluent");
    if (py::hasattr(fluent, "_active_experiment_id")) fluent.attr("_active_experiment_id") = py::none();
  } catch (py::error_already_set&) {
  }
}

}  // namespace store
}  // namespace tk
}  // namespace tarsic
