// Residual explanation: a shallow boosted-tree surrogate of the model's
// absolute residuals, its functional-ANOVA importances, and a dataset and a
// test suite on which the user goes on exploring the errors.
#include "residual_common.hpp"

#include <tarsic_tk/pools.hpp>

namespace h = tarsic::testsuite::held;
namespace py = pybind11;
namespace tk = tarsic::tk;
namespace rc = tarsic::testsuite::residual;

namespace {

const char* kRunDoc =
    "A boosted-tree surrogate of the model's absolute residuals on one split, with the\n"
    "feature and effect importances of its functional-ANOVA effects.\n\n"
    "Parameters\n----------\n"
    "dataset : str, default 'test'\n    The split the surrogate is fitted and explained on.\n"
    "n_estimators : int, default 100\n    Trees of the surrogate.\n"
    "max_depth : int, default 2\n    Their depth (2 keeps every effect a main effect or a pair).\n"
    "**xgb_kwargs\n    Further settings of the surrogate (xgboost's; 'name' names the surrogate).\n\n"
    "Returns\n-------\nValidationResult with key 'diagnose_residual_explain'\n"
    "    value : dict\n        \"Model\" (the surrogate), \"DataSet\" (train and test rows with the absolute\n"
    "        residual as target, and the extra datasets), \"TestSuite\" (on the two),\n"
    "        \"Feature Importance\" and \"Effect Importance\" ({\"Name\", \"Importance\"}).\n"
    "    options : dict\n        \"feature_importance\" and \"effect_importance\" bar charts.";

// Both sides are flattened first: a target of shape (n, 1) minus a prediction of shape (n,) would
// otherwise broadcast to an n x n matrix. Targets [1, 0] with predictions [0.3, 0.4] give [0.7,
// 0.4].
py::object abs_residual(py::handle y, py::handle prediction) {
  py::object np = h::np();
  return np.attr("abs")(np.attr("asarray")(y).attr("ravel")() - np.attr("asarray")(prediction).attr("ravel")());
}

// Predicts with the model under test, not with the surrogate, so the column it adds is the
// quantity the surrogate is trained to reproduce.
py::object load_data(tk::Call& call) {
  py::object self = call.self();
  py::object ds = self.attr("dataset");
  py::tuple xyw = rc::split_of(ds, call["data_name"]);
  py::object res = abs_residual(xyw[1], rc::residual_prediction(ds, self.attr("model"), xyw[0]));
  py::object pd = h::pd();
  py::list cols;
  cols.append(call["residual_name"]);
  py::list frames;
  frames.append(pd.attr("DataFrame")(xyw[0], py::arg("columns") = ds.attr("feature_names")));
  frames.append(pd.attr("DataFrame")(res.attr("reshape")(-1, 1), py::arg("columns") = cols));
  // Joining along axis 1 aligns on the index, so the two frames must carry the same row labels;
  // frames built from plain arrays both count from 0.
  return pd.attr("concat")(frames, py::arg("axis") = 1);
}

py::object visualize(tk::Call& call) {
  py::object np = h::np();
  py::object imp = np.attr("asarray")(call["feature_importance"]);
  // Sorting uses the magnitude while the bars keep the sign: importances [0.2, -0.5, 0.1] give the
  // order [2, 0, 1] and are drawn as 0.1, 0.2, -0.5.
  py::object order = np.attr("argsort")(np.attr("abs")(imp));
  py::object names = np.attr("asarray")(call["feature_names"]);
  py::object bar = h::mc().attr("barplot")(py::arg("x") = names[order], py::arg("y") = imp[order],
                                           py::arg("orient") = "horizontal");
  bar.attr("set_title")(call["title"]);
  bar.attr("set_xaxis")(py::arg("axis_name") = "Importance");
  bar.attr("set_tooltip")(py::arg("precision") = 4);
  return bar.attr("render")();
}

std::string residual_name(py::handle ds) {
  py::list names(py::reinterpret_borrow<py::object>(ds).attr("feature_names"));
  std::string name = "abs.res";
  // Stops at the first free name, so the target column cannot collide with a feature: if "abs.res"
  // and "abs.res_1" are both features, the result is "abs.res_2".
  for (int k = 1; names.contains(py::str(name)); ++k) name = "abs.res_" + std::to_string(k);
  return name;
}

// Fits the surrogate on the requested split alone, then builds the new dataset from train, test
// and the extra splits. Those tables come from _load_data, which predicts again for every split,
// including the one already used for the fit.
py::object run(tk::Call& call) {
  py::object self = call.self();
  py::object np = h::np();
  py::dict extra;
  // A missing or None xgb_kwargs leaves extra as an empty dict; otherwise a copy is taken so that
  // the caller's dict is not the one stored in the inputs.
  if (call.args.contains("xgb_kwargs") && !call["xgb_kwargs"].is_none())
    extra = call["xgb_kwargs"].attr("copy")();
  py::dict inputs;
  inputs["dataset"] = call["dataset"];
  inputs["max_depth"] = call["max_depth"];
  inputs["n_estimators"] = call["n_estimators"];
  inputs["xgb_kwargs"] = extra;

  py::object ds = self.attr("dataset"), model = self.attr("model");
  py::tuple xyw = rc::split_of(ds, call["dataset"]);
  py::object X = xyw[0];
  py::object response = abs_residual(xyw[1], rc::residual_prediction(ds, model, X));

  // A second copy is needed because inputs already holds extra itself, and the two keys added next
  // would show up in the reported xgb_kwargs. Being written last, the explicit n_estimators and
  // max_depth win over equal keys there.
  py::dict settings = extra.attr("copy")();
  settings["n_estimators"] = call["n_estimators"];
  settings["max_depth"] = call["max_depth"];
  py::object surrogate = tk::lookup("tarsic.models.KvXGBRegressor")(**settings);
  {
    // xgboost's OpenMP pool at every core spreads a fit on a few thousand rows
    // over all of them: on a loaded machine its busy-waiting threads made the
    // call take seconds where one thread takes a fraction of one
    const auto pool = tk::hold_pools(tk::PoolFamily::openmp, tk::pool_threads_for_rows(py::len(X)));
    // The braces limit the lifetime of pool to the fit and extract_model_info; the importances
    // below are computed after it is gone.
    surrogate.attr("fit")(X, response, xyw[2]);
    surrogate.attr("extract_model_info")(py::arg("X") = X, py::arg("feature_names") = ds.attr("feature_names"),
                                         py::arg("feature_types") = ds.attr("feature_types"));
  }
  // The surrogate is what gets explained, on the same X it was fitted on; the dataset passed along
  // is still the original one.
  py::object fanova = tk::lookup("tarsic.testsuite.interpret.fanova.base.InterpretFANOVA")(
      py::arg("model") = surrogate, py::arg("dataset") = ds);
  py::tuple fi = fanova.attr("calculate_fi")(py::arg("X") = X);
  py::tuple ei = fanova.attr("calculate_ei")(py::arg("X") = X);
  if (py::len(fi) != 2 || py::len(ei) != 2) h::value_error("The importances must come as (names, importances).");

  // Chosen once and passed to each _load_data call, because the residual column needs the same
  // name in all tables and in set_target.
  const std::string rname = residual_name(ds);
  py::object surrogate_ds = tk::lookup("tarsic.data.studio_data_set.StudioDataSet")();
  py::object train = self.attr("_load_data")(py::arg("data_name") = "train", py::arg("residual_name") = rname);
  py::object test = self.attr("_load_data")(py::arg("data_name") = "test", py::arg("residual_name") = rname);
  py::list both;
  both.append(train);
  both.append(test);
  surrogate_ds.attr("_set_raw_data")(h::pd().attr("concat")(both));
  const py::ssize_t n_train = py::len(train), n_test = py::len(test);
  // The positions rely on train having been concatenated before test: with 3 train and 2 test
  // rows, train gets [0, 1, 2] and test gets [3, 4].
  surrogate_ds.attr("set_train_idx")(py::arg("train_idx") = np.attr("arange")(n_train));
  surrogate_ds.attr("set_test_idx")(py::arg("test_idx") = np.attr("arange")(n_train, n_train + n_test));
  for (auto name : ds.attr("get_data_list")()) {
    std::string s = h::text(name);
    // Train and test are already in the raw data, and main is skipped with them; each remaining
    // split is attached as extra data under its own name.
    if (s == "main" || s == "train" || s == "test") continue;
    py::object table = self.attr("_load_data")(py::arg("data_name") = name, py::arg("residual_name") = rname);
    surrogate_ds.attr("set_raw_extra_data")(py::arg("name") = name, py::arg("data") = table);
  }
  // The name refers to a column that _load_data appended, so the raw data must be set before this.
  surrogate_ds.attr("set_target")(rname);
  py::object suite = tk::lookup("tarsic.testsuite.studio_test_suite.StudioTestSuite")(py::arg("dataset") = surrogate_ds, py::arg("model") = surrogate);

  py::dict value;
  value["Model"] = surrogate;
  value["DataSet"] = surrogate_ds;
  value["TestSuite"] = suite;
  py::dict fi_d, ei_d;
  fi_d["Name"] = fi[0];
  fi_d["Importance"] = fi[1];
  ei_d["Name"] = ei[0];
  ei_d["Importance"] = ei[1];
  value["Feature Importance"] = fi_d;
  value["Effect Importance"] = ei_d;
  py::dict options;
  options["feature_importance"] = self.attr("_visualize")(
      py::arg("feature_names") = fi[0], py::arg("feature_importance") = fi[1],
      py::arg("title") = "Feature Importance for Residual Model");
  options["effect_importance"] = self.attr("_visualize")(
      py::arg("feature_names") = ei[0], py::arg("feature_importance") = ei[1],
      py::arg("title") = "Effect Importance for Residual Model");
  // The empty handle means this diagnosis has no table; the importances travel in value instead.
  return rc::result(self, inputs, value, py::handle(), options);
}

}  // namespace

PYBIND11_MODULE(residual_explain, m) {
  m.doc() = "Residual Explanation.";
  tk::Class c = h::test_class(m, "ResidualExplain", "diagnose_residual_explain", "Residual Explanation",
                              "ResidualExplain: a surrogate of the model's absolute residuals and its importances.");
  // Static because visualize reads nothing from self; run still reaches it through self, so a
  // subclass can replace it.
  c.def_static("_visualize", {tk::arg("feature_names"), tk::arg("feature_importance"), tk::arg("title")}, visualize,
               "A horizontal bar chart of importances, ordered by their absolute value, signs kept.");
  c.def("_load_data", {tk::arg("data_name"), tk::arg("residual_name")}, load_data,
        "The split's features and its absolute residual column, indexed 0..n-1.");
  c.def("run", h::run_params("diagnose_residual_explain"), run, kRunDoc);
  c.finish();
}
