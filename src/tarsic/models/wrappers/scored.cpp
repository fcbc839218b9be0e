// Models known only by their results: predictions (and probabilities) stored
// in a dataset, answered for the split whose feature matrix is the input.
#include <tarsic_tk/toolkit.hpp>

#include "decision.hpp"

namespace py = pybind11;
namespace tk = tarsic::tk;

using tarsic::models::checked_output;
using tarsic::models::Output;
using tarsic::models::logit_of_positive;

namespace {

// The stored result of the first split whose feature matrix equals X as a table.
py::object lookup(py::object dataset, py::object X, const char* service, const char* message) {
  // Both sides are wrapped as tables, so an array can be compared with a table without a
  // conversion by the caller.
  py::object DataFrame = tk::lookup("pandas.DataFrame");
  // Splits are tried in the dataset's order, and the first match answers, so of two splits with
  // equal features only the earlier one is ever used.
  for (auto split : dataset.attr("get_data_list")()) {
    py::dict kw;
    kw["dataset"] = split;
    // Item 0 of the result is the feature matrix. The same keyword dictionary then asks for the
    // stored result, so both come from one split.
    py::object xx = dataset.attr("get_X_y_data")(**kw)[py::int_(0)];
    // The comparison is strict: shape, row and column labels, column types and values must all
    // agree, while missing values in the same place count as equal. An array gets the labels 0, 1,
    // 2 and so on, so it doesn't match a split with named columns, even when the values do.
    if (py::bool_(DataFrame(X).attr("equals")(DataFrame(xx)))) return dataset.attr(service)(**kw);
  }
  throw py::value_error(message);
}

const char* kPredictDoc =
    "The stored predictions of the split whose feature matrix is exactly X.\n\n"
    "Parameters\n----------\nX : array-like of shape (n_samples, n_features)\n\n"
    "Returns\n-------\nThe dataset's prediction column of that split, unchanged.\n\n"
    "Raises\n------\nValueError\n    When X is not exactly the feature matrix of any split.";

// The classifier gets two methods more than the regressor; both answer predict from the stored
// column.
void build(py::module_& m, const char* name, bool classifier) {
  using tk::arg;
  py::object none = py::none();
  py::object mixin = m.attr(classifier ? "ClassifierMixin" : "RegressorMixin");
  tk::Class c(m, name, py::make_tuple(m.attr("ModelBase"), mixin));
  c.doc(classifier ? "A classifier whose predictions and probabilities are stored in a dataset.\n\n"
                     "Parameters\n----------\n"
                     "dataset : StudioDataSet\n    The dataset holding the splits and their stored results.\n"
                     "name : str, optional\n    The name of the model."
                   : "A regressor whose predictions are stored in a dataset.\n\n"
                     "Parameters\n----------\n"
                     "dataset : StudioDataSet\n    The dataset holding the splits and their stored results.\n"
                     "name : str, optional\n    The name of the model.");
  c.def("__init__", {arg("dataset"), arg("name", none).typed(tk::Type::Str)}, [](tk::Call& call) {
    py::object self = call.self();
    py::setattr(self, "name", call["name"]);
    py::setattr(self, "dataset", call["dataset"]);
    // There is nothing to train, so the model counts as fitted from construction.
    py::setattr(self, "is_fitted_", py::bool_(true));
    return py::object(py::none());
  });
  if (classifier) {
    // Goes through predict_proba, so the same lookup and checks apply, and X must be a known split
    // here too. A stored 0.8 gives ln(0.8 / 0.2), about 1.39; a stored 1 is clipped first and
    // gives about 16.1 instead of infinity.
    c.def("decision_function", {arg("X")},
          [](tk::Call& call) { return logit_of_positive(call.self().attr("predict_proba")(call["X"])); },
          "Log-odds of the stored positive-class probability, clipped to [1e-7, 1 - 1e-7].\n\n"
          "Parameters\n----------\nX : array-like of shape (n_samples, n_features)\n\n"
          "Returns\n-------\nndarray of shape (n_samples,)");
    c.def("predict_proba", {arg("X")},
          [](tk::Call& call) {
            py::object self = call.self();
            // The lookup runs first, as an argument of the check, so an unknown X ends in its
            // message before any output is examined.
            return checked_output(self, call["X"],
                                  lookup(self.attr("dataset"), call["X"], "get_prediction_proba_data",
                                         "Prediction proba for this X not available."),
                                  Output::Probabilities);
          },
          "The stored class probabilities of the split whose feature matrix is exactly X.\n\n"
          "Parameters\n----------\nX : array-like of shape (n_samples, n_features)\n\n"
          "Returns\n-------\nThe dataset's probability columns of that split, unchanged.");
  }
  c.def("predict", {arg("X")},
        [classifier](tk::Call& call) {
          py::object self = call.self();
          // The stored column is checked as labels for the classifier and as numeric predictions
          // for the regressor.
          return checked_output(self, call["X"],
                                lookup(self.attr("dataset"), call["X"], "get_prediction_data",
                                       "Prediction for this X not available."),
                                classifier ? Output::Labels : Output::Predictions);
        },
        kPredictDoc);
  c.finish();
}

}  // namespace

PYBIND11_MODULE(scored, m) {
  m.doc() = "Model wrappers for predictions stored in a dataset.";
  // The bases must be on the module before build runs, which reads them from there by name.
  m.attr("RegressorMixin") = tk::lookup("sklearn.base.RegressorMixin");
  m.attr("ClassifierMixin") = tk::lookup("sklearn.base.ClassifierMixin");
  m.attr("ModelBase") = tk::lookup("tarsic.models.base.ModelBase");
  build(m, "KvScoredRegressor", false);
  build(m, "KvScoredClassifier", true);
}
