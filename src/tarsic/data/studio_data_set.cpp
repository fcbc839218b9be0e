// The dataset class users build: the base dataset plus its six components,
// to which every analysis and preprocessing request is handed unchanged.
#include "tarsic/data/analyses.hpp"

#include <string>

namespace py = pybind11;
namespace tk = tarsic::tk;
namespace data = tarsic::data;

namespace {

using tk::arg;
using tk::Type;

// A null handle from `py::none()` is turned into an owned object, which gives the lambdas below
// one return type that matches their declared `py::object`.
py::object none() { return py::none(); }

// The prefix is what Python's name mangling puts before a double-underscore attribute in a class
// called StudioDataSet. "explorer" gives "_StudioDataSet__explorer", the attribute that
// `self.__explorer` reaches from a Python body of that class. Renaming the class means changing
// this prefix and the literal in `preprocessor`.
std::string private_name(const char* component) { return std::string("_StudioDataSet__") + component; }

// A method of the class from a C++ body, carrying `doc` through add_docs.
void add_method(tk::Class& c, const std::string& name, std::vector<tk::Param> params, tk::Body body, py::object doc) {
  // Callers pass just the parameters a user sees; self goes in front here. The vector was taken by
  // value, so the caller's list stays as it was.
  params.insert(params.begin(), arg("self"));
  py::object f = tk::function(name, std::move(params), std::move(body));
  // This follows the decorator pattern: add_docs is called with the documentation, and what it
  // returns is called with the function. The outcome of that second call is what the class
  // receives.
  c.attr(name, tk::lookup("tarsic.utils.helper.add_docs")(doc)(f));
}

// Makes a method that holds no logic of its own. At each call it fetches the component from self
// and calls the target on it, so a component replaced on the instance takes effect at once. With
// the component "data_testing", the call goes to `self._StudioDataSet__data_testing.run(...)`,
// while the public name stays `a.method`.
void forward(tk::Class& c, const data::Analysis& a) {
  std::string attr = private_name(a.component);
  // the drift-test component is itself the analysis: its run does the work
  std::string target = std::string(a.component) == "data_testing" ? "run" : a.method;
  add_method(c, a.method, a.params(),
             [attr, target](tk::Call& call) -> py::object {
               // Arguments travel by keyword, so the component's method must accept the same
               // parameter names as `a.params()` declares. Its result, or its exception, reaches
               // the user unchanged.
               return call.self().attr(attr.c_str()).attr(target.c_str())(**call.kwargs());
             },
             data::analysis_doc(a));
}

// The recording, replay, save and load methods below all go through this one object. It exists
// once `__init__` has attached the components; before that the lookup raises AttributeError.
py::object preprocessor(py::handle self) { return self.attr("_StudioDataSet__preprocessing"); }

// The step's own documentation, whose result is that of a fit: the dataset
// only records the step and returns nothing.
py::object recorder_doc(const data::Analysis& a) {
  py::object doc = data::analysis_doc(a);
  // Documentation that is not a string, such as None, has no section to replace and passes through
  // as it is.
  if (!py::isinstance<py::str>(doc)) return doc;
  std::string text = doc.cast<std::string>();
  const std::size_t at = text.find("Returns\n-------");
  // The cut runs from the first Returns heading to the end of the text, so sections after it go
  // too. Without such a heading nothing is cut, and the blank line keeps the new heading apart
  // from the last paragraph.
  if (at != std::string::npos) text.erase(at);
  else text += "\n\n";
  return py::str(text + "Returns\n-------\nNone\n    The step is recorded; `preprocess` fits the recorded steps on the raw\n"
                        "    main table.");
}

// True means the name is refused. Both kinds of slash count on every platform, so "a/b" and "a\b"
// are refused while "v1.2" passes. A NUL is refused because C file functions would end the path
// there.
bool unsafe_file_stem(const std::string& name) {
  return name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
         name.find('\\') != std::string::npos || name.find('\0') != std::string::npos;
}

}  // namespace

PYBIND11_MODULE(studio_data_set, m) {
  m.doc() = "The dataset class.";
  py::object base = tk::lookup("tarsic.data.base.DataSetBase");
  m.attr("DataSetBase") = base;
  // `attr` becomes the private attribute on the instance; `module` and `cls` say where the
  // component's class is imported from and under which name this module exposes it.
  struct Comp {
    const char* attr;
    const char* module;
    const char* cls;
  };
  // `__init__` creates the components in this order, since `wiring` is filled from this table.
  const Comp comps[] = {{"explorer", "tarsic.data.exploration.base", "DataExplorer"},
                        {"preprocessing", "tarsic.data.preprocessing.base", "Preprocessing"},
                        {"feature_selection", "tarsic.data.feature_selection.base", "FeatureSelection"},
                        {"outlier_detection", "tarsic.data.outlier_detection.base", "OutlierDetection"},
                        {"subsampling", "tarsic.data.subsampling.base", "SubSampling"},
                        {"data_testing", "tarsic.data.drift", "DataDriftTest"}};
  // The classes are imported when this module loads, so a component that fails to import stops the
  // load here rather than the first construction of a dataset.
  for (const Comp& k : comps) m.attr(k.cls) = tk::import(k.module).attr(k.cls);

  tk::Class c(m, "StudioDataSet", py::make_tuple(base));
  // The constructor needs the class for its super call but is defined before `c.finish()`, so it
  // captures this reference.
  tk::ClassRef ref = c.ref();
  std::vector<std::pair<std::string, std::string>> wiring;
  // The constructor runs after this function has returned, so it captures its own copy of the name
  // pairs, for example ("_StudioDataSet__explorer", "DataExplorer"), instead of the local table.
  for (const Comp& k : comps) wiring.emplace_back(private_name(k.attr), k.cls);
  py::module_ mod = m;
  c.def("__init__", {arg("name", "dataset").typed(Type::Str), arg("experiment_name", "default").typed(Type::Str)},
        [ref, wiring, mod](tk::Call& call) -> py::object {
          py::object self = call.self();
          py::dict kw;
          kw["name"] = call["name"];
          kw["experiment_name"] = call["experiment_name"];
          // The base constructor goes first because each component below is handed self as its
          // dataset.
          tk::super(ref, self, "__init__")(**kw);
          for (const auto& [attr, cls] : wiring) {
            py::dict ckw;
            ckw["dataset"] = self;
            // The class is read from the module at each construction, not captured. Rebinding,
            // say, `DataExplorer` on the module changes what later datasets get, and leaves
            // existing ones alone.
            py::setattr(self, attr.c_str(), mod.attr(cls.c_str())(**ckw));
          }
          self.attr("_init_mlflow_settings")();
          // `plot` is an instance attribute holding the bound `eda_1d` as found now. A subclass
          // override is picked up, but assigning a new `eda_1d` on the instance later leaves
          // `plot` on the earlier one.
          py::setattr(self, "plot", self.attr("eda_1d"));
          return none();
        });

  const auto& all = data::analyses();
  // These methods return what their component returns, unlike the preprocessing steps below, which
  // drop it.
  for (const char* name : {"summary", "eda_1d", "pair_view", "triple_view", "corr_view", "pca_view", "umap_view"})
    forward(c, data::find(all, name));

  // ---- preprocessing record and replay
  for (const data::Analysis& a : data::steps()) {
    // The lambda outlives the loop, so it captures this owned copy of the name instead of the
    // loop's reference.
    std::string method = a.method;
    add_method(c, a.method, a.params(),
               [method](tk::Call& call) -> py::object {
                 // The call lands on the preprocessing component's method of the same name. Its
                 // result is discarded, so a user cannot chain steps on the return value.
                 preprocessor(call.self()).attr(method.c_str())(**call.kwargs());
                 return none();
               },
               recorder_doc(a));
  }
  // Hands out the live component, not a copy: what a caller changes on it is what the next
  // `preprocess` works with.
  c.def("get_preprocessor", {}, [](tk::Call& call) -> py::object { return preprocessor(call.self()); },
        "The preprocessing component holding the recorded steps.\n\nReturns\n-------\nPreprocessing");
  c.def("reset_preprocess", {},
        [](tk::Call& call) -> py::object {
          py::object self = call.self();
          preprocessor(self).attr("reset")();
          // the raw tables hold the categories themselves again
          py::setattr(self, "_stored_categories", py::dict());
          // Both setters are called without arguments here, whereas `_preprocess_data` passes a
          // name and a table to the second.
          self.attr("_set_data")();
          self.attr("_set_extra_data")();
          return none();
        },
        "Forget the recorded steps and put the raw tables back as working tables.\n\nReturns\n-------\n"
        "None");
  c.def("preprocess", {},
        [](tk::Call& call) -> py::object {
          py::object self = call.self();
          py::dict kw;
          // Fitting starts from the raw table, not the working one. A second `preprocess`
          // therefore does not apply the steps on top of their own earlier output.
          kw["raw_data"] = true;
          preprocessor(self).attr("preprocess")(self.attr("to_df")(**kw));
          // Must follow the fit, because the extra datasets are run through the fitted steps. If
          // the fit raises, this line is not reached and the extra datasets keep their tables.
          self.attr("_preprocess_data")();
          return none();
        },
        "Fit the recorded steps (`impute_missing`, `encode_categorical`, ...) on the raw\n"
        "main table, in the order recorded, make the working table of their output, then\n"
        "replay them on every extra dataset from its raw table. The splits keep their rows.\n"
        "Without recorded steps the raw table becomes the working table again.\n\nReturns\n"
        "-------\nNone\n\nRaises\n------\nException\n"
        "    The error of a step that cannot apply passes on (for example a step on a\n"
        "    column an earlier step removed); the main table and its types stay as they were.");
  c.def("_preprocess_data", {},
        [](tk::Call& call) -> py::object {
          py::object self = call.self();
          py::object raw = self.attr("raw_extra_data");
          for (auto name : self.attr("get_extra_data_list")()) {
            // `transform` is called here, not `preprocess`: the extra datasets go through the
            // steps as fitted on the main table and are not fitted themselves.
            py::object out = preprocessor(self).attr("transform")(raw[name]);
            py::dict kw;
            kw["name"] = name;
            kw["data"] = out;
            self.attr("_set_extra_data")(**kw);
          }
          return none();
        },
        "Replay the plan on every extra dataset, each from its raw table.");
  c.def("transform", {arg("data")}, [](tk::Call& call) -> py::object { return preprocessor(call.self()).attr("transform")(call["data"]); },
        "The table the fitted steps make of a table with the raw columns (`preprocess`\nfits them).\n\n"
        "Parameters\n----------\ndata : DataFrame\n    A table with the raw table's columns.\n\nReturns\n"
        "-------\nDataFrame\n    The preprocessed table, with the working table's columns.");
  c.def("inverse_transform", {arg("data")},
        [](tk::Call& call) -> py::object { return preprocessor(call.self()).attr("inverse_transform")(call["data"]); },
        "Map a preprocessed table back to the raw columns as far as the steps allow\n"
        "(codes become their categories, scaled columns their raw values; imputed values\nstay).\n\n"
        "Parameters\n----------\ndata : DataFrame\n    A table with the working table's columns.\n\n"
        "Returns\n-------\nDataFrame");

  for (const char* name : {"feature_select_corr", "feature_select_xgb_perm_importance", "feature_select_cit_fourier",
                           "detect_outlier_pca", "detect_outlier_iso_forest", "detect_outlier_cluster_lof",
                           "subsample_random", "data_drift_test"})
    forward(c, data::find(all, name));

  c.def("save_preprocessing", {arg("path_or_buf"), arg("run_id").typed(Type::Str)},
        [](tk::Call& call) -> py::object {
          py::object self = call.self();
          std::string path;
          if (call.none("path_or_buf")) {
            // the default file is named after the dataset: the name must stay a file name
            py::object name = self.attr("name");
            // A dataset whose name is None saves to "./None.pkl".
            std::string stem = name.is_none() ? std::string("None") : py::str(name).cast<std::string>();
            // The check applies to the default name alone; an explicit `path_or_buf` may contain
            // folders.
            if (unsafe_file_stem(stem))
              throw py::value_error("The dataset name " + py::repr(py::str(stem)).cast<std::string>() +
                                    " cannot name a file in the working folder; pass path_or_buf.");
            path = "./" + stem + ".pkl";
          } else {
            // `os.fspath` takes a string or a path object and raises TypeError for anything else,
            // such as a number. The suffix is appended, never replaced: "steps" gives "steps.pkl",
            // and "steps.pkl" gives "steps.pkl.pkl".
            path = py::str(tk::lookup("os.fspath")(call["path_or_buf"])).cast<std::string>() + ".pkl";
          }
          // the run is looked up first: an unknown id leaves no file behind
          py::object client = self.attr("mlflow_client");
          try {
            client.attr("get_run")(call["run_id"]);
          } catch (py::error_already_set& e) {
            // Only MLflow's own exception becomes the ValueError about `run_id`. Any other error
            // is rethrown as it came.
            if (!e.matches(tk::lookup("mlflow.exceptions.MlflowException"))) throw;
            throw py::value_error("Argument 'run_id': " + py::repr(call["run_id"]).cast<std::string>() +
                                  " is no run of the tracking store; pass the id of a run, for example the "
                                  "dataset's registered run (see help(StudioDataSet.save_preprocessing)).");
          }
          // The files must be on disk before they are logged, since `log_artifact` uploads a local
          // file. If logging fails, the saved files remain.
          preprocessor(self).attr("save")(path);
          client.attr("log_artifact")(call["run_id"], path);
          // The header's name is the full path plus ".json", so "./sales.pkl" is paired with
          // "./sales.pkl.json".
          client.attr("log_artifact")(call["run_id"], path + ".json");
          return none();
        },
        "Save the recorded steps to `path_or_buf` + '.pkl' (None: ./<dataset name>.pkl), with\n"
        "the JSON header `load_preprocessing` checks beside it ('.pkl.json'), and log both\n"
        "files to the tracking run `run_id`.\n\n"
        "Parameters\n----------\n"
        "path_or_buf : str or path, optional\n    The file, without its '.pkl' suffix.\n"
        "run_id : str\n"
        "    The id of a run of the tracking store, for example that of the dataset's\n"
        "    registered run, after `ds.register(name=\"my-data\")`::\n\n"
        "        from tarsic.utils.constants import DATASET_REGISTRY_EXPERIMENT\n"
        "        c = ds.mlflow_client\n"
        "        registry = c.get_experiment_by_name(DATASET_REGISTRY_EXPERIMENT).experiment_id\n"
        "        runs = c.search_runs([registry], \"tags.dataset_name = 'my-data'\")\n"
        "        # versions kept only for stored records are tagged superseded\n"
        "        run_id = next(r.info.run_id for r in runs\n"
        "                      if r.data.tags.get(\"tarsic-superseded\") != \"True\")\n\n"
        "Returns\n-------\nNone");
  c.def("load_preprocessing", {arg("path_or_buf")},
        [](tk::Call& call) -> py::object {
          // The path is passed on as given, while `save_preprocessing` adds the suffix itself:
          // what was saved with "steps" is loaded with "steps.pkl".
          preprocessor(call.self()).attr("load")(call["path_or_buf"]);
          return none();
        },
        "Replace the recorded steps by those saved in the file; a later `preprocess` applies\n"
        "them. The file is unpickled: load only stores and files you trust. Before unpickling,\n"
        "a file given by path is checked against the JSON header saved beside it (its step\n"
        "kinds and SHA-256) and refused unread when they differ; a file with no header (saved\n"
        "before headers were written, or a file object) is read without that check.\n\nParameters\n"
        "----------\npath_or_buf : str, path or file object\n"
        "    The file `save_preprocessing` wrote (with its '.pkl' suffix), or an open file.\n\nReturns\n"
        "-------\nNone\n\nRaises\n------\nValueError\n    When the file differs from its header.");
  c.finish();
}
