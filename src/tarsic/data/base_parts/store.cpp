// The dataset's reach into the tracking store: its client, the registry's
// experiment, the search of its runs and the JSON files beside them.
#include <tarsic_tk/files.hpp>
#include <tarsic_tk/store.hpp>

#include "tarsic/data/base_parts/dataset.hpp"

namespace tarsic::data::base_parts {

py::object client(py::handle self) {
  py::object c = self.attr("mlflow_client");
  if (c.is_none()) {
    self.attr("_init_mlflow_settings")();
    c = self.attr("mlflow_client");
  }
  return c;
}

std::string registry_experiment(py::handle self) {
  py::object id = self.attr("_registry_experiment_id");
  if (!id.is_none()) return id.cast<std::string>();
  py::object c = client(self);
  py::object name = self.attr("_experiment_name");
  py::object exp = c.attr("get_experiment_by_name")(name);
  std::string out;
  if (exp.is_none()) {
    py::dict tags;
    tags["register_purpose"] = "True";
    py::dict kw;
    kw["tags"] = tags;
    out = c.attr("create_experiment")(name, **kw).cast<std::string>();
  } else {
    if (py::str(exp.attr("lifecycle_stage")).cast<std::string>() == "deleted")
      c.attr("restore_experiment")(exp.attr("experiment_id"));
    out = exp.attr("experiment_id").cast<std::string>();
  }
  py::setattr(self, "_registry_experiment_id", py::str(out));
  return out;
}

// Completed runs of the registry, newest first; names compared here, never
// written into a search filter. A run a killed writer left unfinished is
// no version of the dataset, nor is one superseded (kept only for the stored
// records that read their rows from it).
py::list dataset_runs(py::handle self, py::handle name) {
  py::object c = client(self);
  py::object superseded = tk::lookup("tarsic.utils.constants.TARSIC_SUPERSEDED_TAG");
  py::list ids;
  ids.append(py::str(registry_experiment(self)));
  py::dict kw;
  kw["max_results"] = 50000;
  py::list order;
  order.append("attributes.start_time DESC");
  kw["order_by"] = order;
  py::list out;
  for (auto run : c.attr("search_runs")(ids, **kw)) {
    py::dict tags = run.attr("data").attr("tags");
    if (!tags.contains("dataset_name")) continue;
    if (!name.is_none() && !py::object(tags["dataset_name"]).equal(name)) continue;
    if (!tk::store::finished(run)) continue;
    if (tags.contains(superseded) && py::str(tags[superseded]).cast<std::string>() == "True") continue;
    out.append(run);
  }
  return out;
}

std::string artifact_folder(py::handle run) { return py::str(tk::store::artifacts(run)).cast<std::string>(); }

// Whether run `a` was started after run `b` (ties broken by id, so two
// writers agree on which is newer).
bool newer(py::handle a, py::handle b) {
  long long ta = a.attr("info").attr("start_time").cast<long long>();
  long long tb = b.attr("info").attr("start_time").cast<long long>();
  if (ta != tb) return ta > tb;
  return py::str(a.attr("info").attr("run_id")).cast<std::string>() >
         py::str(b.attr("info").attr("run_id")).cast<std::string>();
}

py::object read_json(const std::string& path) {
  return tk::with_file(
      py::str(path), "r", [](py::object f) { return py::object(tk::lookup("json.load")(f)); }, "utf-8");
}

void write_json(const std::string& path, py::handle value) {
  py::dict dkw;
  dkw["cls"] = tk::lookup("tarsic.utils.helper.NumpyEncoder");
  tk::with_file(
      py::str(path), "w", [&](py::object f) { return py::object(tk::lookup("json.dump")(value, f, **dkw)); },
      "utf-8");
}

void define_store(tk::Class& c) {
  using tk::arg;
  using tk::Type;
  c.def("_init_mlflow_settings", {},
        [](tk::Call& call) -> py::object {
          py::object self = call.self();
          py::object config = tk::lookup("tarsic.utils.mlflow.get_mlflow_config")();
          tk::store::open(config[py::int_(1)]);
          py::dict kw;
          kw["tracking_uri"] = config[py::int_(1)];
          py::setattr(self, "mlflow_client", tk::lookup("mlflow.tracking.MlflowClient")(**kw));
          py::setattr(self, "_registry_experiment_id", none());
          return none();
        },
        "Point the tracking library at the store and make the dataset's tracking client.");
}

}  // namespace tarsic::data::base_parts
