// Feature selection by the permutation importance of a small boosted-tree
// model, as shares of the total importance.
#include "tarsic/data/feature_selection/selector.hpp"
#include "tarsic/utils/binary_target.hpp"

#include "core/parallel.hpp"

namespace py = pybind11;
namespace tk = tarsic::tk;
namespace data = tarsic::data;

namespace {

// Chooses the estimator class from the task type, fits it, measures permutation importance on the
// rows it was fitted on and turns the means into shares for result. The classes, the constants and
// permutation_importance are read from the module at each call, under the names bound at the end
// of the file.
py::object run_body(py::module_ m, tk::Call& call) {
  py::object ds = call.self().attr("dataset");
  py::object task = ds.attr("task_type");
  py::object cls;
  const bool classifier = task.equal(m.attr("CLASSIFICATION"));
  if (task.equal(m.attr("REGRESSION")))
    cls = m.attr("XGBRegressor");
  else if (classifier)
    cls = m.attr("XGBClassifier");
  else
    tk::raise(PyExc_ValueError, "The task type " + py::repr(task).cast<std::string>() +
                                    " is neither 'Regression' nor 'Classification': set the dataset's task type "
                                    "before selecting features.");
  // The task type is settled before this point, so an unsupported one is refused without reading
  // the split. After read returns, the target is known not to be None, which the label check and
  // the fit rely on.
  const data::selector::Split s = data::selector::read(ds, call["dataset"]);
  // XGBoost's classifier takes the labels 0 and 1 only: refused here with the models' message
  if (classifier) tarsic::utils::check_binary_target(s.y);
  py::dict mkw;
  mkw["max_depth"] = 2;
  mkw["n_estimators"] = 500;
  mkw["n_jobs"] = tarsic::core::thread_budget();  // XGBoost's own pool would take every core
  py::object model = cls(**mkw);
  model.attr("fit")(s.X, s.y);
  py::dict kw;
  kw["estimator"] = model;
  kw["X"] = s.X;
  // A target of shape (n, 1) becomes a flat one of length n here, while the fit above receives it
  // as the dataset returned it.
  kw["y"] = tk::import("numpy").attr("ravel")(s.y);
  kw["n_repeats"] = call["n_repeats"];
  kw["random_state"] = call["random_state"];
  py::object mean = m.attr("permutation_importance")(**kw).attr("importances_mean");
  py::object np = tk::import("numpy");
  // A negative mean says that shuffling helped the score. Left in, it would shrink the sum and
  // inflate the other shares. Means 0.3, -0.1, 0.1 become 0.3, 0, 0.1 with sum 0.4, so the shares
  // are 0.75, 0, 0.25; at threshold 0.1 the first and third features are selected.
  py::object clipped = np.attr("clip")(np.attr("asarray")(mean, "float64"), 0.0, py::none());
  py::object shares;
  {
    // If no feature has a positive mean, the division is 0/0. Ignoring both error kinds leaves NaN
    // shares without a warning, and since NaN is above no threshold the selection comes out empty.
    py::dict ekw;
    ekw["invalid"] = "ignore";
    ekw["divide"] = "ignore";
    py::object guard = np.attr("errstate")(**ekw);
    guard.attr("__enter__")();
    shares = clipped.attr("__truediv__")(clipped.attr("sum")());
    guard.attr("__exit__")(py::none(), py::none(), py::none());
  }
  return data::selector::result(call, shares, "Feature Selection (XgbPermImportance)");
}

// The defaults quoted in this text are not read by the code: the real ones come with the
// parameters in the analyses entry, so the two have to be changed together.
const char* kRunDoc =
    "Select the model features whose share of the permutation importance of a small\n"
    "boosted-tree model exceeds the threshold.\n\n"
    "Parameters\n----------\n"
    "dataset : str, default 'train'\n    The split: 'main', 'train', 'test' or an extra dataset.\n"
    "n_repeats : int, default 10\n    The shuffles of each feature.\n"
    "threshold : float, default 0.1\n    A feature is selected when its share is strictly above it.\n"
    "random_state : int, default 0\n    The seed of the shuffles.\n\n"
    "Method\n------\n"
    "XGBoost's XGBRegressor or XGBClassifier (500 trees of depth 2, by the task type, on\n"
    "the package's thread budget) is fitted on the split without weights, as the\n"
    "package's KvXGBRegressor or KvXGBClassifier would be; scikit-learn's\n"
    "permutation_importance measures, on the same split, the mean drop of the model's score (R2 or accuracy) when a feature is\n"
    "shuffled. Negative means count as 0; the shares divide by their sum (all NaN when it\n"
    "is 0).\n\n"
    "Returns\n-------\n"
    "ValidationResult with key 'data_fs_xgb_perm_importance':\n"
    "value : {'selected': the names above the threshold, in feature order}\n"
    "table : 'Name', 'Importance' (the share), 'Selected', ranked by descending share (NaN\n"
    "    last), row labels the feature positions\n"
    "options : horizontal bars of the shares with the threshold as a dashed line.";

}  // namespace

// The attribute names set here must match those run_body reads. The parameters found under the
// method name must include dataset, n_repeats, threshold and random_state, since run_body and
// result look them up on the call.
PYBIND11_MODULE(xgb_perm_importance, m) {
  m.doc() = "Feature selection by permutation importance.";
  m.attr("permutation_importance") = tk::lookup("sklearn.inspection.permutation_importance");
  m.attr("XGBRegressor") = tk::lookup("xgboost.XGBRegressor");
  m.attr("XGBClassifier") = tk::lookup("xgboost.XGBClassifier");
  m.attr("REGRESSION") = tk::lookup("tarsic.utils.constants.REGRESSION");
  m.attr("CLASSIFICATION") = tk::lookup("tarsic.utils.constants.CLASSIFICATION");
  data::selector::define_module(m, "feature_select_xgb_perm_importance", "FeatureSelectXgbPermImportance",
                                "Selects features by the permutation importance of a small boosted-tree model.",
                                "data_fs_xgb_perm_importance", run_body, kRunDoc);
}
