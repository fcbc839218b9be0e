/*
 * Evaluates sums of piecewise-linear effects of one and two features, moves their means into
 * simpler terms, and tabulates B-spline basis functions. Evaluation, sample statistics and grid
 * merging all place values with interval_of, so its tie rule has to hold for all of them.
 * purify_linear handles the pairs first: it subtracts a pair's mean along both axes, adds those
 * means to the mains on a merged grid, and then centres the mains, whose offsets form the returned
 * constant. bspline_basis shares no state with the rest.
 */
#include "core/fanova_linear.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "core/errors.hpp"

namespace tarsic::core::fanova {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// The sample share and first moment of each interval of `splits` in one column.
void moments(const std::vector<double>& splits, const double* col, std::size_t rows, std::size_t stride,
             std::vector<double>& w, std::vector<double>& m) {
  std::size_t k = splits.size() - 1;
  w.assign(k, 0.0);
  m.assign(k, 0.0);
  std::size_t n = 0;
  for (std::size_t i = 0; i < rows; ++i) {
    double x = col[i * stride];
    if (std::isnan(x)) continue;
    std::size_t j = interval_of(splits, x);
    w[j] += 1;
    m[j] += x;
    ++n;
  }
  // Both sums are divided by the count of all non-NaN values, so m is a partial moment and not the
  // mean inside the interval. With splits {-inf, 2, inf} and values 1, 2, 5, NaN, w is {2/3, 1/3}
  // and m is {1, 5/3}. With no usable value both stay zero.
  if (n)
    for (std::size_t j = 0; j < k; ++j) {
      w[j] /= static_cast<double>(n);
      m[j] /= static_cast<double>(n);
    }
}

// main += a[k] * x + b[k] on the intervals of `splits`, refining the main's intervals.
void add_piecewise(LinearMain& main, const std::vector<double>& splits, const std::vector<double>& a,
                   const std::vector<double>& b) {
  std::vector<double> merged(main.splits);
  merged.insert(merged.end(), splits.begin(), splits.end());
  std::sort(merged.begin(), merged.end());
  merged.erase(std::unique(merged.begin(), merged.end()), merged.end());
  std::size_t k = merged.size() - 1;
  std::vector<double> coef(k), icpt(k);
  for (std::size_t j = 0; j < k; ++j) {
    // the upper end identifies the coarser interval holding this one
    double probe = merged[j + 1];
    // Merging {-inf, 1, inf} with {-inf, 3, inf} gives a middle interval (1, 3]; its probe 3 finds
    // interval 1 of the first and interval 0 of the second. The lower end 1 would find interval 0
    // of the first, which is the wrong piece.
    std::size_t o = main.splits.size() > 1 ? interval_of(main.splits, probe) : 0;
    std::size_t s = interval_of(splits, probe);
    coef[j] = (main.coef.empty() ? 0.0 : main.coef[o]) + a[s];
    icpt[j] = (main.intercept.empty() ? 0.0 : main.intercept[o]) + b[s];
  }
  main.splits = std::move(merged);
  main.coef = std::move(coef);
  main.intercept = std::move(icpt);
}

// Finds the feature's main or appends a zero one over the whole line. The reference is good until
// the next append, which may reallocate the vector, so callers use it at once.
LinearMain& main_of(std::vector<LinearMain>& mains, std::int64_t f) {
  for (LinearMain& m : mains)
    if (m.feature == f) return m;
  LinearMain m;
  m.feature = f;
  m.splits = {-kInf, kInf};
  m.coef = {0.0};
  m.intercept = {0.0};
  mains.push_back(std::move(m));
  return mains.back();
}

// Removes from every cell the pair's mean over one feature (the second when
// `over_second`), whose interval shares and first moments are w and m; the
// mean is slope[k] * x + constant[k] on the other feature's interval k.
void remove_mean(LinearPair& pr, bool over_second, const std::vector<double>& w, const std::vector<double>& m,
                 std::vector<double>& slope, std::vector<double>& constant) {
  std::size_t nr = pr.splits1.size() - 1, nc = pr.splits2.size() - 1;
  std::size_t kept = over_second ? nr : nc, summed = over_second ? nc : nr;
  // `own` holds the slopes along the kept feature and `other` those along the feature averaged
  // out.
  std::vector<double>& own = over_second ? pr.coef1 : pr.coef2;
  std::vector<double>& other = over_second ? pr.coef2 : pr.coef1;
  slope.assign(kept, 0.0);
  constant.assign(kept, 0.0);
  for (std::size_t u = 0; u < kept; ++u) {
    for (std::size_t v = 0; v < summed; ++v) {
      std::size_t k = over_second ? u * nc + v : v * nc + u;
      slope[u] += own[k] * w[v];
      // With the kept x fixed, averaging own * x + other * y + intercept over y leaves own * w as
      // slope, while other * m no longer depends on x and joins the constant.
      constant[u] += pr.intercept[k] * w[v] + other[k] * m[v];
    }
    // Subtraction waits until the sums over v are complete. The `other` slopes stay as they are,
    // because the removed mean does not vary with the summed feature.
    for (std::size_t v = 0; v < summed; ++v) {
      std::size_t k = over_second ? u * nc + v : v * nc + u;
      own[k] -= slope[u];
      pr.intercept[k] -= constant[u];
    }
  }
}

}  // namespace

std::size_t interval_of(const std::vector<double>& splits, double x) {
  std::size_t k = splits.size() < 2 ? 1 : splits.size() - 1;
  auto below = static_cast<std::size_t>(std::lower_bound(splits.begin(), splits.end(), x) - splits.begin());
  // Position 0 means x is at or below the first split; NaN also ends here, since no split compares
  // less than it.
  if (below == 0) return 0;
  // lower_bound keeps a value equal to a split in the interval below: with {-inf, 2, 5, inf}, 2
  // gives interval 0 and 2.1 gives interval 1. The cap keeps a value above the last split in the
  // last interval.
  return std::min(below - 1, k - 1);
}

double LinearMain::at(double x) const {
  std::size_t k = interval_of(splits, x);
  return coef[k] * x + intercept[k];
}

double LinearPair::at(double x1, double x2) const {
  std::size_t nc = splits2.size() - 1;
  std::size_t c = interval_of(splits1, x1) * nc + interval_of(splits2, x2);
  return coef1[c] * x1 + coef2[c] * x2 + intercept[c];
}

void add_linear_effects(const std::vector<LinearMain>& mains, const std::vector<LinearPair>& pairs, const double* X,
                        std::size_t rows, std::size_t stride, double* out) {
  for (std::size_t i = 0; i < rows; ++i) {
    const double* row = X + i * stride;
    double s = 0;
    for (const LinearMain& m : mains) s += m.at(row[m.feature]);
    for (const LinearPair& p : pairs) s += p.at(row[p.first], row[p.second]);
    out[i] += s;
  }
}

double purify_linear(std::vector<LinearMain>& mains, std::vector<LinearPair>& pairs, const double* sample,
                     std::size_t rows, std::size_t p) {
  double constant = 0;
  std::vector<double> w1, m1, w2, m2;
  for (LinearPair& pr : pairs) {
    // Checked before the ids are used as column offsets into the sample.
    if (pr.first < 0 || pr.second < 0 || static_cast<std::size_t>(pr.first) >= p ||
        static_cast<std::size_t>(pr.second) >= p)
      throw ValueError("an interaction names a feature outside the model's " + std::to_string(p) + " features");
    moments(pr.splits1, sample + pr.first, rows, p, w1, m1);
    moments(pr.splits2, sample + pr.second, rows, p, w2, m2);
    // the mean over the second feature is a x1 + b on the first feature's
    // intervals; then the mean over the first, on the second's intervals
    std::vector<double> a, b;
    remove_mean(pr, true, w2, m2, a, b);
    add_piecewise(main_of(mains, pr.first), pr.splits1, a, b);
    // This pass works on the pair already centred over the second feature. What it subtracts
    // averages to zero over that feature, so the first centring survives.
    remove_mean(pr, false, w1, m1, a, b);
    add_piecewise(main_of(mains, pr.second), pr.splits2, a, b);
  }
  // Mains come after all pairs, because the added pieces change both their splits and their means;
  // the moments are therefore taken on the merged splits.
  for (LinearMain& mn : mains) {
    if (mn.feature < 0 || static_cast<std::size_t>(mn.feature) >= p)
      throw ValueError("a main effect names a feature outside the model's " + std::to_string(p) + " features");
    moments(mn.splits, sample + mn.feature, rows, p, w1, m1);
    double mean = 0;
    for (std::size_t k = 0; k < w1.size(); ++k) mean += mn.coef[k] * m1[k] + mn.intercept[k] * w1[k];
    for (double& v : mn.intercept) v -= mean;
    constant += mean;
  }
  return constant;
}

std::vector<double> bspline_basis(const double* x, std::size_t rows, std::size_t stride, int degree,
                                  const std::vector<double>& t) {
  if (degree < 0) throw ValueError("degree must not be negative");
  const std::size_t p = static_cast<std::size_t>(degree);
  if (t.size() < 2 * p + 2)
    throw ValueError("a basis of degree " + std::to_string(degree) + " needs at least " +
                     std::to_string(2 * p + 2) + " knots, got " + std::to_string(t.size()));
  // The negated test also rejects NaN knots, for which every comparison is false.
  for (std::size_t i = 1; i < t.size(); ++i)
    if (!(t[i] >= t[i - 1])) throw ValueError("knot_vector must be non-decreasing");
  const std::size_t nb = t.size() - p - 1;
  const double lo = t[p], hi = t[nb];
  if (!(hi > lo)) throw ValueError("knot_vector spans an empty range");
  std::vector<double> out(rows * nb, 0.0);
  std::vector<double> N(p + 1), left(p + 1), right(p + 1);
  for (std::size_t r = 0; r < rows; ++r) {
    double v = x[r * stride];
    if (std::isnan(v)) {
      for (std::size_t j = 0; j < nb; ++j) out[r * nb + j] = std::numeric_limits<double>::quiet_NaN();
      continue;
    }
    v = std::min(std::max(v, lo), hi);
    // the span t[s] <= v < t[s + 1]; the right end belongs to the last non-empty span
    std::size_t s;
    // Repeated end knots make empty spans, so the walk goes back to the last span with width; hi >
    // lo guarantees one at or above p.
    if (v >= hi) {
      s = nb - 1;
      while (s > p && !(t[s] < t[s + 1])) --s;
    } else {
      s = static_cast<std::size_t>(std::upper_bound(t.begin() + static_cast<std::ptrdiff_t>(p),
                                                    t.begin() + static_cast<std::ptrdiff_t>(nb) + 1, v) -
                                   t.begin()) - 1;
    }
    // Cox-de Boor, building the p + 1 functions that are non-zero on the span
    N[0] = 1.0;
    // Each degree is built in place from the one below, with `saved` carrying the part owed to the
    // next function. For degree 1, knots {0, 0, 1, 2, 2} and v = 0.25, s is 1, left[1] is 0.25 and
    // right[1] is 0.75, so the row becomes {0.75, 0.25, 0}.
    for (std::size_t j = 1; j <= p; ++j) {
      left[j] = v - t[s + 1 - j];
      right[j] = t[s + j] - v;
      double saved = 0.0;
      for (std::size_t k = 0; k < j; ++k) {
        double den = right[k + 1] + left[j - k];
        double tmp = den != 0.0 ? N[k] / den : 0.0;
        N[k] = saved + right[k + 1] * tmp;
        saved = left[j - k] * tmp;
      }
      N[j] = saved;
    }
    // The span index lies in p..nb - 1, so columns s - p to s stay inside the row; the others keep
    // their zero.
    for (std::size_t k = 0; k <= p; ++k) out[r * nb + s - p + k] = N[k];
  }
  return out;
}

}  // namespace tarsic::core::fanova
