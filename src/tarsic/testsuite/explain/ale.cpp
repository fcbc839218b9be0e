// Accumulated local effects: the model's local changes across small
// intervals of a feature, taken over the rows that lie in each interval,
// accumulated and centred; for a pair, the second-order effect on the cells
// of both features' intervals.
#include "dependence.hpp"

namespace py = pybind11;
namespace tk = tarsic::tk;
namespace core = tarsic::core;
namespace dep = tarsic::testsuite::dependence;

namespace {

// Joined from pieces so that the parameters shared with the other explanations read alike. Nothing
// is inserted between the pieces, so each one has to end with its own newline.
const std::string kRunDoc = std::string(
    "Accumulated local effects (ALE) of one feature or a pair of features.\n\n"
    "A numerical feature is cut at the distinct quantiles of the sample into at most\n"
    "`grid_resolution` intervals; for each interval the mean, over its rows, of the\n"
    "response at the upper edge minus the response at the lower edge is accumulated\n"
    "from the first edge and centred by the row-weighted mean. A categorical feature\n"
    "steps through its categories in sorted order, each step the mean difference over\n"
    "the rows of both neighbours. A pair gives the second-order effect on the cells\n"
    "of both features' intervals (a categorical feature's cells lie between its sorted\n"
    "categories), with the first-order effects taken out, centred.\n\n"
    "Parameters\n----------\n"
    "features : str or tuple of str\n    One feature name, a one-name tuple, or a pair of names.\n") +
    dep::kSampleDoc +
    "grid_resolution : int, default 20\n    The most intervals of a numerical feature.\n" +
    dep::kResponseDoc +
    "Returns\n-------\nValidationResult\n"
    "    key \"explain_ale\"; value {\"Value\": the interval edges or categories (a\n"
    "    list of two for a pair), \"Effect\": the centred effect at each of them (a\n"
    "    matrix for a pair), \"Details\": the row count of each interval, category or\n"
    "    cell}; table the values with their effect; options one chart.";

// The edges of a feature: its sorted categories, or the distinct quantiles
// cutting it into at most `intervals` intervals.
std::vector<double> edges(const dep::Sample& s, std::size_t j, bool is_categorical, long long intervals) {
  py::array_t<double> col = dep::column_of(s, j);
  py::object e;
  if (is_categorical) {
    e = dep::np().attr("unique")(col);
  } else {
    py::dict kw;
    // One more point than intervals: a resolution of 20 asks for 21 quantiles from 0 to 1. unique
    // then sorts them and merges ties, so a column with many repeated values gets fewer intervals,
    // and a constant column is left with a single edge, a case run handles separately.
    kw["num"] = intervals + 1;
    e = dep::np().attr("unique")(dep::np().attr("quantile")(col, dep::np().attr("linspace")(0.0, 1.0, **kw)));
  }
  auto a = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(e);
  return std::vector<double>(a.data(), a.data() + a.size());
}

// The interval of each row: (e_k, e_k+1] is interval k, the first edge
// belonging to interval 0.
std::vector<std::int64_t> intervals_of(const dep::Sample& s, std::size_t j, const std::vector<double>& e) {
  std::vector<std::int64_t> out(s.n, 0);
  // Five edges make four intervals, so the last index is 3. A single edge gives -1, which the
  // clamp below turns into 0.
  const std::int64_t last = static_cast<std::int64_t>(e.size()) - 2;
  for (std::size_t i = 0; i < s.n; ++i) {
    const double x = s.at(i, j);
    // lower_bound finds the first edge not below x, so a value equal to an edge belongs to the
    // interval that ends there. With edges 0, 10, 20, x = 10 gives position 1 and k = 0, while x =
    // 10.5 gives position 2 and k = 1. The lowest value, x = 0, gives -1 and is lifted to 0.
    const std::int64_t k = static_cast<std::int64_t>(std::lower_bound(e.begin(), e.end(), x) - e.begin()) - 1;
    out[i] = std::min(std::max<std::int64_t>(k, 0), std::max<std::int64_t>(last, 0));
  }
  return out;
}

py::array_t<std::int64_t> counts(const std::vector<std::int64_t>& c) { return tk::to_numpy(c); }

// Works in three branches: one categorical feature, one numerical feature, or a pair. Each lays
// out replacement values copy after copy, n rows to a copy, gets their predictions from one
// predict_rows call and gives the core function a pointer to the start of each copy's block. The
// order in which copies are written must therefore match the order of those pointers.
py::object run(tk::Call& call) {
  py::object self = call.self();
  const dep::Setup u = dep::setup(call, dep::one_or_pair, false);
  const dep::Sample& s = u.sample;
  const dep::Response& resp = u.response;
  const std::vector<std::string>& feats = u.features;
  const std::vector<std::size_t>& cols = u.cols;
  const std::vector<bool>& cats = u.cats;
  const std::size_t n = s.n;
  std::vector<std::vector<double>> grids;
  // The edges come from the same sampled rows that are predicted later, so a numerical feature's
  // first and last edges are the sample's minimum and maximum and each row has an interval to fall
  // in.
  for (std::size_t t = 0; t < cols.size(); ++t) grids.push_back(edges(s, cols[t], cats[t], u.resolution));

  py::dict value, columns;
  core::LocalEffects ale;
  if (feats.size() == 1 && cats[0]) {
    const std::vector<double>& c = grids[0];
    const std::size_t m = c.size();
    std::vector<std::int64_t> code(n);
    std::vector<double> moved(3 * n);  // own, one up, one down
    for (std::size_t i = 0; i < n; ++i) {
      // The categories were taken from this same sample, so the search lands on the row's own
      // category. The cap at m - 1 keeps the index inside the list.
      const std::size_t k = std::min<std::size_t>(
          static_cast<std::size_t>(std::lower_bound(c.begin(), c.end(), s.at(i, cols[0])) - c.begin()), m - 1);
      code[i] = static_cast<std::int64_t>(k);
      moved[i] = c[k];
      // A row in the first or last category has no neighbour on one side and keeps its own value
      // there. With three categories, a row with k = 2 gets index 2 for up and index 1 for down.
      moved[n + i] = c[std::min(k + 1, m - 1)];
      moved[2 * n + i] = c[k ? k - 1 : 0];
    }
    const std::vector<double> pred = dep::predict_rows(resp, s, cols, moved, 3);
    ale = core::ale_categories(pred.data(), pred.data() + n, pred.data() + 2 * n, code.data(), n, m);
    value["Value"] = dep::array(c);
    value["Effect"] = dep::array(ale.effect);
    value["Details"] = counts(ale.counts);
    columns[py::str(feats[0])] = dep::array(c);
  } else if (feats.size() == 1) {
    const std::vector<double>& e = grids[0];
    // With one edge, the upper edge at k + 1 would lie past the end of the vector. The model is
    // not called here: the effect is 0 at the single value, and all n rows are counted there.
    if (e.size() < 2) {
      // one distinct value: no interval to move across
      ale.effect.assign(1, 0.0);
      ale.counts.assign(1, static_cast<std::int64_t>(n));
    } else {
      const std::vector<std::int64_t> k = intervals_of(s, cols[0], e);
      std::vector<double> moved(2 * n);  // lower edge, upper edge
      for (std::size_t i = 0; i < n; ++i) {
        // A row moves only to the edges of its own interval: x = 7 in (5, 10] is predicted at 5
        // and at 10, with its other features unchanged. This keeps the difference local to where
        // the row really lies.
        moved[i] = e[static_cast<std::size_t>(k[i])];
        moved[n + i] = e[static_cast<std::size_t>(k[i]) + 1];
      }
      const std::vector<double> pred = dep::predict_rows(resp, s, cols, moved, 2);
      ale = core::ale_intervals(pred.data(), pred.data() + n, k.data(), n, e.size() - 1);
    }
    value["Value"] = dep::array(e);
    value["Effect"] = dep::array(ale.effect);
    value["Details"] = counts(ale.counts);
    columns[py::str(feats[0])] = dep::array(e);
  } else {
    // One edge makes no cells, and the corner lookup below would read an edge that does not exist.
    // The refusal comes before the model is asked for predictions.
    for (std::size_t t = 0; t < 2; ++t)
      if (grids[t].size() < 2)
        dep::value_error("Argument 'features': '" + feats[t] +
                         "' has a single value in the sample, so a pair has no second-order effect.");
    const std::vector<double>&e1 = grids[0], &e2 = grids[1];
    const std::vector<std::int64_t> k1 = intervals_of(s, cols[0], e1), k2 = intervals_of(s, cols[1], e2);
    std::vector<double> moved(8 * n);  // corners ll, lh, hl, hh; two values per row
    for (std::size_t i = 0; i < n; ++i) {
      const double lo1 = e1[static_cast<std::size_t>(k1[i])], hi1 = e1[static_cast<std::size_t>(k1[i]) + 1];
      const double lo2 = e2[static_cast<std::size_t>(k2[i])], hi2 = e2[static_cast<std::size_t>(k2[i]) + 1];
      // The corners must stay in the order of the four prediction pointers given to ale_cells
      // below. The first value of each belongs to cols[0], the second to cols[1].
      const double corner[4][2] = {{lo1, lo2}, {lo1, hi2}, {hi1, lo2}, {hi1, hi2}};
      for (std::size_t c = 0; c < 4; ++c) {
        // A row's two values lie side by side, and all rows of one corner come before the next
        // corner. With n = 100, corner 2 and row 5 write positions 410 and 411.
        moved[(c * n + i) * 2] = corner[c][0];
        moved[(c * n + i) * 2 + 1] = corner[c][1];
      }
    }
    const std::vector<double> pred = dep::predict_rows(resp, s, cols, moved, 4);
    ale = core::ale_cells(pred.data(), pred.data() + n, pred.data() + 2 * n, pred.data() + 3 * n, k1.data(),
                          k2.data(), n, e1.size() - 1, e2.size() - 1);
    py::list both;
    both.append(dep::array(e1));
    both.append(dep::array(e2));
    value["Value"] = both;
    // Effects sit on edges and counts on cells, so the two matrices differ in shape: 5 and 4 edges
    // give a 5 x 4 effect and 4 x 3 counts.
    value["Effect"] = dep::matrix(ale.effect, e1.size(), e2.size());
    value["Details"] = counts(ale.counts).attr("reshape")(e1.size() - 1, e2.size() - 1);
    // repeat and tile list the edge pairs in the row-major order of ale.effect, so each table row
    // gets its own effect. Edges [0, 1] and [5, 6, 7] give 0, 0, 0, 1, 1, 1 beside 5, 6, 7, 5, 6,
    // 7.
    columns[py::str(feats[0])] = dep::np().attr("repeat")(dep::array(e1), e2.size());
    columns[py::str(feats[1])] = dep::np().attr("tile")(dep::array(e2), e1.size());
  }
  columns["Effect"] = dep::array(ale.effect);
  py::object table = tk::import("pandas").attr("DataFrame")(columns);
  py::dict options =
      dep::dependence_chart("Accumulated Local Effects", feats, grids, cats, ale.effect, "ALE of " + resp.label,
                            self.attr("dataset"));
  return dep::result(self, call, value, table, options);
}

}  // namespace

PYBIND11_MODULE(ale, m) {
  m.doc() = "Accumulated Local Effects.";
  dep::explainer_class(m, "ALEExplainer", "explain_ale", "Accumulated Local Effects",
                       "Accumulated local effects of a model's response for one feature or a pair.\n\n"
                       "Built with (dataset, model); `run` computes the effects on a split.",
                       kRunDoc.c_str(), run);
}
