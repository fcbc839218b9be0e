// Edge layouts of the engine tests' kernels: empty and one-row inputs,
// strided columns, NaN, ties, sizes around the radix sort's cut, thread counts.
#include "check.hpp"
#include "core/metrics.hpp"
#include "core/perturb.hpp"
#include "core/selection.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <random>
#include <string>
#include <vector>

using namespace tarsic::core;

// Takes b as the expected value: the tolerance is absolute up to magnitude 1 and relative to b
// beyond it. NaN matches only NaN, which lets the undefined scores be compared like the others.
static bool near(double a, double b, double tol = 1e-12) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::fabs(a - b) <= tol * std::max(1.0, std::fabs(b));
}

// Only ValueError counts as the expected failure; an exception of another type passes through to
// the caller.
template <class F>
static bool throws(F f) {
  try {
    f();
  } catch (const ValueError&) {
    return true;
  }
  return false;
}

// AUC by pairs: ties count half, weights multiply.
static double auc_pairs(const std::vector<double>& y, const std::vector<double>& p, const std::vector<double>& w) {
  // With one class absent no pair forms and 0 / 0 gives NaN, the answer expected of the real
  // kernels as well.
  double num = 0, den = 0;
  for (std::size_t i = 0; i < y.size(); ++i)
    for (std::size_t j = 0; j < y.size(); ++j)
      if (y[i] == 1 && y[j] == 0) {
        den += w[i] * w[j];
        num += w[i] * w[j] * (p[i] > p[j] ? 1 : p[i] == p[j] ? 0.5 : 0);
      }
  return num / den;
}

static void metrics() {
  const double nan = std::nan("");
  // By pairs the weights come to 2.5 * 6 = 15. The positives earn 5, 1.5 and 3.5, ties at 0.9 and
  // 0.6 counting half, so the AUC is 10 / 15.
  std::vector<double> y = {1, 0, 1, 1, 0, 0}, p = {0.9, 0.9, 0.2, 0.6, 0.1, 0.6}, w = {1, 2, 0.5, 1, 3, 1};
  Scored s{y.data(), p.data(), w.data(), y.size()};
  // A null index pointer means every row. A real pointer with count 0, as in the MSE check below,
  // is an empty subset and scores NaN.
  CHECK(near(score(Metric::AUC, s, nullptr, 0), auc_pairs(y, p, w)));
  // The ranking is built once from all rows and then asked about several subsets, each of which
  // must agree with scoring that subset directly.
  RankedAUC ranked(s);
  std::vector<int64_t> all = {0, 1, 2, 3, 4, 5}, some = {0, 2, 4, 5};
  CHECK(near(ranked(all.data(), all.size()), auc_pairs(y, p, w)));
  CHECK(near(ranked(some.data(), some.size()), score(Metric::AUC, s, some.data(), some.size())));
  // empty, no weight, one class
  CHECK(std::isnan(score(Metric::MSE, s, some.data(), 0)));
  std::vector<double> zero(6, 0.0);
  // Weights that sum to zero leave nothing to divide by, so the score is NaN rather than 0.
  Scored z{y.data(), p.data(), zero.data(), y.size()};
  CHECK(std::isnan(score(Metric::ACC, z, nullptr, 0)));
  // Rows 0, 2 and 3 are all positives, so there is no pair to rank.
  std::vector<int64_t> ones = {0, 2, 3};
  CHECK(std::isnan(score(Metric::AUC, s, ones.data(), ones.size())));
  CHECK(std::isnan(ranked(ones.data(), ones.size())));
  // one row: R2 undefined, MSE defined
  std::vector<int64_t> one = {3};
  CHECK(std::isnan(score(Metric::R2, s, one.data(), 1)));
  // Row 3 has truth 1 and score 0.6, so its squared error is 0.16; with a single row the weight
  // cancels out.
  CHECK(near(score(Metric::MSE, s, one.data(), 1), 0.16));
  // a constant truth: R2 1 when exact, 0 otherwise
  std::vector<double> c = {2, 2, 2}, exact = {2, 2, 2}, off = {2, 3, 2};
  CHECK(score(Metric::R2, Scored{c.data(), exact.data(), nullptr, 3}, nullptr, 0) == 1.0);
  CHECK(score(Metric::R2, Scored{c.data(), off.data(), nullptr, 3}, nullptr, 0) == 0.0);
  // F1 without positives anywhere is 0; log loss clips at machine epsilon
  std::vector<double> neg = {0, 0}, lab = {0, 0};
  CHECK(score(Metric::F1, Scored{neg.data(), lab.data(), nullptr, 2}, nullptr, 0) == 0.0);
  std::vector<double> t1 = {1}, p0 = {0.0};
  // Unclipped, a probability of 0 for a true 1 would cost infinity. Clipped, it costs about 36.04.
  CHECK(near(score(Metric::LogLoss, Scored{t1.data(), p0.data(), nullptr, 1}, nullptr, 0),
             -std::log(std::numeric_limits<double>::epsilon())));
  CHECK(throws([] { metric_of("AUCC"); }));
  // the overfit gap splits a stacked table at n_train
  std::vector<double> ys = {1, 2, 3, 1, 2, 3}, ps = {1, 2, 3, 2, 2, 2};
  Scored st{ys.data(), ps.data(), nullptr, 6};
  // The first three rows are exact and the last three miss by 1, 0 and 1, so the gap is 2/3 - 0.
  // With row 3 alone the training side is empty and the gap is NaN.
  CHECK(near(overfit_gap(Metric::MSE, st, 3, nullptr, 0), 2.0 / 3.0));
  CHECK(std::isnan(overfit_gap(Metric::MSE, st, 3, one.data() /* row 3: test only */, 1)));
  (void)nan;
}

// Subsets around the radix sort's cut, with many ties and weights.
static void ranked_sizes() {
  std::mt19937_64 rng(1);
  // A single row has one class only, so both sides are NaN there and `near` accepts the pair.
  for (std::size_t n : {1u, 2u, 255u, 256u, 257u, 5000u, 70000u}) {
    std::vector<double> y(n), p(n), w(n);
    for (std::size_t i = 0; i < n; ++i) {
      y[i] = rng() % 2;
      // ties; rank counts on both sides of the 11-bit digit (2048) and of two digits
      p[i] = static_cast<double>(rng() % (n < 6000 ? 2049 : 4194305)) / 97.0;
      w[i] = 0.5 + static_cast<double>(rng() % 4);
    }
    Scored s{y.data(), p.data(), w.data(), n};
    RankedAUC ranked(s);
    std::vector<int64_t> idx;
    // Steps alternate between 1 and 2, giving rows 0, 1, 3, 4, 6, 7 and so on: two thirds of the
    // table, in ascending order.
    for (std::size_t i = 0; i < n; i += 1 + (i % 3)) idx.push_back(static_cast<int64_t>(i));
    CHECK(near(ranked(idx.data(), idx.size()), score(Metric::AUC, s, idx.data(), idx.size())));
    // every row's AUC from the ranking is the score's own, to the bit
    const double whole = score(Metric::AUC, s, nullptr, 0);
    CHECK((std::isnan(whole) && std::isnan(ranked.whole())) || ranked.whole() == whole);
  }
}

// Whole-row AUC past the radix cut, ties read from the sorted keys: zeros of
// both signs tie, infinities sort at the ends, weights multiply.
static void whole_auc_ties() {
  std::mt19937_64 rng(3);
  const double inf = std::numeric_limits<double>::infinity();
  // The two zeros differ in their bits but must tie. 0.25 + 1e-16 rounds to a double two steps
  // above 0.25, so that pair must not tie.
  const double values[] = {-inf, -1.5, -0.0, 0.0, 0.25, 0.25 + 1e-16, 0.5, 1.0, inf};
  for (std::size_t n : {4095u, 4096u, 4097u, 6001u}) {
    std::vector<double> y(n), p(n), w(n);
    for (std::size_t i = 0; i < n; ++i) {
      y[i] = rng() % 2;
      p[i] = values[rng() % 9];
      w[i] = 0.5 + static_cast<double>(rng() % 4);
    }
    Scored s{y.data(), p.data(), w.data(), n};
    // The pair count grows with the square of n, about 36 million comparisons at 6001 rows, which
    // limits how large these sizes can go.
    const double want = auc_pairs(y, p, w);
    CHECK(near(score(Metric::AUC, s, nullptr, 0), want));
    CHECK(near(RankedAUC(s).whole(), want));
    std::vector<int64_t> idx(n);
    // Naming every row goes through the subset path, and the reversed order must not alter the
    // result.
    for (std::size_t i = 0; i < n; ++i) idx[i] = static_cast<int64_t>(n - 1 - i);  // every row, reversed
    CHECK(near(score(Metric::AUC, s, idx.data(), n), want));
  }
}

// Builds a table with one column of each kind, then follows the order a caller needs: construct,
// draw the noise, apply it. The same noise serves a size of 0, which must return the table, and a
// size of 0.5.
static void perturbations() {
  const std::size_t n = 1000, p = 3;
  // a row-major table read through strided columns, NaN in one cell
  std::vector<double> table(n * p);
  for (std::size_t i = 0; i < n; ++i) {
    // Column 0 holds the row number, column 1 four categories of 250 rows each, and column 2 a
    // constant that must never move.
    table[i * p] = static_cast<double>(i);
    table[i * p + 1] = static_cast<double>(i % 4);
    table[i * p + 2] = -1.0;
  }
  table[5 * p] = std::nan("");
  std::vector<Strided> cols;
  // Column j starts at the table's element j and steps a whole row at a time, pointing into
  // `table`, which has to outlive these views.
  for (std::size_t j = 0; j < p; ++j) cols.push_back(Strided{table.data() + j, static_cast<std::ptrdiff_t>(p), n});
  std::vector<ColumnKind> kinds = {ColumnKind::Numerical, ColumnKind::Categorical, ColumnKind::Fixed};
  for (PerturbMethod method : {PerturbMethod::Normal, PerturbMethod::Quantile}) {
    Perturber pert(cols, kinds, method);
    // Only the two moving columns take noise, so it is packed two to a row, the numerical draw
    // first and the categorical one second.
    CHECK(pert.noise_size() == n * 2);
    std::vector<float> noise(pert.noise_size()), noise8(pert.noise_size());
    pert.draw(7, 0, noise.data(), 1);
    pert.draw(7, 0, noise8.data(), 8);
    CHECK(noise == noise8);  // any thread count, the same draws
    // each draw is its cell's number of the seeded stream: moving column k of row i is cell i * p + j
    bool cells = true;
    for (std::size_t i = 0; i < n; ++i) {
      // The stream is numbered by table cell, fixed column included, hence i * p here against i *
      // 2 in the packed noise. Mixing the two up would agree on row 0 and differ afterwards.
      const double u0 = uniform01(7, 0, 0, i * p), u1 = uniform01(7, 0, 0, i * p + 1);
      // The inverse normal of 0 is minus infinity, so a zero draw is replaced by a tiny positive
      // one. The quantile rule stretches the draw around zero instead: 0.25 becomes -0.5.
      const double z0 = method == PerturbMethod::Normal ? normal_quantile(u0 > 0 ? u0 : 0x1.0p-54) : 2 * u0 - 1;
      // Noise is stored as float, so the expected double is narrowed first; an exact comparison
      // would otherwise fail on rounding.
      cells &= noise[i * 2] == static_cast<float>(z0) && noise[i * 2 + 1] == static_cast<float>(u1);
    }
    CHECK(cells);
    std::vector<double> out(n * p), zero(n * p);
    pert.apply(0.0, noise.data(), 7, 0, zero.data(), 4);
    bool identity = true;
    // NaN never equals itself, so the cell in row 5 needs its own test to count as unchanged.
    for (std::size_t k = 0; k < n * p; ++k)
      identity &= (zero[k] == table[k]) || (std::isnan(zero[k]) && std::isnan(table[k]));
    CHECK(identity);
    pert.apply(0.5, noise.data(), 7, 0, out.data(), 3);
    CHECK(std::isnan(out[5 * p]));
    // About 1000 * 0.5 * 0.75 = 375 categories should change. The seed is fixed, so the count is
    // the same on every run.
    std::size_t changed = 0;
    for (std::size_t i = 0; i < n; ++i) {
      CHECK(out[i * p + 2] == -1.0);
      const double c = out[i * p + 1];
      CHECK(c == 0 || c == 1 || c == 2 || c == 3);
      changed += c != table[i * p + 1];
      // Quantile moves stay between the column's smallest and largest value, 0 and 999. Row 5 is
      // left out because NaN fails both comparisons.
      if (method == PerturbMethod::Quantile && i != 5) CHECK(out[i * p] >= 0 && out[i * p] <= n - 1);
    }
    // half the cells redraw, a redraw keeps its value one time in four
    CHECK(changed > 300 && changed < 450);
    // a redrawn category is the category stream's number of its cell
    bool redraws = true;
    for (std::size_t i = 0; i < n; ++i) {
      // The second noise slot decides whether the category is redrawn: only a draw below the size,
      // 0.5, does so.
      if (!(noise[i * 2 + 1] < 0.5)) continue;
      // The third argument is 1 here and 0 for the noise, so the new category does not reuse the
      // number that decided on the redraw.
      const double u = uniform01(7, 0, 1, i * p + 1);
      // A draw of 0.6 gives floor(2.4) = category 2. The min keeps a product that reaches 4 inside
      // the last category.
      redraws &= out[i * p + 1] == std::min(std::floor(u * 4), 3.0);  // four equal categories
    }
    CHECK(redraws);
    CHECK(throws([&] { pert.apply(-0.1, noise.data(), 7, 0, out.data(), 1); }));
  }
  // an empty table and a one-row table
  std::vector<Strided> none = {Strided{table.data(), 1, 0}};
  Perturber empty(none, {ColumnKind::Numerical}, PerturbMethod::Normal);
  CHECK(empty.noise_size() == 0);
  // Element 3 is row 1 of column 0, a one-row column holding the value 1.
  std::vector<Strided> single = {Strided{table.data() + 3, 1, 1}};
  Perturber row(single, {ColumnKind::Numerical}, PerturbMethod::Quantile);
  std::vector<float> nz(1);
  row.draw(0, 0, nz.data(), 1);
  double o = 0;
  row.apply(1.0, nz.data(), 0, 0, &o, 1);
  CHECK(o == table[3]);  // one value has nowhere to move
  CHECK(std::fabs(normal_quantile(0.975) - 1.959963984540054) < 1e-8);
  // The quantile this far into the lower tail is negative, about -6.36, so adding its magnitude
  // should leave nearly zero.
  CHECK(std::fabs(normal_quantile(1e-10) + 6.361340902404056) < 1e-6);
}

static void selections() {
  std::vector<double> v = {1, 5, 5, std::nan(""), 3, 5};
  std::vector<int64_t> top = top_rows(v.data(), v.size(), 2);
  // The value 5 stands in rows 1, 2 and 5, and the two places go to the earliest of them. Rows
  // come back by position, not by rank.
  CHECK((top == std::vector<int64_t>{1, 2}));  // ties by position
  CHECK(top_rows(v.data(), v.size(), 6).size() == 6);
  CHECK(top_rows(v.data(), 0, 3).empty());
  CHECK((top_rows(v.data(), v.size(), 5) == std::vector<int64_t>{0, 1, 2, 4, 5}));  // every number, no NaN
  CHECK((top_rows(v.data(), v.size(), 6) == std::vector<int64_t>{0, 1, 2, 3, 4, 5}));
  CHECK(top_rows(v.data(), v.size(), 0).empty());
  std::vector<double> signs = {0.0, -0.0, 0.0, -1.0, std::numeric_limits<double>::infinity()};
  // Infinity takes the first place, then three zeros compete for two, leaving row 2 out.
  CHECK((top_rows(signs.data(), signs.size(), 3) == std::vector<int64_t>{0, 1, 4}));  // -0 ties 0, by position
  std::vector<double> nans(3, std::nan(""));
  CHECK((top_rows(nans.data(), 3, 2) == std::vector<int64_t>{0, 1}));
  CHECK(share_count(0.3, 10) == 3 && share_count(0.0, 10) == 0 && share_count(1.0, 7) == 7);
  // A tenth of 3 rows is 0.3 of a row and counts as 1, whereas a share of exactly zero counts
  // none.
  CHECK(share_count(0.1, 3) == 1);
  CHECK(throws([] { share_count(1.5, 3); }));
  std::vector<double> scores = {0.5, 0.1, 0.9, 0.3, 0.7, 0.2, 0.8, 0.4, 0.6};
  CHECK(conformal_quantile(scores, 0.1) == 0.9);  // ceil(0.9 * 10) = 9th of 9
  CHECK(conformal_quantile(scores, 0.5) == 0.5);  // ceil(0.5 * 10) = 5th
  // At 0.1, nine rows suffice because ceil(0.9 * 10) = 9. Eight would ask for ceil(0.9 * 9) = 9th
  // of 8, which is why the next check throws.
  CHECK(conformal_rows_needed(0.1) == 9 && conformal_rows_needed(0.5) == 1 && conformal_rows_needed(0.01) == 99);
  CHECK(throws([&] { conformal_quantile(std::vector<double>(8, 0.0), 0.1); }));
  std::vector<double> y = {0, 3}, f = {0, 0}, lo = {-1, 1}, hi = {1, -1};
  Intervals iv = conformal_intervals(y.data(), f.data(), lo.data(), hi.data(), 2, 0.5);
  // Row 0 widens [-1, 1] by 0.5 on both sides. Row 1 has its quantiles the wrong way round and
  // still gets the same interval, of width 3, which its truth of 3 lies outside.
  CHECK(iv.lower[0] == -1.5 && iv.upper[0] == 1.5 && iv.covered[0] == 1);
  CHECK(iv.width[1] == 3.0 && iv.covered[1] == 0);  // crossed quantiles stay an interval
  std::vector<double> yc = {1, 0, 1}, p1 = {0.9, 0.9, 0.5};
  Sets sets = conformal_sets(yc.data(), p1.data(), 3, 0.5);
  // A label enters the set when one minus its probability is at most 0.5. At 0.9 only label 1
  // does, which misses row 1's truth of 0; at 0.5 both sit exactly on the bound and are kept.
  CHECK(sets.has1[0] && !sets.has0[0] && sets.covered[0]);
  CHECK(!sets.covered[1] && sets.width[2] == 2);
  std::vector<double> bad = badness(yc.data(), p1.data(), 3, true);
  // For labels, badness is the distance between truth and probability: 1 against 0.9 gives 0.1,
  // and 0 against 0.9 gives 0.9.
  CHECK(near(bad[0], 0.1) && near(bad[1], 0.9) && near(bad[2], 0.5));
  std::vector<int64_t> labels = {0, 1, 1, 2, 2, 2};
  std::vector<double> b = {9, 1, 1, 5, 5, 5};
  // Clusters rank by mean badness, here 9, 1 and 5. Ranking by sum would put cluster 2 first with
  // 15.
  CHECK((worst_clusters(labels.data(), b.data(), 6, 1) == std::vector<int64_t>{0}));
  CHECK((worst_clusters(labels.data(), b.data(), 6, 2) == std::vector<int64_t>{0, 3, 4, 5}));
  std::vector<double> comp = {3, 4, 0, 0}, var = {1, 4};
  std::vector<double> d = mahalanobis(comp.data(), 2, 2, var.data());
  // Each squared component is divided by its variance: 9 / 1 + 16 / 4 = 13. The second row sits at
  // the origin, so its distance is 0.
  CHECK(near(d[0], std::sqrt(9 + 4)) && d[1] == 0);
  std::vector<double> base = {1, 2}, moved = {0, 4}, total = {0, 0};
  accumulate_change(base.data(), moved.data(), 2, total.data());
  // Changes count by size, not direction: 1 to 0 adds 1 and 2 to 4 adds 2.
  CHECK(total[0] == 1 && total[1] == 2);
}

TEST("weighted metrics over row subsets") { metrics(); }
TEST("ranked AUC around the radix cut sizes") { ranked_sizes(); }
TEST("whole-row AUC ties of signed zeros and infinities around the radix cut") { whole_auc_ties(); }
TEST("perturbations: the three rules and their seeded streams") { perturbations(); }
TEST("selections: sensitivity, top shares, conformal order statistics, resilience") { selections(); }

TEST("a conformal fold writes the judged rows in place and agrees with the whole-array kernels") {
  // 30 rows: the even ones calibrate, the odd ones are judged, scored in a shuffled order
  const std::size_t n = 30;
  std::vector<double> y(n), f(n), lo(n), hi(n), p1(n);
  for (std::size_t i = 0; i < n; ++i) {
    y[i] = std::sin(1.7 * static_cast<double>(i)) * 3;
    f[i] = 0.5 * static_cast<double>(i % 7) - 1;
    lo[i] = -0.2 - 0.01 * static_cast<double>(i);
    // Every fifth row is crossed, as lo only falls to -0.45 by row 25. Rows 0, 10 and 20 calibrate
    // and rows 5, 15 and 25 are judged, so both sides see the case.
    hi[i] = i % 5 ? 0.3 : -0.5;  // crossed quantiles now and then
    p1[i] = static_cast<double>((i * 7) % 11) / 10.0;
  }
  std::vector<int64_t> cal, judged;
  for (std::size_t i = 0; i < n; ++i) (i % 2 ? judged : cal).push_back(static_cast<int64_t>(i));
  // Reversing shows that calibration rows are matched through their indices and not assumed to
  // ascend.
  std::reverse(cal.begin(), cal.end());
  std::vector<double> lo_c, hi_c, lo_j, hi_j, scores;
  for (int64_t r : cal) {
    // The bounds are handed over gathered, so lo_c[k] belongs to row cal[k], while y and f are
    // indexed by row number. Pushing in the order of `cal` keeps them aligned.
    lo_c.push_back(lo[r]), hi_c.push_back(hi[r]);
    const double res = y[r] - f[r];
    // The score is how far the residual lies outside its bounds, negative when inside: bounds -0.2
    // and 0.3 with residual 0.5 give 0.2.
    scores.push_back(std::max(lo[r] - res, res - hi[r]));
  }
  for (int64_t r : judged) lo_j.push_back(lo[r]), hi_j.push_back(hi[r]);
  std::vector<double> lower(n, -7), upper(n, -7), width(n, -7);
  // Flags are written as 0 or 1, so a 9 left in place marks a row the fold never touched.
  std::vector<uint8_t> covered(n, 9), has0(n, 9), has1(n, 9);
  ConformalTable table;
  // The table only points at the vectors above. The label columns are set further down, before the
  // fold that writes them.
  table.lower = lower.data(), table.upper = upper.data(), table.width = width.data(), table.covered = covered.data();
  const double q = conformal_fold_intervals(y.data(), f.data(), cal.data(), cal.size(), lo_c.data(), hi_c.data(),
                                            y.data(), f.data(), judged.data(), judged.size(), lo_j.data(), hi_j.data(),
                                            0.2, table);
  // With 15 calibration rows and 0.2, this is the ceil(0.8 * 16) = 13th smallest score.
  CHECK(q == conformal_quantile(scores, 0.2));
  const Intervals whole = conformal_intervals(y.data(), f.data(), lo.data(), hi.data(), n, q);
  for (std::size_t i = 0; i < n; ++i) {
    if (i % 2 == 0) {
      CHECK(lower[i] == -7 && covered[i] == 9);  // calibration rows untouched
      continue;
    }
    CHECK(lower[i] == whole.lower[i] && upper[i] == whole.upper[i] && width[i] == whole.width[i]);
    CHECK(covered[i] == whole.covered[i]);
  }
  table.has0 = has0.data(), table.has1 = has1.data();
  std::vector<double> yc(n);
  for (std::size_t i = 0; i < n; ++i) yc[i] = static_cast<double>(i % 3 == 0);
  const double qs = conformal_fold_sets(yc.data(), p1.data(), cal.data(), cal.size(), yc.data(), p1.data(),
                                        judged.data(), judged.size(), 0.2, table);
  const Sets s = conformal_sets(yc.data(), p1.data(), n, qs);
  for (int64_t r : judged) CHECK(has0[r] == s.has0[r] && has1[r] == s.has1[r] && covered[r] == s.covered[r]);
  CHECK(has0[0] == 9);
  // too few calibration rows for the order statistic
  CHECK(throws([&] {
    // Three rows are fewer than the nine that 0.1 needs. The call must fail even though no row is
    // to be judged.
    conformal_fold_sets(yc.data(), p1.data(), cal.data(), 3, yc.data(), p1.data(), judged.data(), 0, 0.1, table);
  }));
}

TEST("MSE, MAE and R2 keep their figure at any scale of the values") {
  // squared errors of values near 1e300 once overflowed (R2 NaN) and near 1e-200 vanished
  std::vector<double> y(33), p(33);
  for (std::size_t i = 0; i < y.size(); ++i) {
    y[i] = std::sin(0.7 * static_cast<double>(i)) + 2.0;
    p[i] = y[i] + 0.3 * std::cos(1.1 * static_cast<double>(i));
  }
  const Scored plain{y.data(), p.data(), nullptr, y.size()};
  const double mse = score(Metric::MSE, plain, nullptr, 0), mae = score(Metric::MAE, plain, nullptr, 0);
  const double r2 = score(Metric::R2, plain, nullptr, 0);
  CHECK(r2 > 0.0 && r2 < 1.0);
  // The outer exponents keep the values themselves finite and normal, while their squares would
  // leave the double range in either direction.
  for (int e : {-990, -660, 0, 530, 995}) {
    std::vector<double> sy(y.size()), sp(p.size());
    // Scaling by a power of two is exact here, so R2 must stay the same and MAE must scale by 2^e.
    for (std::size_t i = 0; i < y.size(); ++i) sy[i] = std::ldexp(y[i], e), sp[i] = std::ldexp(p[i], e);
    const Scored s{sy.data(), sp.data(), nullptr, sy.size()};
    CHECK(near(score(Metric::R2, s, nullptr, 0), r2));
    CHECK(near(score(Metric::MAE, s, nullptr, 0), std::ldexp(mae, e)));
    // MSE scales by 2^(2e), so it is compared only where that factor is well within the double
    // range.
    if (2 * e < 1000 && 2 * e > -1000) CHECK(near(score(Metric::MSE, s, nullptr, 0), std::ldexp(mse, 2 * e)));
  }
  // a mean square past the float range is infinite, as it truly is; the rows stay finite
  std::vector<double> big(y.size()), bigp(p.size());
  // Values stay below 2^1002, but squared errors reach far past the largest double, near 2^1024.
  for (std::size_t i = 0; i < y.size(); ++i) big[i] = std::ldexp(y[i], 1000), bigp[i] = std::ldexp(p[i], 1000);
  const Scored b{big.data(), bigp.data(), nullptr, big.size()};
  CHECK(std::isinf(score(Metric::MSE, b, nullptr, 0)));
}

// The first k rows of a full sort by (numbers before NaN, larger first, position), by position.
static std::vector<int64_t> top_rows_by_sorting(const std::vector<double>& v, std::size_t k) {
  std::vector<int64_t> order(v.size());
  std::iota(order.begin(), order.end(), int64_t{0});
  // Two NaN compare as equal, as do zeros of either sign, and the stable sort then keeps them by
  // position.
  std::stable_sort(order.begin(), order.end(), [&](int64_t a, int64_t b) {
    const bool na = std::isnan(v[a]), nb = std::isnan(v[b]);
    if (na != nb) return nb;
    return !na && v[a] > v[b];
  });
  // A k beyond the row count is cut to it, so asking for n + 2 rows gives all of them.
  order.resize(std::min(k, v.size()));
  std::sort(order.begin(), order.end());
  return order;
}

TEST("top rows equal a full sort's first rows: ties, NaN, infinities, sizes around the vector widths") {
  std::mt19937 gen(7);
  const double inf = std::numeric_limits<double>::infinity();
  for (std::size_t n : {1, 2, 3, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 1000}) {
    std::vector<double> v(n);
    for (double& x : v) {
      const unsigned r = gen() % 10;
      // Six draws in ten give 0, 1 or 2, so ties are plentiful; the rest split evenly between NaN,
      // both infinities and -0.0, which must tie with 0.
      x = r < 6 ? static_cast<double>(r % 3) : r == 6 ? std::nan("") : r == 7 ? -inf : r == 8 ? inf : -0.0;
    }
    for (std::size_t k : {std::size_t(0), std::size_t(1), n / 3, n / 2, n - 1, n, n + 2})
      CHECK(top_rows(v.data(), n, k) == top_rows_by_sorting(v, k));
  }
}

TEST("the rows of a fold, in and outside, for every fold of a shuffled split") {
  std::mt19937 gen(3);
  for (std::size_t n : {1, 2, 9, 64, 65, 1001}) {
    std::vector<std::int64_t> perm(n);
    std::iota(perm.begin(), perm.end(), std::int64_t{0});
    std::shuffle(perm.begin(), perm.end(), gen);
    // No more folds than rows, as some fold would otherwise be empty.
    const std::size_t k = std::min<std::size_t>(n, 3);
    const std::vector<std::int32_t> fold = fold_of_rows(perm.data(), n, k);
    for (std::int32_t f = 0; f < static_cast<std::int32_t>(k); ++f)
      for (bool inside : {true, false}) {
        std::vector<std::int64_t> expected;
        // Scanning rows in ascending order fixes the expected order too, however the split was
        // shuffled. For one fold, the inside and outside lists together hold each row exactly
        // once.
        for (std::size_t r = 0; r < n; ++r)
          if ((fold[r] == f) == inside) expected.push_back(static_cast<std::int64_t>(r));
        CHECK(rows_of_fold(fold, f, inside) == expected);
      }
  }
}
