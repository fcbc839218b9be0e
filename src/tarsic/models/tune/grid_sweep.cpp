// The grid sweep tuner: every combination of the candidate lists,
// cross-validated by scikit-learn's GridSearchCV on one split.
#include "front.hpp"

namespace py = pybind11;
namespace tk = tarsic::tk;
namespace tune = tarsic::tune;

namespace {

const char* const kRunDoc =
    "Tune the model's hyper-parameters over every combination of candidate values.\n\n"
    "The model itself is never fitted: scikit-learn's GridSearchCV cross-validates copies\n"
    "of it on the split, scores every metric and refits nothing.\n\n"
    "Parameters\n----------\n"
    "param_grid : dict\n"
    "    The search space: parameter name (one the model's set_params accepts) to the list\n"
    "    of its candidate values, e.g. {'alpha': [0.01, 0.1, 1.0], 'l1_ratio': [0.2, 0.8]}.\n"
    "    The key order is the order of the table's parameter columns and of the charts.\n"
    "dataset : str, default 'train'\n    The split to tune on: 'main', 'train', 'test' or an extra dataset.\n"
    "metric : str, tuple or list of str, optional\n"
    "    One metric name or several; None takes the task's default ('MSE' for regression,\n"
    "    'AUC' for classification). The first metric orders the table.\n"
    "n_jobs : int, optional\n    Parallel jobs of the search (-1: all processors).\n"
    "cv : int, splitter or iterable, optional\n"
    "    Cross-validation: None for five folds, a fold count, a splitter, or a list of\n"
    "    (fit positions, validation positions) pairs.\n\n"
    "Returns\n-------\n"
    "ValidationResult with key 'model_tune_grid_sweep':\n"
    "    value    the search's cv_results_ as scikit-learn made it (losses negated);\n"
    "    table    one row per candidate, labelled by its number: the parameters, each metric\n"
    "             in its natural orientation (a loss positive), each metric's '<metric>_rank'\n"
    "             and 'Time' (mean fit seconds), sorted by the first metric's rank;\n"
    "    options  a box chart per (parameter, metric) pair, keyed by that tuple, then the\n"
    "             parallel-coordinates chart under 'parallel'.\n"
    "To use the best candidate, set its parameters on a model of your own and fit it.";

}  // namespace

PYBIND11_MODULE(grid_sweep, m) {
  m.doc() = "Hyper-parameter tuning by an exhaustive grid sweep.";
  using tk::arg;
  using tk::Type;
  tk::Class c(m, "ModelTuneGridSweep");
  c.doc("Grid-sweep tuning of one model on one dataset.");
  tune::def_front_init(c, "model_tune_grid_sweep");
  c.def(
      "run",
      {arg("param_grid").typed(Type::Dict), arg("dataset", "train").typed(Type::Str), arg("metric", py::none()),
       arg("n_jobs", py::none()).typed(Type::Int), arg("cv", py::none())},
      [](tk::Call& call) -> py::object {
        py::object self = call.self();
        py::dict inputs = call.inputs();
        py::object dataset = self.attr("dataset");
        py::object metrics = tune::metric_list(dataset, call["metric"]);
        py::dict scoring = tune::scorers(metrics);
        tune::Data d = tune::data_of(dataset, call["dataset"]);
        py::dict kw;
        kw["estimator"] = self.attr("model");
        kw["param_grid"] = call.raw["param_grid"];
        kw["scoring"] = scoring;
        kw["cv"] = call.raw["cv"];
        kw["refit"] = false;
        kw["n_jobs"] = call.raw["n_jobs"];
        py::object search = tk::lookup("sklearn.model_selection.GridSearchCV")(**kw);
        tune::fit(search, d);
        return tune::assemble(self, {"model_tune_grid_sweep", "HPO (Grid Sweep)", true}, search,
                              call.raw["param_grid"], metrics, scoring, inputs);
      },
      kRunDoc);
  c.finish();
}
