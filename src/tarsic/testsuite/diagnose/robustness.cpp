// Robustness: the model's score on perturbed copies of a split, level by
// level, and the rows whose prediction moves most.
//
// One perturbed copy at a time lives in a buffer reused across repeats and
// levels; the random numbers of repeat r are drawn once from the stream
// fixed by (random_state, r) and scaled by each level, so the levels share
// them and every model perturbed with the same seed sees the same rows.
#include "robustness_run.hpp"

namespace h = tarsic::testsuite::held;
namespace py = pybind11;
namespace tk = tarsic::tk;
namespace core = tarsic::core;
namespace robust = tarsic::testsuite::held::robust;
using robust::Perturbation;

namespace {

// To give the formulas a scale: level 0.1 on a feature with deviation 2 adds noise of deviation
// 0.2, and under 'quantile' a value at u = 0.95 moves to a quantile between 0.85 and 1, the upper
// end being clipped.
const char* kRunDoc =
    "Robustness: the model's score on perturbed copies of a split.\n\n"
    "Parameters\n----------\n"
    "dataset : str, default 'test'\n    The split perturbed.\n"
    "threshold : float, default 0.1\n"
    "    The share (in [0, 1]) of rows whose prediction moves most: each level's\n"
    "    \"data_info\" compares them (\"Worst\") with the other rows (\"Base\").\n"
    "metric : str, default None\n"
    "    'MSE', 'MAE', 'R2' (regression) or 'AUC', 'ACC', 'F1', 'LogLoss', 'Brier'\n"
    "    (classification); None gives the task's default ('MSE' or 'AUC').\n"
    "n_repeats : int, default 10\n    Perturbed copies per level (at least 1).\n"
    "perturb_features : str or tuple or list of str, default None\n"
    "    The features perturbed; None or 'All Features' perturbs every feature.\n"
    "perturb_method : str, default 'normal'\n"
    "    'normal': a numerical value x of feature j becomes x + N(0, (level * sd_j)^2),\n"
    "    sd_j the feature's standard deviation in the split; 'quantile': x moves to the\n"
    "    split's empirical quantile of u + U(-level, level) (clipped to [0, 1]), u its\n"
    "    empirical CDF value. Under both, a categorical value is replaced, with\n"
    "    probability level, by a value drawn from the feature's distribution. NaN stays.\n"
    "noise_levels : float or tuple of float, default 0.1\n"
    "    The levels (non-negative); a repeated level is computed once.\n"
    "random_state : int, default 0\n"
    "    Seeds the perturbations: the noise of repeat r is fixed by (random_state, r)\n"
    "    and scaled by each level, so every level and every model run with the same\n"
    "    seed sees the same random numbers. The global numpy generator is not used.\n\n"
    "Returns\n-------\nValidationResult with key 'diagnose_robustness'\n"
    "    value : dict\n"
    "        {level (float): {\"score\": [one score per repeat], \"mean\", \"std\",\n"
    "        \"data_info\": keywords of data_drift_test comparing the rows of largest\n"
    "        sensitivity (the mean absolute change of the prediction, P(class 1) for\n"
    "        classifiers, over the level's repeats) with the rest}}, in the given order.\n"
    "    table : DataFrame\n"
    "        Columns \"Noise Level\", the metric, \"Std\"; a first row for level 0.0 (the\n"
    "        unperturbed score), then one per level.\n"
    "    options : dict\n        Box chart of the repeat scores per level, the unperturbed score dashed.";

const char* kRepeatDoc =
    "Predictions of `predict_func` on n_repeats perturbed copies of X.\n\n"
    "Parameters\n----------\n"
    "X : 2-D array\n    Rows in the dataset's feature order (types and names are the dataset's).\n"
    "predict_func : callable\n    Called once per repeat on the whole perturbed copy.\n"
    "n_repeats : int, default 10\n"
    "perturb_features : str or tuple or list of str, default None\n    None or 'All Features': every feature.\n"
    "perturb_method : str, default 'normal'\n    'normal' or 'quantile' (see run).\n"
    "noise_level : float, default 0.1\n"
    "random_state : int, default 0\n    Repeat r uses the stream fixed by (random_state, r).\n\n"
    "Returns\n-------\nndarray of shape (n_samples, n_repeats)";

// Draws the noise of one repeat, writes the perturbed copy, predicts on it and stores the result
// as one column, repeat after repeat. Where run takes several levels and returns scores, this
// takes one level and returns the raw predictions.
py::object repeat_perturb_pred(tk::Call& call) {
  py::object self = call.self();
  const long repeats = h::at_least_one(call["n_repeats"], "n_repeats");
  const double level = h::number(call["noise_level"], "noise_level", "a non-negative number");
  // Negating >= refuses NaN as well as negative levels; level 0 is allowed.
  if (!(level >= 0)) h::value_error("Argument 'noise_level' must be a non-negative number, got " + std::to_string(level) + ".");
  core::PerturbMethod method = robust::method_of(call["perturb_method"]);
  // Built once for all repeats: it refuses an X whose column count differs from the dataset's
  // features and codes text columns. Kinds are matched to columns by position, so X must keep the
  // dataset's order.
  Perturbation pert(call["X"], robust::column_kinds(self, call["perturb_features"]), method,
                    robust::seed_of(call["random_state"]));
  py::object predict = call["predict_func"];
  // The array starts uninitialised; each pass of the loop fills one column, and an error on the
  // way discards it.
  py::array_t<double> out({pert.rows(), static_cast<py::ssize_t>(repeats)});
  py::object all = py::slice(py::none(), py::none(), py::none());
  for (long r = 0; r < repeats; ++r) {
    // Must come before copy, which uses the noise of the last repeat drawn. The noise depends on
    // the seed and r, not on the number of repeats, so 3 repeats see the same copies as the first
    // 3 of 10.
    pert.draw(static_cast<uint64_t>(r));
    // copy refills one buffer each time, so predict_func must not hold on to its argument; what it
    // returns is stored in out before the next copy is written.
    py::array_t<double> pred = h::doubles(predict(pert.copy(level)));
    // Without this test numpy would spread a single returned value over the whole column without
    // complaint.
    if (pred.size() != pert.rows()) h::value_error("predict_func must give one value per row.");
    out[py::make_tuple(all, r)] = pred;
  }
  return out;
}

py::object run(tk::Call& call) {
  py::object self = call.self();
  // The threshold is passed apart from the call; args_of reads the other arguments from the call
  // by name.
  robust::Args a = robust::args_of(call["threshold"], call);
  // run_many gives one outcome per test, so a list of one has a front. One model is thus
  // perturbed, batched and scored by the same code as several.
  robust::Outcome o = robust::run_many({self}, a).front();
  return h::result(self, call, o.value, o.table, o.options);
}

}  // namespace

PYBIND11_MODULE(robustness, m) {
  m.doc() = "Robustness.";
  tk::Class c = h::test_class(m, "RobustnessTest", "diagnose_robustness", "Robustness",
                              "RobustnessTest: the model's score on perturbed copies of a split.");
  c.def("run", h::run_params("diagnose_robustness"), run, kRunDoc);
  using tk::arg;
  using tk::Type;
  // The defaults repeat those documented for run: 10 repeats, 'normal', seed 0. X and predict_func
  // have none, so the caller must give them.
  c.def("_repeat_perturb_pred",
        {arg("X"), arg("predict_func"), tk::with_limits(arg("n_repeats", 10).typed(Type::Int)), arg("perturb_features", py::none()),
         arg("perturb_method", "normal").typed(Type::Str), arg("noise_level", 0.1),
         arg("random_state", 0).typed(Type::Int)},
        repeat_perturb_pred, kRepeatDoc);
  c.finish();
}
