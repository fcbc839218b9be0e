#include "core/equity.hpp"

#include "core/compensated.hpp"

#include "core/parallel.hpp"

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>

namespace tarsic {
namespace core {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Two rows side by side in one vector register.
typedef double V2 __attribute__((vector_size(16)));

struct Pair {  // rows i and i + 1
  std::size_t i;
  V2 operator()(const double* p) const {
    V2 v;
    std::memcpy(&v, p + i, sizeof v);
    return v;
  }
};
struct One {  // row i alone
  std::size_t i;
  double operator()(const double* p) const { return p[i]; }
};

inline double absolute(double x) { return std::fabs(x); }
inline V2 absolute(V2 x) {
  typedef long long M2 __attribute__((vector_size(16)));
  const M2 magnitude = {0x7fffffffffffffffLL, 0x7fffffffffffffffLL};
  return reinterpret_cast<V2>(reinterpret_cast<M2>(x) & magnitude);
}

struct NoCheck {
  bool operator()(std::size_t, std::size_t) const { return true; }
};

// Sums over the rows of K terms at once; terms(at, t) adds each term of the
// rows `at` reads into t[k], for two rows at a time or for one. Runs of kRun
// rows are summed plainly (exact for counts, a few units in the last place of
// a run otherwise) and each run's total is added with compensation, so long
// columns keep their last bits at the speed of plain sums. `check(begin, end)`
// looks at each run while it is in cache; `all_checked` tells whether every
// run passed. Chunks of kChunk rows may go to different threads; their totals
// are combined in chunk order, so the sums do not depend on the number of
// threads.
template <std::size_t K, class Terms, class Check = NoCheck>
std::array<double, K> row_sums(std::size_t n, std::size_t workers, const Terms& terms, const Check& check = {},
                               bool* all_checked = nullptr) {
  constexpr std::size_t kRun = 64, kChunk = std::size_t(1) << 15;
  const std::size_t chunks = (n + kChunk - 1) / kChunk;
  std::vector<std::array<CompensatedSum, K>> part(chunks);
  std::vector<char> passed(chunks, 1);
  auto chunk = [&](std::size_t c) {
    const std::size_t begin = c * kChunk, end = std::min(n, begin + kChunk);
    std::array<CompensatedSum, K>& acc = part[c];
    for (std::size_t r = begin; r < end; r += kRun) {
      const std::size_t e = std::min(end, r + kRun);
      if (!check(r, e)) {
        passed[c] = 0;
        return;
      }
      V2 a[K] = {};
      double b[K] = {};
      std::size_t i = r;
      for (; i + 1 < e; i += 2) terms(Pair{i}, a);
      if (i < e) terms(One{i}, b);
      for (std::size_t k = 0; k < K; ++k) acc[k].add((a[k][0] + a[k][1]) + b[k]);
    }
  };
  // a thread per eight chunks at most: these sums are as fast as memory, and
  // threads started for less work cost more than they save
  workers = std::min(workers, chunks / 8);
  if (workers > 1)
    parallel_for(chunks, workers, chunk);
  else
    for (std::size_t c = 0; c < chunks; ++c) chunk(c);
  if (all_checked) *all_checked = std::all_of(passed.begin(), passed.end(), [](char p) { return p != 0; });
  std::array<CompensatedSum, K> total{};
  for (const auto& p : part)
    for (std::size_t k = 0; k < K; ++k) total[k].add(p[k]);
  std::array<double, K> out{};
  for (std::size_t k = 0; k < K; ++k) out[k] = total[k].value();
  return out;
}

// Rows of 0/1 labels and predictions with finite weights, two rows at a time
// in vector registers.
bool plain_rows(const GroupData& g, std::size_t begin, std::size_t end) {
  typedef long long M2 __attribute__((vector_size(16)));
  M2 ok = {-1, -1};
  std::size_t i = begin;
  for (; i + 1 < end; i += 2) {
    const Pair at{i};
    const V2 y = at(g.y), p = at(g.prediction), wp = at(g.protected_w), wr = at(g.reference_w);
    ok &= (y == 0.0) | (y == 1.0);
    ok &= (p == 0.0) | (p == 1.0);
    ok &= (wp - wp) == 0.0;  // NaN for infinite and NaN weights
    ok &= (wr - wr) == 0.0;
  }
  bool all = ok[0] != 0 && ok[1] != 0;
  for (; i < end; ++i) {
    const double y = g.y[i], p = g.prediction[i];
    all = all && (y == 0.0 || y == 1.0) && (p == 0.0 || p == 1.0) && std::isfinite(g.protected_w[i]) &&
          std::isfinite(g.reference_w[i]);
  }
  return all;
}

inline double ratio_of(double num, double den) { return den > 0 ? num / den : kNaN; }

}  // namespace

double weight_sum(const double* w, std::size_t n) {
  return row_sums<1>(n, 1, [&](auto at, auto* t) { t[0] += at(w); })[0];
}

double adverse_impact_ratio(const GroupData& g) {
  const bool fz = g.favorable_zero;
  const auto s = row_sums<4>(g.n, g.workers, [&](auto at, auto* t) {
    const auto p = at(g.prediction), wp = at(g.protected_w), wr = at(g.reference_w);
    const auto o = fz ? 1.0 - p : p;
    t[0] += wp;
    t[1] += wp * o;
    t[2] += wr;
    t[3] += wr * o;
  });
  const double p = ratio_of(s[1], s[0]), r = ratio_of(s[3], s[2]);
  return r > 0 ? p / r : kNaN;
}

double standardized_mean_difference(const GroupData& g) {
  // negating every prediction leaves the deviation unchanged and flips the sign
  const double sign = g.favorable_zero ? -1.0 : 1.0;
  const double* x = g.prediction;
  const auto s = row_sums<5>(g.n, g.workers, [&](auto at, auto* t) {
    const auto v = sign * at(x), wp = at(g.protected_w), wr = at(g.reference_w);
    t[0] += v;
    t[1] += wp;
    t[2] += wp * v;
    t[3] += wr;
    t[4] += wr * v;
  });
  double dev = kNaN;
  if (g.n >= 2) {
    const double mean = s[0] / static_cast<double>(g.n);
    const auto q = row_sums<1>(g.n, g.workers, [&](auto at, auto* t) {
      const auto d = sign * at(x) - mean;
      t[0] += d * d;
    });
    dev = std::sqrt(q[0] / static_cast<double>(g.n - 1));
  }
  const double p = ratio_of(s[2], s[1]), r = ratio_of(s[4], s[3]);
  return dev > 0 ? ((p - r) / dev) * 100 : kNaN;
}

bool plain_binary(const GroupData& g) {
  constexpr std::size_t kBlock = 1024;
  for (std::size_t b = 0; b < g.n; b += kBlock)
    if (!plain_rows(g, b, std::min(g.n, b + kBlock))) return false;
  return true;
}

Confusion weighted_confusion(const GroupData& g, const double* w) {
  GroupData one = g;
  one.protected_w = one.reference_w = w;
  return group_confusion(one).protected_c;
}

namespace {

// The confusion sums with fp and/or fn left out (zero) when the caller reads
// only one score: fewer running sums keep every one in a register, and each
// kept sum is formed exactly as in the full pass.
template <bool FP, bool FN>
GroupConfusion confusion_sums(const GroupData& g) {
  constexpr std::size_t K = 5 + 2 * (FP ? 1 : 0) + 2 * (FN ? 1 : 0);  // the last: the plain check
  constexpr std::size_t kFp = 4, kFn = 4 + 2 * (FP ? 1 : 0);
  const bool fz = g.favorable_zero;
  // With favorable outcome 0 the labels are recoded too, so both sides name
  // the same positive class. On 0/1 rows the products below are the
  // indicator sums, exactly; |y - y^2| + |p - p^2| is 0 exactly for such rows
  // and positive (or NaN) for any other, so its sum tells whether every row
  // was plain. An infinite or NaN weight shows in the weight sums.
  const auto s = row_sums<K>(g.n, g.workers, [&](auto at, auto* t) {
    const auto y0 = at(g.y), p0 = at(g.prediction), wp = at(g.protected_w), wr = at(g.reference_w);
    const auto y = fz ? 1.0 - y0 : y0, p = fz ? 1.0 - p0 : p0;
    const auto tp = y * p;
    t[0] += wp;
    t[1] += wr;
    t[2] += wp * tp;
    t[3] += wr * tp;
    if constexpr (FP) {
      const auto fp = p - tp;
      t[kFp] += wp * fp;
      t[kFp + 1] += wr * fp;
    }
    if constexpr (FN) {
      const auto fn = y - tp;
      t[kFn] += wp * fn;
      t[kFn + 1] += wr * fn;
    }
    t[K - 1] += absolute(y0 - y0 * y0) + absolute(p0 - p0 * p0);
  });
  GroupConfusion c;
  c.plain = s[K - 1] == 0.0 && std::isfinite(s[0]) && std::isfinite(s[1]);
  c.protected_sum = s[0];
  c.reference_sum = s[1];
  c.protected_c.tp = s[2];
  c.reference_c.tp = s[3];
  if (FP) {
    c.protected_c.fp = s[kFp];
    c.reference_c.fp = s[kFp + 1];
  }
  if (FN) {
    c.protected_c.fn = s[kFn];
    c.reference_c.fn = s[kFn + 1];
  }
  return c;
}

}  // namespace

GroupConfusion group_confusion(const GroupData& g, ConfusionPart part) {
  switch (part) {
    case ConfusionPart::Precision: return confusion_sums<true, false>(g);
    case ConfusionPart::Recall: return confusion_sums<false, true>(g);
    default: return confusion_sums<true, true>(g);
  }
}

double score_ratio(double protected_score, double reference_score) {
  return reference_score > 0 ? protected_score / reference_score : kNaN;
}

// ------------------------------------------------------------------ membership

std::vector<double> range_weights(const double* x, std::size_t n, const Range& r) {
  std::vector<double> out(n);
  range_weights(x, n, r, out.data());
  return out;
}

namespace {
// One comparison per side and no branch, so the loop runs on vector lanes
// (rows in and out of a range come in any order). NaN fails every comparison.
template <bool LowerInclusive, bool UpperInclusive>
void range_weights_of(const double* x, std::size_t n, double lo, double hi, double* out) {
  for (std::size_t i = 0; i < n; ++i) {
    const double v = x[i];
    const bool above = LowerInclusive ? v >= lo : v > lo;
    const bool below = UpperInclusive ? v <= hi : v < hi;
    out[i] = (above & below) ? 1.0 : 0.0;
  }
}
}  // namespace

void range_weights(const double* x, std::size_t n, const Range& r, double* out) {
  // a missing bound is the infinity on its side, inclusive: every number passes it
  constexpr double inf = std::numeric_limits<double>::infinity();
  const double lo = r.has_lower ? r.lower : -inf, hi = r.has_upper ? r.upper : inf;
  const bool li = !r.has_lower || r.lower_inclusive, ui = !r.has_upper || r.upper_inclusive;
  if (li && ui) range_weights_of<true, true>(x, n, lo, hi, out);
  else if (li) range_weights_of<true, false>(x, n, lo, hi, out);
  else if (ui) range_weights_of<false, true>(x, n, lo, hi, out);
  else range_weights_of<false, false>(x, n, lo, hi, out);
}

void code_weights(const int64_t* codes, std::size_t n, const bool* member, std::size_t k, double* out) {
  code_weights(codes, n, member, k, 1, &out);
}

void code_weights(const int64_t* codes, std::size_t n, const bool* member, std::size_t k, std::size_t m,
                  double* const* out) {
  // a table lookup, never a branch: codes come in any order
  const std::size_t width = k + 1;  // the last entry of a table: codes outside [0, k)
  std::vector<double> weight(m * width, 0.0);
  for (std::size_t j = 0; j < m; ++j)
    for (std::size_t c = 0; c < k; ++c) weight[j * width + c] = member[j * k + c] ? 1.0 : 0.0;
  // the table positions of a block of rows, found once for all tables
  constexpr std::size_t kBlock = 2048;
  auto rows = [&](std::size_t begin, std::size_t end) {
    std::size_t at[kBlock];
    for (std::size_t b = begin; b < end; b += kBlock) {
      const std::size_t e = std::min(end, b + kBlock);
      for (std::size_t i = b; i < e; ++i) {
        const uint64_t c = static_cast<uint64_t>(codes[i]);  // negative codes wrap past k
        at[i - b] = c < k ? c : k;
      }
      for (std::size_t j = 0; j < m; ++j) {
        const double* w = weight.data() + j * width;
        double* o = out[j] + b;
        for (std::size_t i = 0; i < e - b; ++i) o[i] = w[at[i]];
      }
    }
  };
  // as fast as memory: ranges of at least 131,072 rows, on four threads at most
  constexpr std::size_t kGrain = std::size_t(1) << 17;
  const std::size_t parts = std::min({thread_budget(), n / kGrain, std::size_t{4}});
  if (parts < 2) return rows(0, n);
  const std::size_t step = (n + parts - 1) / parts;
  parallel_for(parts, parts, [&](std::size_t t) { rows(t * step, std::min(n, (t + 1) * step)); });
}

bool identity_codes(const void* const* keys, std::size_t n, std::size_t max_distinct, int64_t* codes,
                    std::vector<std::size_t>& first) {
  first.clear();
  // open addressing at most half full; slot holds code + 1, 0 is empty
  std::size_t size = 16;
  while (size < 2 * max_distinct) size *= 2;
  const std::size_t mask = size - 1;
  int shift = 64;
  for (std::size_t s = size; s > 1; s >>= 1) --shift;
  std::vector<uintptr_t> slot_key(size);
  std::vector<int64_t> slot_code(size, 0);
  auto place = [&](uintptr_t key) {
    return static_cast<std::size_t>((static_cast<uint64_t>(key) * 0x9E3779B97F4A7C15ULL) >> shift) & mask;
  };
  for (std::size_t i = 0; i < n; ++i) {
    const uintptr_t key = reinterpret_cast<uintptr_t>(keys[i]);
    std::size_t s = place(key);
    while (slot_code[s] != 0 && slot_key[s] != key) s = (s + 1) & mask;
    if (slot_code[s] == 0) {
      if (first.size() == max_distinct) return false;
      slot_key[s] = key;
      slot_code[s] = static_cast<int64_t>(first.size()) + 1;
      first.push_back(i);
    }
    codes[i] = slot_code[s] - 1;
  }
  return true;
}

void nan_min_max(const double* x, std::size_t n, double& lo, double& hi) {
  // lanes of running bounds that a NaN never enters (it fails both
  // comparisons), folded at the end; no number seen leaves both NaN
  constexpr std::size_t kLanes = 8;
  constexpr double inf = std::numeric_limits<double>::infinity();
  double l[kLanes], h[kLanes];
  bool seen[kLanes];
  for (std::size_t k = 0; k < kLanes; ++k) l[k] = inf, h[k] = -inf, seen[k] = false;
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes)
    for (std::size_t k = 0; k < kLanes; ++k) {
      const double v = x[i + k];
      l[k] = v < l[k] ? v : l[k];
      h[k] = v > h[k] ? v : h[k];
      seen[k] |= v == v;
    }
  for (std::size_t k = 0; i < n; ++i, ++k) {
    const double v = x[i];
    l[k] = v < l[k] ? v : l[k];
    h[k] = v > h[k] ? v : h[k];
    seen[k] |= v == v;
  }
  bool any = false;
  lo = inf, hi = -inf;
  for (std::size_t k = 0; k < kLanes; ++k) {
    lo = std::min(lo, l[k]);
    hi = std::max(hi, h[k]);
    any |= seen[k];
  }
  if (!any) lo = hi = kNaN;
}

}  // namespace core
}  // namespace tarsic
