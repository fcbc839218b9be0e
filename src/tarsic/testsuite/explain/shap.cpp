// SHAP: the Shapley values of one prediction from shap's kernel explainer,
// against one reference row (Baseline SHAP) or a random background drawn
// from a split (Kernel SHAP).
#include "explainer.hpp"
#include "tarsic_tk/pools.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

namespace py = pybind11;
namespace tk = tarsic::tk;
namespace ex = tarsic::testsuite::explain;

namespace {

// Explains one prediction with shap's KernelExplainer and returns the effects as a table and a
// chart. `run` takes the sample from one split and the background from another, wraps the model's
// checked predict or predict_proba as a callable, and hands both to the explainer.
// `outputs_by_features` brings the explainer's answer to one row per model output, from which
// `run` picks a single row as the effect. The value and table keep the dataset's feature order,
// while the chart alone is sorted by magnitude. The module entry registers `run` and this text on
// the explainer class.
const char* kRunDoc =
    "Generate SHAP (SHapley Additive exPlanations) values for local model explanation.\n\n"
    "The contributions of every feature to the model's prediction for one sample\n"
    "(for a classifier, to the probability of class 1), computed by shap's kernel\n"
    "explainer against a background of rows:\n\n"
    "- Baseline SHAP, when `baseline_sample_index` is given: the one row of the\n"
    "  baseline split at that position; the random generator is not touched.\n"
    "- Kernel SHAP, when it is None: numpy's process-wide random generator is seeded\n"
    "  with `random_state` and at most `baseline_sample_size` rows of the baseline\n"
    "  split are drawn by shap's independent masker.\n\n"
    "Parameters\n----------\n"
    "dataset : str, default \"test\"\n    The split holding the sample.\n"
    "sample_index : int, default 0\n    The sample's position in the split (negative counts from the end).\n"
    "baseline_dataset : str, default \"train\"\n    The split the background comes from.\n"
    "baseline_sample_index : int, default None\n"
    "    The position of the one reference row; None draws a background (Kernel SHAP).\n"
    "baseline_sample_size : int, default 500\n    The most background rows of Kernel SHAP.\n"
    "random_state : int, default 0\n    The seed of numpy's process-wide generator (Kernel SHAP only).\n"
    "**shap_kwargs\n"
    "    Options of shap's KernelExplainer.shap_values, passed on, such as `nsamples`\n"
    "    and `l1_reg`. shap's default `l1_reg` keeps only some features (the ten\n"
    "    largest, \"num_features(10)\", since shap 0.47; \"auto\" before, a regularised\n"
    "    fit when fewer than a fifth of the coalitions are sampled): the others get an\n"
    "    effect of exactly 0. `l1_reg=0` keeps every feature.\n\n"
    "Returns\n-------\nValidationResult\n"
    "    key \"explain_shap\"; value {\"Name\", \"Value\" (the sample's values),\n"
    "    \"Effect\" (the SHAP values)}, in the dataset's feature order; table the same;\n"
    "    options one bar-and-stem chart from the smallest absolute effect up.";

// Only the first item of the split's data is kept, the feature matrix; what follows it is dropped.
py::object matrix_of(py::handle dataset, py::handle split) {
  py::dict kw;
  kw["dataset"] = split;
  return py::tuple(dataset.attr("get_X_y_data")(**kw))[0];
}

// What shap_values gives for one sample, as outputs x features: a list of
// per-output vectors is stacked, a features x outputs array transposed, a
// single vector made one row.
py::object outputs_by_features(py::handle values, std::size_t p) {
  py::module_ np = ex::np();
  py::object a;
  // Two outputs over three features arrive as two vectors of 3 and stack to (2, 3). If each entry
  // is itself a one-row matrix, the stack is (2, 1, 3) and the reshape removes the middle axis. A
  // list of plain numbers stacks to one dimension and counts as a single output.
  if (py::isinstance<py::list>(values) || py::isinstance<py::tuple>(values)) {
    a = np.attr("stack")(py::list(py::iter(values)));
    a = np.attr("asarray")(a, "float64");
    if (py::array(a).ndim() == 1) return a.attr("reshape")(1, -1);
    return a.attr("reshape")(py::len(values), -1);
  }
  a = np.attr("asarray")(values, "float64");
  py::array arr = a;
  // A (1, 3, 2) array loses its leading sample axis here and goes on to the tests below as (3, 2),
  // features by outputs.
  if (arr.ndim() == 3 && arr.shape(0) == 1) {  // one sample given as a one-row matrix
    a = a[py::int_(0)];
    arr = a;
  }
  if (arr.ndim() == 1) return a.attr("reshape")(1, -1);
  // This test comes before the next one because a square array fits both: with two features and
  // two classes, (2, 2) is read as features by outputs and transposed. A (3, 2) array becomes (2,
  // 3), so row 1 holds the effects on class 1.
  if (arr.ndim() == 2 && static_cast<std::size_t>(arr.shape(0)) == p) return a.attr("T");
  if (arr.ndim() == 2 && static_cast<std::size_t>(arr.shape(1)) == p) return a;
  ex::value_error("shap_values returned values of an unexpected shape " + py::repr(arr.attr("shape")).cast<std::string>() +
                  " for " + std::to_string(p) + " features.");
}

py::object run(tk::Call& call) {
  py::object self = call.self();
  py::object ds = self.attr("dataset");
  py::object model = self.attr("model");
  py::module_ np = ex::np();
  py::object rows = matrix_of(ds, call["dataset"]);
  // The position is checked against the number of rows before it is used, and the sample stays a
  // single row, not a one-row matrix.
  py::object sample = rows[py::int_(tk::check_position(call["sample_index"], "sample_index", py::len(rows), true))];
  py::object base = matrix_of(ds, call["baseline_dataset"]);
  py::module_ shap = tk::import("shap");
  py::object background;
  if (!call.none("baseline_sample_index")) {
    background = base[py::int_(
        tk::check_position(call["baseline_sample_index"], "baseline_sample_index", py::len(base), true))];
  } else {
    // the kernel explainer draws from numpy's process-wide generator: seeding it makes the run repeatable
    np.attr("random").attr("seed")(call["random_state"]);
    py::dict kw;
    // This is an upper limit: with 500 asked for and a split of 300 rows, all 300 form the
    // background.
    kw["max_samples"] = call["baseline_sample_size"];
    background = shap.attr("maskers").attr("Independent")(base, **kw).attr("data");
  }
  py::object bg = np.attr("asarray")(background);
  py::array bga = bg;
  // The explainer needs a matrix of rows. A single reference row of shape (5,) becomes (1, 5), and
  // a drawn background of shape (500, 5) keeps its shape.
  background = bg.attr("reshape")(-1, bga.shape(bga.ndim() - 1));
  // Names are made a numpy array so that the index array `order` can reorder them for the chart;
  // their count is the feature count that the SHAP values are matched against.
  py::object names = np.attr("array")(ds.attr("feature_names"));
  const std::size_t p = py::len(names);
  const bool regression = ex::regression_task(ds, "SHAP");
  py::dict ekw;
  // A regressor is explained on its predictions, a classifier on its probabilities, so the choice
  // here decides which output row is read further down.
  py::object checked = regression
                           ? tarsic::utils::checked_method(model, "predict", tarsic::utils::Output::Predictions)
                           : tarsic::utils::checked_method(model, "predict_proba", tarsic::utils::Output::Probabilities);
  // the explainer asks for a few thousand rows at a time: a library model's
  // OpenMP pool at every core busy-waits over them, seconds on a loaded machine
  ekw["model"] = py::cpp_function([checked](py::object X) {
    // The hold needs a name: it has to last until the model has answered, and a temporary would be
    // gone before the call on the next line.
    const auto pool = tk::hold_pools(tk::PoolFamily::openmp, tk::pool_threads_for_rows(py::len(X)));
    return checked(X);
  });
  ekw["data"] = background;
  ekw["feature_names"] = names;
  py::object explainer = shap.attr("KernelExplainer")(**ekw);
  py::dict skw;
  // Set before the caller's options are copied in, so that a `silent` in shap_kwargs replaces it.
  // Missing or None shap_kwargs add nothing.
  skw["silent"] = true;
  if (call.args.contains("shap_kwargs") && !call["shap_kwargs"].is_none())
    for (auto kv : py::dict(call["shap_kwargs"])) skw[kv.first] = kv.second;
  py::object values = outputs_by_features(explainer.attr("shap_values")(sample, **skw), p);
  const py::ssize_t outputs = py::array(values).shape(0);
  py::object effect;
  if (regression) {
    effect = values[py::int_(0)];
  } else {
    // Reading row 1 requires at least two outputs. With three or more classes the explanation is
    // still that of class 1, and the other rows are not used.
    if (outputs < 2)
      ex::value_error("shap_values gave one output for a classifier; the probability of class 1 needs two.");
    effect = values[py::int_(1)];
  }
  // np.array copies, so the effect is an array of its own and not a view into the matrix of all
  // outputs.
  effect = np.attr("array")(effect, "float64");

  // Effects of 0.3, -0.1 and 0.2 give the order 1, 2, 0. The stable sort keeps ties in feature
  // order, which matters when `l1_reg` leaves many effects at exactly 0.
  py::object order = np.attr("argsort")(np.attr("abs")(effect), py::arg("kind") = "stable");
  py::dict bs;
  bs["x"] = names[order];
  bs["y"] = effect[order];
  // Names, effects and sample values go through the same `order`; leaving one out would label bars
  // with another feature's data.
  bs["value"] = np.attr("asarray")(sample)[order];
  py::object chart = ex::vistrel("barstemplot")(**bs);
  py::dict tip;
  tip["precision"] = 4;
  chart.attr("set_tooltip")(**tip);

  // Built from the unsorted arrays, so position i is the same feature in all three entries and in
  // the table's rows.
  py::dict value;
  value["Name"] = names;
  value["Value"] = sample;
  value["Effect"] = effect;
  py::object table = tk::import("pandas").attr("DataFrame")(value);
  return ex::result(self, call, value, table, chart.attr("render")());
}

}  // namespace

PYBIND11_MODULE(shap, m) {
  m.doc() = "SHAP Explanation.";
  // shap's informational messages are not the user's concern
  tk::lookup("logging.getLogger")("shap").attr("setLevel")(tk::lookup("logging.WARNING"));
  ex::explainer_class(m, "SHAPExplainer", "explain_shap", "SHAP Explanation",
                      "SHAP explanation of one prediction of a model.\n\n"
                      "Built with (dataset, model); `run` explains one sample of a split.",
                      kRunDoc, run);
}
