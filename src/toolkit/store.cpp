/*
 * Finds where a run's files lie relative to the tracking home, checks names before they become
 * paths, and turns failures of the store into errors that name their cause. The home's location
 * and the error class come from two Python modules handed in through provide_settings and
 * provide_errors; code that needs one of them raises RuntimeError until it has arrived. Artifact
 * addresses and the home are both resolved before they are compared, so links and relative parts
 * do not blur which lies inside which. The last functions open a store quietly and drop what the
 * tracking library caches about one.
 */
#include <tarsic_tk/store.hpp>

#include <functional>

namespace tarsic {
namespace tk {
namespace store {

namespace {

// kept for the life of the process, past the interpreter's own teardown
py::object*& settings_slot() {
  // Returned as a reference to the pointer itself, so the provide functions can fill it; null
  // means the module has not been handed in yet.
  static py::object* slot = nullptr;
  return slot;
}
py::object*& errors_slot() {
  static py::object* slot = nullptr;
  return slot;
}

py::object provided(py::object*& slot, const char* what) {
  if (!slot)
    raise(PyExc_RuntimeError, std::string("The tracking store is not set up: its ") + what +
                                  " module has not been loaded.");
  return *slot;
}

// Asked afresh on each call, so a changed setting is seen by the next lookup. Item 2 of the result
// is read as the home's path.
py::object home_config() { return provided(settings_slot(), "settings").attr("get_mlflow_config")(); }

py::object store_error_class() { return provided(errors_slot(), "exceptions").attr("StoreError"); }

}  // namespace

void provide_settings(py::handle settings_module) {
  // Borrowing adds a reference, so the slot keeps the module alive after the caller's handle is
  // gone.
  settings_slot() = new py::object(py::reinterpret_borrow<py::object>(settings_module));
}

void provide_errors(py::handle exceptions_module) {
  errors_slot() = new py::object(py::reinterpret_borrow<py::object>(exceptions_module));
}

// Returns the message rather than raising, so callers can choose the exception; an empty string
// means no problem was found. An empty name passes here.
std::string name_problem(const std::string& value, const char* what, bool is_path) {
  bool bad = value.find('\'') != std::string::npos || value.find('"') != std::string::npos ||
             value.find('\\') != std::string::npos || value.find('\0') != std::string::npos;
  // The dots are compared with the whole name: ".." is refused, "a..b" passes.
  if (is_path) bad = bad || value.find('/') != std::string::npos || value == "." || value == "..";
  if (bad)
    return std::string("Invalid ") + what + " " + py::repr(py::str(value)).cast<std::string>() + ": it may not hold '/', '\\', a quote or NUL, nor be '.' or '..'.";
  // a name becomes a folder or file name, with a suffix or two, under a 255-byte limit
  if (is_path && value.size() > kMaxNameBytes)
    return std::string("Invalid ") + what + " " + py::repr(py::object(py::str(value)[py::slice(0, 20, 1)]) + py::str("...")).cast<std::string>() +
           ": it may be at most " + std::to_string(kMaxNameBytes) + " bytes long, got " + std::to_string(value.size()) + ".";
  return {};
}

void check_name(const std::string& value, const char* what, bool is_path) {
  std::string problem = name_problem(value, what, is_path);
  if (!problem.empty()) throw py::value_error(problem);
}

std::string typed_name_problem(const std::string& value, const char* what) {
  // Tested here because name_problem lets an empty name through. The first rule broken is the one
  // reported.
  if (value.empty()) return std::string("The ") + what + " can not be empty";
  // white space as Python sees it, so a no-break space counts too
  for (auto ch : py::str(value))
    if (py::bool_(ch.attr("isspace")())) return std::string("There can not be space in ") + what;
  // the experiment's tags join dataset and model names with "," and ":"
  for (const char* bad : {",", ":"})
    if (value.find(bad) != std::string::npos) return std::string("There can not be \"") + bad + "\" in " + what;
  return name_problem(value, what, true);
}

py::object run_folder(py::handle run) {
  py::object uri = run.attr("info").attr("artifact_uri");
  if (uri.is_none()) return py::none();
  py::object parsed = lookup("urllib.parse.urlparse")(uri);
  std::string scheme = py::str(parsed.attr("scheme"));
  // An address without a scheme is a plain path and counts as local, like "file".
  if (scheme != "file" && !scheme.empty()) return py::none();
  py::object Path = lookup("pathlib.Path");
  py::object artifacts = Path(lookup("urllib.parse.unquote")(parsed.attr("path"))).attr("resolve")();
  py::object folder = artifacts.attr("parent");
  py::object root = Path(home_config()[py::int_(2)]).attr("resolve")();
  if (!py::bool_(folder.attr("is_relative_to")(root)) || folder.equal(root)) return py::none();
  return folder;
}

namespace {

py::object home_root() {
  return lookup("pathlib.Path")(home_config()[py::int_(2)]).attr("resolve")();
}

// Reads the address as run_folder does, but returns the artifacts directory itself and leaves the
// comparison with the home to the caller.
py::object address_path(py::handle run) {
  py::object uri = run.attr("info").attr("artifact_uri");
  if (uri.is_none()) return py::none();
  py::object parsed = lookup("urllib.parse.urlparse")(uri);
  std::string scheme = py::str(parsed.attr("scheme"));
  if (scheme != "file" && !scheme.empty()) return py::none();
  return lookup("pathlib.Path")(lookup("urllib.parse.unquote")(parsed.attr("path"))).attr("resolve")();
}

[[noreturn]] void store_error(const std::string& message) {
  raise(store_error_class(), message);
}

}  // namespace

bool finished(py::handle run) {
  return py::str(run.attr("info").attr("status")).cast<std::string>() == "FINISHED";
}

py::object artifacts(py::handle run) {
  py::object root = home_root();
  py::object path = address_path(run);
  if (path.is_none()) store_error("The run " + py::str(run.attr("info").attr("run_id")).cast<std::string>() +
                                  " keeps its files outside the local tracking home.");
  if (py::bool_(path.attr("is_relative_to")(root))) return path;
  // <experiment>/<run>/artifacts of the old home, found again inside this one
  py::object parts = path.attr("parts");
  Py_ssize_t n = py::len(parts);
  // An address /old/3/ab/artifacts is looked for as 3/ab/artifacts under the present home; shorter
  // paths lack the three parts this needs.
  if (n >= 3) {
    py::object moved = root / py::object(parts[py::int_(n - 3)]) / py::object(parts[py::int_(n - 2)]) /
                       py::object(parts[py::int_(n - 1)]);
    // Accepted only when the directory exists, otherwise the error below names both places.
    if (py::bool_(moved.attr("is_dir")())) return moved;
  }
  store_error("The files of run " + py::str(run.attr("info").attr("run_id")).cast<std::string>() + " lie in " +
              py::str(path).cast<std::string>() + ", outside the tracking home " + py::str(root).cast<std::string>() +
              " (was the home copied or moved?), and are not found inside it.");
}

// Stricter than artifacts: a folder found again inside the home does not count, because new files
// would be written to the recorded address.
void check_inside_home(py::handle run, const std::string& what) {
  py::object root = home_root();
  py::object path = address_path(run);
  if (!path.is_none() && py::bool_(path.attr("is_relative_to")(root))) return;
  std::string where = path.is_none() ? py::str(run.attr("info").attr("artifact_uri")).cast<std::string>()
                                     : py::str(path).cast<std::string>();
  store_error(what + " failed: the tracking store would write its files to " + where +
              ", outside the tracking home " + py::str(root).cast<std::string>() +
              " (a home copied or moved keeps its experiments' old folders; register into a new "
              "home or the original one). Nothing was registered.");
}

py::object guarded(const std::string& what, const std::function<py::object()>& body) {
  try {
    return body();
  } catch (py::error_already_set& e) {
    // An error that is already a StoreError carries its own message and passes unchanged.
    if (e.matches(store_error_class())) throw;
    std::string text = py::str(e.value()).cast<std::string>();
    std::string cause;
    int errno_value = 0;
    if (e.matches(PyExc_OSError)) {
      py::object no = py::getattr(e.value(), "errno", py::none());
      // An OSError built from a message alone has None as errno; the value then stays 0 and
      // matches no case below.
      if (!no.is_none()) errno_value = no.cast<int>();
    }
    // The text is searched as well as errno because database errors carry no errno. A permission
    // error counts as a read-only store only when its text holds the home's path, so a denied
    // /data/x.csv elsewhere keeps its own error.
    if (text.find("database or disk is full") != std::string::npos || errno_value == 28 /* ENOSPC */ ||
        errno_value == 122 /* EDQUOT */)
      cause = "the disk of the tracking store is full";
    else if (text.find("readonly database") != std::string::npos || errno_value == 30 /* EROFS */ ||
             ((errno_value == 13 /* EACCES */ || errno_value == 1 /* EPERM */) &&
              text.find(py::str(home_root()).cast<std::string>()) != std::string::npos))
      cause = "the tracking store is read-only";
    else if (text.find("database is locked") != std::string::npos)
      cause = "the tracking store's database is locked by another process";
    if (cause.empty()) throw;
    // Sets the new error with the first as its cause; the throw below then carries that pending
    // error through C++.
    py::raise_from(e, store_error_class().ptr(),
                   (what + " failed: " + cause + ". Nothing was registered.").c_str());
    throw py::error_already_set();
  }
}

void checkpoint(const char* point) {
  if (!settings_slot()) return;  // no hook can be set before the settings module loads
  // Looked up on every call, so a hook may be set or removed at any time, and what it raises
  // reaches the caller.
  py::object hook = py::getattr(*settings_slot(), "_store_checkpoint", py::none());
  if (!hook.is_none()) hook(point);
}

void discard_run(py::handle client, py::handle run) {
  // A run whose folder is not inside the home keeps its files, and only its record is deleted.
  py::object folder = run_folder(run);
  if (!folder.is_none()) {
    py::dict kw;
    kw["ignore_errors"] = true;
    lookup("shutil.rmtree")(folder, **kw);
  }
  try {
    client.attr("delete_run")(run.attr("info").attr("run_id"));
  } catch (py::error_already_set& e) {
    // removed already, by another process's override
    if (!e.matches(lookup("mlflow.exceptions.MlflowException"))) throw;
  }
}

void open(py::handle address) {
  py::object logging = import("logging");
  // The level is read first because logging.disable acts on the whole process and both ways out
  // must put it back.
  py::object previous = logging.attr("root").attr("manager").attr("disable");
  logging.attr("disable")(logging.attr("INFO"));
  try {
    lookup("mlflow.set_tracking_uri")(address);
    // Asking for the store here makes it get built while messages up to INFO are silenced.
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
    // the map's name differs between releases of the tracking library
    for (const char* map : {"_engine_map", "_db_uri_sql_alchemy_engine_map"}) {
      py::object engines = py::getattr(store_class, map, py::none());
      if (engines.is_none() || !engines.contains(py::str(address))) continue;
      // Taken out of the map before disposal, so a later store for this address builds a new
      // engine instead of finding the disposed one.
      engines.attr("pop")(py::str(address)).attr("dispose")();
    }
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
    // Clearing empties the whole cache, so stores of other addresses are built again too.
    if (!cached.is_none() && py::hasattr(cached, "cache_clear")) cached.attr("cache_clear")();
  }
  try {
    py::object fluent = import("mlflow.tracking.fluent");
    // An experiment id belongs to the store it came from and could name a different experiment in
    // the next one.
    if (py::hasattr(fluent, "_active_experiment_id")) fluent.attr("_active_experiment_id") = py::none();
  } catch (py::error_already_set&) {
  }
}

}  // namespace store
}  // namespace tk
}  // namespace tarsic
