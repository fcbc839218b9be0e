// The registry of datasets in the tracking store: registering a dataset
// (tables, metadata, splits, extra datasets), listing, loading back and
// deleting registered ones.
#include <tarsic_tk/categories.hpp>
#include <tarsic_tk/store.hpp>

#include "tarsic/data/base_parts/dataset.hpp"

namespace tarsic::data::base_parts {

namespace {

// Where a version of a dataset would go: a run a stored record still reads its
// rows from is marked superseded and keeps its files (no listing or loading by
// name sees it); any other run is removed with its files.
void retire_run(py::handle c, py::handle run) {
  py::object current;
  try {
    current = c.attr("get_run")(run.attr("info").attr("run_id"));  // its tags as they are now
  } catch (py::error_already_set& e) {
    // Only the store's own exception is read as "the run is gone". Other Python errors are
    // rethrown, so a failure of another kind is not mistaken for a finished removal.
    if (!e.matches(tk::lookup("mlflow.exceptions.MlflowException"))) throw;
    return;  // removed already, by another process's override
  }
  py::dict tags = current.attr("data").attr("tags");
  py::object kept = tk::lookup("tarsic.utils.constants.TARSIC_KEPT_FOR_RECORDS_TAG");
  // The tag counts only when its text is exactly "True". A run without the tag, or with another
  // value, falls through to the removal below.
  if (tags.contains(kept) && py::str(tags[kept]).cast<std::string>() == "True") {
    c.attr("set_tag")(current.attr("info").attr("run_id"), tk::lookup("tarsic.utils.constants.TARSIC_SUPERSEDED_TAG"),
                      "True");
    return;
  }
  tk::store::discard_run(c, current);
}

// Gives an index a form that JSON can hold: `tolist` turns numpy integers into plain Python ints,
// so an int64 array of 3 and 5 becomes [3, 5]. None stays None, which keeps "no index" apart from
// an empty one. `load_run` turns the lists back into arrays.
py::object index_list(py::handle idx) {
  if (idx.is_none()) return none();
  return np("asarray")(idx).attr("tolist")();
}

// Registers in three stages: check the name and build the tags, write the files to a temporary
// folder, then upload them as a new run and retire the older versions. The dataset's own tags and
// name are set only after the upload succeeded.
void do_register(py::handle self, py::handle name_arg, py::handle override_arg, py::handle tags_arg) {
  require_data(self);
  py::object name = name_arg.is_none() ? self.attr("name") : py::reinterpret_borrow<py::object>(name_arg);
  // An empty string is refused as well as None.
  if (name.is_none() || py::len(name) == 0) value_error("A registered dataset needs a name.");
  // This list serves the override check only. The versions to retire are queried again after the
  // upload, since other writers may have finished runs in between.
  py::list existing = dataset_runs(self, name);
  if (!existing.empty() && !truthy(override_arg))
    value_error("This name is registered before. Please set override=True to register.");

  py::object schema = schema_of(self);
  py::dict tags;
  // Tags passed in replace the schema's tags and are not merged with them: an empty dict is not
  // None, so it drops the schema's tags.
  py::object given = tags_arg.is_none() ? schema.attr("tags") : py::reinterpret_borrow<py::object>(tags_arg);
  // Copied entry by entry, so the keys added below do not end up in the caller's dict.
  if (!given.is_none())
    for (auto kv : py::reinterpret_borrow<py::dict>(given)) tags[kv.first] = kv.second;
  py::dict sizes;
  for (auto split : self.attr("get_data_list")()) {
    py::dict kw;
    kw["dataset"] = split;
    sizes[split] = py::int_(py::len(self.attr("get_data")(**kw)));
  }
  // Set after the copy, so these two keys win over tags of the same name. The sizes are stored as
  // text: splits 'a' of 80 rows and 'b' of 20 give "{'a': 80, 'b': 20}".
  tags["data_splits"] = py::str(sizes);
  tags["splitted"] = has_split(self) ? "True" : "False";

  py::object folder = tk::lookup("tempfile.mkdtemp")();
  std::string dir = folder.cast<std::string>();
  try {
    // The keys of this dict become keyword arguments of `DataSchema` in `load_run`, so a key added
    // here must be one its constructor accepts.
    py::dict layout = schema.attr("to_dict")();
    layout["name"] = name;
    layout["tags"] = tags;
    for (const char* k : {"train_idx", "test_idx", "inactive_sample_idx", "inactive_sample_idx_train",
                          "inactive_sample_idx_test"})
      layout[k] = index_list(layout[k]);
    py::dict state;
    state["schema"] = layout;
    state["protected_features"] = self.attr("_protected_features");
    // the names behind encoded categories: the fitted steps are not stored, the charts need them
    py::dict categories;
    // Only features for which `category_names` returns something get an entry. The others are left
    // out instead of being stored as None.
    for (auto n : self.attr("all_feature_names")) {
      py::object names = tk::category_names(self, n);
      if (!names.is_none()) categories[n] = names;
    }
    state["category_names"] = categories;
    // The order of this list ties names to files: position i here is the i in the file names
    // below, and `load_run` relies on the same order.
    py::list extra_names;
    for (auto kv : raw_extras(self)) extra_names.append(kv.first);
    state["extra_names"] = extra_names;
    // The names of the files to upload. A file saved to the folder but not added here would never
    // reach the store.
    std::vector<std::string> written = {"data.pkl", "raw_data.pkl", "tags.json"};
    raw_table(self).attr("to_pickle")(dir + "/raw_data.pkl");
    work_table(self).attr("to_pickle")(dir + "/data.pkl");
    write_json(dir + "/tags.json", tags);
    // extras by position, so user names never become file names
    for (std::size_t i = 0; i < extra_names.size(); ++i) {
      // The first extra dataset, i = 0, goes to raw_extra_0.pkl and extra_0.pkl. `load_run` builds
      // the same names, so both places must change together.
      std::string raw_file = "raw_extra_" + std::to_string(i) + ".pkl", file = "extra_" + std::to_string(i) + ".pkl";
      raw_extras(self)[extra_names[i]].attr("to_pickle")(dir + "/" + raw_file);
      extras(self)[extra_names[i]].attr("to_pickle")(dir + "/" + file);
      written.push_back(raw_file);
      written.push_back(file);
    }
    write_json(dir + "/schema.json", state);
    written.push_back("schema.json");
    py::object c = client(self);
    py::dict run_tags;
    run_tags["dataset_name"] = name;
    run_tags["mlflow.runName"] = name;
    run_tags[tk::lookup("tarsic.utils.constants.TARSIC_DATASET_TAG")] = "True";
    // `time.time()` gives seconds. They are scaled to milliseconds, cut to a whole number and
    // stored as text, so 1.5 becomes "1500". `registered_frame` parses it back with int.
    run_tags["updated_ms"] = py::str(py::int_(static_cast<long long>(tk::lookup("time.time")().cast<double>() * 1000.0)));
    py::dict kw;
    kw["tags"] = run_tags;
    std::string what = "Registering the dataset " + py::repr(name).cast<std::string>();
    tk::store::guarded(what, [&]() -> py::object {
      // The run carries its dataset name from creation, but `dataset_runs` returns completed runs
      // only, so it stays out of listings during the upload.
      py::object run = c.attr("create_run")(registry_experiment(self), **kw);
      py::object run_id = run.attr("info").attr("run_id");
      // the new version is written whole and marked finished before the old
      // ones go, so a failed or killed write leaves the earlier version loadable
      try {
        tk::store::check_inside_home(run, what);
        for (const std::string& file : written) {
          c.attr("log_artifact")(run_id, dir + "/" + file);
          tk::store::checkpoint("dataset artifact written");
        }
        // From here on the run counts as completed. It must follow the last upload, or a loader
        // could pick a version with files missing.
        c.attr("set_terminated")(run_id);
      } catch (...) {
        // An error from the clean-up is swallowed here so that the rethrow below reports the
        // original failure, not the clean-up's.
        try {
          tk::store::discard_run(c, run);
        } catch (py::error_already_set&) {
          // the store refuses even the clean-up: the unfinished run is ignored by every loader
        }
        throw;
      }
      // Outside the inner try on purpose: an error from here on no longer discards the new run,
      // which is already complete.
      tk::store::checkpoint("dataset finished");
      // every completed version older than this one goes, including one a
      // concurrent writer finished meanwhile; a newer one stays
      py::object mine = c.attr("get_run")(run_id);
      // The query also returns the new run, which did not start after itself and so stays. With
      // runs started at 10, 20 and 30, and this one at 20, only the run from 10 is retired.
      for (auto old_run : dataset_runs(self, name))
        if (newer(mine, old_run)) retire_run(c, old_run);
      return py::none();
    });
  } catch (...) {
    // The second argument is `ignore_errors`, so a folder that can't be removed does not replace
    // the exception being rethrown.
    tk::lookup("shutil.rmtree")(dir, true);
    throw;
  }
  tk::lookup("shutil.rmtree")(dir, true);
  // Reached only after the store work succeeded, so a failed registration does not get as far as
  // changing the schema's tags and name here.
  schema.attr("set_tags")(tags);
  schema.attr("set_name")(name);
}

py::object read_pickle(const std::string& path) { return pd("read_pickle")(path); }

// Replaces the dataset by the registered version held in `run`.
void load_run(py::handle self, py::handle run, py::handle name) {
  std::string dir = artifact_folder(run);
  py::dict state = read_json(dir + "/schema.json");
  py::dict layout = state["schema"];
  py::object schema = tk::lookup("tarsic.data.schema.DataSchema")(**layout);
  py::object raw = read_pickle(dir + "/raw_data.pkl");
  py::object data = read_pickle(dir + "/data.pkl");
  py::dict raw_extra, extra;
  py::list names = state["extra_names"];
  for (std::size_t i = 0; i < names.size(); ++i) {
    raw_extra[names[i]] = read_pickle(dir + "/raw_extra_" + std::to_string(i) + ".pkl");
    extra[names[i]] = read_pickle(dir + "/extra_" + std::to_string(i) + ".pkl");
  }
  // everything read first: a damaged entry leaves the dataset as it was
  auto to_array = [&](const char* getter, const char* setter) {
    // The dtype is given because numpy makes a float64 array of an empty list, and floats can't
    // serve as row positions. An index that is None is left alone.
    py::object v = schema.attr(getter);
    if (!v.is_none()) schema.attr(setter)(np("asarray")(v, "int64"));
  };
  // For the train and test index the getter has a `raw_` prefix that the setter lacks.
  to_array("raw_train_idx", "set_train_idx");
  to_array("raw_test_idx", "set_test_idx");
  to_array("inactive_sample_idx", "set_inactive_sample_idx");
  to_array("inactive_sample_idx_train", "set_inactive_sample_idx_train");
  to_array("inactive_sample_idx_test", "set_inactive_sample_idx_test");
  schema.attr("set_name")(name);
  py::setattr(self, "schema", schema);
  py::setattr(self, "_raw_data", raw);
  py::setattr(self, "_data", data);
  py::setattr(self, "_raw_extra_data", raw_extra);
  py::setattr(self, "_extra_data", extra);
  py::setattr(self, "_protected_features", py::list(state["protected_features"]));
  // An entry stored without category names still loads, with an empty dict in their place.
  py::setattr(self, "_stored_categories", state.contains("category_names") ? py::dict(state["category_names"]) : py::dict());
}

void do_load_registered(py::handle self, py::handle name) {
  py::list runs = dataset_runs(self, name);
  if (runs.empty()) value_error("No registered dataset " + py::str(name).cast<std::string>());
  // Runs come newest first, so the first one is the latest version.
  load_run(self, runs[0], name);
}

// The finished dataset run `run_id` of this registry, superseded or not; None
// when the registry holds no such run.
py::object registry_run(py::handle self, py::handle run_id) {
  py::object run;
  try {
    run = client(self).attr("get_run")(run_id);
  } catch (py::error_already_set& e) {
    if (!e.matches(tk::lookup("mlflow.exceptions.MlflowException"))) throw;
    return none();
  }
  py::dict tags = run.attr("data").attr("tags");
  // `get_run` finds a run of any experiment, and also one marked deleted, so the id alone proves
  // nothing. The run must be active, belong to this registry, carry a dataset name and be
  // finished.
  if (py::str(run.attr("info").attr("lifecycle_stage")).cast<std::string>() != "active" ||
      py::str(run.attr("info").attr("experiment_id")).cast<std::string>() != registry_experiment(self) ||
      !tags.contains("dataset_name") || !tk::store::finished(run))
    return none();
  return run;
}

// Builds one row per dataset name from three lists that grow in step. Keeping the first run seen
// of each name gives the newest, because `dataset_runs` sorts that way.
py::object registered_frame(py::handle self, py::handle name) {
  py::list names, times, tags;
  py::set listed;
  for (auto run : dataset_runs(self, name)) {
    py::dict t = run.attr("data").attr("tags");
    // an older version a killed re-registration left behind: the newest counts
    if (listed.contains(t["dataset_name"])) continue;
    listed.add(t["dataset_name"]);
    names.append(t["dataset_name"]);
    // Without the tag, the run's start time is used, which MLflow also keeps in milliseconds.
    py::object ms = t.contains("updated_ms") ? py::object(py::int_(t["updated_ms"])) : run.attr("info").attr("start_time");
    times.append(tk::lookup("tarsic.utils.helper.convert_timestamp_to_datetime")(ms));
    py::object tag_dict = py::dict();
    try {
      tag_dict = read_json(artifact_folder(run) + "/tags.json");
    } catch (py::error_already_set& e) {
      // An unreadable or missing tags file costs the row only its tags, which show as an empty
      // dict. Errors of other kinds still end the listing.
      if (!e.matches(PyExc_OSError)) throw;
    }
    tags.append(tag_dict);
    if (!name.is_none()) break;
  }
  py::dict cols;
  cols["Name"] = names;
  cols["Updated Time"] = times;
  cols["Tags"] = tags;
  return pd("DataFrame")(cols);
}

void do_delete_registered(py::handle self, py::handle name) {
  py::list runs = dataset_runs(self, name);
  if (runs.empty()) value_error("No registered dataset " + py::str(name).cast<std::string>());
  py::object c = client(self);
  // Goes through every completed version, not just the newest. Otherwise an older one left behind
  // would show up again under the name.
  for (auto run : runs) retire_run(c, run);
}

}  // namespace

void define_registry(tk::Class& c) {
  using tk::arg;
  using tk::Type;
  c.def("register", {arg("name", none()).typed(Type::Str), arg("override", false), arg("tags", none()).typed(Type::Dict)},
        [](tk::Call& call) -> py::object {
          do_register(call.self(), call["name"], call["override"], call["tags"]);
          return none();
        },
        "Register the dataset (tables, metadata, splits, extra datasets) in the tracking\n"
        "store, to be loaded back with `load_registered_data`.\n\nParameters\n----------\n"
        "name : str, optional\n    The registered name; None takes the dataset's name.\n"
        "override : bool, default False\n    Replace a dataset registered under that name. A replaced version that\n"
        "    stored test records read their rows from keeps its files for them, out of\n"
        "    every listing and loading by name.\n"
        "tags : dict, optional\n    Tags of the registered run; None takes the dataset's own tags.\n\n"
        "Returns\n-------\nNone\n\nRaises\n------\nValueError\n"
        "    Before a table is loaded, without a name, or for a taken name without\n    override.");
  c.def("list_registered_data", {arg("name", none()).typed(Type::Str)},
        [](tk::Call& call) -> py::object { return registered_frame(call.self(), call["name"]); },
        "The registered datasets.\n\nParameters\n----------\nname : str, optional\n"
        "    Only the dataset of that name; None lists all.\n\nReturns\n-------\nDataFrame\n"
        "    Columns 'Name', 'Updated Time' and 'Tags'.");
  c.def("load_registered_data", {arg("name").typed(Type::Str)}, [](tk::Call& call) -> py::object {
    do_load_registered(call.self(), call["name"]);
    return none();
  },
        "Replace this dataset by the registered dataset of that name.\n\n"
        "Its tables are unpickled from the store's files: load only stores and files you trust.\n\n"
        "Parameters\n----------\nname : str\n    The registered name.\n\nReturns\n-------\nNone\n\n"
        "Raises\n------\nValueError\n    \"No registered dataset <name>\".");
  // the exact versions stored test records read their rows from
  c.def("_registered_run_id", {arg("name").typed(Type::Str)}, [](tk::Call& call) -> py::object {
    py::list runs = dataset_runs(call.self(), call["name"]);
    // The newest version's id, or None instead of an error when nothing is registered under the
    // name.
    return runs.empty() ? none() : py::object(runs[0].attr("info").attr("run_id"));
  },
        "The run id of the registered dataset of that name (None: none registered).");
  c.def("_load_registered_run", {arg("run_id").typed(Type::Str)}, [](tk::Call& call) -> py::object {
    py::object run = registry_run(call.self(), call["run_id"]);
    if (run.is_none())
      value_error("No registered dataset run " + py::str(call["run_id"]).cast<std::string>());
    // The name comes from the run's own tag, whose presence `registry_run` has already checked.
    load_run(call.self(), run, run.attr("data").attr("tags")["dataset_name"]);
    return none();
  },
        "Replace this dataset by the registered version held in the run `run_id`, also one a\n"
        "later registration or deletion superseded.\n\nRaises\n------\nValueError\n"
        "    \"No registered dataset run <run_id>\".");
  c.def("delete_registered_data", {arg("name").typed(Type::Str)}, [](tk::Call& call) -> py::object {
    do_delete_registered(call.self(), call["name"]);
    return none();
  },
        "Delete a registered dataset and its files. A version that stored test records read\n"
        "their rows from keeps its files for them, out of every listing and loading by name.\n\nParameters\n----------\nname : str\n"
        "    The registered name.\n\nReturns\n-------\nNone\n\nRaises\n------\nValueError\n"
        "    \"No registered dataset <name>\".");
}

}  // namespace tarsic::data::base_parts
