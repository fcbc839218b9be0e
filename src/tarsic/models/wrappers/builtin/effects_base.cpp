// The mixin that gives tree-ensemble wrappers their functional-ANOVA
// effects record, taken from the ensemble-tree interpreter.
#include <tarsic_tk/handed.hpp>
#include <tarsic_tk/toolkit.hpp>

#include <string>

namespace py = pybind11;
namespace tk = tarsic::tk;

namespace {

// The tree decomposition is the suite's: the package front hands down a
// provider of each interpreter, which loads it when first needed.
py::object interpreter_class(const char* piece, const char* name) {
  // The lookup runs inside the method calls, not at import, so this module loads even where an
  // interpreter is absent; the error then appears at the first call that needs it.
  return tk::handed_or_raise(piece, "Effects of tree ensembles need " + std::string(name) +
                                        ", which is not available in this installation.");
}

}  // namespace

PYBIND11_MODULE(effects_base, m) {
  m.doc() = "Functional-ANOVA effects of tree-ensemble models.";
  using tk::arg;

  // The mixin keeps no state of its own: it reads the host model through the interpreter and
  // writes the results onto that instance as plain attributes.
  tk::Class c(m, "FANOVATreeInterpretBase");
  c.doc("Interpret function for ensemble tree models.");
  c.def("extract_model_info", {arg("X"), arg("feature_names"), arg("feature_types")},
        [](tk::Call& call) {
          py::object self = call.self();
          py::object cls = interpreter_class("tree ensemble interpreter", "InterpretEnsembleTree");
          py::dict kw;
          kw["purification"] = true;
          kw["feature_names"] = call["feature_names"];
          kw["feature_types"] = call["feature_types"];
          // The model itself is the interpreter's first argument; the training matrix only comes
          // in with fit on the next line.
          py::object interp = cls(self, **kw);
          interp.attr("fit")(call["X"]);
          // written only after the interpreter's fit returned, so a failure keeps the old record
          py::setattr(self, "tarsic_effects_", interp.attr("effects_"));
          py::setattr(self, "tarsic_intercept_", interp.attr("intercept_"));
          // Taken from the same interpreter object as the record, so predicted effects and the
          // stored effects come from one extraction. Replace the three attributes together or they
          // can describe different fits.
          py::setattr(self, "predict_effect", interp.attr("_predict_effect"));
          return py::object(py::none());
        },
        "Extract the tree information as functional ANOVA format.\n\n"
        "Parameters\n----------\n"
        "X : array-like of shape (n_samples, n_features)\n    The input feature matrix.\n"
        "feature_names : list of str\n    The feature names, in column order.\n"
        "feature_types : list of str\n    The feature types, parallel to feature_names.\n\n"
        "Returns\n-------\nNone\n    The effects record (``tarsic_effects_``, ``tarsic_intercept_``) is replaced only\n"
        "    when the extraction succeeds.");
  c.def("interpret", {arg("dataset")},
        [](tk::Call& call) {
          py::object self = call.self();
          py::object dataset = call["dataset"];
          // Resolved before the extraction, so a missing FANOVA interpreter raises while the
          // model's present record is still untouched.
          py::object fanova = interpreter_class("fanova interpreter", "InterpretFANOVA");
          py::dict kw;
          kw["X"] = dataset.attr("train_x");
          kw["feature_names"] = dataset.attr("feature_names");
          kw["feature_types"] = dataset.attr("feature_types");
          // Every call extracts afresh from the dataset's training matrix. The call goes through
          // the attribute, so a subclass's own extract_model_info is used, and it must accept
          // these three keyword names.
          self.attr("extract_model_info")(**kw);
          py::dict ikw;
          ikw["model"] = self;
          ikw["dataset"] = dataset;
          // Built last, because the model handed over must already carry the new effects record.
          return fanova(**ikw);
        },
        "Interpret the ensemble tree model with the given dataset in the functional ANOVA\n"
        "framework.\n\n"
        "Parameters\n----------\ndataset : StudioDataSet\n    Its training matrix, feature names and types are used.\n\n"
        "Returns\n-------\nInterpretFANOVA\n    A new interpreter object for this model.");
  c.finish();
}
