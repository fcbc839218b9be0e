// Friedman's H-statistic of every pair of features: the share of the pair's
// joint partial dependence that the two one-way dependences do not explain.
#include "dependence.hpp"

namespace py = pybind11;
namespace tk = tarsic::tk;
namespace core = tarsic::core;
namespace dep = tarsic::testsuite::dependence;

namespace {

const std::string kRunDoc = std::string(
    "H-statistics of the pairwise interactions of features.\n\n"
    "For every pair (j, k) of the chosen features, on a sample of the split's rows,\n"
    "the partial dependences PD_j, PD_k and PD_jk are computed on the features'\n"
    "grids (the grid rule of partial dependence) and centred; then\n"
    "H^2 = sum (PD_jk - PD_j - PD_k)^2 / sum PD_jk^2 over the grid cells, and H is\n"
    "reported. Each feature's one-way dependence is computed once for all its pairs.\n\n"
    "Parameters\n----------\n"
    "features : list or tuple of str, default None\n"
    "    The features whose pairs are measured; None takes every model feature.\n") +
    dep::kSampleDoc + dep::kPercentilesDoc +
    "grid_resolution : int, default 10\n    The number of grid points of a numerical feature.\n" +
    dep::kResponseDoc +
    "Returns\n-------\nValidationResult\n"
    "    key \"explain_hstatistic\"; value {\"Name\": the pairs as \"a & b\",\n"
    "    \"Importance\": their H}, from the largest H; table the same; options one\n"
    "    horizontal bar chart, the largest H last.";

// Passed to dep::setup to settle which features are paired. None takes the model's names as they
// are; the checks below apply to a caller's own choice.
std::vector<std::string> chosen(py::handle features, const std::vector<std::string>& names) {
  if (features.is_none()) return names;
  // A bare string is refused here, since iterating it would yield single characters as names.
  if (!py::isinstance<py::list>(features) && !py::isinstance<py::tuple>(features))
    dep::value_error("Argument 'features' must be None, a list or a tuple of feature names.");
  std::vector<std::string> out = dep::checked_names(features, names);
  if (out.size() < 2) dep::value_error("Argument 'features' must name at least two features to form a pair.");
  return out;
}

py::object run(tk::Call& call) {
  py::object self = call.self();
  const dep::Setup u = dep::setup(call, chosen, true);
  const dep::Sample& s = u.sample;
  // the statistic compares dependences across rows: one row has no spread and
  // gives 0 whatever the model
  if (s.n < 2)
    tk::raise(PyExc_ValueError, "Argument 'sample_size': the H statistic needs at least 2 rows, the sample holds " +
                                    std::to_string(s.n) + ".");
  const std::vector<std::string>& feats = u.features;
  const std::vector<std::size_t>& cols = u.cols;
  const std::vector<std::vector<double>> grids = dep::grids(u);
  // each feature's one-way dependence, once for all its pairs, then every
  // pair's joint one: all their grid points go to the model together
  const std::size_t q = feats.size();
  std::vector<dep::Grid> all;
  // Each Grid keeps pointers into grids, which therefore has to stay alive and unmoved until the
  // means are computed.
  for (std::size_t t = 0; t < q; ++t) all.push_back({{cols[t]}, {&grids[t]}});
  // Pairs follow the q one-way grids: with q = 3, entries 0 to 2 are single features and 3, 4, 5
  // are (0,1), (0,2), (1,2). The loops that read the results must walk the same order.
  for (std::size_t a = 0; a < q; ++a)
    for (std::size_t b = a + 1; b < q; ++b) all.push_back({{cols[a], cols[b]}, {&grids[a], &grids[b]}});
  const std::vector<double> means = dep::grid_means(u.response, s, all);
  // at[i] points to the first mean of grid i. Grid sizes 10, 10 and 5 put the single features at
  // 0, 10 and 20, and the pairs at 25 (100 cells), 125 (50) and 175 (50). The final entry, 225, is
  // one past the end and is not read.
  std::vector<const double*> at{means.data()};
  for (const dep::Grid& g : all) at.push_back(at.back() + g.size());
  std::vector<std::pair<double, std::string>> pairs;
  std::size_t pair = q;
  for (std::size_t a = 0; a < q; ++a)
    for (std::size_t b = a + 1; b < q; ++b, ++pair) {
      // Both one-way curves come with their lengths; the joint block needs none of its own, being
      // their product: 10 by 5 points give 50 cells.
      const double h = core::h_statistic(at[a], grids[a].size(), at[b], grids[b].size(), at[pair]);
      pairs.emplace_back(h, feats[a] + " & " + feats[b]);
    }
  // largest first; equal values keep the order of the pairs
  std::vector<std::size_t> order(pairs.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
    const double hx = pairs[x].first, hy = pairs[y].first;
    // NaN compares false with everything, which would break the strict ordering the sort requires,
    // so it ranks below any number: 0.2, NaN, 0.5 becomes 0.5, 0.2, NaN.
    if (std::isnan(hx) || std::isnan(hy)) return !std::isnan(hx) && std::isnan(hy);
    return hx > hy;
  });
  py::list label;
  std::vector<double> h;
  for (std::size_t i : order) {
    label.append(pairs[i].second);
    h.push_back(pairs[i].first);
  }
  py::dict value;
  value["Name"] = dep::np().attr("array")(label, "str");
  value["Importance"] = dep::array(h);
  py::object table = tk::import("pandas").attr("DataFrame")(value);

  py::list asc_label;
  std::vector<double> asc;
  // Testing before the decrement lets an unsigned index stop at 0 and skips an empty list. The
  // chart gets the reverse of the table's order, so a NaN comes first here.
  for (std::size_t i = h.size(); i-- > 0;) {
    asc_label.append(label[i]);
    asc.push_back(h[i]);
  }
  py::dict kw;
  kw["x"] = asc_label;
  kw["y"] = dep::array(asc);
  kw["orient"] = "horizontal";
  py::object chart = dep::vistrel("barplot")(**kw);
  chart.attr("set_title")("H-Statistics");
  py::dict xa;
  xa["axis_name"] = "H";
  chart.attr("set_xaxis")(**xa);
  py::dict tip;
  tip["precision"] = 4;
  chart.attr("set_tooltip")(**tip);
  return dep::result(self, call, value, table, chart.attr("render")());
}

}  // namespace

PYBIND11_MODULE(hstatistic, m) {
  m.doc() = "H-Statistics.";
  // The request name serves twice: it finds the parameters of run and becomes the key in each
  // result.
  dep::explainer_class(m, "HStatistics", "explain_hstatistic", "H-Statistics",
                       "Friedman's H-statistics of the pairwise interactions of a model's features.\n\n"
                       "Built with (dataset, model); `run` measures every pair on a split.",
                       kRunDoc.c_str(), run);
}
