// The dashboard's application object: one named experiment of the tracking
// store, whose tags are its only lasting state (read afresh by every call).
#include <tarsic_tk/toolkit.hpp>

#include <string>
#include <vector>

#include "tarsic/models/zoo_names.hpp"

namespace py = pybind11;
namespace tk = tarsic::tk;

namespace {

// Each helper does its lookup when called, so a method touches the Python module only when it runs
// and loading this extension does not need mlflow or the dataset class at hand.
py::object mlflow() { return tk::import("mlflow"); }
py::object dataset_cls() { return tk::lookup("tarsic.data.studio_data_set.StudioDataSet"); }
// Handlers match against this class so that just the store's own errors count as an expected
// outcome; every other Python exception is rethrown.
py::object mlflow_exc() { return tk::lookup("mlflow.exceptions.MlflowException"); }

// Each call goes through get_mlflow_experiment and so asks the store again. The dict is a picture
// of that moment: after a set_tag or a clear() the caller still holds the old values, which
// data_load relies on and delete_model avoids by reading late.
py::dict tags_of(py::handle self) { return py::dict(self.attr("get_mlflow_experiment")().attr("tags")); }

// A missing tag and a tag holding an empty string both come back as an empty string. Callers that
// must tell the two apart test tags.contains first.
std::string tag(py::dict tags, const char* key) {
  return tags.contains(key) ? std::string(py::str(tags[key])) : std::string();
}

// New experiments start with "{}" or an empty string in their tags and clear() writes empty
// strings, so both mean that nothing is linked. Neither may be taken for a dataset or model name.
bool is_placeholder(const std::string& s) { return s.empty() || s == "{}"; }

// Every piece of a comma-joined set, placeholders included, in stored order.
std::vector<std::string> split(const std::string& s) {
  // The result has at least one element: an empty string gives one empty piece, and "{},a" gives
  // "{}" and "a". Because nothing is dropped, join(split(s)) gives back s, which lets callers edit
  // one element and leave the others as stored.
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t end = s.find(',', start);
    out.push_back(s.substr(start, end == std::string::npos ? std::string::npos : end - start));
    // The last piece has no comma after it, so the loop ends here, after the piece is stored; a
    // trailing comma therefore yields a final empty piece.
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// The reading counterpart of split: "{},a,b" gives "a" and "b", and a tag that holds placeholders
// alone gives an empty vector. Use it to pick a name, not to rewrite a tag, since the placeholders
// are lost.
std::vector<std::string> elements(const std::string& s) {
  std::vector<std::string> out;
  for (auto& e : split(s))
    if (!is_placeholder(e)) out.push_back(e);
  return out;
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  // The separator goes before each part but the first, so an empty vector gives an empty string,
  // which is_placeholder again reads as nothing linked.
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "," : "") + parts[i];
  return out;
}

// Replaces the whole value of the tag. Code that wants to add or remove one element must read the
// tag, change the list and write the joined result back.
void set_tag(py::handle self, const char* key, const std::string& value) {
  self.attr("mlflow_client").attr("set_experiment_tag")(self.attr("experiment_id"), key, value);
}

// Dataset and model names become elements of comma-joined tags.
void check_element_name(py::handle value, const char* arg) {
  // A comma would split one name into two elements, and a colon would blur the border in
  // "dataset:model", the form the models tag uses. With both refused, unlink_dataset can find a
  // dataset's models by their prefix.
  std::string s = py::str(value);
  if (s.find(',') != std::string::npos || s.find(':') != std::string::npos)
    tk::raise(py::handle(PyExc_ValueError), "Argument '" + std::string(arg) + "' may not hold ',' or ':' (got '" + s + "')");
}

py::list registered_names(py::handle ds) {
  py::object table = ds.attr("list_registered_data")();
  // A listing without a "Name" column counts as an empty registry; indexing the column directly
  // would raise a KeyError instead.
  if (!py::bool_(table.attr("columns").attr("__contains__")("Name"))) return py::list();
  return table["Name"].attr("tolist")();
}

// A copy of a run's inputs that prints as a literal and reads back.
py::object literal_safe(py::handle v) {
  py::module_ np = tk::import("numpy");
  // Values whose repr is already a literal pass through unchanged. The exact checks on the next
  // line let in plain int and float but not their subclasses, which have to reach the numpy test
  // first.
  if (v.is_none() || py::isinstance<py::bool_>(v) || py::isinstance<py::str>(v)) return py::reinterpret_borrow<py::object>(v);
  if (PyLong_CheckExact(v.ptr()) || PyFloat_CheckExact(v.ptr())) return py::reinterpret_borrow<py::object>(v);
  // numpy's float64 is a subclass of Python's float, so this test must stand before the general
  // int and float one below. item() turns the scalar into a plain Python value, for example
  // np.float64(0.5) into 0.5, whose repr needs no numpy name.
  if (py::isinstance(v, np.attr("generic"))) return v.attr("item")();
  if (py::isinstance<py::dict>(v)) {
    py::dict out;
    // Keys are converted as well as values, since a numpy scalar used as a key would spoil the
    // printed dict just as much.
    for (auto kv : py::reinterpret_borrow<py::dict>(v)) out[literal_safe(kv.first)] = literal_safe(kv.second);
    return out;
  }
  if (py::isinstance<py::list>(v) || py::isinstance<py::tuple>(v)) {
    py::list out;
    for (auto x : v) out.append(literal_safe(x));
    // Tuples stay tuples, which keeps the shape of the inputs and also keeps a tuple usable as a
    // dict key; a list there would not be hashable.
    if (py::isinstance<py::tuple>(v)) return py::tuple(out);
    return out;
  }
  if (py::isinstance<py::int_>(v) || py::isinstance<py::float_>(v)) return py::reinterpret_borrow<py::object>(v);
  std::string cls = py::str(v.attr("__class__").attr("__name__"));
  // Large objects are reduced to a short string instead of their contents: an array of 3 rows and
  // 2 columns becomes "<ndarray shape=(3, 2)>". Objects without a shape keep just their class
  // name. Such values read back as these strings, not as the objects.
  if (py::hasattr(v, "shape")) return py::str("<" + cls + " shape=" + std::string(py::str(py::tuple(v.attr("shape")))) + ">");
  return py::str("<" + cls + ">");
}

// One row per panel method of Experiment. The loop at the end of the module turns each row into a
// Python method, so a new panel needs a row here and a class of that name in
// tarsic.dashboard.panels.
struct Opener {
  const char* method;
  const char* cls;
  // True if the panel follows the single_dataset tag, so that its dataset choice is disabled while
  // that tag is "True". With false the choice stays enabled whatever the tag says, and the store
  // is not asked.
  bool rule;
  const char* doc;
};

const Opener kOpeners[] = {
    {"data_summary", "OverviewPanel", false,
     "Open the data summary panel: the raw dataset's overview and its numeric and\n"
     "categorical statistics."},
    {"data_process", "PrepPanel", true,
     "Open the data processing panel: choose roles, types and preprocessing steps,\n"
     "subsample and split, and register the processed dataset."},
    {"pair_view", "PairViewPanel", false,
     "Open the bivariate panel: two features of a dataset split against each other."},
    {"triple_view", "CloudPanel", false,
     "Open the 3-D panel: three features of a dataset split in one cloud."},
    {"eda_multivariate", "MultivarPanel", false,
     "Open the multivariate panel: correlation, PCA and UMAP of a dataset split\n"
     "(UMAP on thousands of rows takes a while)."},
    {"model_compare", "ModelContrastPanel", true,
     "Open the model comparison panel: accuracy, reliability, robustness and\n"
     "resilience of several registered models side by side."},
    {"model_train", "LineupPanel", true,
     "Open the model training panel: train models with chosen parameters on the\n"
     "processed dataset, rank and register them."},
    {"model_tune", "TuningPanel", true,
     "Open the tuning panel: search a model's hyper-parameters (each trial fits a\n"
     "model, so a search takes a while) and register the best."},
    {"model_leaderboard", "ModelRankingPanel", true,
     "Open the leaderboard panel: the registered models ranked by their test scores."},
    {"model_test", "ModelCheckPanel", true,
     "Open the model test panel: the diagnostics of one registered model, with the\n"
     "train/test drift gauge."},
    {"test_explainability", "InsightPanel", true,
     "Open the explainability panel: global and local explanations of a registered\nmodel."},
    {"test_weakness", "WeakSpotPanel", true,
     "Open the weakness panel: the segments where a registered model does worst."},
    {"test_fairness", "EquityPanel", true,
     "Open the fairness panel: disparity metrics, tests and mitigations on the\n"
     "dataset's protected features (set with `set_protected_features` before the\n"
     "dataset is registered); its tests and mitigations can take a while."}};

// What every opener's documentation ends with.
const char* const kOpenerDocTail =
    "\n\nThe panel reads the store when it opens: after processing, training or\n"
    "registering elsewhere, open it again.\n\nReturns\n-------\n"
    "The panel's widget; a notebook cell that ends in the call shows it.";

// Which call links a processed dataset, since nothing else says it.
std::string no_processed_dataset(const std::string& exp) {
  return "No processed dataset linked to experiment " + exp +
         ": register the processed dataset (ds.register(name=...)) and link it with "
         "link_dataset(name, md=True).";
}

}  // namespace

PYBIND11_MODULE(experiment, m) {
  m.doc() = "The dashboard's experiment object.";
  // Besides the tags, each Python object carries working attributes: ds is the raw dataset in use,
  // mz the default model zoo, fs the registry of test results, and md_data_name the suggested name
  // for the processed dataset. They belong to one object, so two objects on the same experiment
  // share the tags but not these.
  tk::Class c(m, "Experiment");
  c.doc(
      "One named dashboard experiment: its datasets, models and registered results, kept in the tracking store.\n\n"
      "The order of calls::\n\n"
      "    exp = Experiment(\"credit\")\n"
      "    exp.data_load(ds)                        # registers the raw dataset and links it\n"
      "    ds.scale_numerical(); ds.preprocess()    # the processing steps\n"
      "    ds.register(name=exp.md_data_name)       # the processed dataset, under its own name\n"
      "    exp.link_dataset(exp.md_data_name, md=True)\n"
      "    zoo = StudioModelZoo(ds, experiment_name=exp.md_data_name + \":\" + exp.name)\n"
      "    zoo.add_model(KvXGBClassifier(name=\"XGB\"), name=\"XGB\"); zoo.train_all()\n"
      "    exp.register_model(\"XGB\", modelzoo=zoo)\n"
      "    exp.get_dataset(processed=True), exp.get_models()   # read back later\n"
      "    exp.register_testsuite(\"drift\", result); exp.export_report(\"credit.html\")");

  c.def("__init__", {tk::arg("name", "Experiment").typed(tk::Type::Str)}, [](tk::Call& k) {
    py::object s = k.self();
    std::string name = py::str(k["name"]);
    // the dataset registry keeps its datasets as runs of this experiment: clear() would delete them
    std::string reserved = py::str(tk::lookup("tarsic.utils.constants.DATASET_REGISTRY_EXPERIMENT"));
    if (name == reserved)
      tk::raise(py::handle(PyExc_ValueError), "Argument 'name' may not be '" + reserved +
                                                  "': the dataset registry keeps its datasets in that experiment");
    // The name and the false clear_tag must be set before _init_mlflow_settings runs: it reads the
    // name to find or create the experiment, and may switch clear_tag to true.
    s.attr("name") = k["name"];
    s.attr("clear_tag") = false;
    s.attr("_init_mlflow_settings")();
    s.attr("ds") = dataset_cls()();
    s.attr("mz") = tk::lookup("tarsic.models.studio_model_zoo.StudioModelZoo")(dataset_cls()());
    s.attr("fs") = tk::lookup("tarsic.testsuite.studio_test_suite.StudioTestSuite")(py::arg("name") = k["name"]);
    // clear() uses both the experiment id and fs, so it can run only after those are set. It must
    // also come before the tags are read below, or a restored experiment would load the raw
    // dataset it was linked to before its deletion.
    if (s.attr("clear_tag").cast<bool>()) s.attr("clear")();
    py::dict tags = tags_of(s);
    std::string raw = tag(tags, "raw_dataset");
    // A linked raw dataset is loaded again, so reopening an experiment continues where it stood.
    // Dataset "loans" in experiment "credit" gives md_data_name "loans_md_credit". Without a
    // linked dataset md_data_name is not set here; data_load sets it later.
    if (!is_placeholder(raw)) {
      s.attr("ds").attr("load_registered_data")(raw);
      s.attr("md_data_name") = py::str(std::string(py::str(s.attr("ds").attr("name"))) + "_md_" + name);
    }
    s.attr("register_name") = py::none();
    // Written only when absent, so that a "False" stored by support_multiple_datasets survives the
    // next construction.
    if (!tags.contains("single_dataset")) set_tag(s, "single_dataset", "True");
    s.attr("_register_bulitin_dataset")();
    return py::object(py::none());
  });

  c.def("_init_mlflow_settings", {}, [](tk::Call& k) {
    py::object s = k.self();
    py::tuple cfg = tk::lookup("tarsic.utils.mlflow.get_mlflow_config")();
    // The tracking address has to be set before the client is made and before any experiment call,
    // since mlflow takes its default store from this setting.
    mlflow().attr("set_tracking_uri")(cfg[1]);
    s.attr("mlflow_client") = tk::lookup("mlflow.tracking.MlflowClient")();
    // These starting values are placeholders in the sense of is_placeholder. The "{}" stays as
    // first element when names are added later, giving "{},a", and is filtered out by elements.
    py::dict tags;
    tags["md_datasets"] = "{}";
    tags["raw_dataset"] = "";
    tags["models"] = "{}";
    try {
      // Creation is tried first and its failure tells that the name is taken. mlflow also refuses
      // the name of an experiment that is deleted but not purged, so both cases go on to the
      // lookup below.
      s.attr("experiment_id") = mlflow().attr("create_experiment")(s.attr("name"), py::arg("tags") = tags);
      return py::object(py::none());
    } catch (py::error_already_set& e) {
      if (!e.matches(mlflow_exc())) throw;
    }
    s.attr("experiment_id") = mlflow().attr("get_experiment_by_name")(s.attr("name")).attr("experiment_id");
    try {
      // mlflow restores only deleted experiments and raises for an active one. Success thus means
      // the experiment was deleted before, and clear_tag makes the constructor wipe its old links
      // and results; failure means it is in use, and its tags are kept.
      s.attr("mlflow_client").attr("restore_experiment")(s.attr("experiment_id"));
      s.attr("clear_tag") = true;
    } catch (py::error_already_set& e) {
      if (!e.matches(mlflow_exc())) throw;
      mlflow().attr("set_experiment")(s.attr("name"));
    }
    return py::object(py::none());
  });

  c.def("get_mlflow_experiment", {}, [](tk::Call& k) {
    return k.self().attr("mlflow_client").attr("get_experiment")(k.self().attr("experiment_id"));
  },
        "The experiment's record in the tracking store, read afresh (its tags hold the\n"
        "linked datasets and models).\n\nReturns\n-------\nmlflow.entities.Experiment");

  c.def("_register_bulitin_dataset", {}, [](tk::Call&) {
    py::object ds = dataset_cls()();
    for (auto name : tk::lookup("tarsic.data.utils.loading.BUILTIN_DATASETS")) {
      // The registry is read again for each name, and names already there are skipped, so repeated
      // constructions neither load nor register a built-in dataset twice.
      if (registered_names(ds).contains(name)) continue;
      ds.attr("load")(name);
      ds.attr("register")(py::arg("name") = name);
    }
    return py::object(py::none());
  });

  c.def("_set_experiment_tag_", {tk::arg("resources").typed(tk::Type::Str), tk::arg("name").typed(tk::Type::Str)},
        [](tk::Call& k) {
          py::object s = k.self();
          std::string key = py::str(k["resources"]), name = py::str(k["name"]);
          py::dict tags = tags_of(s);
          std::string value = name;
          // The raw dataset is a single value and is replaced; other keys are sets that grow. With
          // "{},a" stored, adding "b" gives "{},a,b" and adding "a" again changes nothing. A key
          // not yet in the tags starts with the name alone.
          if (key != "raw_dataset" && tags.contains(key.c_str())) {
            // a set that keeps the order of insertion
            std::vector<std::string> parts;
            for (auto& e : split(tag(tags, key.c_str())))
              if (std::find(parts.begin(), parts.end(), e) == parts.end()) parts.push_back(e);
            if (std::find(parts.begin(), parts.end(), name) == parts.end()) parts.push_back(name);
            value = join(parts);
          }
          // The order matters to readers: get_dataset and get_models take the first real element,
          // so a newly added dataset does not displace the one linked earlier.
          set_tag(s, key.c_str(), value);
          return py::object(py::none());
        });

  c.def("support_multiple_datasets", {}, [](tk::Call& k) {
    // The value is text, and readers compare it with exactly "True" or "False"; another spelling
    // would match neither.
    set_tag(k.self(), "single_dataset", "False");
    return py::object(py::none());
  },
        "Let the panels choose among several processed datasets of the experiment (by\n"
        "default they show the first one only).\n\nReturns\n-------\nNone");

  c.def("get_dataset_info", {}, [](tk::Call& k) {
    py::object ds = k.self().attr("ds");
    py::dict out;
    // Data of None means that nothing is loaded yet. The dict then keeps the same four keys, with
    // two blank column names, so readers need no separate case.
    if (ds.attr("data").is_none()) {
      out["all_feature_names"] = py::list(py::make_tuple("", ""));
      out["task_type"] = "Classification";
      out["feature_names"] = py::list();
      out["target_name"] = "";
    } else {
      out["all_feature_names"] = py::list(ds.attr("all_feature_names"));
      out["task_type"] = ds.attr("task_type");
      out["feature_names"] = py::list(ds.attr("feature_names"));
      out["target_name"] = ds.attr("target_feature_name");
    }
    return py::object(out);
  },
        "The raw dataset's column names, task type, model features and target, as the\n"
        "panels read them.\n\nReturns\n-------\ndict\n"
        "    'all_feature_names', 'task_type', 'feature_names' and 'target_name'\n"
        "    (placeholders when no dataset is loaded).");

  c.def("list_experiments", {}, [](tk::Call& k) {
    py::object client = k.self().attr("mlflow_client");
    py::object convert = tk::lookup("tarsic.utils.helper.convert_timestamp_to_datetime");
    std::string skip = py::str(tk::lookup("tarsic.utils.constants.TARSIC_DATASET_TAG"));
    py::list rows;
    // None asks for the first page. Each page hands over the token of the next, and a missing or
    // empty token ends the loop, so the body runs at least once even for an empty store.
    py::object token = py::none();
    do {  // page through the whole search: every construction adds a zoo experiment
      py::object page = client.attr("search_experiments")(py::arg("max_results") = 1000, py::arg("page_token") = token);
      for (auto e : page) {
        py::object created = convert(e.attr("creation_time")), updated = convert(e.attr("last_update_time"));
        py::dict t = py::dict(e.attr("tags"));
        // Experiments carrying a register_purpose tag are passed over whatever its value, as is
        // the one whose name equals the looked-up constant.
        if (t.contains("register_purpose") || std::string(py::str(e.attr("name"))) == skip) continue;
        py::dict row;
        row["id"] = e.attr("experiment_id");
        row["name"] = e.attr("name");
        row["creation_time"] = created;
        row["last_update_time"] = updated;
        // The tags are stored as the text of the dict, so each experiment stays one row with one
        // plain cell.
        row["tags"] = py::str(t);
        rows.append(row);
      }
      token = page.attr("token");
    } while (!token.is_none() && py::len(token) > 0);
    return tk::lookup("pandas.DataFrame")(rows);
  },
        "The dashboard experiments of the store (the model zoos' own experiments and the\n"
        "dataset registry are left out).\n\nReturns\n-------\nDataFrame\n"
        "    Columns 'id', 'name', 'creation_time', 'last_update_time' and 'tags'.");

  c.def("clear", {}, [](tk::Call& k) {
    py::object s = k.self();
    s.attr("ds") = dataset_cls()();
    // The tags are emptied, not removed. A name added afterwards gives ",a", whose blank first
    // piece elements drops, so the set works as before.
    set_tag(s, "md_datasets", "");
    set_tag(s, "raw_dataset", "");
    set_tag(s, "models", "");
    // Multiple-dataset mode is reset too. A caller that wants to keep it must remember it
    // beforehand, as data_load does.
    set_tag(s, "single_dataset", "True");
    py::object table = s.attr("fs").attr("list_registered_tests")();
    // The records are a separate list made before the first deletion, so removing results does not
    // disturb the loop. Name and Id are both passed, so each deletion concerns one registered run
    // even when several share a name.
    for (auto r : table.attr("to_dict")("records"))
      s.attr("fs").attr("delete_registed_test")(py::arg("name") = r["Name"], py::arg("run_id") = r["Id"]);
    return py::object(py::none());
  },
        "Unlink every dataset and model from the experiment and delete its registered\n"
        "results; the registered datasets and models themselves stay in the store.\n\nReturns\n-------\n"
        "None");

  c.def("data_load",
        {tk::arg("dataset"), tk::arg("register_name", py::none()).typed(tk::Type::Str), tk::arg("override", false)},
        [](tk::Call& k) {
          py::object s = k.self();
          py::object dataset = k["dataset"];
          bool override_ = py::bool_(k["override"]);
          py::dict tags = tags_of(s);
          if (!override_ && !is_placeholder(tag(tags, "raw_dataset")))
            tk::raise(py::handle(PyExc_ValueError), "run exp.clear() or set override to True first");
          // every check before any change
          std::string reg;
          // A string means a dataset that must already be registered; an object means one to be
          // registered now, so its name must be free. The two branches therefore test the same
          // list for opposite outcomes.
          if (py::isinstance<py::str>(dataset)) {
            if (!registered_names(s.attr("ds")).contains(dataset))
              tk::raise(py::handle(PyExc_ValueError), "No registered dataset " + std::string(py::str(dataset)));
          } else {
            reg = k.none("register_name") ? std::string(py::str(dataset.attr("name"))) : std::string(py::str(k["register_name"]));
            check_element_name(py::str(reg), "register_name");
            if (registered_names(s.attr("ds")).contains(py::str(reg)))
              tk::raise(py::handle(PyExc_ValueError), "Register name is exist, please change another one");
          }
          if (override_) {
            // Taken from the tags read before clear(), which sets single_dataset back to "True";
            // the setting is then restored, so replacing the raw dataset does not change the
            // panels' mode.
            bool multi = tags.contains("single_dataset") && tag(tags, "single_dataset") == "False";
            s.attr("clear")();
            if (multi) s.attr("support_multiple_datasets")();
          }
          std::string name = py::str(s.attr("name"));
          if (py::isinstance<py::str>(dataset)) {
            s.attr("ds").attr("load_registered_data")(dataset);
            // The tag and md_data_name use the name the loaded dataset reports, not the argument.
            std::string loaded = py::str(s.attr("ds").attr("name"));
            s.attr("_set_experiment_tag_")("raw_dataset", loaded);
            s.attr("md_data_name") = py::str(loaded + "_md_" + name);
          } else {
            // Registration precedes the tag: if it raises, the experiment is not linked to a name
            // the registry lacks.
            dataset.attr("register")(py::arg("name") = reg);
            s.attr("ds") = dataset;
            s.attr("register_name") = py::str(reg);
            s.attr("_set_experiment_tag_")("raw_dataset", reg);
            s.attr("md_data_name") = py::str(reg + "_md_" + name);
          }
          return py::object(py::none());
        },
              "Load the experiment's raw dataset and link it: a dataset object is registered\n"
              "under `register_name` first, a name loads that registered dataset. The processed\n"
              "dataset's name becomes `md_data_name` ('<name>_md_<experiment>').\n\nParameters\n----------\n"
              "dataset : StudioDataSet or str\n    The dataset, or the name of a registered dataset.\n"
              "register_name : str, optional\n"
              "    The name to register a dataset object under; default its own name. It may not\n"
              "    hold ',' or ':'.\noverride : bool, default False\n"
              "    Replace a raw dataset already linked (the experiment is cleared first).\n\nReturns\n"
              "-------\nNone\n\nRaises\n------\nValueError\n"
              "    \"run exp.clear() or set override to True first\" when a raw dataset is linked\n"
              "    and override is false; \"No registered dataset <name>\" for an unknown name;\n"
              "    \"Register name is exist, please change another one\" for a taken name.");

  c.def("link_dataset", {tk::arg("name").typed(tk::Type::Str), tk::arg("md", false)}, [](tk::Call& k) {
    check_element_name(k["name"], "name");
    // Only the tag is written. The ds attribute and md_data_name keep their values, and
    // get_dataset reads the linked dataset from the store.
    k.self().attr("_set_experiment_tag_")(py::bool_(k["md"]) ? "md_datasets" : "raw_dataset", k["name"]);
    return py::object(py::none());
  },
        "Link a registered dataset to the experiment.\n\nParameters\n----------\nname : str\n"
        "    The registered name; it may not hold ',' or ':'.\nmd : bool, default False\n"
        "    True: a processed dataset (added to the processed ones); False: the raw\n"
        "    dataset (replacing the linked one).\n\nReturns\n-------\nNone\n\nRaises\n------\n"
        "ValueError\n    For a name holding ',' or ':'.");

  c.def("unlink_dataset", {tk::arg("name").typed(tk::Type::Str), tk::arg("md", false)}, [](tk::Call& k) {
    py::object s = k.self();
    std::string name = py::str(k["name"]);
    py::dict tags = tags_of(s);
    if (py::bool_(k["md"])) {
      // whole elements only: the name and its models leave, the rest stays
      std::vector<std::string> md = split(tag(tags, "md_datasets"));
      auto it = std::find(md.begin(), md.end(), name);
      // An empty name is refused because split yields empty pieces for placeholders: it would
      // match one of them.
      if (!tags.contains("md_datasets") || name.empty() || it == md.end()) return py::object(py::none());
      // Only the matching element goes: "{},a,b" without "a" becomes "{},b". Comparing whole
      // elements keeps "ab" in place when "a" is unlinked.
      md.erase(it);
      set_tag(s, "md_datasets", join(md));
      if (tags.contains("models")) {
        // Models are matched by the dataset name with its colon at the very start. Unlinking "a"
        // drops "a:XGB" but keeps "ab:XGB", and placeholders are kept as they are.
        std::vector<std::string> kept;
        for (auto& e : split(tag(tags, "models")))
          if (e.rfind(name + ":", 0) != 0) kept.push_back(e);
        set_tag(s, "models", join(kept));
      }
    } else if (tags.contains("raw_dataset") && tag(tags, "raw_dataset") == name) {
      s.attr("clear")();
    }
    return py::object(py::none());
  },
        "Unlink a dataset from the experiment; the registered dataset stays in the store.\n\nParameters\n"
        "----------\nname : str\n    The registered name.\nmd : bool, default False\n"
        "    True: a processed dataset, whose linked models are unlinked with it; False:\n"
        "    the raw dataset, which clears the experiment (see `clear`). A name that is not\n"
        "    linked changes nothing.\n\nReturns\n-------\nNone");

  c.def("register_model", {tk::arg("name").typed(tk::Type::Str), tk::arg("modelzoo", py::none())}, [](tk::Call& k) {
    py::object s = k.self();
    check_element_name(k["name"], "name");
    py::object zoo = k.none("modelzoo") ? py::object(s.attr("mz")) : k["modelzoo"];
    // The dataset's name becomes the first half of the tag entry, so it is held to the same rule
    // as the model's. Both checks come before the registration, so a refused name leaves nothing
    // behind in the registry.
    check_element_name(zoo.attr("dataset").attr("name"), "modelzoo");
    zoo.attr("register")(k["name"]);
    s.attr("_set_experiment_tag_")("models", std::string(py::str(zoo.attr("dataset").attr("name"))) + ":" +
                                                 std::string(py::str(k["name"])));
    return py::object(py::none());
  },
        "Register a model of a zoo in the tracking store and link it to the experiment\n"
        "as '<dataset name>:<model name>'.\n\nParameters\n----------\nname : str\n"
        "    The model's name in the zoo; it may not hold ',' or ':'.\n"
        "modelzoo : StudioModelZoo, optional\n    The zoo holding it; default the experiment's own zoo.\n"
        "\nReturns\n-------\nNone\n\nRaises\n------\nValueError\n"
        "    For a name holding ',' or ':', a zoo whose dataset name holds one, or a name\n"
        "    that is no model of the zoo.");

  c.def("delete_model", {tk::arg("name").typed(tk::Type::Str), tk::arg("dataset").typed(tk::Type::Str)},
        [](tk::Call& k) {
          py::object s = k.self();
          // the registry first: a failed deletion leaves the tag telling the truth
          tk::lookup("tarsic.utils.registry.delete_registered_model_")(
              py::arg("mlflow_client") = s.attr("mz").attr("mlflow_client"), py::arg("name") = k["name"],
              py::arg("dataset") = k["dataset"], py::arg("experiment_id") = s.attr("mz").attr("experiment_id"));
          // Read after the deletion, so the rewrite starts from the tag as it stands then. The
          // exact "dataset:model" entry is dropped, along with repeated elements, while the same
          // model name under another dataset stays.
          py::dict tags = tags_of(s);
          if (tags.contains("models")) {
            std::string entry = std::string(py::str(k["dataset"])) + ":" + std::string(py::str(k["name"]));
            std::vector<std::string> kept;
            for (auto& e : split(tag(tags, "models")))
              if (e != entry && std::find(kept.begin(), kept.end(), e) == kept.end()) kept.push_back(e);
            set_tag(s, "models", join(kept));
          }
          return py::object(py::none());
        },
              "Delete the registered versions of a model that belong to a dataset, and unlink\n"
              "it from the experiment.\n\nParameters\n----------\nname : str\n    The registered model name.\n"
              "dataset : str\n    The dataset the versions were registered with.\n\nReturns\n-------\nNone");

  c.def("register_testsuite", {tk::arg("name").typed(tk::Type::Str), tk::arg("test_result")}, [](tk::Call& k) {
    py::object r = k["test_result"];
    py::dict tags;
    tags["dataset"] = py::str(r.attr("data"));
    // A model given as a string is kept as that name, whereas a model object is reduced to its
    // class name in angle brackets.
    tags["model"] = py::str(literal_safe(r.attr("model")));
    // repr, not str, so that the text can be parsed back: inputs of {"x": np.float64(0.5)} are
    // stored as "{'x': 0.5}", and a string input keeps its quotes.
    tags["inputs"] = py::repr(literal_safe(r.attr("inputs")));
    k.self().attr("fs").attr("register")(py::arg("name") = k["name"], py::arg("test_result") = r, py::arg("tags") = tags);
    return py::object(py::none());
  },
        "Register a test result under a name in the experiment's registry, for the\n"
        "report and the registry panel.\n\nParameters\n----------\nname : str\n"
        "    The name of the registered result.\ntest_result : ValidationResult\n"
        "    The result, as an analysis returned it.\n\nReturns\n-------\nNone");

  c.def("list_testsuite", {}, [](tk::Call& k) {
    py::object table = k.self().attr("fs").attr("list_registered_tests")();
    // The slice begins at 1 and so leaves out the table's first column; the remaining columns keep
    // their order.
    py::object cols = table.attr("columns")[py::slice(1, py::len(table.attr("columns")), 1)];
    return py::object(table[cols]);
  },
        "The experiment's registered results.\n\nReturns\n-------\nDataFrame\n"
        "    One row per result, oldest first: 'Name', 'Id', 'Start Time' and 'Tags'.");

  c.def("delete_testsuite", {tk::arg("name").typed(tk::Type::Str), tk::arg("run_id").typed(tk::Type::Str)},
        [](tk::Call& k) {
          k.self().attr("fs").attr("delete_registed_test")(py::arg("name") = k["name"], py::arg("run_id") = k["run_id"]);
          return py::object(py::none());
        },
              "Delete a registered result.\n\nParameters\n----------\nname : str\n"
              "    The name it was registered under.\nrun_id : str\n"
              "    Its id (the 'Id' column of `list_testsuite`).\n\nReturns\n-------\nNone");

  c.def("report", {tk::arg("testsuites", py::none()).typed(tk::Type::List)}, [](tk::Call& k) {
    return k.self().attr("fs").attr("display_test_results")(py::arg("testsuite_name") = k.self().attr("name"),
                                                            py::arg("test_list") = k["testsuites"]);
  },
        "Show the registered results as a report page in the notebook.\n\nParameters\n----------\n"
        "testsuites : list of str, optional\n"
        "    The names of the results to show; default every registered result.\n\nReturns\n-------\n"
        "The report page (a widget that a notebook cell shows).");

  c.def("export_report", {tk::arg("path", "report.html").typed(tk::Type::Str)}, [](tk::Call& k) {
    k.self().attr("fs").attr("export_report")(py::arg("path") = k["path"]);
    return py::object(py::none());
  },
        "Write every registered result of the experiment into one HTML file.\n\nParameters\n----------\n"
        "path : str, default 'report.html'\n    The file to write.\n\nReturns\n-------\nNone");

  c.def("get_dataset", {tk::arg("processed", false)}, [](tk::Call& k) {
    py::dict tags = tags_of(k.self());
    std::string exp = py::str(k.self().attr("name")), name;
    if (py::bool_(k["processed"])) {
      // With "{},a,b" stored this gives "a" and "b", and "a" is loaded. Reading the tag with split
      // would hand the placeholder to the loader as a name.
      auto md = elements(tag(tags, "md_datasets"));
      if (md.empty()) tk::raise(py::handle(PyExc_ValueError), no_processed_dataset(exp));
      name = md.front();
    } else {
      name = tag(tags, "raw_dataset");
      if (is_placeholder(name)) tk::raise(py::handle(PyExc_ValueError), "No raw dataset linked to experiment " + exp);
    }
    // A fresh object is filled, so changes made to the returned dataset do not reach the
    // experiment's ds attribute.
    py::object ds = dataset_cls()();
    ds.attr("load_registered_data")(name);
    return ds;
  },
        "Load the experiment's linked dataset from the store.\n\nParameters\n----------\n"
        "processed : bool, default False\n"
        "    True: the first processed dataset; False: the raw dataset.\n\nReturns\n-------\n"
        "StudioDataSet\n    A new dataset object, read from the store.\n\nRaises\n------\nValueError\n"
        "    When no such dataset is linked (the message names the calls that link one).");

  c.def("get_models", {}, [](tk::Call& k) {
    py::dict tags = tags_of(k.self());
    std::string exp = py::str(k.self().attr("name"));
    auto md = elements(tag(tags, "md_datasets"));
    if (md.empty()) tk::raise(py::handle(PyExc_ValueError), no_processed_dataset(exp));
    py::object ds = dataset_cls()();
    ds.attr("load_registered_data")(md.front());
    // The zoo's experiment name is built from the dataset and the dashboard experiment together,
    // which keeps the zoos of different processed datasets apart.
    py::object zoo = tk::lookup("tarsic.models.studio_model_zoo.StudioModelZoo")(
        py::arg("dataset") = ds, py::arg("experiment_name") = tarsic::models::zoo_experiment_name(py::str(ds.attr("name")), exp));
    py::object listing = zoo.attr("list_registered_models")();
    // A listing without a "Name" column means no registered models, and the zoo is returned
    // without any added to it.
    if (!py::bool_(listing.attr("columns").attr("__contains__")("Name"))) return zoo;
    for (auto name : listing["Name"].attr("tolist")()) {
      // A registered name can have versions from several datasets, so each version's tags are
      // checked. The first row tagged with this dataset is loaded and the break skips the
      // remaining ones, giving one model per name; a name with no matching row is left out.
      for (auto row : zoo.attr("list_registered_models")(name).attr("to_dict")("records")) {
        py::object t = row["Tags"];
        if (!py::isinstance<py::dict>(t) || !py::dict(t).contains("dataset") ||
            std::string(py::str(py::dict(t)["dataset"])) != md.front())
          continue;
        // The version is turned into a Python int whether the table holds it as text or as a
        // number.
        py::object model = zoo.attr("load_registered_model")(name, py::arg("version") = py::int_(py::reinterpret_borrow<py::object>(row["Version"])));
        zoo.attr("add_model")(model, py::arg("name") = name);
        break;
      }
    }
    return zoo;
  },
        "A zoo on the first processed dataset holding the registered models of that\n"
        "dataset, each in its latest version registered with it.\n\nReturns\n-------\nStudioModelZoo\n\n"
        "Raises\n------\nValueError\n    When no processed dataset is linked.");

  for (const Opener& o : kOpeners) {
    // The lambda outlives the loop, so it captures its own copies of the class name and the rule
    // instead of referring to the loop variables.
    std::string cls = o.cls;
    bool rule = o.rule;
    c.def(o.method, {}, [cls, rule](tk::Call& k) {
      py::object s = k.self();
      bool disable = false;
      if (rule) {
        py::dict tags = tags_of(s);
        // The tag is read when the panel opens, so calling support_multiple_datasets affects
        // panels opened afterwards. A missing tag leaves the choice enabled.
        disable = tags.contains("single_dataset") && tag(tags, "single_dataset") == "True";
      }
      // The panels module is imported on the first opening, not with this extension. The panel
      // receives the experiment object itself and so works on its current ds, mz and fs.
      py::object panel = tk::import("tarsic.dashboard.panels").attr(cls.c_str())(
          py::arg("experiment") = s, py::arg("data_select_disable") = disable);
      return py::object(panel.attr("show_panel")());
    }, (std::string(o.doc) + kOpenerDocTail).c_str());
  }
  c.finish();
}
