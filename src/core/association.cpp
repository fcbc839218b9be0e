#include "core/association.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <unordered_map>

#include "core/errors.hpp"
#include "core/compensated.hpp"
#include "core/parallel.hpp"

namespace tarsic::core {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::size_t kMinRows = 3;


bool constant(const double* x, std::size_t n) {
  for (std::size_t i = 1; i < n; ++i)
    if (x[i] != x[0]) return false;
  return true;
}

double clip(double r) { return std::isnan(r) ? r : std::max(-1.0, std::min(1.0, r)); }

std::vector<std::size_t> stable_order(const double* x, std::size_t n) {
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [x](std::size_t a, std::size_t b) { return x[a] < x[b]; });
  return order;
}

// Inversions (i < j with y[i] > y[j]) of `y`, which ends sorted.
std::int64_t count_inversions(std::vector<double>& y) {
  std::vector<double> buffer(y.size());
  std::int64_t inversions = 0;
  for (std::size_t width = 1; width < y.size(); width *= 2) {
    for (std::size_t lo = 0; lo < y.size(); lo += 2 * width) {
      const std::size_t mid = std::min(lo + width, y.size()), hi = std::min(lo + 2 * width, y.size());
      std::size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) {
        if (y[j] < y[i]) {
          inversions += static_cast<std::int64_t>(mid - i);
          buffer[k++] = y[j++];
        } else {
          buffer[k++] = y[i++];
        }
      }
      while (i < mid) buffer[k++] = y[i++];
      while (j < hi) buffer[k++] = y[j++];
    }
    y.swap(buffer);
  }
  return inversions;
}

template <class Equal>
std::int64_t tied_pairs(std::size_t n, Equal equal) {
  std::int64_t ties = 0, run = 1;
  for (std::size_t i = 1; i <= n; ++i) {
    if (i < n && equal(i - 1, i)) {
      ++run;
    } else {
      ties += run * (run - 1) / 2;
      run = 1;
    }
  }
  return ties;
}

// What xi needs of a column: its rows ordered by value (ties in row order),
// and for each row the counts of values at or below and at or above it.
struct XiPrep {
  std::vector<std::size_t> order;
  std::vector<double> below, above;
  long double denominator = 0;  // 2 * sum (n - above) * above
};

XiPrep xi_prep(const double* x, std::size_t n) {
  XiPrep p;
  p.order = stable_order(x, n);
  p.below.resize(n);
  p.above.resize(n);
  for (std::size_t s = 0; s < n;) {
    std::size_t e = s;
    while (e < n && x[p.order[e]] == x[p.order[s]]) ++e;
    for (std::size_t t = s; t < e; ++t) {
      p.below[p.order[t]] = static_cast<double>(e);
      p.above[p.order[t]] = static_cast<double>(n - s);
    }
    s = e;
  }
  for (std::size_t i = 0; i < n; ++i)
    p.denominator += static_cast<long double>(n - p.above[i]) * static_cast<long double>(p.above[i]);
  p.denominator *= 2;
  return p;
}

// xi(x -> y): rows in x order, jumps of y's counts.
double xi_directed(const XiPrep& x, const XiPrep& y) {
  const std::size_t n = x.order.size();
  if (y.denominator == 0) return kNaN;
  long double jumps = 0;
  for (std::size_t i = 1; i < n; ++i) jumps += std::fabs(y.below[x.order[i]] - y.below[x.order[i - 1]]);
  return static_cast<double>(1.0L - static_cast<long double>(n) * jumps / y.denominator);
}

double entropy(const std::vector<std::size_t>& counts, std::size_t n) {
  double h = 0.0;
  for (std::size_t c : counts)
    if (c > 0) {
      const double p = static_cast<double>(c) / static_cast<double>(n);
      h -= p * std::log(p);
    }
  return h;
}

std::size_t code_span(const std::int64_t* a, std::size_t n) {
  std::int64_t hi = -1;
  for (std::size_t i = 0; i < n; ++i) hi = std::max(hi, a[i]);
  return static_cast<std::size_t>(hi + 1);
}

}  // namespace

NumericMethod parse_numeric_method(const std::string& name) {
  if (name == "pearson") return NumericMethod::Pearson;
  if (name == "spearman") return NumericMethod::Spearman;
  if (name == "kendall") return NumericMethod::Kendall;
  if (name == "xicor") return NumericMethod::Xi;
  throw ValueError("Unknown correlation method '" + name +
                   "': use 'pearson', 'spearman', 'kendall' or 'xicor'.");
}

namespace {

// The largest magnitude of a column, 1 where it is 0: the divisor that keeps
// sums of its values and products of its deviations in range whatever the
// column's scale (1e-200 squares to nothing, 1e160 to infinity).
double magnitude(const double* x, std::size_t n) {
  double m = 0.0;
  for (std::size_t i = 0; i < n; ++i) m = std::max(m, std::fabs(x[i]));
  return m > 0 && std::isfinite(m) ? m : 1.0;
}

// The column's deviations from its mean, divided by their largest magnitude.
std::vector<double> scaled_deviations(const double* x, std::size_t n) {
  const double s = magnitude(x, n);
  CompensatedSum sum;
  for (std::size_t i = 0; i < n; ++i) sum.add(x[i] / s);
  const double mean = sum.value() / static_cast<double>(n);
  std::vector<double> d(n);
  for (std::size_t i = 0; i < n; ++i) d[i] = x[i] / s - mean;
  const double t = magnitude(d.data(), n);
  for (double& v : d) v /= t;
  return d;
}

}  // namespace

double pearson(const double* x, const double* y, std::size_t n) {
  if (n < kMinRows || constant(x, n) || constant(y, n)) return kNaN;
  // the correlation does not change with either column's scale, so each is
  // centred and brought to magnitude 1 first
  const std::vector<double> dx = scaled_deviations(x, n), dy = scaled_deviations(y, n);
  CompensatedSum sxx, syy, sxy;
  for (std::size_t i = 0; i < n; ++i) {
    sxx.add(dx[i] * dx[i]);
    syy.add(dy[i] * dy[i]);
    sxy.add(dx[i] * dy[i]);
  }
  return clip(sxy.value() / (std::sqrt(sxx.value()) * std::sqrt(syy.value())));
}

std::vector<double> average_ranks(const double* x, std::size_t n) {
  std::vector<std::size_t> order = stable_order(x, n);
  std::vector<double> ranks(n);
  for (std::size_t s = 0; s < n;) {
    std::size_t e = s;
    while (e < n && x[order[e]] == x[order[s]]) ++e;
    const double r = 0.5 * static_cast<double>(s + 1 + e);  // mean of positions s+1 .. e
    for (std::size_t t = s; t < e; ++t) ranks[order[t]] = r;
    s = e;
  }
  return ranks;
}

double kendall_tau_b(const double* x, const double* y, std::size_t n) {
  if (n < kMinRows || constant(x, n) || constant(y, n)) return kNaN;
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return x[a] < x[b] || (x[a] == x[b] && y[a] < y[b]);
  });
  const std::int64_t x_ties = tied_pairs(n, [&](std::size_t a, std::size_t b) { return x[order[a]] == x[order[b]]; });
  const std::int64_t joint_ties = tied_pairs(n, [&](std::size_t a, std::size_t b) {
    return x[order[a]] == x[order[b]] && y[order[a]] == y[order[b]];
  });
  std::vector<double> ys(n);
  for (std::size_t i = 0; i < n; ++i) ys[i] = y[order[i]];
  const std::int64_t discordant = count_inversions(ys);
  const std::int64_t y_ties = tied_pairs(n, [&](std::size_t a, std::size_t b) { return ys[a] == ys[b]; });
  const std::int64_t total = static_cast<std::int64_t>(n) * static_cast<std::int64_t>(n - 1) / 2;
  const double numerator = static_cast<double>(total - x_ties - y_ties + joint_ties - 2 * discordant);
  return clip(numerator / std::sqrt(static_cast<double>(total - x_ties)) /
              std::sqrt(static_cast<double>(total - y_ties)));
}

double xi_symmetric(const double* x, const double* y, std::size_t n) {
  if (n < kMinRows || constant(x, n) || constant(y, n)) return kNaN;
  const XiPrep px = xi_prep(x, n), py = xi_prep(y, n);
  return std::max(xi_directed(px, py), xi_directed(py, px));
}

double theil_u_symmetric(const std::int64_t* a, const std::int64_t* b, std::size_t n) {
  if (n < kMinRows) return kNaN;
  const std::size_t ka = code_span(a, n), kb = code_span(b, n);
  std::vector<std::size_t> ca(ka, 0), cb(kb, 0);
  for (std::size_t i = 0; i < n; ++i) {
    ++ca[static_cast<std::size_t>(a[i])];
    ++cb[static_cast<std::size_t>(b[i])];
  }
  const double ha = entropy(ca, n), hb = entropy(cb, n);
  if (ha <= 0.0 || hb <= 0.0) return kNaN;
  double hab = 0.0;
  auto add = [&](std::size_t c) {
    const double p = static_cast<double>(c) / static_cast<double>(n);
    hab -= p * std::log(p);
  };
  if (ka * kb <= std::max<std::size_t>(4 * n, 1 << 16)) {
    std::vector<std::size_t> joint(ka * kb, 0);
    for (std::size_t i = 0; i < n; ++i) ++joint[static_cast<std::size_t>(a[i]) * kb + static_cast<std::size_t>(b[i])];
    for (std::size_t c : joint)
      if (c) add(c);
  } else {
    std::unordered_map<std::uint64_t, std::size_t> joint;
    for (std::size_t i = 0; i < n; ++i) ++joint[static_cast<std::uint64_t>(a[i]) * kb + static_cast<std::uint64_t>(b[i])];
    for (const auto& kv : joint) add(kv.second);
  }
  const double u = 2.0 * (ha + hb - hab) / (ha + hb);
  return std::max(0.0, std::min(1.0, u));
}

double correlation_ratio(const std::int64_t* groups, const double* y, std::size_t n) {
  if (n < kMinRows || constant(y, n)) return kNaN;
  const std::size_t k = code_span(groups, n);
  std::vector<CompensatedSum> sums(k);
  std::vector<std::size_t> counts(k, 0);
  CompensatedSum total;
  for (std::size_t i = 0; i < n; ++i) {
    sums[static_cast<std::size_t>(groups[i])].add(y[i]);
    ++counts[static_cast<std::size_t>(groups[i])];
    total.add(y[i]);
  }
  std::size_t present = 0;
  for (std::size_t c : counts) present += c > 0;
  if (present < 2) return kNaN;
  const double mean = total.value() / static_cast<double>(n);
  CompensatedSum between, all;
  for (std::size_t g = 0; g < k; ++g)
    if (counts[g]) {
      const double d = sums[g].value() / static_cast<double>(counts[g]) - mean;
      between.add(static_cast<double>(counts[g]) * d * d);
    }
  for (std::size_t i = 0; i < n; ++i) {
    const double d = y[i] - mean;
    all.add(d * d);
  }
  if (all.value() <= 0.0) return kNaN;
  return std::min(1.0, std::sqrt(between.value() / all.value()));
}

namespace {

// A column made ready once per call: its values (or codes) gathered
// contiguous, whether every row holds one, and what its method ranks.
struct Prepared {
  bool coded = false;
  bool complete = true;
  std::size_t present = 0;
  std::vector<double> values;
  std::vector<std::int64_t> codes;
  std::vector<double> ranks;  // Spearman, complete columns
  XiPrep xi;                  // xi, complete columns
};

bool present_at(const AssocColumn& c, std::size_t i) {
  return c.coded() ? c.codes[i] >= 0 : !std::isnan(c.values[static_cast<std::ptrdiff_t>(i) * c.stride]);
}

Prepared prepare(const AssocColumn& c, std::size_t n, NumericMethod method) {
  Prepared p;
  p.coded = c.coded();
  if (p.coded) {
    p.codes.assign(c.codes, c.codes + n);
  } else {
    p.values.resize(n);
    for (std::size_t i = 0; i < n; ++i) p.values[i] = c.values[static_cast<std::ptrdiff_t>(i) * c.stride];
  }
  for (std::size_t i = 0; i < n; ++i) p.present += present_at(c, i);
  p.complete = p.present == n;
  if (!p.coded && p.complete && n >= kMinRows && !constant(p.values.data(), n)) {
    if (method == NumericMethod::Spearman) p.ranks = average_ranks(p.values.data(), n);
    if (method == NumericMethod::Xi) p.xi = xi_prep(p.values.data(), n);
  }
  return p;
}

double numeric_pair(const double* x, const double* y, std::size_t n, NumericMethod method) {
  switch (method) {
    case NumericMethod::Pearson: return pearson(x, y, n);
    case NumericMethod::Spearman: {
      if (n < kMinRows || constant(x, n) || constant(y, n)) return kNaN;
      const std::vector<double> rx = average_ranks(x, n), ry = average_ranks(y, n);
      return pearson(rx.data(), ry.data(), n);
    }
    case NumericMethod::Kendall: return kendall_tau_b(x, y, n);
    case NumericMethod::Xi: return xi_symmetric(x, y, n);
  }
  return kNaN;
}

double pair_value(const Prepared& a, const Prepared& b, std::size_t n, NumericMethod method) {
  if (a.present < kMinRows || b.present < kMinRows) return kNaN;
  const bool whole = a.complete && b.complete;
  if (!a.coded && !b.coded && whole) {
    const double* x = a.values.data();
    const double* y = b.values.data();
    if (n < kMinRows || constant(x, n) || constant(y, n)) return kNaN;
    if (method == NumericMethod::Spearman) return pearson(a.ranks.data(), b.ranks.data(), n);
    if (method == NumericMethod::Xi) return std::max(xi_directed(a.xi, b.xi), xi_directed(b.xi, a.xi));
    return numeric_pair(x, y, n, method);
  }
  // the rows where both hold a value
  std::vector<double> x, y;
  std::vector<std::int64_t> ca, cb;
  for (std::size_t i = 0; i < n; ++i) {
    const bool pa = a.coded ? a.codes[i] >= 0 : !std::isnan(a.values[i]);
    const bool pb = b.coded ? b.codes[i] >= 0 : !std::isnan(b.values[i]);
    if (!pa || !pb) continue;
    if (a.coded) ca.push_back(a.codes[i]); else x.push_back(a.values[i]);
    if (b.coded) cb.push_back(b.codes[i]); else y.push_back(b.values[i]);
  }
  const std::size_t m = a.coded ? ca.size() : x.size();
  if (a.coded && b.coded) return theil_u_symmetric(ca.data(), cb.data(), m);
  if (a.coded) return correlation_ratio(ca.data(), y.data(), m);
  if (b.coded) return correlation_ratio(cb.data(), x.data(), m);
  return numeric_pair(x.data(), y.data(), m, method);
}

}  // namespace

std::vector<double> association_matrix(const std::vector<AssocColumn>& columns, std::size_t n_rows,
                                       NumericMethod method, std::size_t workers) {
  const std::size_t k = columns.size();
  std::vector<Prepared> prepared(k);
  parallel_for(k, workers, [&](std::size_t j) { prepared[j] = prepare(columns[j], n_rows, method); });
  std::vector<double> out(k * k, kNaN);
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  for (std::size_t i = 0; i < k; ++i) {
    out[i * k + i] = prepared[i].present > 0 ? 1.0 : kNaN;
    for (std::size_t j = i + 1; j < k; ++j) pairs.emplace_back(i, j);
  }
  parallel_for(pairs.size(), workers, [&](std::size_t p) {
    const auto [i, j] = pairs[p];
    const double v = pair_value(prepared[i], prepared[j], n_rows, method);
    out[i * k + j] = v;
    out[j * k + i] = v;
  });
  return out;
}

}  // namespace tarsic::core
