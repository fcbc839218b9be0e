// The random probe tuner: settings drawn from lists and distributions,
// cross-validated by scikit-learn's RandomizedSearchCV on one split.
#include "front.hpp"

namespace py = pybind11;
namespace tk = tarsic::tk;
namespace tune = tarsic::tune;

namespace {

// With lists only, say three values of one parameter and two of another, there are 6 combinations,
// so the default n_iter of 10 evaluates 6 settings. A distribution among the values removes that
// ceiling and all 10 are drawn.
const char* const kRunHead =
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
    "n_iter : int, default 10\n    Number of settings to draw.\n";

}  // namespace

PYBIND11_MODULE(random_probe, m) {
  m.doc() = "Hyper-parameter tuning by randomly drawn settings.";
  using tk::arg;
  using tk::Type;
  // The strings in the SearchSpec name run arguments to pass on, while the two Param lists declare
  // the ones this front adds. An added argument must therefore appear in both places: n_iter is
  // declared before the shared arguments and random_state after them. The search space needs no
  // declaration here, since the shared run already takes it. random_state goes to
  // RandomizedSearchCV itself, where it seeds the drawing.
  tune::def_sklearn_front(
      m, "ModelTuneRandomProbe", "Random-probe tuning of one model on one dataset.",
      {"model_tune_random_probe", "HPO (Random Probe)", true},
      {"sklearn.model_selection.RandomizedSearchCV", "param_distributions", {"n_iter", "param_distributions"},
       {"random_state"}, nullptr},
      {tk::with_limits(arg("n_iter", 10).typed(Type::Int))}, {arg("random_state", 0).typed(Type::Int)}, kRunHead,
      "random_state : int, default 0\n    Seed of the drawing: equal arguments draw equal settings.\n",
      "one row per drawn setting");
}
