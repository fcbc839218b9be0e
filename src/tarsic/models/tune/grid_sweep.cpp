// The grid sweep tuner: every combination of the candidate lists,
// cross-validated by scikit-learn's GridSearchCV on one split.
#include "front.hpp"

namespace py = pybind11;
namespace tk = tarsic::tk;
namespace tune = tarsic::tune;

namespace {

// The alpha and l1_ratio example below gives 3 x 2 = 6 candidates, so 30 fits per run at the
// default five folds.
const char* const kRunHead =
    "Tune the model's hyper-parameters over every combination of candidate values.\n\n"
    "The model itself is never fitted: scikit-learn's GridSearchCV cross-validates copies\n"
    "of it on the split, scores every metric and refits nothing.\n\n"
    "Parameters\n----------\n"
    "param_grid : dict\n"
    "    The search space: parameter name (one the model's set_params accepts) to the list\n"
    "    of its candidate values, e.g. {'alpha': [0.01, 0.1, 1.0], 'l1_ratio': [0.2, 0.8]}.\n"
    "    The key order is the order of the table's parameter columns and of the charts.\n"
    "dataset : str, default 'train'\n    The split to tune on: 'main', 'train', 'test' or an extra dataset.\n";

}  // namespace

PYBIND11_MODULE(grid_sweep, m) {
  m.doc() = "Hyper-parameter tuning by an exhaustive grid sweep.";
  // The Layout's true asks for the whole cv_results_ as the table. Of the run's arguments only
  // param_grid goes to the search before the scorers. The tail list is empty and the extra hook is
  // null, so no keyword is added once the data is read, and the two empty parameter lists leave
  // the run with the shared arguments alone.
  tune::def_sklearn_front(m, "ModelTuneGridSweep", "Grid-sweep tuning of one model on one dataset.",
                          {"model_tune_grid_sweep", "HPO (Grid Sweep)", true},
                          {"sklearn.model_selection.GridSearchCV", "param_grid", {"param_grid"}, {}, nullptr}, {}, {},
                          kRunHead, "", "one row per candidate");
}
