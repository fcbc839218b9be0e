// The dashboard's application object: one named experiment of the tracking
// store, whose tags are its only lasting state (read afresh by every call).
#include <tarsic_tk/toolkit.hpp>

#include <string>
#include <vector>

namespace py = pybind11;
namespace tk = tarsic::tk;

namespace {

py::object mlflow() { return tk::import("mlflow"); }
py::object dataset_cls() { return tk::lookup("tarsic.data.studio_data_set.StudioDataSet"); }
py::object mlflow_exc() { return tk::lookup("mlflow.exceptions.MlflowException"); }

py::dict tags_of(py::handle self) { return py::dict(self.attr("get_mlflow_experiment")().attr("tags")); }

std::string tag(py::dict tags, const char* key) {
  return tags.contains(key) ? std::string(py::str(tags[key])) : std::string();
}

bool is_placeholder(const std::string& s) { return s.empty() || s == "{}"; }

// Every piece of a comma-joined set, placeholders included, in stored order.
std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t end = s.find(',', start);
    out.push_back(s.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

std::vector<std::string> elements(const std::string& s) {
  std::vector<std::string> out;
  for (auto& e : split(s))
    if (!is_placeholder(e)) out.push_back(e);
  return out;
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "," : "") + parts[i];
  return out;
}

void set_tag(py::handle self, const char* key, const std::string& value) {
  self.attr("mlflow_client").attr("set_experiment_tag")(self.attr("experiment_id"), key, value);
}

// Dataset and model names become elements of comma-joined tags.
void check_element_name(py::handle value, const char* arg) {
  std::string s = py::str(value);
  if (s.find(',') != std::string::npos || s.find(':') != std::string::npos)
    tk::raise(py::handle(PyExc_ValueError), "Argument '" + std::string(arg) + "' may not hold ',' or ':' (got '" + s + "')");
}

py::list registered_names(py::handle ds) {
  py::object table = ds.attr("list_registered_data")();
  if (!py::bool_(table.attr("columns").attr("__contains__")("Name"))) return py::list();
  return table["Name"].attr("tolist")();
}

// A copy of a run's inputs that prints as a literal and reads back.
py::object literal_safe(py::handle v) {
  py::module_ np = tk::import("numpy");
  if (v.is_none() || py::isinstance<py::bool_>(v) || py::isinstance<py::str>(v)) return py::reinterpret_borrow<py::object>(v);
  if (PyLong_CheckExact(v.ptr()) || PyFloat_CheckExact(v.ptr())) return py::reinterpret_borrow<py::object>(v);
  if (py::isinstance(v, np.attr("generic"))) return v.attr("item")();
  if (py::isinstance<py::dict>(v)) {
    py::dict out;
    for (auto kv : py::reinterpret_borrow<py::dict>(v)) out[literal_safe(kv.first)] = literal_safe(kv.second);
    return out;
  }
  if (py::isinstance<py::list>(v) || py::isinstance<py::tuple>(v)) {
    py::list out;
    for (auto x : v) out.append(literal_safe(x));
    if (py::isinstance<py::tuple>(v)) return py::tuple(out);
    return out;
  }
  if (py::isinstance<py::int_>(v) || py::isinstance<py::float_>(v)) return py::reinterpret_borrow<py::object>(v);
  std::string cls = py::str(v.attr("__class__").attr("__name__"));
  if (py::hasattr(v, "shape")) return py::str("<" + cls + " shape=" + std::string(py::str(py::tuple(v.attr("shape")))) + ">");
  return py::str("<" + cls + ">");
}

struct Opener {
  const char* method;
  const char* cls;
  bool rule;
};

const Opener kOpeners[] = {
    {"data_summary", "OverviewPanel", false},      {"data_process", "PrepPanel", true},
    {"pair_view", "PairViewPanel", false},         {"triple_view", "CloudPanel", false},
    {"eda_multivariate", "MultivarPanel", false},  {"model_compare", "ModelContrastPanel", true},
    {"model_train", "LineupPanel", true},          {"model_tune", "TuningPanel", true},
    {"model_leaderboard", "ModelRankingPanel", true}, {"model_test", "ModelCheckPanel", true},
    {"test_explainability", "InsightPanel", true}, {"test_weakness", "WeakSpotPanel", true},
    {"test_fairness", "EquityPanel", true}};

// Which call links a processed dataset, since nothing else says it.
std::string no_processed_dataset(const std::string& exp) {
  return "No processed dataset linked to experiment " + exp +
         ": register the processed dataset (ds.register(name=...)) and link it with "
         "link_dataset(name, md=True).";
}

}  // namespace

PYBIND11_MODULE(experiment, m) {
  m.doc() = "The dashboard's experiment object.";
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
    s.attr("name") = k["name"];
    s.attr("clear_tag") = false;
    s.attr("_init_mlflow_settings")();
    s.attr("ds") = dataset_cls()();
    s.attr("mz") = tk::lookup("tarsic.models.studio_model_zoo.StudioModelZoo")(dataset_cls()());
    s.attr("fs") = tk::lookup("tarsic.testsuite.studio_test_suite.StudioTestSuite")(py::arg("name") = k["name"]);
    if (s.attr("clear_tag").cast<bool>()) s.attr("clear")();
    py::dict tags = tags_of(s);
    std::string raw = tag(tags, "raw_dataset");
    if (!is_placeholder(raw)) {
      s.attr("ds").attr("load_registered_data")(raw);
      s.attr("md_data_name") = py::str(std::string(py::str(s.attr("ds").attr("name"))) + "_md_" + name);
    }
    s.attr("register_name") = py::none();
    if (!tags.contains("single_dataset")) set_tag(s, "single_dataset", "True");
    s.attr("_register_bulitin_dataset")();
    return py::object(py::none());
  });

  c.def("_init_mlflow_settings", {}, [](tk::Call& k) {
    py::object s = k.self();
    py::tuple cfg = tk::lookup("tarsic.utils.mlflow.get_mlflow_config")();
    mlflow().attr("set_tracking_uri")(cfg[1]);
    s.attr("mlflow_client") = tk::lookup("mlflow.tracking.MlflowClient")();
    py::dict tags;
    tags["md_datasets"] = "{}";
    tags["raw_dataset"] = "";
    tags["models"] = "{}";
    try {
      s.attr("experiment_id") = mlflow().attr("create_experiment")(s.attr("name"), py::arg("tags") = tags);
      return py::object(py::none());
    } catch (py::error_already_set& e) {
      if (!e.matches(mlflow_exc())) throw;
    }
    s.attr("experiment_id") = mlflow().attr("get_experiment_by_name")(s.attr("name")).attr("experiment_id");
    try {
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
  });

  c.def("_register_bulitin_dataset", {}, [](tk::Call&) {
    py::object ds = dataset_cls()();
    for (auto name : tk::lookup("tarsic.data.utils.loading.BUILTIN_DATASETS")) {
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
          if (key != "raw_dataset" && tags.contains(key.c_str())) {
            // a set that keeps the order of insertion
            std::vector<std::string> parts;
            for (auto& e : split(tag(tags, key.c_str())))
              if (std::find(parts.begin(), parts.end(), e) == parts.end()) parts.push_back(e);
            if (std::find(parts.begin(), parts.end(), name) == parts.end()) parts.push_back(name);
            value = join(parts);
          }
          set_tag(s, key.c_str(), value);
          return py::object(py::none());
        });

  c.def("support_multiple_datasets", {}, [](tk::Call& k) {
    set_tag(k.self(), "single_dataset", "False");
    return py::object(py::none());
  });

  c.def("get_dataset_info", {}, [](tk::Call& k) {
    py::object ds = k.self().attr("ds");
    py::dict out;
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
  });

  c.def("list_experiments", {}, [](tk::Call& k) {
    py::object client = k.self().attr("mlflow_client");
    py::object convert = tk::lookup("tarsic.utils.helper.convert_timestamp_to_datetime");
    std::string skip = py::str(tk::lookup("tarsic.utils.constants.TARSIC_DATASET_TAG"));
    py::list rows;
    py::object token = py::none();
    do {  // page through the whole search: every construction adds a zoo experiment
      py::object page = client.attr("search_experiments")(py::arg("max_results") = 1000, py::arg("page_token") = token);
      for (auto e : page) {
        py::object created = convert(e.attr("creation_time")), updated = convert(e.attr("last_update_time"));
        py::dict t = py::dict(e.attr("tags"));
        if (t.contains("register_purpose") || std::string(py::str(e.attr("name"))) == skip) continue;
        py::dict row;
        row["id"] = e.attr("experiment_id");
        row["name"] = e.attr("name");
        row["creation_time"] = created;
        row["last_update_time"] = updated;
        row["tags"] = py::str(t);
        rows.append(row);
      }
      token = page.attr("token");
    } while (!token.is_none() && py::len(token) > 0);
    return tk::lookup("pandas.DataFrame")(rows);
  });

  c.def("clear", {}, [](tk::Call& k) {
    py::object s = k.self();
    s.attr("ds") = dataset_cls()();
    set_tag(s, "md_datasets", "");
    set_tag(s, "raw_dataset", "");
    set_tag(s, "models", "");
    set_tag(s, "single_dataset", "True");
    py::object table = s.attr("fs").attr("list_registered_tests")();
    for (auto r : table.attr("to_dict")("records"))
      s.attr("fs").attr("delete_registed_test")(py::arg("name") = r["Name"], py::arg("run_id") = r["Id"]);
    return py::object(py::none());
  });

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
            bool multi = tags.contains("single_dataset") && tag(tags, "single_dataset") == "False";
            s.attr("clear")();
            if (multi) s.attr("support_multiple_datasets")();
          }
          std::string name = py::str(s.attr("name"));
          if (py::isinstance<py::str>(dataset)) {
            s.attr("ds").attr("load_registered_data")(dataset);
            std::string loaded = py::str(s.attr("ds").attr("name"));
            s.attr("_set_experiment_tag_")("raw_dataset", loaded);
            s.attr("md_data_name") = py::str(loaded + "_md_" + name);
          } else {
            dataset.attr("register")(py::arg("name") = reg);
            s.attr("ds") = dataset;
            s.attr("register_name") = py::str(reg);
            s.attr("_set_experiment_tag_")("raw_dataset", reg);
            s.attr("md_data_name") = py::str(reg + "_md_" + name);
          }
          return py::object(py::none());
        });

  c.def("link_dataset", {tk::arg("name").typed(tk::Type::Str), tk::arg("md", false)}, [](tk::Call& k) {
    check_element_name(k["name"], "name");
    k.self().attr("_set_experiment_tag_")(py::bool_(k["md"]) ? "md_datasets" : "raw_dataset", k["name"]);
    return py::object(py::none());
  });

  c.def("unlink_dataset", {tk::arg("name").typed(tk::Type::Str), tk::arg("md", false)}, [](tk::Call& k) {
    py::object s = k.self();
    std::string name = py::str(k["name"]);
    py::dict tags = tags_of(s);
    if (py::bool_(k["md"])) {
      // whole elements only: the name and its models leave, the rest stays
      std::vector<std::string> md = split(tag(tags, "md_datasets"));
      auto it = std::find(md.begin(), md.end(), name);
      if (!tags.contains("md_datasets") || name.empty() || it == md.end()) return py::object(py::none());
      md.erase(it);
      set_tag(s, "md_datasets", join(md));
      if (tags.contains("models")) {
        std::vector<std::string> kept;
        for (auto& e : split(tag(tags, "models")))
          if (e.rfind(name + ":", 0) != 0) kept.push_back(e);
        set_tag(s, "models", join(kept));
      }
    } else if (tags.contains("raw_dataset") && tag(tags, "raw_dataset") == name) {
      s.attr("clear")();
    }
    return py::object(py::none());
  });

  c.def("register_model", {tk::arg("name").typed(tk::Type::Str), tk::arg("modelzoo", py::none())}, [](tk::Call& k) {
    py::object s = k.self();
    check_element_name(k["name"], "name");
    py::object zoo = k.none("modelzoo") ? py::object(s.attr("mz")) : k["modelzoo"];
    check_element_name(zoo.attr("dataset").attr("name"), "modelzoo");
    zoo.attr("register")(k["name"]);
    s.attr("_set_experiment_tag_")("models", std::string(py::str(zoo.attr("dataset").attr("name"))) + ":" +
                                                 std::string(py::str(k["name"])));
    return py::object(py::none());
  });

  c.def("delete_model", {tk::arg("name").typed(tk::Type::Str), tk::arg("dataset").typed(tk::Type::Str)},
        [](tk::Call& k) {
          py::object s = k.self();
          // the registry first: a failed deletion leaves the tag telling the truth
          tk::lookup("tarsic.utils.registry.delete_registered_model_")(
              py::arg("mlflow_client") = s.attr("mz").attr("mlflow_client"), py::arg("name") = k["name"],
              py::arg("dataset") = k["dataset"], py::arg("experiment_id") = s.attr("mz").attr("experiment_id"));
          py::dict tags = tags_of(s);
          if (tags.contains("models")) {
            std::string entry = std::string(py::str(k["dataset"])) + ":" + std::string(py::str(k["name"]));
            std::vector<std::string> kept;
            for (auto& e : split(tag(tags, "models")))
              if (e != entry && std::find(kept.begin(), kept.end(), e) == kept.end()) kept.push_back(e);
            set_tag(s, "models", join(kept));
          }
          return py::object(py::none());
        });

  c.def("register_testsuite", {tk::arg("name").typed(tk::Type::Str), tk::arg("test_result")}, [](tk::Call& k) {
    py::object r = k["test_result"];
    py::dict tags;
    tags["dataset"] = py::str(r.attr("data"));
    tags["model"] = py::str(literal_safe(r.attr("model")));
    tags["inputs"] = py::repr(literal_safe(r.attr("inputs")));
    k.self().attr("fs").attr("register")(py::arg("name") = k["name"], py::arg("test_result") = r, py::arg("tags") = tags);
    return py::object(py::none());
  });

  c.def("list_testsuite", {}, [](tk::Call& k) {
    py::object table = k.self().attr("fs").attr("list_registered_tests")();
    py::object cols = table.attr("columns")[py::slice(1, py::len(table.attr("columns")), 1)];
    return py::object(table[cols]);
  });

  c.def("delete_testsuite", {tk::arg("name").typed(tk::Type::Str), tk::arg("run_id").typed(tk::Type::Str)},
        [](tk::Call& k) {
          k.self().attr("fs").attr("delete_registed_test")(py::arg("name") = k["name"], py::arg("run_id") = k["run_id"]);
          return py::object(py::none());
        });

  c.def("report", {tk::arg("testsuites", py::none()).typed(tk::Type::List)}, [](tk::Call& k) {
    return k.self().attr("fs").attr("display_test_results")(py::arg("testsuite_name") = k.self().attr("name"),
                                                            py::arg("test_list") = k["testsuites"]);
  });

  c.def("export_report", {tk::arg("path", "report.html").typed(tk::Type::Str)}, [](tk::Call& k) {
    k.self().attr("fs").attr("export_report")(py::arg("path") = k["path"]);
    return py::object(py::none());
  });

  c.def("get_dataset", {tk::arg("processed", false)}, [](tk::Call& k) {
    py::dict tags = tags_of(k.self());
    std::string exp = py::str(k.self().attr("name")), name;
    if (py::bool_(k["processed"])) {
      auto md = elements(tag(tags, "md_datasets"));
      if (md.empty()) tk::raise(py::handle(PyExc_ValueError), no_processed_dataset(exp));
      name = md.front();
    } else {
      name = tag(tags, "raw_dataset");
      if (is_placeholder(name)) tk::raise(py::handle(PyExc_ValueError), "No raw dataset linked to experiment " + exp);
    }
    py::object ds = dataset_cls()();
    ds.attr("load_registered_data")(name);
    return ds;
  });

  c.def("get_models", {}, [](tk::Call& k) {
    py::dict tags = tags_of(k.self());
    std::string exp = py::str(k.self().attr("name"));
    auto md = elements(tag(tags, "md_datasets"));
    if (md.empty()) tk::raise(py::handle(PyExc_ValueError), no_processed_dataset(exp));
    py::object ds = dataset_cls()();
    ds.attr("load_registered_data")(md.front());
    py::object zoo = tk::lookup("tarsic.models.studio_model_zoo.StudioModelZoo")(
        py::arg("dataset") = ds, py::arg("experiment_name") = std::string(py::str(ds.attr("name"))) + ":" + exp);
    py::object listing = zoo.attr("list_registered_models")();
    if (!py::bool_(listing.attr("columns").attr("__contains__")("Name"))) return zoo;
    for (auto name : listing["Name"].attr("tolist")()) {
      for (auto row : zoo.attr("list_registered_models")(name).attr("to_dict")("records")) {
        py::object t = row["Tags"];
        if (!py::isinstance<py::dict>(t) || !py::dict(t).contains("dataset") ||
            std::string(py::str(py::dict(t)["dataset"])) != md.front())
          continue;
        py::object model = zoo.attr("load_registered_model")(name, py::arg("version") = py::int_(py::reinterpret_borrow<py::object>(row["Version"])));
        zoo.attr("add_model")(model, py::arg("name") = name);
        break;
      }
    }
    return zoo;
  });

  for (const Opener& o : kOpeners) {
    std::string cls = o.cls;
    bool rule = o.rule;
    c.def(o.method, {}, [cls, rule](tk::Call& k) {
      py::object s = k.self();
      bool disable = false;
      if (rule) {
        py::dict tags = tags_of(s);
        disable = tags.contains("single_dataset") && tag(tags, "single_dataset") == "True";
      }
      py::object panel = tk::import("tarsic.dashboard.panels").attr(cls.c_str())(
          py::arg("experiment") = s, py::arg("data_select_disable") = disable);
      return py::object(panel.attr("show_panel")());
    });
  }
  c.finish();
}
