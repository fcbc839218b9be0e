#include "core/metrics.hpp"
#include "core/power_scale.hpp"

#include "core/parallel.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <type_traits>

namespace tarsic {
namespace core {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Row {
  std::size_t operator()(const int64_t* idx, std::size_t i) const {
    return idx ? static_cast<std::size_t>(idx[i]) : i;
  }
};

// The order-keeping key of a prediction, smallest first for the largest; -0.0
// and 0.0 share one.
inline uint64_t descending_key(double v) {
  v += 0.0;
  uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  b = (b >> 63) ? ~b : (b | (uint64_t{1} << 63));  // ascending as unsigned
  return ~b;
}

// A row in the ranking: its key, and its place in the subset (high bits) with
// whether its truth is 1 (low bit), carried along so no scan gathers the truth.
struct Entry {
  uint64_t key;
  uint64_t at;
};

inline bool before(const Entry& a, const Entry& b) { return a.key < b.key || (a.key == b.key && a.at < b.at); }

constexpr int kDigit = 12;
constexpr std::size_t kTiny = 24, kSmall = 384;

// Sorts a[0 .. n) by (key, place), a stable order of the keys since the
// places ascend before the sort; tmp is scratch of n entries. A pass scatters
// by the 12 bits below the highest bit on which the keys differ (a range of
// one key is left as it is), then each bucket is sorted alone, on `workers`
// threads at the top.
void sort_entries(Entry* a, Entry* tmp, std::size_t n, std::size_t workers) {
  if (n < 2) return;
  if (n < kTiny) {
    // places ascend within every range this sees: insertion keeps them so
    for (std::size_t i = 1; i < n; ++i) {
      const Entry e = a[i];
      std::size_t j = i;
      for (; j > 0 && e.key < a[j - 1].key; --j) a[j] = a[j - 1];
      a[j] = e;
    }
    return;
  }
  if (n < kSmall) {
    std::sort(a, a + n, before);
    return;
  }
  uint64_t any = 0, all = ~uint64_t{0};
  for (std::size_t i = 0; i < n; ++i) {
    any |= a[i].key;
    all &= a[i].key;
  }
  const uint64_t diff = any ^ all;
  if (diff == 0) return;
  const int top = 63 - __builtin_clzll(diff);
  const int shift = top + 1 > kDigit ? top + 1 - kDigit : 0;
  constexpr std::size_t kBuckets = std::size_t{1} << kDigit;
  std::vector<std::size_t> start(kBuckets + 1, 0);
  for (std::size_t i = 0; i < n; ++i) ++start[((a[i].key >> shift) & (kBuckets - 1)) + 1];
  for (std::size_t c = 0; c < kBuckets; ++c) start[c + 1] += start[c];
  std::vector<std::size_t> at(start.begin(), start.end() - 1);
  for (std::size_t i = 0; i < n; ++i) tmp[at[(a[i].key >> shift) & (kBuckets - 1)]++] = a[i];
  std::memcpy(a, tmp, n * sizeof(Entry));
  auto bucket = [&](std::size_t c) {
    const std::size_t b = start[c], e = start[c + 1];
    if (e - b > 1) sort_entries(a + b, tmp + b, e - b, 1);
  };
  if (workers > 1 && n >= (std::size_t{1} << 16)) parallel_for(kBuckets, workers, bucket);
  else for (std::size_t c = 0; c < kBuckets; ++c) bucket(c);
}

// The rows idx[0 .. m) (every row when idx is null) in descending order of
// prediction, equal predictions in their order; -0.0 and 0.0 are equal.
std::vector<Entry> descending(const Scored& s, const int64_t* idx, std::size_t m, std::size_t workers) {
  Row row;
  std::vector<Entry> e(m);
  for (std::size_t i = 0; i < m; ++i) {
    const std::size_t r = row(idx, i);
    e[i].key = descending_key(s.pred[r]);
    e[i].at = (static_cast<uint64_t>(i) << 1) | (s.y[r] == 1.0 ? 1u : 0u);
  }
  std::vector<Entry> tmp(m);
  sort_entries(e.data(), tmp.data(), m, workers);
  return e;
}

// Weighted AUC of rows in descending order, a tie group being rows of one
// key; trapezoids over the tie groups as scikit-learn draws the ROC curve.
double auc_ordered(const Scored& s, const int64_t* idx, const std::vector<Entry>& order) {
  Row row;
  double tp = 0, fp = 0, area = 0;
  std::size_t i = 0;
  const std::size_t m = order.size();
  while (i < m) {
    const double tp0 = tp, fp0 = fp;
    const uint64_t k = order[i].key;
    if (s.w) {
      for (; i < m && order[i].key == k; ++i) {
        if (i + 32 < m) __builtin_prefetch(s.w + row(idx, static_cast<std::size_t>(order[i + 32].at >> 1)));
        const double w = s.w[row(idx, static_cast<std::size_t>(order[i].at >> 1))];
        if (order[i].at & 1) tp += w; else fp += w;
      }
    } else {
      for (; i < m && order[i].key == k; ++i) {
        if (order[i].at & 1) tp += 1.0; else fp += 1.0;
      }
    }
    area += (fp - fp0) * (tp + tp0) * 0.5;
  }
  if (!(tp > 0) || !(fp > 0)) return kNaN;
  return area / (tp * fp);
}

bool one_class(const Scored& s, const int64_t* idx, std::size_t m) {
  Row row;
  for (std::size_t i = 1; i < m; ++i)
    if (s.y[row(idx, i)] != s.y[row(idx, 0)]) return false;
  return true;
}

// score(Metric::AUC) of every row, given their descending order.
double score_whole_auc(const Scored& s, const std::vector<Entry>& order) {
  if (s.n == 0) return kNaN;
  double wsum = 0;
  for (std::size_t i = 0; i < s.n; ++i) wsum += s.w ? s.w[i] : 1.0;
  if (wsum == 0 || one_class(s, nullptr, s.n)) return kNaN;
  return auc_ordered(s, nullptr, order);
}

}  // namespace

Metric metric_of(const std::string& name) {
  static const std::pair<const char*, Metric> names[] = {
      {"ACC", Metric::ACC},     {"AUC", Metric::AUC}, {"F1", Metric::F1},   {"LogLoss", Metric::LogLoss},
      {"Brier", Metric::Brier}, {"MSE", Metric::MSE}, {"MAE", Metric::MAE}, {"R2", Metric::R2}};
  for (const auto& kv : names)
    if (name == kv.first) return kv.second;
  throw ValueError("Metric " + name + " is not supported.");
}

int metric_sign(Metric m) {
  switch (m) {
    case Metric::LogLoss: case Metric::Brier: case Metric::MSE: case Metric::MAE: return -1;
    default: return 1;
  }
}

namespace {

// The per-row terms of the mean metrics, shared by the subset and the
// by-segment forms so both sum the same values in the same order.
inline double hit(double y, double p) { return y == p ? 1.0 : 0.0; }
inline double squared(double y, double p) { return (y - p) * (y - p); }
inline double absolute(double y, double p) { return std::fabs(y - p); }
inline double log_loss(double y, double p) {
  const double eps = std::numeric_limits<double>::epsilon();
  const double q = y == 1.0 ? p : 1.0 - p;
  return -std::log(std::min(std::max(q, eps), 1.0 - eps));
}
inline double truth(double y, double) { return y; }

using Term = double (*)(double, double);

template <Term F>
using TermOf = std::integral_constant<Term, F>;

// fn(TermOf<term>) for a mean metric's term, inlined into its loop; false for the others.
template <class Fn>
bool with_term(Metric metric, Fn&& fn) {
  switch (metric) {
    case Metric::ACC: fn(TermOf<hit>{}); return true;
    case Metric::MSE: case Metric::Brier: fn(TermOf<squared>{}); return true;
    case Metric::MAE: fn(TermOf<absolute>{}); return true;
    case Metric::LogLoss: fn(TermOf<log_loss>{}); return true;
    default: return false;
  }
}

// The weighted mean of a term over the rows idx[0 .. m), its weight `wsum`.
template <Term F>
double mean_over(const Scored& s, const int64_t* idx, std::size_t m, double wsum) {
  Row row;
  double t = 0;
  for (std::size_t i = 0; i < m; ++i) {
    const std::size_t r = row(idx, i);
    t += (s.w ? s.w[r] : 1.0) * F(s.y[r], s.pred[r]);
  }
  return t / wsum;
}

// Per segment: rows, weight and weighted sum of a term, rows in ascending order.
template <Term F>
void sums_by_code(const Scored& s, const int32_t* codes, std::size_t K, std::vector<std::size_t>& count,
                  std::vector<double>& wsum, std::vector<double>& t) {
  // a negative code becomes too large: no segment
  auto seg = [codes](std::size_t r) { return static_cast<std::size_t>(static_cast<uint32_t>(codes[r])); };
  if (!s.w) {
    // weights of 1: the weight is the count, exactly, and 1 * term is the term
    for (std::size_t r = 0; r < s.n; ++r) {
      const std::size_t g = seg(r);
      if (g >= K) continue;
      ++count[g];
      t[g] += F(s.y[r], s.pred[r]);
    }
    for (std::size_t g = 0; g < K; ++g) wsum[g] = static_cast<double>(count[g]);
    return;
  }
  for (std::size_t r = 0; r < s.n; ++r) {
    const std::size_t g = seg(r);
    if (g >= K) continue;
    ++count[g];
    wsum[g] += s.w[r];
    t[g] += s.w[r] * F(s.y[r], s.pred[r]);
  }
}

}  // namespace

double score(Metric metric, const Scored& s, const int64_t* idx, std::size_t m) {
  if (!idx) m = s.n;
  if (m == 0) return kNaN;
  Row row;
  double wsum = 0;
  for (std::size_t i = 0; i < m; ++i) wsum += s.w ? s.w[row(idx, i)] : 1.0;
  if (wsum == 0) return kNaN;
  auto mean_of = [&](auto f) {
    double t = 0;
    for (std::size_t i = 0; i < m; ++i) {
      const std::size_t r = row(idx, i);
      t += (s.w ? s.w[r] : 1.0) * f(s.y[r], s.pred[r]);
    }
    return t / wsum;
  };
  // errors of values near 1e300 square past the float range and those near
  // 1e-200 to nothing: they are taken of the values times a power of two,
  // then scaled back (an MSE truly past the range stays infinite)
  auto value_scale = [&]() {
    double largest = 0;
    for (std::size_t i = 0; i < m; ++i) {
      const std::size_t r = row(idx, i);
      const double a = std::max(std::fabs(s.y[r]), std::fabs(s.pred[r]));
      largest = a > largest ? a : largest;  // NaN left out
    }
    return inverse_power(largest);
  };
  switch (metric) {
    case Metric::ACC: return mean_of([](double y, double p) { return y == p ? 1.0 : 0.0; });
    case Metric::MSE: {
      const double k = value_scale();
      return mean_of([k](double y, double p) { return (y * k - p * k) * (y * k - p * k); }) / k / k;
    }
    case Metric::Brier: return mean_of([](double y, double p) { return (y - p) * (y - p); });
    case Metric::MAE: {
      const double k = value_scale();
      return mean_of([k](double y, double p) { return std::fabs(y * k - p * k); }) / k;
    }
    case Metric::LogLoss: {
      const double eps = std::numeric_limits<double>::epsilon();
      return mean_of([eps](double y, double p) {
        const double q = y == 1.0 ? p : 1.0 - p;
        return -std::log(std::min(std::max(q, eps), 1.0 - eps));
      });
    }
    case Metric::F1: {
      double tp = 0, fp = 0, fn = 0;
      for (std::size_t i = 0; i < m; ++i) {
        const std::size_t r = row(idx, i);
        const double w = s.w ? s.w[r] : 1.0;
        const bool t = s.y[r] == 1.0, p = s.pred[r] == 1.0;
        tp += (t && p) * w;
        fp += (!t && p) * w;
        fn += (t && !p) * w;
      }
      const double denom = 2 * tp + fp + fn;
      return denom == 0 ? 0.0 : 2 * tp / denom;
    }
    case Metric::R2: {
      if (m < 2) return kNaN;
      // a ratio: the same for the values times any power of two
      const double k = value_scale();
      const double ybar = mean_of([k](double y, double) { return y * k; });
      double res = 0, tot = 0;
      for (std::size_t i = 0; i < m; ++i) {
        const std::size_t r = row(idx, i);
        const double w = s.w ? s.w[r] : 1.0;
        const double e = s.y[r] * k - s.pred[r] * k, d = s.y[r] * k - ybar;
        res += w * e * e;
        tot += w * d * d;
      }
      if (tot == 0) return res == 0 ? 1.0 : 0.0;
      return 1.0 - res / tot;
    }
    case Metric::AUC: {
      if (one_class(s, idx, m)) return kNaN;
      return auc_ordered(s, idx, descending(s, idx, m, 1));
    }
    default: break;
  }
  return kNaN;
}

bool metric_terms(Metric metric, const Scored& s, double* out) {
  return with_term(metric, [&](auto term) {
    for (std::size_t r = 0; r < s.n; ++r) out[r] = decltype(term)::value(s.y[r], s.pred[r]);
  });
}

void mean_by_code(const double* terms, const double* w, std::size_t n, const int32_t* codes, int k, double* out) {
  const std::size_t K = k > 0 ? static_cast<std::size_t>(k) : 0;
  std::fill(out, out + K, kNaN);
  if (K == 0) return;
  std::vector<std::size_t> count(K, 0);
  std::vector<double> wsum(K, 0.0), t(K, 0.0);
  for (std::size_t r = 0; r < n; ++r) {
    const std::size_t g = static_cast<std::size_t>(static_cast<uint32_t>(codes[r]));
    if (g >= K) continue;
    ++count[g];
    if (w) {
      wsum[g] += w[r];
      t[g] += w[r] * terms[r];
    } else {
      t[g] += terms[r];
    }
  }
  for (std::size_t g = 0; g < K; ++g) {
    if (!w) wsum[g] = static_cast<double>(count[g]);
    if (count[g] > 0 && !(wsum[g] == 0)) out[g] = t[g] / wsum[g];
  }
}

void score_by_code(Metric metric, const Scored& s, const int32_t* codes, int k, double* out) {
  const std::size_t K = k > 0 ? static_cast<std::size_t>(k) : 0;
  std::fill(out, out + K, kNaN);
  if (K == 0) return;
  if (metric == Metric::AUC) {
    const std::vector<double> v = RankedAUC(s).by_segment(codes, k);
    std::copy(v.begin(), v.end(), out);
    return;
  }
  auto seg = [codes](std::size_t r) { return static_cast<std::size_t>(static_cast<uint32_t>(codes[r])); };
  std::vector<std::size_t> count(K, 0);
  std::vector<double> wsum(K, 0.0), a(K, 0.0), b(K, 0.0), c(K, 0.0);
  // each segment's sums run over its rows in ascending order, as score() sums
  // a segment's ascending positions, so every figure has the same bits
  if (with_term(metric, [&](auto term) { sums_by_code<decltype(term)::value>(s, codes, K, count, wsum, a); })) {
    for (std::size_t g = 0; g < K; ++g)
      if (count[g] > 0 && !(wsum[g] == 0)) out[g] = a[g] / wsum[g];
    return;
  }
  if (metric == Metric::F1) {
    for (std::size_t r = 0; r < s.n; ++r) {
      const std::size_t g = seg(r);
      if (g >= K) continue;
      const double w = s.w ? s.w[r] : 1.0;
      ++count[g];
      wsum[g] += w;
      const bool t = s.y[r] == 1.0, p = s.pred[r] == 1.0;
      a[g] += (t && p) * w;
      b[g] += (!t && p) * w;
      c[g] += (t && !p) * w;
    }
    for (std::size_t g = 0; g < K; ++g) {
      if (count[g] == 0 || wsum[g] == 0) continue;
      const double denom = 2 * a[g] + b[g] + c[g];
      out[g] = denom == 0 ? 0.0 : 2 * a[g] / denom;
    }
    return;
  }
  if (metric == Metric::R2) {
    sums_by_code<truth>(s, codes, K, count, wsum, a);
    std::vector<double> ybar(K);
    for (std::size_t g = 0; g < K; ++g) ybar[g] = a[g] / wsum[g];
    for (std::size_t r = 0; r < s.n; ++r) {
      const std::size_t g = seg(r);
      if (g >= K) continue;
      const double w = s.w ? s.w[r] : 1.0;
      b[g] += w * (s.y[r] - s.pred[r]) * (s.y[r] - s.pred[r]);
      c[g] += w * (s.y[r] - ybar[g]) * (s.y[r] - ybar[g]);
    }
    for (std::size_t g = 0; g < K; ++g) {
      if (count[g] < 2 || wsum[g] == 0) continue;
      out[g] = c[g] == 0 ? (b[g] == 0 ? 1.0 : 0.0) : 1.0 - b[g] / c[g];
    }
  }
}

RankedAUC::RankedAUC(const Scored& s, std::size_t workers) : s_(s), workers_(workers), rank_(s.n) {
  const std::vector<Entry> order = descending(s, nullptr, s.n, workers);
  whole_ = score_whole_auc(s, order);
  order_.resize(s.n);
  po_.resize(s.n);
  go_.resize(s.n);
  if (s.w) wo_.resize(s.n);
  uint32_t r = 0;
  for (std::size_t i = 0; i < s.n; ++i) {
    const uint32_t row = static_cast<uint32_t>(order[i].at >> 1);
    // ranks tie by key, as every AUC here does, so a NaN ties with its own
    // kind and subsets score as the rows copied out would
    if (i > 0 && order[i].key != order[i - 1].key) ++r;
    order_[i] = row;
    po_[i] = static_cast<uint8_t>(order[i].at & 1);
    go_[i] = r;
    rank_[row] = r;
    if (s.w) wo_[i] = s.w[row];
  }
  ranks_ = s.n ? r + 1 : 0;
}

double auc_whole(const Scored& s, std::size_t workers) {
  if (s.n == 0) return kNaN;
  return score_whole_auc(s, descending(s, nullptr, s.n, workers));
}

std::vector<double> RankedAUC::by_segment(const int32_t* codes, int k) const {
  const std::size_t K = k > 0 ? static_cast<std::size_t>(k) : 0;
  std::vector<double> out(K, kNaN);
  if (K == 0) return out;
  // the codes in rank order first, a scattered read split over the threads,
  // so the passes below read forward
  const std::size_t n = order_.size();
  std::vector<int32_t> co(n);
  parallel_ranges(n, workers_, std::size_t{1} << 16, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      if (i + 32 < e) __builtin_prefetch(codes + order_[i + 32]);
      co[i] = codes[order_[i]];
    }
  });
  // the segments spread over the threads: each reads every row and sums only
  // its own segments, in the order one thread would, so any count gives the same bits
  const std::size_t parts = n >= (std::size_t{1} << 16) ? std::min(K, std::max<std::size_t>(workers_, 1)) : 1;
  parallel_for(parts, parts, [&](std::size_t part) {
    const std::size_t lo = K * part / parts, hi = K * (part + 1) / parts, span = hi - lo;
    // what operator() checks first, summed in ascending positions as it does
    std::vector<double> wsum(span, 0.0), first(span, 0.0);
    std::vector<std::size_t> count(span, 0);
    std::vector<uint8_t> two(span, 0);
    for (std::size_t r = 0; r < s_.n; ++r) {
      // a negative code becomes too large
      const std::size_t c = static_cast<std::size_t>(static_cast<uint32_t>(codes[r])) - lo;
      if (c >= span) continue;
      const double y = s_.y[r];
      if (count[c]++ == 0) first[c] = y;
      else two[c] |= y != first[c];
      wsum[c] += s_.w ? s_.w[r] : 1.0;
    }
    // rank order; a segment closes its tie group when a row of a new rank arrives
    struct Acc { double tp = 0, fp = 0, tp0 = 0, fp0 = 0, area = 0; uint32_t rank = 0; bool open = false; };
    std::vector<Acc> acc(span);
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t c = static_cast<std::size_t>(static_cast<uint32_t>(co[i])) - lo;
      if (c >= span) continue;
      Acc& a = acc[c];
      const uint32_t g = go_[i];
      if (a.open && g != a.rank) {
        a.area += (a.fp - a.fp0) * (a.tp + a.tp0) * 0.5;
        a.tp0 = a.tp;
        a.fp0 = a.fp;
      }
      a.open = true;
      a.rank = g;
      const double w = wo_.empty() ? 1.0 : wo_[i];
      if (po_[i]) a.tp += w; else a.fp += w;
    }
    for (std::size_t c = 0; c < span; ++c) {
      if (count[c] == 0 || wsum[c] == 0 || !two[c]) continue;
      Acc& a = acc[c];
      a.area += (a.fp - a.fp0) * (a.tp + a.tp0) * 0.5;
      if (!(a.tp > 0) || !(a.fp > 0)) continue;
      out[lo + c] = a.area / (a.tp * a.fp);
    }
  });
  return out;
}

double RankedAUC::operator()(const int64_t* idx, std::size_t m) const {
  if (m == 0) return kNaN;
  // the subset's truth, weights and ranks gathered once (positions ascend, so
  // these reads run forward), then a radix sort of (rank, place) pairs on
  // 11-bit digits of the rank, as many passes as the ranks need
  std::vector<double> ys(m), ws(m);
  std::vector<uint64_t> keys(m), tmp(m);
  double wsum = 0;
  bool two = false;
  for (std::size_t i = 0; i < m; ++i) {
    const std::size_t r = static_cast<std::size_t>(idx[i]);
    ys[i] = s_.y[r];
    ws[i] = s_.w ? s_.w[r] : 1.0;
    wsum += ws[i];
    two |= ys[i] != ys[0];
    keys[i] = (static_cast<uint64_t>(rank_[r]) << 32) | i;
  }
  if (wsum == 0 || !two) return kNaN;
  if (m < 256) {
    std::sort(keys.begin(), keys.end());
  } else {
    constexpr int kBits = 11;
    constexpr std::size_t kBuckets = std::size_t{1} << kBits;
    std::size_t count[kBuckets];
    for (int shift = 32; shift < 64 && ranks_ > 0 && ((ranks_ - 1) >> (shift - 32)) > 0; shift += kBits) {
      std::fill(count, count + kBuckets, 0);
      for (uint64_t k : keys) ++count[(k >> shift) & (kBuckets - 1)];
      std::size_t total = 0;
      for (std::size_t& c : count) { const std::size_t k = c; c = total; total += k; }
      for (uint64_t k : keys) tmp[count[(k >> shift) & (kBuckets - 1)]++] = k;
      keys.swap(tmp);
    }
  }
  double tp = 0, fp = 0, area = 0;
  std::size_t i = 0;
  while (i < m) {
    const double tp0 = tp, fp0 = fp;
    const uint64_t group = keys[i] >> 32;
    for (; i < m && (keys[i] >> 32) == group; ++i) {
      const std::size_t at = static_cast<std::size_t>(keys[i] & 0xFFFFFFFFu);
      if (ys[at] == 1.0) tp += ws[at]; else fp += ws[at];
    }
    area += (fp - fp0) * (tp + tp0) * 0.5;
  }
  if (!(tp > 0) || !(fp > 0)) return kNaN;
  return area / (tp * fp);
}

}  // namespace core
}  // namespace tarsic

namespace tarsic {
namespace core {

double overfit_gap(Metric metric, const Scored& stacked, std::size_t n_train, const int64_t* idx, std::size_t m) {
  std::vector<int64_t> train, test;
  if (!idx) m = stacked.n;
  for (std::size_t i = 0; i < m; ++i) {
    const int64_t r = idx ? idx[i] : static_cast<int64_t>(i);
    (static_cast<std::size_t>(r) < n_train ? train : test).push_back(r);
  }
  // an empty part scores NaN (a null index would mean every row)
  if (train.empty() || test.empty()) return kNaN;
  const double a = score(metric, stacked, train.data(), train.size());
  const double b = score(metric, stacked, test.data(), test.size());
  return is_loss(metric) ? b - a : a - b;
}

}  // namespace core
}  // namespace tarsic
