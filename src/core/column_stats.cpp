/*
 * Computes summary figures for numeric and coded columns and counts repeated rows.
 * `summarize_numeric` copies the finite values once, then takes distinct counts, moments, extremes
 * and quantiles from that copy, with the quantiles last because they reorder it.
 * `count_duplicated_rows` hashes rows in parallel, then looks them up one after another in a table
 * of first occurrences. Both kinds of distinct counting rest on `double_key`, which makes equal
 * values equal keys, and on open-addressing tables that are at most half full.
 */
#include "core/column_stats.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/compensated_sum.hpp"
#include "core/hash_mix.hpp"
#include "core/parallel.hpp"

namespace tarsic::core {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();


// The bits of a double as a key: every NaN one key, -0.0 the key of 0.0.
std::uint64_t double_key(double v) {
  if (std::isnan(v)) return 0x7ff8000000000000ULL;
  if (v == 0.0) return 0;
  std::uint64_t k;
  std::memcpy(&k, &v, sizeof k);
  return k;
}

std::size_t table_size(std::size_t n) {
  // A power of two lets `size - 1` serve as the index mask, and at least 2 * n slots guarantee
  // that a probe meets a free one: n = 9 gives 32.
  std::size_t size = 16;
  while (size < 2 * n) size <<= 1;
  return size;
}

// Distinct keys by open addressing; `empty` marks a free slot.
std::size_t count_distinct_small(const std::uint64_t* keys, std::size_t n, std::vector<std::uint64_t>& slots) {
  if (n == 0) return 0;
  const std::size_t size = table_size(n), mask = size - 1;
  const std::uint64_t empty = ~std::uint64_t{0};  // a NaN pattern double_key never gives
  // Refills the caller's buffer, so `count_distinct` can reuse one allocation for part after part.
  slots.assign(size, empty);
  std::size_t distinct = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t k = keys[i];
    std::size_t at = mix64(k) & mask;
    while (slots[at] != empty && slots[at] != k) at = (at + 1) & mask;
    if (slots[at] == empty) {
      slots[at] = k;
      ++distinct;
    }
  }
  return distinct;
}

// A long column is first split by the top bits of the keys' hashes, so each
// part's table stays in cache (equal keys always land in the same part).
std::size_t count_distinct(const std::vector<std::uint64_t>& keys) {
  std::vector<std::uint64_t> slots;
  constexpr std::size_t kPart = 1 << 13;
  if (keys.size() <= 8 * kPart) return count_distinct_small(keys.data(), keys.size(), slots);
  int bits = 0;
  while ((keys.size() >> bits) > kPart && bits < 16) ++bits;
  const std::size_t parts = std::size_t{1} << bits;
  std::vector<std::size_t> start(parts + 1, 0);
  // Parts use the top bits because the small tables index by the low ones; sharing bits would
  // crowd a part's keys into few slots. Counting one place ahead makes the running sum below yield
  // each part's start: sizes 3, 0, 2 become 0, 3, 3, 5.
  for (std::uint64_t k : keys) ++start[(mix64(k) >> (64 - bits)) + 1];
  for (std::size_t p = 0; p < parts; ++p) start[p + 1] += start[p];
  std::vector<std::uint64_t> split(keys.size());
  // A separate write cursor for each part, as `start` must keep the bounds for the counting below.
  std::vector<std::size_t> fill(start.begin(), start.end() - 1);
  for (std::uint64_t k : keys) split[fill[mix64(k) >> (64 - bits)]++] = k;
  std::size_t distinct = 0;
  for (std::size_t p = 0; p < parts; ++p)
    distinct += count_distinct_small(split.data() + start[p], start[p + 1] - start[p], slots);
  return distinct;
}

// Puts the order statistics at the sorted positions `ks` (ascending) in place.
// A position right after a selected one is the minimum of what lies above
// it, found in one pass instead of another selection.
void select_positions(double* v, std::size_t lo, std::size_t hi, const std::size_t* ks, std::size_t nk) {
  // The positions must be distinct and lie in [lo, hi). Taking the minimum puts the right value at
  // `lo`, after which the range shrinks past it.
  while (nk > 0 && hi - lo >= 2 && ks[0] == lo) {
    std::iter_swap(v + lo, std::min_element(v + lo, v + hi));
    ++lo;
    ++ks;
    --nk;
  }
  if (nk == 0 || hi - lo < 2) return;
  const std::size_t mid = nk / 2, k = ks[mid];
  // Selecting the middle position leaves no larger value before `k` and no smaller one after it,
  // so the two sides can be solved apart. For positions 2, 3, 5, 6 this selects 5, then 3 on the
  // left, and finds 6 as a minimum.
  std::nth_element(v + lo, v + k, v + hi);
  select_positions(v, lo, k, ks, mid);
  select_positions(v, k + 1, hi, ks + mid + 1, nk - mid - 1);
}

// Four compensated sums side by side: the same accuracy without one long
// chain of dependent additions.
struct WideSum {
  CompensatedSum part[4];
  void add(const double* x, std::size_t n, double shift) {
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4)
      for (int k = 0; k < 4; ++k) {
        // With `squares` set and the mean as `shift`, this adds squared deviations; otherwise it
        // adds the shifted values themselves.
        const double d = x[i + k] - shift;
        part[k].add(squares ? d * d : d);
      }
    for (; i < n; ++i) {
      const double d = x[i] - shift;
      part[0].add(squares ? d * d : d);
    }
  }
  bool squares = false;
  double value() const {
    CompensatedSum total;
    for (const CompensatedSum& p : part) {
      // Sums and carries go in separately, so the small corrections are not rounded away before
      // the total is formed.
      total.add(p.s);
      total.add(p.c);
    }
    return total.value();
  }
};

// The two sorted positions around a quantile, and the weight of the upper one.
struct Point {
  std::size_t below, above;
  double gamma;
};

Point quantile_point(std::size_t n, double q) {
  // Equals (n - 1) * q up to rounding. For 1, 2, 3, 4 and q = 0.25 it is 0.75, so positions 0 and
  // 1 are mixed with gamma 0.75 and give 1.75.
  const double virt = static_cast<double>(n) * q + (1.0 - q) - 1.0;
  double prev = std::floor(virt);
  const double gamma = virt - prev;
  prev = std::min(std::max(prev, 0.0), static_cast<double>(n - 1));
  const std::size_t below = static_cast<std::size_t>(prev);
  return {below, std::min(below + 1, n - 1), gamma};
}

// numpy's interpolation between neighbours, exact at both ends.
double lerp(double a, double b, double t) {
  const double d = b - a;
  return t >= 0.5 ? b - d * (1.0 - t) : a + d * t;
}

void quantiles_inplace(double* v, std::size_t n, const double* qs, std::size_t nq, double* out) {
  // `quantile_point` needs n of at least 1, as `n - 1` would wrap around at zero.
  if (n == 0) {
    std::fill(out, out + nq, kNaN);
    return;
  }
  std::vector<std::size_t> ks;
  std::vector<Point> points;
  for (std::size_t i = 0; i < nq; ++i) {
    points.push_back(quantile_point(n, qs[i]));
    ks.push_back(points.back().below);
    ks.push_back(points.back().above);
  }
  // `select_positions` relies on ascending positions without repeats, yet neighbouring quantiles
  // may share one and the last position has itself as `above`.
  std::sort(ks.begin(), ks.end());
  ks.erase(std::unique(ks.begin(), ks.end()), ks.end());
  select_positions(v, 0, n, ks.data(), ks.size());
  for (std::size_t i = 0; i < nq; ++i) out[i] = lerp(v[points[i].below], v[points[i].above], points[i].gamma);
}

}  // namespace

double quantile_inplace(double* values, std::size_t n, double q) {
  double out;
  quantiles_inplace(values, n, &q, 1, &out);
  return out;
}

NumericSummary summarize_numeric(Strided x) {
  NumericSummary s;
  std::vector<double> finite;
  finite.reserve(x.size);
  bool plus_inf = false, minus_inf = false;
  for (std::size_t i = 0; i < x.size; ++i) {
    const double v = x[i];
    if (std::isnan(v)) {
      ++s.missing;
    } else if (std::isinf(v)) {
      ++s.inf;
      (v > 0 ? plus_inf : minus_inf) = true;
    } else {
      finite.push_back(v);
    }
  }
  const std::size_t m = finite.size();
  std::vector<std::uint64_t> keys(m);
  for (std::size_t i = 0; i < m; ++i) keys[i] = double_key(finite[i]);
  // Infinities are not among the keys; each sign that occurs adds one, however often it appears.
  s.unique = count_distinct(keys) + plus_inf + minus_inf;
  s.finite = m;
  // Leaves before the mean would divide by zero and the extremes would be read from an empty
  // range.
  if (m == 0) {
    s.mean = s.std = s.min = s.q25 = s.median = s.q75 = s.max = kNaN;
    return s;
  }
  WideSum total;
  total.add(finite.data(), m, 0.0);
  s.mean = total.value() / static_cast<double>(m);
  WideSum squares;
  squares.squares = true;
  squares.add(finite.data(), m, s.mean);
  s.std = m > 1 ? std::sqrt(squares.value() / static_cast<double>(m - 1)) : kNaN;
  // Read before the quantiles: they reorder `finite`, and these iterators would then point at
  // other values.
  const auto [lo, hi] = std::minmax_element(finite.begin(), finite.end());
  s.min = *lo;
  s.max = *hi;
  const double qs[3] = {0.25, 0.5, 0.75};
  double q[3];
  quantiles_inplace(finite.data(), m, qs, 3, q);
  s.q25 = q[0];
  s.median = q[1];
  s.q75 = q[2];
  return s;
}

CategoryCounts count_categories(const std::int64_t* codes, std::size_t n, std::size_t n_codes) {
  CategoryCounts c;
  c.counts.assign(n_codes, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t k = codes[i];
    // A code of `n_codes` or more is counted neither as missing nor in `counts`.
    if (k < 0)
      ++c.missing;
    else if (static_cast<std::size_t>(k) < n_codes)
      ++c.counts[static_cast<std::size_t>(k)];
  }
  for (std::size_t k = 0; k < n_codes; ++k)
    if (c.counts[k] > 0) c.order.push_back(static_cast<std::int64_t>(k));
  // The codes enter in ascending order and a stable sort keeps that for ties: counts 2, 5, 0, 2
  // give the order 1, 0, 3.
  std::stable_sort(c.order.begin(), c.order.end(),
                   [&](std::int64_t a, std::int64_t b) { return c.counts[a] > c.counts[b]; });
  return c;
}

namespace {

std::uint64_t row_key(const KeyColumn& col, std::size_t i) {
  if (col.codes) return static_cast<std::uint64_t>(col.codes[i]);
  return double_key(col.values[static_cast<std::ptrdiff_t>(i) * col.stride]);
}

}  // namespace

std::size_t count_duplicated_rows(const std::vector<KeyColumn>& columns, std::size_t n_rows,
                                  std::size_t workers) {
  if (n_rows < 2) return 0;
  if (columns.empty()) return n_rows - 1;  // every row equals the first
  std::vector<std::uint64_t> hashes(n_rows);
  // column by column within stretches of rows: each column is read in order
  parallel_ranges(n_rows, workers, 1 << 14, [&](std::size_t begin, std::size_t end) {
    // Each row starts from the same seed and is hashed from its own keys alone, so the result does
    // not depend on how the rows are split among workers.
    for (std::size_t i = begin; i < end; ++i) hashes[i] = 0x9e3779b97f4a7c15ULL;
    for (const KeyColumn& col : columns)
      for (std::size_t i = begin; i < end; ++i) hashes[i] = mix64(hashes[i] ^ (row_key(col, i) + 0x632be59bd9b4e019ULL));
  });
  const std::size_t size = table_size(n_rows), mask = size - 1;
  constexpr std::uint32_t kEmpty = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::uint32_t> slots(size, kEmpty);  // row of the first occurrence
  std::vector<std::uint64_t> wide;                  // the same for tables of 2^32 rows or more
  // The largest 32-bit value marks a free slot, so the narrow table serves only while row numbers
  // stay below it.
  const bool narrow = n_rows < kEmpty;
  if (!narrow) wide.assign(size, ~std::uint64_t{0});
  auto same_row = [&](std::size_t a, std::size_t b) {
    // Unequal hashes settle most comparisons cheaply; equal ones may still be a collision, so the
    // keys themselves decide.
    if (hashes[a] != hashes[b]) return false;
    for (const KeyColumn& col : columns)
      if (row_key(col, a) != row_key(col, b)) return false;
    return true;
  };
  std::size_t duplicated = 0;
  for (std::size_t i = 0; i < n_rows; ++i) {
    std::size_t at = hashes[i] & mask;
    for (;;) {
      const std::uint64_t held = narrow ? slots[at] : wide[at];
      if (narrow ? held == kEmpty : held == ~std::uint64_t{0}) {
        if (narrow)
          slots[at] = static_cast<std::uint32_t>(i);
        else
          wide[at] = i;
        break;
      }
      // A repeat is counted but not stored, so the slot keeps the first occurrence: rows A, B, A,
      // A count 2.
      if (same_row(static_cast<std::size_t>(held), i)) {
        ++duplicated;
        break;
      }
      at = (at + 1) & mask;
    }
  }
  return duplicated;
}

}  // namespace tarsic::core
