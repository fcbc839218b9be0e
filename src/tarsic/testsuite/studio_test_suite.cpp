// The test suite: one dataset with one model (or a model list to compare),
// the request methods that hand every analysis to its engine, and the
// registry of test results in the suite's tracking experiment.
#include <tarsic_tk/files.hpp>
#include <tarsic_tk/handed.hpp>

#include "../models/binary_target.hpp"
#include "report_entries.hpp"
#include "requests.hpp"
#include "stored_records.hpp"

#include <string>
#include <vector>

namespace py = pybind11;
namespace tk = tarsic::tk;
namespace ts = tarsic::testsuite;

namespace {

using namespace tarsic::testsuite::records;

// Private fields live under their class-qualified names.
std::string priv(const char* field) { return std::string("_StudioTestSuite__") + field; }
// A field that was never set reads as None, so callers test for None and need no separate check
// for a missing attribute.
py::object get_priv(py::handle self, const char* field) {
  return py::getattr(self, priv(field).c_str(), py::none());
}
void set_priv(py::handle self, const char* field, py::handle value) {
  py::setattr(self, priv(field).c_str(), value);
}

// The field names without their class prefix. The constructor presets these four to None, and
// replace_input saves and restores them by position in this order. An engine field left out here
// would not be rolled back after a failed rebuild.
const char* ENGINES[] = {"explainer", "diagnoser", "interpreter", "comparer"};

// Maps a request's family to the field that setup filled. A family without its own case falls
// through to the interpreter, so a new family with another engine needs a case here, a field in
// ENGINES and a build step in setup.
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
  // All three inputs are read afresh from the suite, so the caller must have stored a changed
  // value before it calls this.
  py::object dataset = get_priv(self, "dataset"), model = get_priv(self, "model"),
             models = get_priv(self, "models");
  py::object explainer = none(), diagnoser = none(), interpreter = none(), comparer = none();
  // With no dataset, the None object has no task_type and the default None is compared instead.
  // The test is then false and get_X_y_data is never called on None.
  if (py::getattr(dataset, "task_type", none()).equal(tk::lookup("tarsic.utils.constants.CLASSIFICATION"))) {
    // a multi-class target would be scored as if it were binary
    py::object y = dataset.attr("get_X_y_data")()[py::int_(1)];
    // A dataset may come without a target: element 1 of its data is then None and the check is
    // skipped.
    if (!y.is_none()) tarsic::models::check_binary_target(y, "the dataset's target");
  }
  // The three single-model engines stand or fall together, while the comparer depends on the model
  // list. A suite with a dataset and two models in the list but no single model ends with a
  // comparer and three None engines; one that has both kinds of input gets all four.
  if (!dataset.is_none() && !model.is_none()) {
    explainer = g("Explainer")(dataset, model);
    diagnoser = g("Diagnoser")(dataset, model);
    interpreter = g("Interpreter")(dataset, model);
  }
  if (!dataset.is_none() && !models.is_none()) comparer = g("Comparer")(dataset, models);
  // Nothing on the suite changes before this point, so an exception from a constructor above
  // leaves the stored engines as they were.
  set_priv(self, "explainer", explainer);
  set_priv(self, "diagnoser", diagnoser);
  set_priv(self, "interpreter", interpreter);
  set_priv(self, "comparer", comparer);
}

// Stores `value` in `field` and rebuilds the engines; on failure the previous
// value and engines come back before the error is raised again.
void replace_input(py::handle self, const char* field, py::handle value) {
  // These references keep the old input and engines alive while the new ones are built, so putting
  // them back needs no second build.
  py::object old = get_priv(self, field);
  py::list old_engines;
  for (const char* e : ENGINES) old_engines.append(get_priv(self, e));
  set_priv(self, field, value);
  try {
    // Called through the Python attribute, so an override of _setup in a subclass also runs when
    // an input is replaced. Such an override may store engines before it fails, which is why the
    // engines are restored below as well as the input.
    self.attr("_setup")();
  } catch (...) {
    // The catch takes C++ exceptions as well as Python errors, and the bare throw passes the same
    // one on once the suite is consistent again.
    set_priv(self, field, old);
    int i = 0;
    for (const char* e : ENGINES) set_priv(self, e, old_engines[i++]);
    throw;
  }
}

// The gate for the explain, diagnose and interpret requests. The dataset is tested first, so a
// suite with neither input reports the missing dataset. Passing means that setup had what it needs
// for the three single-model engines.
void validate(py::handle self) {
  if (get_priv(self, "dataset").is_none())
    tk::raise(g("EmptyDataset"),
              "Dataset cannot be empty. Set the dataset using set_dataset or load registered dataset using "
              "load_dataset.");
  if (get_priv(self, "model").is_none())
    tk::raise(g("EmptyModel"),
              "Model cannot be empty. Set the model using set_model or load registered model using load_model.");
}

// The gate for compare requests. It looks at the engine and not at the inputs: setup builds a
// comparer only from a dataset plus a model list, so a missing dataset ends in this error too.
void check_compare(py::handle self) {
  if (get_priv(self, "comparer").is_none())
    tk::raise(g("ComparisonNotEnable"), "Please enable model comparison by running the compare_models function.");
}

// The body shared by every request method.
tk::Body request_body(const ts::Request* r) {
  // The closure holds only the pointer, so the Request must outlive the Python function made from
  // it.
  return [r](tk::Call& call) -> py::object {
    // The gate is chosen by family and called as a Python attribute, so subclasses can replace it.
    // It must come first: without it, a missing engine would surface below as an attribute error
    // on None.
    py::object self = call.self();
    if (r->family == ts::Family::Compare)
      self.attr("_StudioTestSuite__check_compare")();
    else
      self.attr("_validate")();
    py::dict kw;
    // Arguments are gathered by parameter name and passed on as keywords, so the engine's method
    // must use the same parameter names but may order them differently.
    for (const ts::ParamSpec& p : r->params) {
      py::object v = call.args[p.name];
      // A parameter that collects extra keywords is handed on as one dictionary under its own
      // name; it is not spread into separate arguments.
      if (ts::collects_keywords(p)) v = py::dict(v);
      kw[p.name] = v;
    }
    // hashed in the order the request lists them, which is not always parameter order
    py::object hash = g("hash_list_dict");
    // The hashed form replaces the value in the same dictionary, so the engine receives only that
    // form. Each name in `hashed` must also be one of the request's parameters, or the lookup
    // raises KeyError.
    for (const char* h : r->hashed) kw[h] = hash(kw[h]);
    // The engine is looked up at call time, so a request made after set_dataset or set_model uses
    // the rebuilt one. Its method carries the same name as the request.
    py::object engine = get_priv(self, engine_field(r->family));
    return engine.attr(r->name)(**kw);
  };
}

// The help text of a request is taken from an attribute of its documentation class, so module,
// class and attribute must all exist when this module is imported; a wrong entry in the request
// table makes the import fail.
py::object documentation(const ts::Request& r) {
  py::object cls = tk::import(ts::module_path(r.doc_module).c_str()).attr(r.doc_class);
  return cls.attr(r.doc_attr).attr("__doc__");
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

// ------------------------------------------------------------------ loading in a batch

// The runs of a suite's experiment by name, read in one paged search while a batch of
// names is loaded: `load_registered_test`, called once a name, finds its runs here
// instead of searching again, so a subclass's override of it is called for every name
// and the store is still searched once.
struct Listing {
  // A borrowed pointer used only for an identity comparison. It takes no reference, which is
  // enough because the listing lives no longer than the load_each call that was given the suite.
  PyObject* suite;
  py::dict runs;
};
// Used as a stack of pointers to listings that live in load_each's own frames. Being per thread, a
// batch on one thread does not affect lookups on another, and nested batches can be open at once.
thread_local std::vector<const Listing*> open_listings;

// Searches from the innermost batch outwards, so when one suite is being loaded at two levels the
// latest listing wins. A listing opened for another suite is passed over.
const Listing* listing_of(py::handle self) {
  for (auto it = open_listings.rbegin(); it != open_listings.rend(); ++it)
    if ((*it)->suite == self.ptr()) return *it;
  return nullptr;
}

// Runs whose name is `name` (and id `run_id`), most recent first: from the open
// listing of the suite when there is one and no run id is asked for.
py::list runs_named(py::handle self, const std::string& name, py::handle run_id) {
  // A request for a particular run id bypasses the listing and searches the store, even inside a
  // batch.
  const Listing* listing = run_id.is_none() ? listing_of(self) : nullptr;
  if (listing == nullptr) return find_runs(self, name, run_id);
  py::str key(name);
  // A name absent from the listing gives an empty list and no new search, so the caller sees it as
  // not registered.
  return listing->runs.contains(key) ? py::list(listing->runs[key]) : py::list();
}

// `self.load_registered_test(name=...)` for every name, in order, with the runs listed once.
py::list load_each(py::handle self, const py::list& names) {
  // The listing is a snapshot taken before the first load; a run registered while the loop is
  // under way is not found through it.
  Listing listing{self.ptr(), runs_by_name(self)};
  open_listings.push_back(&listing);
  // Closes the listing even when a load raises. Being declared after `listing`, it is destroyed
  // first, so the stack never holds a pointer to a dead listing.
  struct Close {
    ~Close() { open_listings.pop_back(); }
  } close;
  py::list records;
  py::object load = self.attr("load_registered_test");
  // One entry is appended per name, including None for a name that is not registered, so
  // records[i] belongs to names[i]. The report export pairs the two lists by index and depends on
  // this.
  for (auto name : names) {
    py::dict kw;
    kw["name"] = name;
    records.append(load(**kw));
  }
  return records;
}

// pandas.unique keeps the order of first appearance and does not sort: the names b, a, b become b,
// a.
py::object distinct_names(py::handle table) {
  py::object names = py::reinterpret_borrow<py::object>(table)["Name"];
  return py::list(tk::lookup("pandas.unique")(names.attr("to_numpy")()));
}

}  // namespace

// The whole body runs once at import, so any lookup below that fails makes the import itself fail.
// The helper names are bound before the class is filled because the request loop already needs
// add_docs.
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
  // Lets display_test_results build a suite from inside one of the class's own methods. It is
  // dereferenced only when that method is called, by which time the class is finished.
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
          // The attribute keeps what the caller passed, None included; only experiment_name below
          // receives the generated replacement.
          py::setattr(self, "name", call["name"]);
          set_priv(self, "dataset", call["dataset"]);
          set_priv(self, "model", call["model"]);
          set_priv(self, "models", call["models"]);
          // Every engine field exists before _setup runs, so the gates and the rollback find None
          // and not a gap, even if an overridden _setup fills only some of them.
          for (const char* e : ENGINES) set_priv(self, e, none());
          // Runs before the tracking experiment is touched: a dataset with an unsuitable target
          // raises here and leaves no experiment behind for a suite that was never built.
          self.attr("_setup")();
          py::object name = call["name"];
          // The first eight characters of a uuid4 are the hex digits before its first hyphen, so
          // None gives a name such as testsuite-1a2b3c4d, and two unnamed suites practically never
          // share an experiment.
          if (name.is_none())
            name = py::str("testsuite-" +
                           py::str(tk::lookup("uuid.uuid4")()).cast<std::string>().substr(0, 8));
          py::setattr(self, "experiment_name", name);
          // Needs experiment_name, which is set just above, and leaves behind the client and
          // experiment_id that registering and listing use.
          self.attr("_init_mlflow")();
          return none();
        },
        class_doc);
  // Exposed as a Python method because the constructor and replace_input reach it through `self`,
  // which gives subclasses a place to hook in.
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
          // All engines are rebuilt, the comparer included, since each of them takes the dataset.
          // With None they all become None, and the next request fails at its gate.
          replace_input(call.self(), "dataset", call["dataset"]);
          return none();
        },
        "Set the dataset and rebuild the analysis engines.\n\n"
        "Parameters\n----------\ndataset : StudioDataSet\n    The dataset object; None removes it.");
  c.def("get_model", {}, [](tk::Call& call) { return get_priv(call.self(), "model"); },
        "Return the suite's single model, or None.");
  c.def("set_model", {arg("model").annot("base.ModelBase")},
        [](tk::Call& call) {
          // The model list stays as it is. Passing None clears the three single-model engines,
          // while a suite that also has a dataset and a model list gets a new comparer and can
          // still compare.
          replace_input(call.self(), "model", call["model"]);
          return none();
        },
        "Set the model and rebuild the analysis engines.\n\n"
        "Parameters\n----------\nmodel : ModelBase\n"
        "    A built-in model or any model implementing the model base; None removes it.");

  // ---- the request methods, from the one request table
  py::object add_docs = m.attr("add_docs");
  // The gate method is shared by all compare requests, so the flag makes the loop register it
  // once, at the first of them.
  bool compare_gate_done = false;
  for (const ts::Request& r : ts::requests()) {
    if (r.family == ts::Family::Compare && !compare_gate_done) {
      // This is the name Python gives to `__check_compare` inside the class. The shared request
      // body calls it by the full name, so the two spellings must stay equal.
      c.def("_StudioTestSuite__check_compare", {}, [](tk::Call& call) {
        check_compare(call.self());
        return none();
      });
      compare_gate_done = true;
    }
    std::vector<tk::Param> params = ts::make_params(r, true);
    // The request table lists only the analysis parameters. The function is built on its own and
    // then set on the class, so it needs an explicit `self` in front.
    params.insert(params.begin(), arg("self"));
    py::object f = tk::function(r.name, params, request_body(&r));
    tk::place(f, MODULE, std::string("StudioTestSuite.") + r.name);
    // add_docs is used as a decorator factory: called with the help text, it returns a decorator
    // that is applied to the function, and the result becomes the method.
    c.attr(r.name, add_docs(documentation(r))(f));
  }

  // ---- the tracking experiment
  c.def("_init_mlflow", {}, [](tk::Call& call) {
    py::object self = call.self();
    py::object mlflow = g("mlflow");
    py::object config = g("get_mlflow_config")();
    // The store is opened before the client is made, because MlflowClient() without arguments
    // takes the tracking location in force at that moment.
    tk::store::open(config[py::int_(1)]);
    py::setattr(self, "mlflow_client", g("MlflowClient")());
    py::setattr(self, "mlflow_tag", g("TARSIC_TEST_TAG"));
    py::object name = self.attr("experiment_name");
    py::dict tags;
    tags["type"] = g("TARSIC_TEST_TAG");
    tags["register_purpose"] = "True";
    // Creation is tried first and an MlflowException is taken to mean that the name may already
    // exist. A second suite called testsuite therefore joins the first one's experiment. The tags
    // are given only on creation; an experiment found by name keeps the ones it has.
    try {
      py::dict kw;
      kw["tags"] = tags;
      py::setattr(self, "experiment_id", mlflow.attr("create_experiment")(name, **kw));
    } catch (py::error_already_set& e) {
      if (!e.matches(g("MlflowException"))) throw;
      // Only this branch makes the experiment the active one. Registering does not depend on that,
      // since it passes experiment_id to create_run explicitly.
      mlflow.attr("set_experiment")(name);
      py::dict fields = py::dict(mlflow.attr("get_experiment_by_name")(name));
      py::setattr(self, "experiment_id", fields["experiment_id"]);
    }
    return none();
  });
  c.def_class("list", {},
              [](tk::Call&) {
                py::dict kw;
                // Matches the `type` tag that _init_mlflow puts on the experiments it creates. The
                // two must use the same constant, or new suites would disappear from this list.
                kw["filter_string"] = "tags.type = '" + py::str(g("TARSIC_TEST_TAG")).cast<std::string>() + "'";
                py::object found = g("mlflow").attr("search_experiments")(**kw);
                py::list rows;
                for (auto exp : found)
                  rows.append(py::make_tuple(exp.attr("name"),
                                             g("convert_timestamp_to_datetime")(exp.attr("creation_time"))));
                py::dict cols;
                // Naming the columns explicitly keeps both of them in the table when no experiment
                // matches and `rows` is empty.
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
  // The copy is taken before run_id is added to the public list, so each signature ends in run_id
  // and only the inner one has experiment_id ahead of it.
  std::vector<tk::Param> inner_params = register_params;
  inner_params.push_back(arg("experiment_id", none()).annot("str").typed(Type::Str));
  inner_params.push_back(arg("run_id", none()).annot("str").typed(Type::Str));
  register_params.push_back(arg("run_id", none()).annot("str").typed(Type::Str));

  // Works in three stages: check and encode everything, create or fetch the run, then upload the
  // files. A failure in the first stage touches no run. A failure during the upload discards a run
  // created here but leaves a run the caller named in place.
  c.def("_register_test", inner_params, [](tk::Call& call) {
    py::object self = call.self();
    py::object name = call["name"];
    py::object register_name = call.none("register_name") ? name : call["register_name"];
    py::dict tags = call.none("tags") ? py::dict() : py::dict(call["tags"].attr("copy")());  // the caller keeps theirs
    // the description is kept with the record, as a tag the listing shows
    if (!call.none("description")) tags["description"] = call["description"];
    py::object run_id = call["run_id"];
    // The register name becomes part of a file path further down, so it has to be checked before
    // any path is built from it.
    check_names(name, register_name, run_id);
    // the tracking library names a run without a name at random: the listing would
    // show a name whose record does not exist
    if (py::len(register_name) == 0)
      throw py::value_error("Invalid register_name '': a registered test needs a name.");
    py::object result = call["test_result"];
    py::dict record;
    // These fields are copied as they are, while the table goes through convert_table, since a
    // DataFrame cannot be written to JSON directly. Loading reverses that step.
    for (const char* f : {"key", "inputs", "model", "data", "value", "options"}) record[f] = result.attr(f);
    record["table"] = convert_table(result.attr("table"));
    // encode before any run exists, so a result that cannot be stored leaves nothing behind
    const PackedRecord stored =
        pack_record(record, py::str(register_name).cast<std::string>(), get_priv(self, "dataset"));
    py::object client = self.attr("mlflow_client");
    // Must be settled here: run_id is filled in once a new run exists, and after that it no longer
    // tells whether the run is ours to discard.
    bool created = run_id.is_none();
    std::string what = "Registering the test result " + py::repr(register_name).cast<std::string>();
    return tk::store::guarded(what, [&]() -> py::object {
    py::object run;
    if (created) {
      py::dict kw;
      // The tags, with the description among them, are attached when the run is created. For an
      // existing run only the description is written, by set_tag further down; other tags passed
      // along with a run_id are not applied.
      kw["run_name"] = register_name;
      kw["tags"] = tags;
      run = client.attr("create_run")(self.attr("experiment_id"), **kw);
      run_id = run.attr("info").attr("run_id");
    } else {
      // An unknown id raises here, outside the inner try, where there is nothing to undo.
      run = client.attr("get_run")(run_id);
    }
    try {
      // Stands ahead of every write to the run, so a run that fails this check is left without a
      // new tag or file.
      tk::store::check_inside_home(run, what);
      if (!created && !call.none("description")) client.attr("set_tag")(run_id, "description", call["description"]);
      // log_artifact stores a local file under its own base name, so the files are first written
      // to a temporary folder under their final names.
      py::object folder = g("tempfile").attr("TemporaryDirectory")();
      try {
        // The trailing slash is part of `dir`, because the file names are appended to it directly.
        const std::string dir = py::str(folder.attr("name")).cast<std::string>() + "/";
        // the sidecar first: a record in place always finds its numbers
        if (!stored.side.parts.empty()) {
          const std::string side = dir + stored.side.file;
          tk::with_file(py::str(side), "wb",
                        [&](py::object fh) { return py::object(fh.attr("write")(stored.sidecar_bytes())); });
          client.attr("log_artifact")(run_id, side);
          tk::store::checkpoint("test record sidecar written");
        }
        // The file name decides what can be loaded later: a result registered as acc is stored as
        // acc.json, and loading acc looks for that record.
        const std::string path = dir + py::str(register_name).cast<std::string>() + ".json";
        tk::with_file(py::str(path), "w", [&](py::object fh) { return py::object(fh.attr("write")(stored.text)); });
        client.attr("log_artifact")(run_id, path);
      } catch (...) {
        // The folder is opened without a `with` block, so it is removed by hand on both the
        // failing and the normal path.
        folder.attr("cleanup")();
        throw;
      }
      folder.attr("cleanup")();
      tk::store::checkpoint("test record written");
      // Only a run created here is closed. A run supplied by the caller keeps its status, as its
      // owner may still be using it.
      if (created) client.attr("set_terminated")(run_id);
      // a record written anew into its run: the sidecars of the one it replaced go last
      if (!created)
        for (py::object old : stale_sidecars(tk::store::artifacts(client.attr("get_run")(run_id)),
                                             py::str(register_name).cast<std::string>(), stored.side.file))
          old.attr("unlink")(py::arg("missing_ok") = true);
    } catch (...) {
      if (created) {
        // a run without its record would break every later listing and report
        try {
          // A Python error during this removal is dropped so that the original failure, rethrown
          // below, is the one the caller sees.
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
          // An omitted tags argument is passed on as an empty dictionary, so an override of
          // _register_test receives a dictionary from here in either case.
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
          // The name is turned into text first, so a value that is not a string is compared by its
          // string form.
          std::string name = py::str(call["name"]);
          check_names(py::str(name), none(), call["run_id"]);
          py::list runs = find_runs(self, name, call["run_id"]);
          // Deleting a name that is not registered does nothing and raises no error, so a repeated
          // delete is harmless.
          if (py::len(runs) == 0) return none();
          py::object info = runs[0].attr("info");
          // The name must match even when a run id is given: asking for acc with the id of a run
          // named auc deletes nothing.
          if (py::str(info.attr("run_name")).cast<std::string>() != name) return none();
          // Only one run goes per call. With two runs named acc, the first call removes the newer
          // one, and loading acc then reads the older.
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
          // During a batch this is answered from the open listing; a direct call searches the
          // store.
          const py::list runs = runs_named(self, name, call["run_id"]);
          auto found = newest_record_among(runs, name);
          if (found.first.is_none()) {
            // runs of the name without a whole record: a registration that did not finish
            const std::string which =
                "The test result " + py::repr(call["name"]).cast<std::string>() +
                (call.none("run_id") ? std::string() : " of run " + py::repr(call["run_id"]).cast<std::string>());
            // The order of these tests separates three cases: runs without a whole record raise
            // StoreError, no runs for a given id raise KeyError, and no runs for a plain name
            // return None. Testing the id first would report an unfinished registration as not
            // registered.
            if (py::len(runs) > 0)
              tk::raise(tk::lookup("tarsic.exceptions.StoreError"),
                        which + " has no complete record in the store: its registration did not finish (no " +
                            name + ".json was written). Register the result again, or remove the run with "
                            "delete_registed_test.");
            if (!call.none("run_id"))
              tk::raise(PyExc_KeyError, which + " is not registered in this test suite.");
            return none();
          }
          return loaded_record(found.first, found.second, name);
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
          // A name of None is passed through unchanged and stands for all results of this suite's
          // experiment.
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
          // The suite is built from its name alone, so it has no engines and can only read the
          // registry. The constructor still prepares the experiment, so a name not yet in the
          // store gets an empty one created.
          py::object suite = (*self_class)(**kw);
          py::dict page_kw;
          page_kw["ts"] = suite;
          py::object page = report_layout()(**page_kw);
          py::object items = call["test_list"];
          // Only an omitted list is replaced by all registered names. An empty list is passed on
          // and shows no components.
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
          py::list reversed;
          // The signed index matters for an empty registry: the length 0 minus 1 becomes -1, the
          // loop does not run and the report has no entries. Otherwise the order is turned round,
          // so c, b, a becomes a, b, c.
          for (py::ssize_t i = py::len(names) - 1; i >= 0; --i) reversed.append(names[i]);
          const py::list records = load_each(self, reversed);
          py::list entries;
          for (py::ssize_t i = 0; i < py::len(reversed); ++i) entries.append(report_entry(reversed[i], records[i]));
          // The page is rendered completely before any folder or file is touched, so a failure up
          // to here leaves an existing report as it was.
          std::string html = py::str(g("create_html_reprt")(self.attr("name"), entries));
          auto slash = path.rfind('/');
          // For out/report.html the slash is at index 3 and the folder out is created. A bare
          // report.html has no slash, and /report.html has it at index 0, where the folder part
          // would be an empty string that makedirs rejects; both skip this step.
          if (slash != std::string::npos && slash > 0) {
            py::dict kw;
            kw["exist_ok"] = true;
            g("os").attr("makedirs")(path.substr(0, slash), **kw);
          }
          // The encoding is named because the platform's default may be unable to write every
          // character that occurs in registered names or values.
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
