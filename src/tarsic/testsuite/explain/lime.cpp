// LIME: the model's prediction for one row explained by lime's local linear
// surrogate, its weights turned into coefficients in the units of the raw
// features and multiplied by the row's (centred) values.
#include "explainer.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "core/dependence.hpp"
#include "core/strided.hpp"

namespace py = pybind11;
namespace tk = tarsic::tk;
namespace core = tarsic::core;
namespace ex = tarsic::testsuite::explain;

namespace {

const char* kRunDoc =
    "LIME explanation of the model's prediction for one sample.\n\n"
    "lime's tabular explainer is fitted on the split (continuous features not\n"
    "discretised) and fits a local linear surrogate around the sample. Each weight is\n"
    "divided by the explainer's scale of its feature, giving a coefficient in the\n"
    "feature's raw units, and multiplied by the sample's working value: for a\n"
    "numerical feature its value (minus the explainer's mean when centred); for any\n"
    "other feature 1 (when centred: 1 minus the share of the split's rows holding\n"
    "the same value). Features the explanation does not weight contribute 0.\n\n"
    "Parameters\n----------\n"
    "dataset : str, default \"test\"\n    The split holding the sample.\n"
    "sample_index : int, default 0\n    The sample's position in the split (negative counts from the end).\n"
    "centered : bool, default True\n    Whether the working values are centred.\n"
    "random_state : int, default 0\n    The seed of lime's sampling.\n\n"
    "Returns\n-------\nValidationResult\n"
    "    key \"explain_lime\"; value {\"Name\", \"Value\" (the sample's raw values),\n"
    "    \"Contribution\", \"Coefficient\"}, all in the dataset's feature order; table\n"
    "    the same; options one bar-and-stem chart of the contributions (bars) and\n"
    "    coefficients (stems), from the smallest absolute contribution up.";

// The share, for each listed column, of the matrix's rows equal to the row's value.
std::vector<double> shares_of_equal_rows(py::handle X, const std::vector<std::size_t>& cols, py::handle row) {
  // With no columns to compare, the matrix is not converted, so a purely numerical dataset skips
  // the cast.
  if (cols.empty()) return {};
  // forcecast turns other dtypes into double but leaves the memory order open, hence the strides
  // used below. Categories must therefore be numbers or convertible to them.
  auto M = py::array_t<double, py::array::forcecast>::ensure(X);
  auto r = py::array_t<double, py::array::forcecast>::ensure(row);
  if (!M || !r) throw py::error_already_set();
  if (M.ndim() != 2) ex::value_error("The split's feature matrix must be two-dimensional.");
  std::vector<core::Strided> columns;
  std::vector<double> values;
  // NumPy strides count bytes; dividing gives steps in doubles. A C-ordered matrix with 5 columns
  // has rs = 5 and cs = 1, a Fortran-ordered one with 1000 rows has rs = 1 and cs = 1000.
  const auto rs = M.strides(0) / static_cast<py::ssize_t>(sizeof(double));
  const auto cs = M.strides(1) / static_cast<py::ssize_t>(sizeof(double));
  for (std::size_t j : cols) {
    columns.push_back({M.data() + static_cast<py::ssize_t>(j) * cs, rs, static_cast<std::size_t>(M.shape(0))});
    values.push_back(r.data()[j]);
  }
  // Only raw pointers are read from here on. Declared after M and r, the release ends before they
  // are destroyed, so their reference counts change with the GIL held.
  py::gil_scoped_release nogil;
  return core::equal_shares(columns, values.data());
}

py::object run(tk::Call& call) {
  py::object self = call.self();
  py::object ds = self.attr("dataset");
  py::object model = self.attr("model");
  py::dict split;
  split["dataset"] = call["dataset"];
  py::object X = py::tuple(ds.attr("get_X_y_data")(**split))[0];
  py::object row = X[py::int_(tk::check_position(call["sample_index"], "sample_index", py::len(X), true))];
  py::list names = ds.attr("feature_names");
  py::list types = ds.attr("feature_types");
  const std::size_t p = py::len(names);
  py::object NUMERICAL = ex::constant("NUMERICAL"), CATEGORICAL = ex::constant("CATEGORICAL");
  py::list categorical;
  for (std::size_t j = 0; j < p; ++j)
    if (py::object(types[j]).equal(CATEGORICAL)) categorical.append(j);
  const bool regression = ex::regression_task(ds, "LIME");
  // checked on every call: a misshapen output would fit a plausible wrong local model
  py::object predict = regression ? tarsic::utils::checked_method(model, "predict", tarsic::utils::Output::Predictions)
                                  : tarsic::utils::checked_method(model, "predict_proba",
                                                                  tarsic::utils::Output::Probabilities);

  py::dict kw;
  kw["mode"] = regression ? "regression" : "classification";
  kw["feature_names"] = names;
  // Binned features would give weights for intervals, which cannot be turned into a slope per raw
  // unit.
  kw["discretize_continuous"] = false;
  kw["categorical_features"] = categorical;
  kw["random_state"] = call["random_state"];
  kw["verbose"] = false;
  py::object explainer = tk::lookup("lime.lime_tabular.LimeTabularExplainer")(X, **kw);
  py::object explanation = explainer.attr("explain_instance")(row, predict);
  // lime fits this scaler on the split, then sets scale 1 and mean 0 for the categorical columns,
  // so their weights pass through the division unchanged.
  py::object scale = explainer.attr("scaler").attr("scale_");
  py::object mean = explainer.attr("scaler").attr("mean_");

  std::vector<double> coef(p, 0.0);
  // Key 1 is the class lime explains by default, and lime files a regression's weights there too.
  // Pairs come by size of weight, so each is placed by its feature index; features lime left out
  // keep the 0 set above.
  for (auto pair : explanation.attr("local_exp")[py::int_(1)]) {
    py::tuple jw = py::reinterpret_borrow<py::tuple>(pair);
    const std::size_t j = jw[0].cast<std::size_t>();
    // The surrogate works on scaled values, so a weight is the change per scale unit: weight 0.6
    // with scale 3 gives 0.2 per raw unit.
    coef.at(j) = jw[1].cast<double>() / py::float_(scale[py::int_(j)]).cast<double>();
  }
  const bool centered = py::bool_(call["centered"]);
  std::vector<std::size_t> other;
  // A feature that is not numerical acts as an indicator of holding the row's category: 1 for the
  // row itself, and left so when not centred.
  std::vector<double> working(p, 1.0);
  for (std::size_t j = 0; j < p; ++j) {
    if (py::object(types[j]).equal(NUMERICAL)) {
      const double v = py::float_(row[py::int_(j)]).cast<double>();
      // Value 12 with mean 10 works as 2 when centred and as 12 otherwise; at coefficient 0.2 that
      // contributes 0.4 or 2.4.
      working[j] = centered ? v - py::float_(mean[py::int_(j)]).cast<double>() : v;
    } else {
      other.push_back(j);
    }
  }
  if (centered) {
    const std::vector<double> share = shares_of_equal_rows(X, other, row);
    // The indicator's mean over the split is the share of rows with the same category: when 30% of
    // the rows hold it, the centred value is 0.7. share[t] belongs to column other[t].
    for (std::size_t t = 0; t < other.size(); ++t) working[other[t]] = 1.0 - share[t];
  }
  std::vector<double> contribution(p);
  for (std::size_t j = 0; j < p; ++j) contribution[j] = coef[j] * working[j];

  std::vector<std::size_t> order(p);
  std::iota(order.begin(), order.end(), 0);
  // Smallest effect first whatever its sign: -0.5, 0.1, 0.3 is drawn as 0.1, 0.3, -0.5, and ties
  // keep the feature order.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return std::fabs(contribution[a]) < std::fabs(contribution[b]); });
  py::list x, y, shown, stems;
  for (std::size_t j : order) {
    x.append(names[j]);
    y.append(contribution[j]);
    shown.append(row[py::int_(j)]);
    stems.append(coef[j]);
  }
  py::dict bs;
  bs["x"] = x;
  bs["y"] = y;
  bs["value"] = shown;
  bs["stem_value"] = stems;
  py::object chart = ex::vistrel("barstemplot")(**bs);
  // each stem's category is named by the bar labels before it
  py::object current = py::none();
  // This depends on a bar series coming before its stems: current holds the latest bar labels, and
  // a line met before any bars is left alone.
  for (auto s : chart.attr("series")) {
    if (py::object(s.attr("type")).equal(py::str("bar"))) current = s.attr("x_value");
    if (py::object(s.attr("type")).equal(py::str("line")) && !current.is_none()) {
      py::list data = s.attr("data");
      for (std::size_t k = 0; k < 2 && k < py::len(data); ++k) {
        py::object point = data[k];
        // The point's second entry is a position in the bar labels and is replaced in place, so
        // this has to precede render.
        point[py::int_(1)] = current[py::int_(py::int_(point[py::int_(1)]))];
      }
    }
  }
  py::dict tip;
  tip["precision"] = 4;
  chart.attr("set_tooltip")(**tip);

  // The result keeps the dataset's feature order; only the chart uses the sorted one.
  py::dict value;
  value["Name"] = ex::np().attr("array")(names);
  value["Value"] = row;
  value["Contribution"] = tk::to_numpy(contribution);
  value["Coefficient"] = tk::to_numpy(coef);
  py::object table = tk::import("pandas").attr("DataFrame")(value);
  return ex::result(self, call, value, table, chart.attr("render")());
}

}  // namespace

PYBIND11_MODULE(lime, m) {
  m.doc() = "LIME Explanation.";
  ex::explainer_class(m, "LIMEExplainer", "explain_lime", "LIME Explanation",
                      "LIME explanation of one prediction of a model.\n\n"
                      "Built with (dataset, model); `run` explains one sample of a split.",
                      kRunDoc, run);
}
