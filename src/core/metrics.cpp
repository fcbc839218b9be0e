#include "core/metrics.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

namespace tarsic {
namespace core {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Row {
  std::size_t operator()(const int64_t* idx, std::size_t i) const {
    return idx ? static_cast<std::size_t>(idx[i]) : i;
  }
};

// Weighted AUC of rows already ordered by descending prediction, a tie group
// being rows of equal `key`; trapezoids over the tie groups as scikit-learn
// draws the ROC curve.
// `key(i)` is the tie key of the i-th row in that order.
template <class Key>
double auc_ordered(const Scored& s, const std::vector<std::size_t>& order, Key key) {
  double tp = 0, fp = 0, area = 0;
  std::size_t i = 0;
  const std::size_t m = order.size();
  while (i < m) {
    const double tp0 = tp, fp0 = fp;
    const auto k = key(i);
    for (; i < m && key(i) == k; ++i) {
      // rows come in prediction order, scattered in memory: ask for later ones early
      if (i + 32 < m) {
        __builtin_prefetch(s.y + order[i + 32]);
        if (s.w) __builtin_prefetch(s.w + order[i + 32]);
      }
      const std::size_t r = order[i];
      const double w = s.w ? s.w[r] : 1.0;
      if (s.y[r] == 1.0) tp += w; else fp += w;
    }
    area += (fp - fp0) * (tp + tp0) * 0.5;
  }
  if (!(tp > 0) || !(fp > 0)) return kNaN;
  return area / (tp * fp);
}

// The order-keeping key of a prediction, smallest first for the largest; -0.0
// and 0.0 share one.
inline uint64_t descending_key(double v) {
  v += 0.0;
  uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  b = (b >> 63) ? ~b : (b | (uint64_t{1} << 63));  // ascending as unsigned
  return ~b;
}

// Rows in descending order of prediction: a radix sort of the predictions'
// bits (11-bit digits) for large subsets, a comparison sort for small ones.
// Equal predictions keep their order; -0.0 and 0.0 are equal. `sorted`, when
// given, receives the sorted keys when the radix sort ran and no prediction is
// NaN (equal keys then being equal predictions), and is left empty otherwise.
std::vector<std::size_t> descending(const Scored& s, const int64_t* idx, std::size_t m,
                                    std::vector<uint64_t>* sorted = nullptr) {
  Row row;
  std::vector<std::size_t> order(m);
  for (std::size_t i = 0; i < m; ++i) order[i] = row(idx, i);
  if (sorted) sorted->clear();
  if (m < 4096) {
    // compare the radix sort's keys, not the values: a strict order even with
    // NaN (which `>` is not, and which hung the sort), NaN placed as the radix
    // sort places it
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return descending_key(s.pred[a]) < descending_key(s.pred[b]); });
    return order;
  }
  constexpr int kBits = 11, kPasses = (64 + kBits - 1) / kBits;
  constexpr std::size_t kBuckets = std::size_t{1} << kBits;
  // every pass's digit counts in one read of the keys: a permutation keeps them
  std::vector<std::size_t> counts(kBuckets * kPasses, 0);
  std::vector<uint64_t> keys(m), ktmp(m);
  std::vector<std::size_t> otmp(m);
  bool nan = false;
  for (std::size_t i = 0; i < m; ++i) {
    const double v = s.pred[order[i]];
    nan |= v != v;
    const uint64_t k = descending_key(v);
    keys[i] = k;
    for (int p = 0; p < kPasses; ++p) ++counts[static_cast<std::size_t>(p) * kBuckets + ((k >> (p * kBits)) & (kBuckets - 1))];
  }
  for (int p = 0, shift = 0; p < kPasses; ++p, shift += kBits) {
    std::size_t* count = counts.data() + static_cast<std::size_t>(p) * kBuckets;
    if (count[(keys[0] >> shift) & (kBuckets - 1)] == m) continue;  // one digit for all: nothing moves
    std::size_t total = 0;
    for (std::size_t c = 0; c < kBuckets; ++c) { const std::size_t k = count[c]; count[c] = total; total += k; }
    for (std::size_t i = 0; i < m; ++i) {
      const std::size_t at = count[(keys[i] >> shift) & (kBuckets - 1)]++;
      ktmp[at] = keys[i];
      otmp[at] = order[i];
    }
    keys.swap(ktmp);
    order.swap(otmp);
  }
  if (sorted && !nan) sorted->swap(keys);
  return order;
}

// AUC of rows in their descending order: ties read from the sorted keys when
// there are some, in order, not from the predictions by row.
double auc_of_order(const Scored& s, const std::vector<std::size_t>& order, const std::vector<uint64_t>& keys) {
  if (!keys.empty()) return auc_ordered(s, order, [&](std::size_t i) { return keys[i]; });
  // the keys, not the values: a NaN never equals itself, which stalled the tie loop
  return auc_ordered(s, order, [&](std::size_t i) { return descending_key(s.pred[order[i]]); });
}

bool one_class(const Scored& s, const int64_t* idx, std::size_t m) {
  Row row;
  for (std::size_t i = 1; i < m; ++i)
    if (s.y[row(idx, i)] != s.y[row(idx, 0)]) return false;
  return true;
}

// score(Metric::AUC) of every row, given their descending order.
double score_whole_auc(const Scored& s, const std::vector<std::size_t>& order, const std::vector<uint64_t>& keys) {
  if (s.n == 0) return kNaN;
  double wsum = 0;
  for (std::size_t i = 0; i < s.n; ++i) wsum += s.w ? s.w[i] : 1.0;
  if (wsum == 0 || one_class(s, nullptr, s.n)) return kNaN;
  return auc_of_order(s, order, keys);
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
  switch (metric) {
    case Metric::ACC: return mean_of([](double y, double p) { return y == p ? 1.0 : 0.0; });
    case Metric::MSE: return mean_of([](double y, double p) { return (y - p) * (y - p); });
    case Metric::Brier: return mean_of([](double y, double p) { return (y - p) * (y - p); });
    case Metric::MAE: return mean_of([](double y, double p) { return std::fabs(y - p); });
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
      const double ybar = mean_of([](double y, double) { return y; });
      double res = 0, tot = 0;
      for (std::size_t i = 0; i < m; ++i) {
        const std::size_t r = row(idx, i);
        const double w = s.w ? s.w[r] : 1.0;
        res += w * (s.y[r] - s.pred[r]) * (s.y[r] - s.pred[r]);
        tot += w * (s.y[r] - ybar) * (s.y[r] - ybar);
      }
      if (tot == 0) return res == 0 ? 1.0 : 0.0;
      return 1.0 - res / tot;
    }
    case Metric::AUC: {
      if (one_class(s, idx, m)) return kNaN;
      std::vector<uint64_t> keys;
      const std::vector<std::size_t> order = descending(s, idx, m, &keys);
      return auc_of_order(s, order, keys);
    }
  }
  return kNaN;
}

RankedAUC::RankedAUC(const Scored& s) : s_(s), rank_(s.n) {
  std::vector<uint64_t> keys;
  const std::vector<std::size_t> order = descending(s, nullptr, s.n, &keys);
  whole_ = score_whole_auc(s, order, keys);
  uint32_t r = 0;
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i > 0 && s.pred[order[i]] != s.pred[order[i - 1]]) ++r;
    rank_[order[i]] = r;
  }
  ranks_ = s.n ? r + 1 : 0;
  order_.assign(order.begin(), order.end());
  yo_.resize(s.n);
  wo_.resize(s.n);
  go_.resize(s.n);
  for (std::size_t i = 0; i < s.n; ++i) {
    yo_[i] = s.y[order[i]];
    wo_[i] = s.w ? s.w[order[i]] : 1.0;
    go_[i] = rank_[order[i]];
  }
}

std::vector<double> RankedAUC::by_segment(const int32_t* codes, int k) const {
  const std::size_t K = k > 0 ? static_cast<std::size_t>(k) : 0;
  std::vector<double> out(K, kNaN);
  if (K == 0) return out;
  // what operator() checks first, summed in ascending positions as it does
  std::vector<double> wsum(K, 0.0), first(K, 0.0);
  std::vector<std::size_t> count(K, 0);
  std::vector<uint8_t> two(K, 0);
  for (std::size_t r = 0; r < s_.n; ++r) {
    const int32_t c = codes[r];
    if (c < 0 || static_cast<std::size_t>(c) >= K) continue;
    const double y = s_.y[r];
    if (count[c]++ == 0) first[c] = y;
    else two[c] |= y != first[c];
    wsum[c] += s_.w ? s_.w[r] : 1.0;
  }
  // rank order; a segment closes its tie group when a row of a new rank arrives
  struct Acc { double tp = 0, fp = 0, tp0 = 0, fp0 = 0, area = 0; uint32_t rank = 0; bool open = false; };
  std::vector<Acc> acc(K);
  for (std::size_t i = 0; i < order_.size(); ++i) {
    const int32_t c = codes[order_[i]];
    if (c < 0 || static_cast<std::size_t>(c) >= K) continue;
    Acc& a = acc[c];
    const uint32_t g = go_[i];
    if (a.open && g != a.rank) {
      a.area += (a.fp - a.fp0) * (a.tp + a.tp0) * 0.5;
      a.tp0 = a.tp;
      a.fp0 = a.fp;
    }
    a.open = true;
    a.rank = g;
    const double w = wo_[i];
    if (yo_[i] == 1.0) a.tp += w; else a.fp += w;
  }
  for (std::size_t c = 0; c < K; ++c) {
    if (count[c] == 0 || wsum[c] == 0 || !two[c]) continue;
    Acc& a = acc[c];
    a.area += (a.fp - a.fp0) * (a.tp + a.tp0) * 0.5;
    if (!(a.tp > 0) || !(a.fp > 0)) continue;
    out[c] = a.area / (a.tp * a.fp);
  }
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
