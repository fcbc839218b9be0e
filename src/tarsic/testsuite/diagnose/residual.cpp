// Residual analysis: the model's residuals on a sample of one split against a
// feature, the target or the prediction.
#include "residual_common.hpp"

namespace h = tarsic::testsuite::held;
namespace py = pybind11;
namespace tk = tarsic::tk;
namespace rc = tarsic::testsuite::residual;

namespace {

// Passed to c.def as the help text of run. The defaults named in it are plain text, so a change to
// the parameters that h::run_params supplies has to be repeated here by hand.
const char* kRunDoc =
    "Residuals (actual minus predicted) of one split against a feature, the target or\n"
    "the prediction.\n\n"
    "The model predicts every row of the split once (P(class 1) for classifiers); when\n"
    "the split has more than sample_size rows, sample_size of them are drawn after\n"
    "numpy.random.seed(random_state).\n\n"
    "Parameters\n----------\n"
    "features : str, default None\n    A model feature or the target, the x axis.\n"
    "use_prediction : bool, default False\n    When true the x axis is the prediction and features is not read.\n"
    "dataset : str, default 'test'\n    The split.\n"
    "sample_size : int, default 2000\n    Most rows sampled, tabled and drawn.\n"
    "random_state : int, default 0\n    Seed of the sample draw.\n\n"
    "Returns\n-------\nValidationResult with key 'diagnose_residual'\n"
    "    value : dict\n        {x name: x values, \"Residual\": residuals}, in sample order.\n"
    "    table : DataFrame\n        The same two columns.\n"
    "    options : dict\n        The scatter chart \"Residual Plot\".";

// The rows a sampled test keeps: all when the split is small enough, else a
// seeded draw in draw order.
py::object sample_positions(py::ssize_t n, py::handle sample_size, py::handle random_state) {
  // The comparison is strict: with sample_size 2000, a split of 2000 rows is kept whole and in
  // order, while one of 2001 rows is drawn from.
  if (n > sample_size.cast<py::ssize_t>()) {
    // Seeds numpy's global generator, which choice below draws from, so the seed must come first
    // for a repeatable sample. Later users of np.random in the same process see this state too.
    h::np().attr("random").attr("seed")(random_state);
    // Without replacement no row appears twice; the branch guarantees n is larger than the number
    // drawn, which choice requires here.
    return h::np().attr("random").attr("choice")(n, sample_size, py::arg("replace") = false);
  }
  return h::np().attr("arange")(n);
}

py::object run(tk::Call& call) {
  py::object self = call.self();
  py::dict inputs = call.inputs();
  py::object ds = self.attr("dataset"), model = self.attr("model");
  py::tuple xyw = rc::split_of(ds, call["dataset"]);
  py::object X = xyw[0], y = xyw[1];
  py::ssize_t n = py::len(X);
  // One set of positions indexes features, response and prediction alike, which keeps the three
  // aligned row by row.
  py::object subidx = sample_positions(n, call["sample_size"], call["random_state"]);

  // Predicts on the full X rather than on the sample, because subidx holds positions within the
  // whole split.
  py::object prediction = rc::residual_prediction(ds, model, X);

  py::object np = h::np();
  py::object sub_X = np.attr("asarray")(X)[subidx];
  // ravel makes a one-column response flat. Subtracting a flat array of m values from an (m, 1)
  // column would broadcast to an (m, m) matrix.
  py::object sub_y = np.attr("asarray")(y).attr("ravel")()[subidx];
  py::object sub_pred = np.attr("asarray")(prediction).attr("ravel")()[subidx];
  // Positive where the model predicts too low: an actual 3.0 predicted as 2.5 gives 0.5.
  py::object sub_residual = sub_y - sub_pred;

  py::object features = call["features"];
  py::object xname, plot_x;
  // Tested first, so features may stay None when the prediction is the x axis.
  if (py::bool_(call["use_prediction"])) {
    xname = py::str("prediction");
    plot_x = sub_pred;
  } else if (features.equal(ds.attr("target_feature_name"))) {
    xname = features;
    plot_x = sub_y;
  } else {
    if (features.is_none())
      h::value_error("Argument 'features': name a feature (or the target) to plot the residuals against, or "
                     "set use_prediction=True to plot them against the predictions.");
    py::object fidx = py::int_(tk::feature_position(ds.attr("feature_names"), features, "features"));
    xname = features;
    // Equivalent to sub_X[:, fidx], one feature's column for the sampled rows.
    plot_x = sub_X[py::make_tuple(py::slice(py::none(), py::none(), py::none()), fidx)];
  }
  py::dict value;
  value[xname] = plot_x;
  value["Residual"] = sub_residual;
  py::object table = h::pd().attr("DataFrame")(value);

  py::object chart = h::mc().attr("scatterplot")(py::arg("x") = plot_x, py::arg("y") = sub_residual,
                                                 py::arg("sampling") = true);
  chart.attr("set_xaxis")(py::arg("axis_name") = xname);
  chart.attr("set_yaxis")(py::arg("axis_name") = "Residual");
  chart.attr("set_title")("Residual Plot");
  chart.attr("set_tooltip")(py::arg("precision") = 4);
  py::object options = chart.attr("render")();
  return rc::result(self, inputs, value, table, options);
}

}  // namespace

PYBIND11_MODULE(residual, m) {
  m.doc() = "Residual Analysis.";
  tk::Class c = h::test_class(m, "ResidualAnalysis", "diagnose_residual", "Residual Analysis",
                              "ResidualAnalysis: the residuals of one split against one quantity.");
  // This key differs from the 'diagnose_residual' given to test_class, so searching for one finds
  // only part of the registration.
  c.def("run", h::run_params("diagnose_residual_analysis"), run, kRunDoc);
  c.finish();
}
