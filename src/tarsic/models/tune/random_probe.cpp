// The random probe tuner: settings drawn from lists and distributions,
// cross-validated by scikit-learn's RandomizedSearchCV on one split.
#include "front.hpp"

namespace py = pybind11;
namespace tk = tarsic::tk;
namespace tune = tarsic::tune;

namespace {

const char* const kRunDoc =
    "Tune the model's hyper-parameters on settings drawn at random.\n\n"
    "The model itself is never fitted: scikit-learn's RandomizedSearchCV draws n_iter\n"
    "settings (every combination when the lists offer fewer), cross-validates copies of the\n"
    "model on the split, scores every metric and refits nothing.\n\n"
    "Parameters\n----------\n"
    "param_distributions : dict\n"
    "    The search space: parameter name to a list of candidate values or a distribution\n"
    "    with rvs (a scipy.stats distribution), e.g.\n"
    "    {'alpha': scipy.stats.loguniform(1e-3, 1), 'l1_ratio': [0.2, 0.5, 0.8]}.\n"
    "    The key order is the order of the table's parameter columns and of the charts.\n"
    "dataset : str, default 'train'\n    The split to tune on: 'main', 'train', 'test' or an extra dataset.\n"
    "n_iter : int, default 10\n    Number of settings to draw.\n"
    "metric : str, tuple or list of str, optional\n"
    "    One metric name or several; None takes the task's default ('MSE' for regression,\n"
    "    'AUC' for classification). The first metric orders the table.\n"
    "n_jobs : int, optional\n    Parallel jobs of the search (-1: all processors).\n"
    "cv : int, splitter or iterable, optional\n"
    "    Cross-validation: None for five folds, a fold count, a splitter, or a list of\n"
    "    (fit positions, validation positions) pairs.\n"
    "random_state : int, default 0\n    Seed of the drawing: equal arguments draw equal settings.\n\n"
    "Returns\n-------\n"
    "ValidationResult with key 'model_tune_random_probe':\n"
    "    value    the search's cv_results_ as scikit-learn made it (losses negated);\n"
    "    table    one row per drawn setting, labelled by its number: the parameters, each\n"
    "             metric in its natural orientation (a loss positive), each metric's\n"
    "             '<metric>_rank' and 'Time' (mean fit seconds), sorted by the first metric's rank;\n"
    "    options  a box chart per (parameter, metric) pair, keyed by that tuple, then the\n"
    "             parallel-coordinates chart under 'parallel'.\n"
    "To use the best setting, set its parameters on a model of your own and fit it.";

}  // namespace

PYBIND11_MODULE(random_probe, m) {
  m.doc() = "Hyper-parameter tuning by randomly drawn settings.";
  using tk::arg;
  using tk::Type;
  tk::Class c(m, "ModelTuneRandomProbe");
  c.doc("Random-probe tuning of one model on one dataset.");
  tune::def_front_init(c, "model_tune_random_probe");
  c.def(
      "run",
      {arg("param_distributions").typed(Type::Dict), arg("dataset", "train").typed(Type::Str),
       arg("n_iter", 10).typed(Type::Int), arg("metric", py::none()), arg("n_jobs", py::none()).typed(Type::Int),
       arg("cv", py::none()), arg("random_state", 0).typed(Type::Int)},
      [](tk::Call& call) -> py::object {
        py::object self = call.self();
        py::dict inputs = call.inputs();
        py::object dataset = self.attr("dataset");
        py::object metrics = tune::metric_list(dataset, call["metric"]);
        py::dict scoring = tune::scorers(metrics);
        tune::Data d = tune::data_of(dataset, call["dataset"]);
        py::dict kw;
        kw["estimator"] = self.attr("model");
        kw["n_iter"] = call.raw["n_iter"];
        kw["param_distributions"] = call.raw["param_distributions"];
        kw["scoring"] = scoring;
        kw["cv"] = call.raw["cv"];
        kw["refit"] = false;
        kw["n_jobs"] = call.raw["n_jobs"];
        kw["random_state"] = call.raw["random_state"];
        py::object search = tk::lookup("sklearn.model_selection.RandomizedSearchCV")(**kw);
        tune::fit(search, d);
        return tune::assemble(self, {"model_tune_random_probe", "HPO (Random Probe)", true}, search,
                              call.raw["param_distributions"], metrics, scoring, inputs);
      },
      kRunDoc);
  c.finish();
}
