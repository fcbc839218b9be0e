// The test suite: one dataset with one model (or a model list to compare),
// the request methods that hand every analysis to its engine, and the
// registry of test results in the suite's tracking experiment.
#include <tarsic_tk/files.hpp>
#include <tarsic_tk/handed.hpp>

#include "../models/binary_target.hpp"
#include "tarsic/utils/registry_listing.hpp"
#include "requests.hpp"

#include <cmath>
#include <string>

namespace py = pybind11;
namespace tk = tarsic::tk;
namespace ts = tarsic::testsuite;

namespace {

const char* MODULE = "tarsic.testsuite.studio_test_suite";
const char* KEY_SEP = "_-_-_";

py::object g(const char* name) { return tk::import(MODULE).attr(name); }

// Private fields live under their class-qualified names.
std::string priv(const char* field) { return std::string("_StudioTestSuite__") + field; }
py::object get_priv(py::handle self, const char* field) {
  return py::getattr(self, priv(field).c_str(), py::none());
}
void set_priv(py::handle self, const char* field, py::handle value) {
  py::setattr(self, priv(field).c_str(), value);
}

const char* ENGINES[] = {"explainer", "diagnoser", "interpreter", "comparer"};

const char* engine_field(ts::Family f) {
  switch (f) {
    case ts::Family::Explain: return "explainer";
    case ts::Family::Diagnose: return "diagnoser";
    case ts::Family::Compare: return "comparer";
    default: return "interpreter";
  }
}

py::object none() { return py::none(); }

// ------------------------------------------------------------------ engines

// Builds every engine first and only then stores them all, clearing those
// whose inputs are gone: a comparison never runs on a dataset that was taken
// away, and a failing engine leaves no mix of old and new engines.
void setup(py::handle self) {
  py::object dataset = get_priv(self, "dataset"), model = get_priv(self, "model"),
             models = get_priv(self, "models");
  py::object explainer = none(), diagnoser = none(), interpreter = none(), comparer = none();
  if (py::getattr(dataset, "task_type", none()).equal(tk::lookup("tarsic.utils.constants.CLASSIFICATION"))) {
    // a multi-class target would be scored as if it were binary
    py::object y = dataset.attr("get_X_y_data")()[py::int_(1)];
    if (!y.is_none()) tarsic::models::check_binary_target(y, "the dataset's target");
  }
  if (!dataset.is_none() && !model.is_none()) {
    explainer = g("Explainer")(dataset, model);
    diagnoser = g("Diagnoser")(dataset, model);
    interpreter = g("Interpreter")(dataset, model);
  }
  if (!dataset.is_none() && !models.is_none()) comparer = g("Comparer")(dataset, models);
  set_priv(self, "explainer", explainer);
  set_priv(self, "diagnoser", diagnoser);
  set_priv(self, "interpreter", interpreter);
  set_priv(self, "comparer", comparer);
}

// Stores `value` in `field` and rebuilds the engines; on failure the previous
// value and engines come back before the error is raised again.
void replace_input(py::handle self, const char* field, py::handle value) {
  py::object old = get_priv(self, field);
  py::list old_engines;
  for (const char* e : ENGINES) old_engines.append(get_priv(self, e));
  set_priv(self, field, value);
  try {
    self.attr("_setup")();
  } catch (...) {
    set_priv(self, field, old);
    int i = 0;
    for (const char* e : ENGINES) set_priv(self, e, old_engines[i++]);
    throw;
  }
}

void validate(py::handle self) {
  if (get_priv(self, "dataset").is_none())
    tk::raise(g("EmptyDataset"),
              "Dataset cannot be empty. Set the dataset using set_dataset or load registered dataset using "
              "load_dataset.");
  if (get_priv(self, "model").is_none())
    tk::raise(g("EmptyModel"),
              "Model cannot be empty. Set the model using set_model or load registered model using load_model.");
}

void check_compare(py::handle self) {
  if (get_priv(self, "comparer").is_none())
    tk::raise(g("ComparisonNotEnable"), "Please enable model comparison by running the compare_models function.");
}

// The body shared by every request method.
tk::Body request_body(const ts::Request* r) {
  return [r](tk::Call& call) -> py::object {
    py::object self = call.self();
    if (r->family == ts::Family::Compare)
      self.attr("_StudioTestSuite__check_compare")();
    else
      self.attr("_validate")();
    py::dict kw;
    for (const ts::ParamSpec& p : r->params) {
      py::object v = call.args[p.name];
      if (ts::collects_keywords(p)) v = py::dict(v);
      kw[p.name] = v;
    }
    // hashed in the order the request lists them, which is not always parameter order
    py::object hash = g("hash_list_dict");
    for (const char* h : r->hashed) kw[h] = hash(kw[h]);
    py::object engine = get_priv(self, engine_field(r->family));
    return engine.attr(r->name)(**kw);
  };
}

py::object documentation(const ts::Request& r) {
  py::object cls = tk::import(ts::module_path(r.doc_module).c_str()).attr(r.doc_class);
  return cls.attr(r.doc_attr).attr("__doc__");
}

// ------------------------------------------------------------------ records

bool is_frame(py::handle v) { return py::isinstance(v, tk::lookup("pandas.DataFrame")); }

py::object join_key(py::handle k) {
  if (!py::isinstance<py::tuple>(k)) return py::reinterpret_borrow<py::object>(k);
  std::string out;
  bool first = true;
  for (auto part : k) {
    if (!first) out += KEY_SEP;
    out += py::str(part).cast<std::string>();
    first = false;
  }
  return py::str(out);
}

py::dict join_keys(py::handle mapping) {
  py::dict out;
  for (auto kv : py::reinterpret_borrow<py::dict>(mapping)) out[join_key(kv.first)] = kv.second;
  return out;
}

// A table as its column mapping, a mapping of tables as a mapping of those.
py::object convert_table(py::handle table) {
  if (is_frame(table)) return join_keys(table.attr("to_dict")());
  if (py::isinstance<py::dict>(table)) {
    py::dict out;
    for (auto kv : py::reinterpret_borrow<py::dict>(table))
      out[kv.first] = join_keys(py::reinterpret_borrow<py::object>(kv.second).attr("to_dict")());
    return out;
  }
  return py::reinterpret_borrow<py::object>(table);
}

int depth(py::handle v) {
  if (!py::isinstance<py::dict>(v)) return 0;
  int deepest = 0;
  for (auto kv : py::reinterpret_borrow<py::dict>(v)) deepest = std::max(deepest, depth(kv.second));
  return 1 + deepest;
}

py::object restore_key(py::handle k) {
  if (!py::isinstance<py::str>(k)) return py::reinterpret_borrow<py::object>(k);
  std::string s = py::str(k);
  if (s.find(KEY_SEP) == std::string::npos) return py::reinterpret_borrow<py::object>(k);
  py::list parts;
  size_t start = 0, pos;
  while ((pos = s.find(KEY_SEP, start)) != std::string::npos) {
    parts.append(py::str(s.substr(start, pos - start)));
    start = pos + std::string(KEY_SEP).size();
  }
  parts.append(py::str(s.substr(start)));
  return py::tuple(parts);
}

py::object frame_of(py::handle columns) {
  py::dict restored;
  for (auto kv : py::reinterpret_borrow<py::dict>(columns)) restored[restore_key(kv.first)] = kv.second;
  return tk::lookup("pandas.DataFrame")(restored);
}

py::object rebuild_table(py::object stored) {
  if (stored.is_none()) return stored;
  py::object items = stored.attr("items")();  // anything but a mapping fails here
  py::dict nested, columns;
  for (auto item : items) {
    py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
    if (depth(kv[1]) == 2)
      nested[kv[0]] = frame_of(kv[1]);
    else
      columns[kv[0]] = kv[1];
  }
  if (py::len(nested) == 0 && py::len(columns) == 0) return py::dict();
  if (py::len(nested) == 0) return frame_of(columns);
  if (py::len(columns) == 0) return std::move(nested);
  // a mapping that mixes tables with single columns: keep both, in stored order
  py::dict mixed;
  for (auto item : items) {
    py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
    if (nested.contains(kv[0]))
      mixed[kv[0]] = nested[kv[0]];
    else if (py::len(kv[1]) == 0)
      mixed[kv[0]] = tk::lookup("pandas.DataFrame")();
    else
      mixed[kv[0]] = tk::lookup("pandas.Series")(kv[1]);
  }
  return std::move(mixed);
}

// Runs whose name is `name` (and id `run_id`), most recent first.
py::list find_runs(py::handle self, const std::string& name, py::handle run_id) {
  std::string filter = "run_name = '" + name + "'";
  if (!run_id.is_none()) filter += " and run_id = '" + py::str(run_id).cast<std::string>() + "' ";
  py::dict kw;
  kw["filter_string"] = filter;
  kw["order_by"] = py::make_tuple("attributes.start_time DESC");
  return py::list(self.attr("mlflow_client").attr("search_runs")(py::make_tuple(self.attr("experiment_id")),
                                                                   **kw));
}

// ------------------------------------------------------------------ packed arrays
// A result's per-row figures (intervals, residuals, row positions) are long runs of
// numbers: in the stored record each run of at least kPackedLength numbers is one
// block {"__tarsic_array__": dtype, "shape": [...], "data": base64 of its zlib-packed
// bytes}, a few bytes a number instead of a JSON number's twenty, read back in one step.
// A block reads back as the nested lists the plain JSON gave, so a loaded record is
// equal to the record as it was written before blocks existed (and old records read
// as they are).
constexpr py::ssize_t kPackedLength = 1024;
const char* PACKED = "__tarsic_array__";

// The array a run of numbers makes, or None: an ndarray of numbers or booleans, or a
// list whose numpy array is one (a list of texts, of lists of unequal lengths or
// holding None stays a list).
py::object numeric_block(py::handle v) {
  py::module_ np = tk::import("numpy");
  py::object arr;
  if (py::isinstance(v, np.attr("ndarray"))) {
    arr = py::reinterpret_borrow<py::object>(v);
  } else if (py::isinstance<py::list>(v) && py::len(v) >= kPackedLength) {
    py::handle first = py::reinterpret_borrow<py::list>(v)[0];
    // an integer list that numpy would widen to floats reads back as floats: keep it
    if (!(py::isinstance<py::int_>(first) || py::isinstance<py::float_>(first) || py::isinstance<py::list>(first)))
      return py::none();
    try {
      arr = np.attr("asarray")(v);
    } catch (py::error_already_set&) {
      return py::none();  // ragged lists
    }
    if (py::isinstance<py::int_>(first) && py::str(arr.attr("dtype").attr("kind")).cast<std::string>() != "i" &&
        py::str(arr.attr("dtype").attr("kind")).cast<std::string>() != "b")
      return py::none();
  } else {
    return py::none();
  }
  if (py::len(arr.attr("shape")) == 0 || arr.attr("size").cast<py::ssize_t>() < kPackedLength) return py::none();
  const std::string kind = py::str(arr.attr("dtype").attr("kind"));
  if (kind != "b" && kind != "i" && kind != "u" && kind != "f") return py::none();
  return arr;
}

py::object packed(py::handle v) {
  py::object arr = numeric_block(v);
  if (!arr.is_none()) {
    py::module_ np = tk::import("numpy");
    py::object flat = np.attr("ascontiguousarray")(arr);
    py::dict block;
    block[PACKED] = flat.attr("dtype").attr("str");
    block["shape"] = tk::lookup("builtins.list")(flat.attr("shape"));
    py::object bytes = tk::lookup("zlib.compress")(flat.attr("tobytes")(), 1);
    block["data"] = tk::lookup("base64.b64encode")(bytes).attr("decode")("ascii");
    return std::move(block);
  }
  if (py::isinstance<py::dict>(v)) {
    py::dict out;
    for (auto kv : py::reinterpret_borrow<py::dict>(v)) out[kv.first] = packed(kv.second);
    return std::move(out);
  }
  if (py::isinstance<py::list>(v) || py::isinstance<py::tuple>(v)) {
    py::list out;
    for (auto x : v) out.append(packed(x));
    return std::move(out);
  }
  return py::reinterpret_borrow<py::object>(v);
}

// json.load's object hook: a packed block back into its nested lists.
py::object unpacked(py::handle d) {
  py::dict obj = py::reinterpret_borrow<py::dict>(d);
  if (py::len(obj) != 3 || !obj.contains(PACKED)) return std::move(obj);
  py::module_ np = tk::import("numpy");
  py::object bytes = tk::lookup("zlib.decompress")(tk::lookup("base64.b64decode")(obj["data"]));
  py::object arr = np.attr("frombuffer")(bytes, py::arg("dtype") = obj[PACKED]);
  return arr.attr("reshape")(tk::lookup("builtins.tuple")(obj["shape"])).attr("tolist")();
}

py::object read_record(py::handle fh) {
  // made once and never freed: a static Python object would be released after the
  // interpreter has finalised
  static py::object* hook =
      new py::object(tk::function("unpacked", {tk::arg("d")}, [](tk::Call& c) { return unpacked(c["d"]); }));
  py::dict kw;
  kw["object_hook"] = *hook;
  return g("json").attr("load")(fh, **kw);
}

// The newest run of the name whose record is complete, with its record read:
// a finished run first; an unfinished one (a killed writer, or a store
// written before runs were finished) only when its record reads whole.
std::pair<py::object, py::object> newest_record(py::handle self, const std::string& name, py::handle run_id) {
  py::list runs = find_runs(self, name, run_id);
  auto read = [&](py::handle run) -> py::object {
    py::object path = tk::store::artifacts(run) / py::str(name + ".json");
    try {
      return tk::with_file(path, "r", [&](py::object fh) { return read_record(fh); });
    } catch (py::error_already_set& e) {
      // no file: a registration that did not finish (the caller says so); a
      // finished record that does not read is an error of its own
      if (e.matches(PyExc_FileNotFoundError)) return py::none();
      if (tk::store::finished(run) || !(e.matches(PyExc_OSError) || e.matches(PyExc_ValueError))) throw;
      return py::none();
    }
  };
  for (int pass = 0; pass < 2; ++pass)
    for (auto run : runs) {
      if (tk::store::finished(run) != (pass == 0)) continue;
      if (py::str(run.attr("info").attr("run_name")).cast<std::string>() != name) continue;
      py::object record = read(run);
      if (!record.is_none()) return {py::reinterpret_borrow<py::object>(run), record};
    }
  return {py::none(), py::none()};
}

void check_names(py::handle name, py::handle register_name, py::handle run_id) {
  if (!name.is_none()) tarsic::registry::check_registry_name(py::str(name), "name");
  if (!register_name.is_none()) tarsic::registry::check_registry_name(py::str(register_name), "register_name");
  if (!run_id.is_none()) tarsic::registry::check_registry_name(py::str(run_id), "run_id");
}


// ------------------------------------------------------------------ report entries

bool is_nan(py::handle v) {
  if (py::isinstance<py::bool_>(v) || py::isinstance<py::int_>(v)) return false;
  if (py::isinstance<py::float_>(v) || py::isinstance(v, tk::lookup("numpy.floating")))
    return std::isnan(v.cast<double>());
  return false;
}

// NaN numbers become None, and for charts "nameGap": "auto" becomes 40; texts
// are never touched, so names holding "nan" survive the export.
py::object clean(py::handle v, bool charts) {
  if (is_nan(v)) return py::none();
  if (py::isinstance<py::dict>(v)) {
    py::dict out;
    for (auto kv : py::reinterpret_borrow<py::dict>(v)) {
      py::object value = clean(kv.second, charts);
      if (charts && py::isinstance<py::str>(kv.first) && py::str(kv.first).cast<std::string>() == "nameGap" &&
          py::isinstance<py::str>(value) && value.cast<std::string>() == "auto")
        value = py::int_(40);
      out[kv.first] = value;
    }
    return std::move(out);
  }
  if (py::isinstance<py::list>(v) || py::isinstance<py::tuple>(v)) {
    py::list out;
    for (auto x : v) out.append(clean(x, charts));
    return std::move(out);
  }
  return py::reinterpret_borrow<py::object>(v);
}

py::object dumps(py::handle value) {
  py::dict kw;
  kw["cls"] = g("NumpyEncoder");
  return tk::lookup("json.dumps")(value, **kw);
}

py::list record_charts(py::handle options) {
  py::list charts;
  if (options.is_none() || !PyObject_IsTrue(options.ptr())) return charts;
  py::object opts = py::reinterpret_borrow<py::object>(options);
  if (opts.contains("chart_id")) {
    charts.append(opts);
    return charts;
  }
  for (auto v : opts.attr("values")()) {
    py::object value = py::reinterpret_borrow<py::object>(v);
    if (value.contains("chart_id")) {
      charts.append(value);
    } else {
      for (auto inner : value.attr("values")()) charts.append(inner);
    }
  }
  return charts;
}

py::list record_tables(py::handle table) {
  py::list tables;
  if (table.is_none()) return tables;
  py::list frames;
  if (py::isinstance<py::dict>(table)) {
    for (auto v : py::reinterpret_borrow<py::dict>(table).attr("values")()) frames.append(v);
  } else {
    frames.append(table);
  }
  for (auto f : frames) {
    py::object frame = py::reinterpret_borrow<py::object>(f);
    // a single column of a mapping comes back from the registry as a Series
    if (py::isinstance(frame, tk::lookup("pandas.Series"))) frame = frame.attr("to_frame")();
    py::dict kw;
    kw["orient"] = "split";
    tables.append(frame.attr("round")(6).attr("to_dict")(**kw));
  }
  return tables;
}

py::dict report_entry(py::handle name, py::handle record) {
  py::object rec = py::reinterpret_borrow<py::object>(record);
  py::dict entry;
  entry["name"] = name;
  entry["data"] = dumps(rec["data"]);
  entry["model"] = dumps(rec["model"]);
  entry["inputs"] = dumps(rec["inputs"]);
  entry["tables"] = dumps(clean(record_tables(rec["table"]), false));
  entry["plots"] = dumps(clean(record_charts(rec["options"]), true));
  return entry;
}

// The page is the dashboard's: the package front hands down a provider that
// loads it on first need, so the suite reads no floor above its own.
py::object report_layout() {
  py::object page = tk::handed("report page");
  if (page.is_none())
    tk::raise(PyExc_NotImplementedError,
              "The report page is not available: it comes with the dashboard, which hands it to the test suite "
              "when it loads (import tarsic.dashboard first).");
  return page;
}

py::object distinct_names(py::handle table) {
  py::object names = py::reinterpret_borrow<py::object>(table)["Name"];
  return py::list(tk::lookup("pandas.unique")(names.attr("to_numpy")()));
}

}  // namespace

PYBIND11_MODULE(studio_test_suite, m) {
  m.doc() = "The test suite: analysis requests, and the registry of their results.";
  using tk::arg;
  using tk::Type;

  // ---- the module's names, bound at import
  for (const char* mod : {"json", "os", "shutil", "tempfile", "mlflow"}) m.attr(mod) = tk::import(mod);
  m.attr("Path") = tk::lookup("pathlib.Path");
  for (const char* t : {"Tuple", "List", "Dict", "Union", "Any", "Optional"})
    m.attr(t) = tk::import("typing").attr(t);
  m.attr("MlflowException") = tk::lookup("mlflow.exceptions.MlflowException");
  m.attr("MlflowClient") = tk::lookup("mlflow.tracking.MlflowClient");
  m.attr("pd") = tk::import("pandas");
  m.attr("Explainer") = tk::lookup("tarsic.testsuite.explain.base.Explainer");
  m.attr("Diagnoser") = tk::lookup("tarsic.testsuite.diagnose.base.Diagnoser");
  m.attr("Interpreter") = tk::lookup("tarsic.testsuite.interpret.base.Interpreter");
  m.attr("Comparer") = tk::lookup("tarsic.testsuite.compare.base.Comparer");
  for (const ts::Request& r : ts::requests())
    m.attr(r.doc_class) = tk::import(ts::module_path(r.doc_module).c_str()).attr(r.doc_class);
  m.attr("create_html_reprt") = tk::lookup("tarsic.testsuite.utils.report.create_html_reprt");
  for (const char* e : {"EmptyDataset", "EmptyModel", "ComparisonNotEnable"})
    m.attr(e) = tk::import("tarsic.exceptions").attr(e);
  m.attr("TARSIC_TEST_TAG") = tk::lookup("tarsic.utils.constants.TARSIC_TEST_TAG");
  for (const char* h : {"hash_list_dict", "add_docs", "convert_timestamp_to_datetime", "NumpyEncoder"})
    m.attr(h) = tk::import("tarsic.utils.helper").attr(h);
  m.attr("get_mlflow_config") = tk::lookup("tarsic.utils.mlflow.get_mlflow_config");
  m.attr("ValidationResult") = tk::lookup("tarsic.utils.results.ValidationResult");
  // the declared types of the dataset and model parameters
  m.attr("studio_data_set") = tk::import("tarsic.data.studio_data_set");
  m.attr("base") = tk::import("tarsic.models.base");
  m.attr("list_registered_tests_") = tk::lookup("tarsic.utils.registry.list_registered_tests_");

  tk::Class c(m, "StudioTestSuite");
  tk::ClassRef self_class = c.ref();
  const char* class_doc =
      "Model evaluation and analysis toolkit.\n\n"
      "A test suite explains, diagnoses, compares and interprets models on a dataset, and\n"
      "registers and manages the test results in the tracking store.\n\n"
      "Parameters\n----------\n"
      "dataset : StudioDataSet, optional\n    The dataset the analyses run on.\n"
      "model : ModelBase, optional\n    The model to evaluate.\n"
      "models : list of ModelBase, optional\n    The models to compare.\n"
      "name : str, default \"testsuite\"\n"
      "    The suite's name, which names its tracking experiment.\n\n"
      "Examples\n--------\n"
      ">>> ts = TestSuite(dataset=ds, model=model)\n"
      ">>> result = ts.diagnose_accuracy_table()\n"
      ">>> ts = TestSuite(dataset=ds, models=[model1, model2])\n"
      ">>> result = ts.compare_accuracy_table()\n";
  c.doc(class_doc);

  c.def("__init__",
        {arg("dataset", none()).annot("studio_data_set.StudioDataSet"),
         arg("model", none()).annot("base.ModelBase"),
         arg("models", none()).annot("List[base.ModelBase]").typed(Type::List),
         arg("name", "testsuite").annot("str").typed(Type::Str).nullable()},
        [](tk::Call& call) {
          py::object self = call.self();
          // a table is data, not a dataset: it would fail only at the first request
          for (const char* table : {"pandas.DataFrame", "pandas.Series", "numpy.ndarray"})
            if (py::isinstance(call["dataset"], tk::lookup(table)))
              tk::raise_type("dataset", "StudioDataSet", call["dataset"]);
          // the tracking library would quietly fall back on its "Default" experiment
          if (!call.none("name") && py::len(call["name"]) == 0)
            throw py::value_error("Invalid name '': a test suite needs a name (or None for a random one).");
          py::setattr(self, "name", call["name"]);
          set_priv(self, "dataset", call["dataset"]);
          set_priv(self, "model", call["model"]);
          set_priv(self, "models", call["models"]);
          for (const char* e : ENGINES) set_priv(self, e, none());
          self.attr("_setup")();
          py::object name = call["name"];
          if (name.is_none())
            name = py::str("testsuite-" +
                           py::str(tk::lookup("uuid.uuid4")()).cast<std::string>().substr(0, 8));
          py::setattr(self, "experiment_name", name);
          self.attr("_init_mlflow")();
          return none();
        },
        class_doc);
  c.def("_setup", {}, [](tk::Call& call) {
    setup(call.self());
    return none();
  });
  c.def("_validate", {}, [](tk::Call& call) {
    validate(call.self());
    return none();
  });
  c.def("get_dataset", {}, [](tk::Call& call) { return get_priv(call.self(), "dataset"); },
        "Return the suite's dataset, or None.");
  c.def("set_dataset", {arg("dataset").annot("studio_data_set.StudioDataSet")},
        [](tk::Call& call) {
          replace_input(call.self(), "dataset", call["dataset"]);
          return none();
        },
        "Set the dataset and rebuild the analysis engines.\n\n"
        "Parameters\n----------\ndataset : StudioDataSet\n    The dataset object; None removes it.");
  c.def("get_model", {}, [](tk::Call& call) { return get_priv(call.self(), "model"); },
        "Return the suite's single model, or None.");
  c.def("set_model", {arg("model").annot("base.ModelBase")},
        [](tk::Call& call) {
          replace_input(call.self(), "model", call["model"]);
          return none();
        },
        "Set the model and rebuild the analysis engines.\n\n"
        "Parameters\n----------\nmodel : ModelBase\n"
        "    A built-in model or any model implementing the model base; None removes it.");

  // ---- the request methods, from the one request table
  py::object add_docs = m.attr("add_docs");
  bool compare_gate_done = false;
  for (const ts::Request& r : ts::requests()) {
    if (r.family == ts::Family::Compare && !compare_gate_done) {
      c.def("_StudioTestSuite__check_compare", {}, [](tk::Call& call) {
        check_compare(call.self());
        return none();
      });
      compare_gate_done = true;
    }
    std::vector<tk::Param> params = ts::make_params(r, true);
    params.insert(params.begin(), arg("self"));
    py::object f = tk::function(r.name, params, request_body(&r));
    tk::place(f, MODULE, std::string("StudioTestSuite.") + r.name);
    c.attr(r.name, add_docs(documentation(r))(f));
  }

  // ---- the tracking experiment
  c.def("_init_mlflow", {}, [](tk::Call& call) {
    py::object self = call.self();
    py::object mlflow = g("mlflow");
    py::object config = g("get_mlflow_config")();
    tk::store::open(config[py::int_(1)]);
    py::setattr(self, "mlflow_client", g("MlflowClient")());
    py::setattr(self, "mlflow_tag", g("TARSIC_TEST_TAG"));
    py::object name = self.attr("experiment_name");
    py::dict tags;
    tags["type"] = g("TARSIC_TEST_TAG");
    tags["register_purpose"] = "True";
    try {
      py::dict kw;
      kw["tags"] = tags;
      py::setattr(self, "experiment_id", mlflow.attr("create_experiment")(name, **kw));
    } catch (py::error_already_set& e) {
      if (!e.matches(g("MlflowException"))) throw;
      mlflow.attr("set_experiment")(name);
      py::dict fields = py::dict(mlflow.attr("get_experiment_by_name")(name));
      py::setattr(self, "experiment_id", fields["experiment_id"]);
    }
    return none();
  });
  c.def_class("list", {},
              [](tk::Call&) {
                py::dict kw;
                kw["filter_string"] = "tags.type = '" + py::str(g("TARSIC_TEST_TAG")).cast<std::string>() + "'";
                py::object found = g("mlflow").attr("search_experiments")(**kw);
                py::list rows;
                for (auto exp : found)
                  rows.append(py::make_tuple(exp.attr("name"),
                                             g("convert_timestamp_to_datetime")(exp.attr("creation_time"))));
                py::dict cols;
                cols["columns"] = py::list(py::make_tuple("Name", "Creation Time"));
                return g("pd").attr("DataFrame")(rows, **cols);
              },
              "List the test-suite experiments of the tracking store.\n\n"
              "Returns\n-------\npandas.DataFrame with the columns \"Name\" and \"Creation Time\".");

  // ---- registering results
  std::vector<tk::Param> register_params = {
      arg("name").annot("str").typed(Type::Str),
      arg("test_result").annot("ValidationResult"),
      arg("register_name", none()).annot("str").typed(Type::Str),
      arg("description", none()).annot("str").typed(Type::Str),
      arg("tags", none()).annot("Optional[Dict[str, Any]]").typed(Type::Dict)};
  std::vector<tk::Param> inner_params = register_params;
  inner_params.push_back(arg("experiment_id", none()).annot("str").typed(Type::Str));
  inner_params.push_back(arg("run_id", none()).annot("str").typed(Type::Str));
  register_params.push_back(arg("run_id", none()).annot("str").typed(Type::Str));

  c.def("_register_test", inner_params, [](tk::Call& call) {
    py::object self = call.self();
    py::object name = call["name"];
    py::object register_name = call.none("register_name") ? name : call["register_name"];
    py::dict tags = call.none("tags") ? py::dict() : py::dict(call["tags"].attr("copy")());  // the caller keeps theirs
    // the description is kept with the record, as a tag the listing shows
    if (!call.none("description")) tags["description"] = call["description"];
    py::object run_id = call["run_id"];
    check_names(name, register_name, run_id);
    // the tracking library names a run without a name at random: the listing would
    // show a name whose record does not exist
    if (py::len(register_name) == 0)
      throw py::value_error("Invalid register_name '': a registered test needs a name.");
    py::object result = call["test_result"];
    py::dict record;
    for (const char* f : {"key", "inputs", "model", "data", "value", "options"}) record[f] = result.attr(f);
    record["table"] = convert_table(result.attr("table"));
    // encode before any run exists, so a result that cannot be stored leaves nothing behind
    std::string text = dumps(packed(record)).cast<std::string>();
    py::object client = self.attr("mlflow_client");
    bool created = run_id.is_none();
    std::string what = "Registering the test result " + py::repr(register_name).cast<std::string>();
    return tk::store::guarded(what, [&]() -> py::object {
    py::object run;
    if (created) {
      py::dict kw;
      kw["run_name"] = register_name;
      kw["tags"] = tags;
      run = client.attr("create_run")(self.attr("experiment_id"), **kw);
      run_id = run.attr("info").attr("run_id");
    } else {
      run = client.attr("get_run")(run_id);
    }
    try {
      tk::store::check_inside_home(run, what);
      if (!created && !call.none("description")) client.attr("set_tag")(run_id, "description", call["description"]);
      py::object folder = g("tempfile").attr("TemporaryDirectory")();
      try {
        std::string path = py::str(folder.attr("name")).cast<std::string>() + "/" +
                           py::str(register_name).cast<std::string>() + ".json";
        tk::with_file(py::str(path), "w", [&](py::object fh) { return py::object(fh.attr("write")(text)); });
        client.attr("log_artifact")(run_id, path);
      } catch (...) {
        folder.attr("cleanup")();
        throw;
      }
      folder.attr("cleanup")();
      tk::store::checkpoint("test record written");
      if (created) client.attr("set_terminated")(run_id);
    } catch (...) {
      if (created) {
        // a run without its record would break every later listing and report
        try {
          tk::store::discard_run(client, run);
        } catch (py::error_already_set&) {
        }
      }
      throw;
    }
    return none();
    });
  });
  c.def("register", register_params,
        [](tk::Call& call) {
          py::dict kw;
          kw["name"] = call["name"];
          kw["test_result"] = call["test_result"];
          kw["register_name"] = call["register_name"];
          kw["description"] = call["description"];
          kw["tags"] = call.none("tags") ? py::dict() : call["tags"];
          kw["experiment_id"] = call.self().attr("experiment_id");
          kw["run_id"] = call["run_id"];
          call.self().attr("_register_test")(**kw);
          return none();
        },
        "Register a test result in the suite's tracking experiment.\n\n"
        "The result is stored as a JSON record, the artifact of a new run named after\n"
        "the register name.\n\n"
        "Parameters\n----------\n"
        "name : str\n    The name of the registered result.\n"
        "test_result : ValidationResult\n    The result of any analysis.\n"
        "register_name : str, optional\n    The run and file name; `name` when omitted.\n"
        "description : str, optional\n    A description of the result, kept as the run's tag \"description\" and\n"
        "    shown in the Tags of list_registered_tests.\n"
        "tags : dict, optional\n    Tags of the new run.\n"
        "run_id : str, optional\n    Store the record in this existing run instead of a new one.\n\n"
        "Names may not hold '/', '\\\\', a quote or NUL, nor be '.' or '..' (ValueError).");

  c.def("delete_registed_test", {arg("name"), arg("run_id", none()).annot("str").typed(Type::Str)},
        [](tk::Call& call) {
          py::object self = call.self();
          std::string name = py::str(call["name"]);
          check_names(py::str(name), none(), call["run_id"]);
          py::list runs = find_runs(self, name, call["run_id"]);
          if (py::len(runs) == 0) return none();
          py::object info = runs[0].attr("info");
          if (py::str(info.attr("run_name")).cast<std::string>() != name) return none();
          tk::store::discard_run(self.attr("mlflow_client"), runs[0]);
          return none();
        },
        "Delete a registered test result: the most recent run of that name (and id).\n\n"
        "Parameters\n----------\n"
        "name : str\n    The registered name.\n"
        "run_id : str, optional\n    The run id, to pick one of several runs of the name.");

  c.def("load_registered_test",
        {arg("name").annot("str").typed(Type::Str), arg("run_id", none()).annot("str").typed(Type::Str)},
        [](tk::Call& call) {
          py::object self = call.self();
          std::string name = call.as<std::string>("name");
          check_names(call["name"], none(), call["run_id"]);
          auto found = newest_record(self, name, call["run_id"]);
          if (found.first.is_none()) {
            // runs of the name without a whole record: a registration that did not finish
            py::list runs = find_runs(self, name, call["run_id"]);
            const std::string which =
                "The test result " + py::repr(call["name"]).cast<std::string>() +
                (call.none("run_id") ? std::string() : " of run " + py::repr(call["run_id"]).cast<std::string>());
            if (py::len(runs) > 0)
              tk::raise(tk::lookup("tarsic.exceptions.StoreError"),
                        which + " has no complete record in the store: its registration did not finish (no " +
                            name + ".json was written). Register the result again, or remove the run with "
                            "delete_registed_test.");
            if (!call.none("run_id"))
              tk::raise(PyExc_KeyError, which + " is not registered in this test suite.");
            return none();
          }
          py::object info = found.first.attr("info");
          py::object record = found.second;
          if (record.contains("table")) record["table"] = rebuild_table(record["table"]);
          record["name"] = py::str(name + "-" + py::str(info.attr("start_time")).cast<std::string>());
          return record;
        },
        "Load a registered test result.\n\n"
        "The record is read from the store's JSON file (nothing is unpickled); what it holds is\n"
        "shown as stored: load only stores and files you trust.\n\n"
        "Parameters\n----------\n"
        "name : str\n    The registered name; the most recent run of that name is read.\n"
        "run_id : str, optional\n    The run id, to pick one of several runs of the name.\n\n"
        "Returns\n-------\ndict or None\n"
        "    The stored record (\"key\", \"inputs\", \"model\", \"data\", \"value\", \"options\",\n"
        "    \"table\" rebuilt as a DataFrame or a dict of DataFrames) and \"name\", the name and\n"
        "    the run's start time; None when nothing of that name is registered.\n\n"
        "Raises\n------\nStoreError\n    When runs of the name hold no complete record (a registration that did not\n"
        "    finish).\nKeyError\n    When `run_id` names no run of the name.");

  c.def("list_registered_tests", {arg("name", none()).annot("str").typed(Type::Str)},
        [](tk::Call& call) {
          py::object self = call.self();
          py::dict kw;
          kw["mlflow_client"] = self.attr("mlflow_client");
          kw["name"] = call["name"];
          kw["experiment_id"] = self.attr("experiment_id");
          return g("list_registered_tests_")(**kw);
        },
        "List the suite's registered test results.\n\n"
        "Parameters\n----------\nname : str, optional\n    Only the results of this name.\n\n"
        "Returns\n-------\npandas.DataFrame with the columns \"Experiment Id\", \"Name\", \"Id\",\n"
        "\"Start Time\" and \"Tags\".");

  // ---- report page and HTML export
  c.def("display_test_results", {arg("testsuite_name"), arg("test_list", none()).annot("list")},
        [self_class](tk::Call& call) {
          py::dict kw;
          kw["name"] = call["testsuite_name"];
          py::object suite = (*self_class)(**kw);
          py::dict page_kw;
          page_kw["ts"] = suite;
          py::object page = report_layout()(**page_kw);
          py::object items = call["test_list"];
          if (items.is_none()) items = distinct_names(suite.attr("list_registered_tests")());
          py::dict show_kw;
          show_kw["component_list"] = items;
          return page.attr("show_panel")(**show_kw);
        },
        "Show the registered results of a test suite as one report page.\n\n"
        "Parameters\n----------\n"
        "testsuite_name : str\n    The name of the suite whose results are shown.\n"
        "test_list : list, optional\n"
        "    Registered names, or dicts with \"name\", \"display_table\", \"display_plot\" and\n"
        "    optionally \"run_id\"; every registered result when omitted.");

  c.def("export_report", {arg("path", "report.html").annot("str").typed(Type::Str)},
        [](tk::Call& call) {
          py::object self = call.self();
          std::string path = call.as<std::string>("path");
          py::list names = distinct_names(self.attr("list_registered_tests")());
          py::list entries;
          for (py::ssize_t i = py::len(names) - 1; i >= 0; --i) {
            py::dict kw;
            kw["name"] = names[i];
            py::object record = self.attr("load_registered_test")(**kw);
            entries.append(report_entry(names[i], record));
          }
          std::string html = py::str(g("create_html_reprt")(self.attr("name"), entries));
          auto slash = path.rfind('/');
          if (slash != std::string::npos && slash > 0) {
            py::dict kw;
            kw["exist_ok"] = true;
            g("os").attr("makedirs")(path.substr(0, slash), **kw);
          }
          tk::with_file(
              py::str(path), "w", [&](py::object fh) { return py::object(fh.attr("write")(html)); }, "utf-8");
          return none();
        },
        "Export every registered result of the suite into one HTML report file.\n\n"
        "Parameters\n----------\n"
        "path : str, default \"report.html\"\n"
        "    The file to write; missing folders are created and an existing file replaced.");

  c.finish();
}
