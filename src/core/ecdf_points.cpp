#include "core/ecdf_points.hpp"

#include "core/parallel.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

namespace tarsic {
namespace core {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The smallest count c in 1..n whose share c / n reaches t, with the share
// computed as the whole curve computes it.
std::size_t first_rank(double t, std::size_t n) {
  const double total = static_cast<double>(n);
  double guess = std::ceil(t * total);
  guess = std::min(std::max(guess, 1.0), total);
  std::size_t c = static_cast<std::size_t>(guess);
  while (c > 1 && static_cast<double>(c - 1) / total >= t) --c;
  while (c < n && static_cast<double>(c) / total < t) ++c;
  return c;
}

// Appends (x, y) unless it is the distinct value last appended.
void append_point(Ecdf& out, double x, double y) {
  if (!out.x.empty()) {
    const double last = out.x.back();
    if (last == x || (std::isnan(last) && std::isnan(x))) return;
  }
  out.x.push_back(x);
  out.y.push_back(y);
}

// Numbers left uninitialised: each is written before it is read, and zeroing
// a group's worth first would cost one more pass over its memory.
// Or borrowed: values the caller gathered and keeps, read in place.
template <class T>
struct Scratch {
  std::unique_ptr<T[]> buf;
  T* at = nullptr;
  std::size_t n = 0;
  Scratch() = default;
  explicit Scratch(std::size_t size) : buf(new T[size]), at(buf.get()), n(size) {}
  static Scratch borrowed(const T* values, std::size_t size) {
    Scratch s;
    s.at = const_cast<T*>(values);  // only read
    s.n = size;
    return s;
  }
  T* data() const { return at; }
  std::size_t size() const { return n; }
  bool empty() const { return n == 0; }
  T& operator[](std::size_t i) const { return at[i]; }
};

// A group's present values (NaN left out) with their range, and how many
// values it has in all.
struct Group {
  Scratch<double> v;
  std::size_t total = 0;
  double lo = std::numeric_limits<double>::infinity(), hi = -std::numeric_limits<double>::infinity();
};

// The present values of `read(i)` for i < n in one branch-free pass.
template <class Read>
Group present_values(std::size_t n, Read read) {
  Group g;
  g.total = n;
  g.v = Scratch<double>(n);
  std::size_t k = 0;
  double lo = g.lo, hi = g.hi;
  for (std::size_t i = 0; i < n; ++i) {
    const double x = read(i);
    g.v[k] = x;
    const bool keep = !std::isnan(x);
    k += keep;
    lo = keep && x < lo ? x : lo;
    hi = keep && x > hi ? x : hi;
  }
  g.v.n = k;
  g.lo = lo;
  g.hi = hi;
  return g;
}

// The drawn points of a group by one sort of its present values.
Ecdf whole_curve(const Group& g, const std::vector<double>& thresholds, std::size_t full_limit) {
  std::vector<double> sorted(g.v.data(), g.v.data() + g.v.size());
  sort_values(sorted);
  sorted.resize(g.total, kNaN);  // NaN values last, as the sort of the whole group leaves them
  return pick_ecdf_points(ecdf_sorted(sorted.data(), g.total), thresholds, full_limit);
}

// A group's values by bucket: each value's bucket, monotone in the value
// (equal values share a bucket, and every value of a bucket lies below every
// value of the next), and each bucket's count.
struct Buckets {
  Scratch<std::uint16_t> code;
  std::vector<std::uint32_t> count;
};

Buckets bucket_values(const Scratch<double>& v, double lo, double scale, std::size_t buckets) {
  const std::size_t p = v.size();
  const double top = static_cast<double>(buckets - 1);
  auto bucket_of = [lo, scale, top](double x) {
    const double t = (x - lo) * scale;
    return static_cast<std::uint16_t>(static_cast<std::int32_t>(t < top ? t : top));
  };
  // four count tables taken in turn, as neighbouring values often share a
  // bucket and one table would make every increment wait for the one before
  Buckets out;
  out.code = Scratch<std::uint16_t>(p);
  Scratch<std::uint16_t>& code = out.code;
  std::vector<std::uint32_t> lanes(4 * buckets, 0);
  std::uint32_t* l0 = lanes.data();
  std::uint32_t *l1 = l0 + buckets, *l2 = l1 + buckets, *l3 = l2 + buckets;
  std::size_t q = 0;
  for (; q + 4 <= p; q += 4) {
    const std::uint16_t c0 = bucket_of(v[q]), c1 = bucket_of(v[q + 1]), c2 = bucket_of(v[q + 2]),
                        c3 = bucket_of(v[q + 3]);
    code[q] = c0;
    code[q + 1] = c1;
    code[q + 2] = c2;
    code[q + 3] = c3;
    ++l0[c0];
    ++l1[c1];
    ++l2[c2];
    ++l3[c3];
  }
  for (; q < p; ++q) ++l0[code[q] = bucket_of(v[q])];
  out.count.resize(buckets);
  for (std::size_t b = 0; b < buckets; ++b) out.count[b] = l0[b] + l1[b] + l2[b] + l3[b];
  return out;
}

// The drawn points of a group whose present values are counted into
// buckets; the whole sort where few buckets are filled.
Ecdf drawn_from_buckets(const Group& g, const Buckets& counted, const std::vector<double>& thresholds,
                        std::size_t full_limit) {
  const Scratch<double>& v = g.v;
  const std::size_t n = g.total, p = v.size();
  const double hi = g.hi;
  const std::size_t buckets = counted.count.size();
  const Scratch<std::uint16_t>& code = counted.code;
  std::vector<std::size_t> below(buckets + 1, 0);  // values in the buckets before each
  for (std::size_t b = 0; b < buckets; ++b) below[b + 1] = counted.count[b];
  std::size_t filled = p < n;  // NaN is one more distinct value
  for (std::size_t b = 1; b <= buckets; ++b) filled += below[b] > 0;
  // with few filled buckets the distinct values could be few enough to draw whole
  if (filled <= full_limit) return whole_curve(g, thresholds, full_limit);
  for (std::size_t b = 0; b < buckets; ++b) below[b + 1] += below[b];

  // the rank each threshold asks for, and the bucket holding it
  std::vector<std::size_t> ranks(thresholds.size());
  std::vector<std::int64_t> slot(buckets, -1);  // start of a needed bucket's values in `held`
  std::size_t held_size = 0;
  for (std::size_t k = 0; k < thresholds.size(); ++k) {
    ranks[k] = first_rank(thresholds[k], n);
    if (ranks[k] > p) continue;  // the NaN value
    const std::size_t b =
        static_cast<std::size_t>(std::upper_bound(below.begin(), below.end(), ranks[k] - 1) - below.begin()) - 1;
    if (slot[b] < 0) {
      slot[b] = static_cast<std::int64_t>(held_size);
      held_size += below[b + 1] - below[b];
    }
  }
  // the needed buckets' values side by side. A few thousand buckets of tens
  // of thousands are needed: a bit per bucket, read from the first cache,
  // picks their values out of a block without a branch, and only those few
  // go on to their bucket's place.
  Scratch<double> held(held_size);
  std::vector<std::uint64_t> needed((buckets + 63) / 64, 0);
  for (std::size_t b = 0; b < buckets; ++b)
    if (slot[b] >= 0) needed[b >> 6] |= std::uint64_t{1} << (b & 63);
  std::int64_t* cursor = slot.data();  // each needed bucket's next place, its end once the pass is done
  constexpr std::size_t kPick = 1024;
  std::uint32_t picked[kPick];
  for (std::size_t s = 0; s < p; s += kPick) {
    const std::size_t e = std::min(p, s + kPick);
    std::size_t k = 0;
    for (std::size_t i = s; i < e; ++i) {
      const std::uint16_t b = code[i];
      picked[k] = static_cast<std::uint32_t>(i - s);
      k += (needed[b >> 6] >> (b & 63)) & 1u;
    }
    for (std::size_t j = 0; j < k; ++j) {
      const std::size_t i = s + picked[j];
      held[static_cast<std::size_t>(cursor[code[i]]++)] = v[i];
    }
  }
  for (std::size_t b = 0; b < buckets; ++b)
    if (slot[b] >= 0) {
      slot[b] -= static_cast<std::int64_t>(below[b + 1] - below[b]);
      double* first = held.data() + slot[b];
      std::sort(first, first + (below[b + 1] - below[b]));
    }

  const double total = static_cast<double>(n);
  Ecdf out;
  for (std::size_t k = 0; k < thresholds.size(); ++k) {
    const std::size_t r = ranks[k];
    if (r > p) {
      append_point(out, kNaN, 1.0);
      continue;
    }
    const std::size_t b =
        static_cast<std::size_t>(std::upper_bound(below.begin(), below.end(), r - 1) - below.begin()) - 1;
    const double* first = held.data() + slot[b];
    const double* last = first + (below[b + 1] - below[b]);
    const double x = first[r - 1 - below[b]];
    const std::size_t upto = below[b] + static_cast<std::size_t>(std::upper_bound(first, last, x) - first);
    append_point(out, x, static_cast<double>(upto) / total);
  }
  // the last distinct value always closes the curve
  if (p < n) {
    append_point(out, kNaN, 1.0);
  } else {
    append_point(out, hi, 1.0);
  }
  return out;
}


// The drawn points of a group from its present values (any order, left as
// they are: the KS walk may read them at the same time), in buckets of its
// own range.
Ecdf drawn(const Group& g, const std::vector<double>& thresholds, std::size_t full_limit) {
  const std::size_t n = g.total, p = g.v.size();
  const double lo = g.lo, hi = g.hi;
  if (n == 0) return {};
  constexpr std::size_t kMaxBuckets = std::size_t{1} << 15;  // the count tables stay in cache; codes fit 16 bits
  const std::size_t buckets = std::min(kMaxBuckets, p / 8);
  const double scale = static_cast<double>(buckets) / (hi - lo);
  if (p <= full_limit || buckets < 16 || p > std::numeric_limits<std::uint32_t>::max() || !std::isfinite(lo) ||
      !std::isfinite(hi) || !(hi > lo) || !std::isfinite(scale) || !(scale > 0.0))
    return whole_curve(g, thresholds, full_limit);
  return drawn_from_buckets(g, bucket_values(g.v, lo, scale, buckets), thresholds, full_limit);
}

}  // namespace

Ecdf pick_ecdf_points(const Ecdf& whole, const std::vector<double>& thresholds, std::size_t full_limit) {
  const std::size_t k = whole.x.size();
  if (k <= full_limit) return whole;
  Ecdf out;
  std::size_t last = k;
  auto take = [&](std::size_t i) {
    if (i == last) return;
    out.x.push_back(whole.x[i]);
    out.y.push_back(whole.y[i]);
    last = i;
  };
  for (const double t : thresholds)
    take(std::min(static_cast<std::size_t>(std::lower_bound(whole.y.begin(), whole.y.end(), t) - whole.y.begin()),
                  k - 1));
  take(k - 1);
  return out;
}

Ecdf ecdf_points(const SampleView& values, const std::vector<double>& thresholds, std::size_t full_limit) {
  Group g = present_values(values.size, [&](std::size_t i) { return values[i]; });
  return drawn(g, thresholds, full_limit);
}

namespace {
GroupCurves curves_of_groups(const Group groups[2], const std::vector<double>& thresholds, std::size_t full_limit);
}  // namespace

GroupCurves group_curves_of(const GatheredGroup& first, const GatheredGroup& second,
                            const std::vector<double>& thresholds, std::size_t full_limit) {
  Group groups[2];
  const GatheredGroup* sides[2] = {&first, &second};
  for (int s = 0; s < 2; ++s) {
    groups[s].v = Scratch<double>::borrowed(sides[s]->values, sides[s]->present);
    groups[s].total = sides[s]->total;
    groups[s].lo = sides[s]->lo;
    groups[s].hi = sides[s]->hi;
  }
  return curves_of_groups(groups, thresholds, full_limit);
}

namespace {

GroupCurves curves_of_groups(const Group groups[2], const std::vector<double>& thresholds, std::size_t full_limit) {
  const std::size_t workers = std::min<std::size_t>(3, thread_budget());
  const Group &a = groups[0], &b = groups[1];
  GroupCurves out;
  out.first_present = a.v.size();
  out.second_present = b.v.size();
  const double lo = std::min(a.lo, b.lo), hi = std::max(a.hi, b.hi);
  const std::size_t shared =
      a.v.empty() || b.v.empty() ? 0 : ks_buckets(a.v.size() + b.v.size(), lo, hi);
  if (shared == 0) {
    // the statistic and both curves side by side: they only read the groups
    parallel_for(3, workers, [&](std::size_t k) {
      if (k == 0) {
        out.statistic = a.v.empty() || b.v.empty()
                            ? kNaN
                            : ks_statistic_unsorted(a.v.data(), a.v.size(), b.v.data(), b.v.size(), lo, hi);
      } else {
        (k == 1 ? out.first : out.second) = drawn(k == 1 ? a : b, thresholds, full_limit);
      }
    });
    return out;
  }
  // Both groups counted once into the buckets of the pooled range: the KS
  // statistic takes both tables, and each curve its own (any monotone
  // buckets draw the same points), so no value is bucketed twice.
  const double scale = ks_bucket_scale(shared, lo, hi);
  Buckets counted[2];
  parallel_for(2, workers, [&](std::size_t k) { counted[k] = bucket_values(groups[k].v, lo, scale, shared); });
  parallel_for(3, workers, [&](std::size_t k) {
    if (k == 0) {
      out.statistic = ks_statistic_counted(a.v.data(), counted[0].code.data(), counted[0].count.data(), a.v.size(),
                                           b.v.data(), counted[1].code.data(), counted[1].count.data(), b.v.size(),
                                           shared);
    } else {
      const Group& g = groups[k - 1];
      (k == 1 ? out.first : out.second) = g.v.size() <= full_limit
                                              ? whole_curve(g, thresholds, full_limit)
                                              : drawn_from_buckets(g, counted[k - 1], thresholds, full_limit);
    }
  });
  return out;
}

}  // namespace

}  // namespace core
}  // namespace tarsic
