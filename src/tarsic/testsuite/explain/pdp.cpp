// Partial dependence: the model's mean response over a sample of rows while
// one feature (or a pair) is held at each point of a grid, with the
// individual curves of some of the rows.
#include "dependence.hpp"

namespace py = pybind11;
namespace tk = tarsic::tk;
namespace core = tarsic::core;
namespace dep = tarsic::testsuite::dependence;

namespace {

// Caps the individual curves kept per run; the mean still covers the whole sample.
constexpr std::size_t kCurves = 100;

const std::string kRunDoc = std::string(
    "Partial dependence of the model's response on one feature or a pair of features.\n\n"
    "On a sample of the split's rows, the chosen feature is set to each point of its\n"
    "grid in turn and the model's response averaged over the rows. The grid follows\n"
    "scikit-learn's rule: the distinct values of a categorical feature, or of a\n"
    "numerical one with fewer than `grid_resolution` of them; otherwise\n"
    "`grid_resolution` evenly spaced points between the two `percentiles` of the\n"
    "sample. A pair is evaluated on every cell of its two grids.\n\n"
    "Parameters\n----------\n"
    "features : str or tuple of str\n    One feature name, a one-name tuple, or a pair of names.\n") +
    dep::kSampleDoc + dep::kPercentilesDoc +
    "grid_resolution : int, default 20\n    The number of grid points of a numerical feature.\n" +
    dep::kResponseDoc +
    "Returns\n-------\nValidationResult\n"
    "    key \"explain_pdp\"; value {\"Value\": the grid (a list of two grids for a\n"
    "    pair), \"Effect\": the mean response per grid point (a matrix for a pair),\n"
    "    \"Details\": the individual curves of at most 100 sample rows}; table the grid\n"
    "    with its effect; options one chart: a line (numerical), bars (categorical)\n"
    "    or a heat map (pair).";

py::object run(tk::Call& call) {
  py::object self = call.self();
  const dep::Setup u = dep::setup(call, dep::one_or_pair, true);
  const dep::Sample& s = u.sample;
  const std::vector<std::string>& feats = u.features;
  const std::vector<std::size_t>& cols = u.cols;
  const std::vector<std::vector<double>> grids = dep::grids(u);
  // The axes are pointers into grids, which must outlive this object; a second chosen feature adds
  // a second axis.
  dep::Grid grid{cols, {&grids[0]}};
  if (cols.size() == 2) grid.axes.push_back(&grids[1]);
  // One block is one grid cell: a 20-point grid gives 20 blocks, two of them give 400. Each block
  // needs a prediction for every sample row.
  const std::size_t blocks = grid.size();
  // The minimum keeps the row index inside a block when the sample holds fewer than 100 rows.
  const std::size_t rows = std::min(kCurves, s.n);
  // the means and the first rows' curves are taken from each batch as it comes
  // back, so no more than one batch of predictions is held
  std::vector<double> effect(blocks), curves(rows * blocks);
  dep::predict_grids(u.response, s, {grid}, [&](std::size_t first, std::size_t count, const double* pred) {
    const std::vector<double> m = core::block_means(pred, s.n, count);
    // A batch covers cells first to first + count - 1, so its means land at that offset.
    std::copy(m.begin(), m.end(), effect.begin() + static_cast<std::ptrdiff_t>(first));
    // Predictions arrive cell by cell, while curves are stored row by row. With 20 cells, row 3 at
    // cell 7 goes to 3 * 20 + 7 = 67; with 500 sample rows it is read from 7 * 500 + 3 = 3503 when
    // the batch starts at cell 0.
    for (std::size_t c = 0; c < count; ++c)
      for (std::size_t i = 0; i < rows; ++i) curves[i * blocks + first + c] = pred[c * s.n + i];
  });

  py::module_ pd = tk::import("pandas");
  py::dict value, columns;
  if (cols.size() == 1) {
    value["Value"] = dep::array(grids[0]);
    value["Effect"] = dep::array(effect);
    value["Details"] = dep::matrix(curves, rows, blocks);
    columns[py::str(feats[0])] = dep::array(grids[0]);
  } else {
    const std::size_t K1 = grids[0].size(), K2 = grids[1].size();
    py::list both;
    both.append(dep::array(grids[0]));
    both.append(dep::array(grids[1]));
    value["Value"] = both;
    // The flat effect is read with the second feature varying fastest: entry k is row k / K2,
    // column k % K2.
    value["Effect"] = dep::matrix(effect, K1, K2);
    value["Details"] = dep::array(curves).attr("reshape")(rows, K1, K2);
    // repeat and tile lay out the same cell order as effect: grids [1, 2] and [7, 8, 9] give 1 1 1
    // 2 2 2 beside 7 8 9 7 8 9.
    columns[py::str(feats[0])] = dep::np().attr("repeat")(dep::array(grids[0]), K2);
    columns[py::str(feats[1])] = dep::np().attr("tile")(dep::array(grids[1]), K1);
  }
  // Added last so that the feature columns come first in the table; effect stays flat here, one
  // entry per table row, for a pair as well.
  columns["Effect"] = dep::array(effect);
  py::object table = pd.attr("DataFrame")(columns);
  py::dict options = dep::dependence_chart("Partial Dependence", feats, grids, u.cats, effect, u.response.label,
                                                   self.attr("dataset"));
  return dep::result(self, call, value, table, options);
}

}  // namespace

PYBIND11_MODULE(pdp, m) {
  m.doc() = "Partial Dependence.";
  dep::explainer_class(m, "PDPExplainer", "explain_pdp", "Partial Dependence",
                       "Partial dependence of a model's response on one feature or a pair.\n\n"
                       "Built with (dataset, model); `run` computes the dependence on a split.",
                       kRunDoc.c_str(), run);
}
