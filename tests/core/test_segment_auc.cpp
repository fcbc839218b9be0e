// AUC of every segment of a cut from one ranked pass against the AUC of each
// segment alone: identical bits on tied, weighted, NaN and degenerate layouts.
#include "check.hpp"
#include "core/metrics.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

using namespace tarsic::core;

namespace {

bool same_bits(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// each segment's ascending positions scored alone, against the one pass
bool matches(const Scored& s, const std::vector<int32_t>& codes, int k) {
  RankedAUC ranked(s);
  const std::vector<double> all = ranked.by_segment(codes.data(), k);
  if (all.size() != static_cast<std::size_t>(k)) return false;
  for (int c = 0; c < k; ++c) {
    std::vector<int64_t> idx;
    for (std::size_t r = 0; r < s.n; ++r)
      if (codes[r] == c) idx.push_back(static_cast<int64_t>(r));
    const double alone = ranked(idx.data(), idx.size());
    if (!same_bits(all[c], alone)) return false;
    if (!idx.empty() && !same_bits(alone, score(Metric::AUC, s, idx.data(), idx.size()))) {
      // the per-segment ranked AUC and the sorted AUC may differ in the last bits only
      if (!(std::fabs(alone - score(Metric::AUC, s, idx.data(), idx.size())) <= 1e-12)) return false;
    }
  }
  return true;
}

}  // namespace

TEST("segment AUC: empty segments, one row, one class only, zero weight") {
  std::vector<double> y = {1, 0, 1, 1, 0, 0, 1}, p = {0.9, 0.9, 0.2, 0.6, 0.1, 0.6, 0.3};
  std::vector<double> w = {1, 2, 0.5, 1, 3, 1, 0};
  // segment 0: mixed; 1: empty; 2: one row; 3: positives only; 4: zero weight (row 6 alone)
  std::vector<int32_t> codes = {0, 0, 3, 2, 0, 0, 4};
  Scored s{y.data(), p.data(), w.data(), y.size()};
  CHECK(matches(s, codes, 5));
  RankedAUC ranked(s);
  const std::vector<double> v = ranked.by_segment(codes.data(), 5);
  CHECK(!std::isnan(v[0]));
  for (int c = 1; c < 5; ++c) CHECK(std::isnan(v[c]));
  // no rows, no segments
  Scored none{nullptr, nullptr, nullptr, 0};
  CHECK(RankedAUC(none).by_segment(nullptr, 0).empty());
  CHECK(RankedAUC(none).by_segment(nullptr, 3).size() == 3);
  // codes outside [0, k) belong to no segment
  std::vector<int32_t> out = {0, -1, 0, 7, 0, 0, 0};
  CHECK(matches(s, out, 1));
}

TEST("segment AUC: all predictions tied, signed zeros, NaN truth") {
  std::vector<double> y = {1, 0, 1, 0, 0, 1, 1, 0}, p(8, 0.5);
  std::vector<int32_t> codes = {0, 0, 1, 1, 0, 1, 0, 1};
  Scored tied{y.data(), p.data(), nullptr, y.size()};
  CHECK(matches(tied, codes, 2));
  const std::vector<double> v = RankedAUC(tied).by_segment(codes.data(), 2);
  CHECK(v[0] == 0.5 && v[1] == 0.5);
  // signed zeros tie
  std::vector<double> pz = {0.1, -0.0, 0.3, 0.0, 0.3, -0.0, 0.0, 0.7};
  Scored zeros{y.data(), pz.data(), nullptr, y.size()};
  CHECK(matches(zeros, codes, 2));
  std::vector<double> yn = y;
  yn[0] = std::nan("");
  Scored nantruth{yn.data(), p.data(), nullptr, y.size()};
  CHECK(matches(nantruth, codes, 2));
}

TEST("segment AUC: heavy ties and weights around the sorts' size cuts, to the bit") {
  std::mt19937_64 rng(7);
  for (std::size_t n : {1u, 2u, 255u, 256u, 257u, 4095u, 4096u, 4097u, 20000u}) {
    std::vector<double> y(n), p(n), w(n);
    std::vector<int32_t> codes(n);
    for (std::size_t i = 0; i < n; ++i) {
      y[i] = static_cast<double>(rng() % 2);
      p[i] = static_cast<double>(rng() % 37) / 37.0;  // many ties
      w[i] = 0.25 + static_cast<double>(rng() % 5);
      codes[i] = static_cast<int32_t>(rng() % 11);
    }
    CHECK(matches(Scored{y.data(), p.data(), w.data(), n}, codes, 11));
    CHECK(matches(Scored{y.data(), p.data(), nullptr, n}, codes, 11));
  }
}

TEST("AUC with a NaN prediction: a small subset is ordered as the bucket sort orders a large one") {
  // the comparison sort used to take `>` as its order, which NaN breaks
  const std::vector<double> y0 = {1, 0, 1, 0, 1, 0, 1, 0}, p0 = {0.9, NAN, 0.4, 0.4, -NAN, 0.1, 0.7, 0.2};
  Scored small{y0.data(), p0.data(), nullptr, y0.size()};
  const double a = score(Metric::AUC, small, nullptr, small.n);
  std::vector<int64_t> every(small.n);
  for (std::size_t i = 0; i < small.n; ++i) every[i] = static_cast<int64_t>(i);
  const double r = RankedAUC(small)(every.data(), every.size());
  // the same rows 600 times over take the bucket path; replication leaves the AUC as it is
  std::vector<double> y, p;
  for (int k = 0; k < 600; ++k) {
    y.insert(y.end(), y0.begin(), y0.end());
    p.insert(p.end(), p0.begin(), p0.end());
  }
  Scored large{y.data(), p.data(), nullptr, y.size()};
  const double b = score(Metric::AUC, large, nullptr, large.n);
  CHECK(std::isnan(a) == std::isnan(b));
  if (!std::isnan(b)) {
    CHECK_NEAR(a, b, 1e-12);
    CHECK_NEAR(r, b, 1e-12);
  }
}

namespace {

// the AUC as a plain stable sort of the order-keeping keys gives it: ties by
// equal keys, trapezoids in descending order, weights summed in row order
uint64_t key_of(double v) {
  v += 0.0;
  uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  b = (b >> 63) ? ~b : (b | (uint64_t{1} << 63));
  return ~b;
}

double reference_auc(const Scored& s) {
  std::vector<std::size_t> order(s.n);
  for (std::size_t i = 0; i < s.n; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return key_of(s.pred[a]) < key_of(s.pred[b]); });
  double wsum = 0;
  bool two = false;
  for (std::size_t i = 0; i < s.n; ++i) {
    wsum += s.w ? s.w[i] : 1.0;
    two |= s.y[i] != s.y[0];
  }
  if (s.n == 0 || wsum == 0 || !two) return std::nan("");
  double tp = 0, fp = 0, area = 0;
  for (std::size_t i = 0; i < s.n;) {
    const double tp0 = tp, fp0 = fp;
    const uint64_t k = key_of(s.pred[order[i]]);
    for (; i < s.n && key_of(s.pred[order[i]]) == k; ++i) {
      const double w = s.w ? s.w[order[i]] : 1.0;
      if (s.y[order[i]] == 1.0) tp += w; else fp += w;
    }
    area += (fp - fp0) * (tp + tp0) * 0.5;
  }
  if (!(tp > 0) || !(fp > 0)) return std::nan("");
  return area / (tp * fp);
}

}  // namespace

TEST("whole-row AUC of the bucket sort equals a stable sort's, to the bit, on one thread and on four") {
  std::mt19937_64 rng(11);
  // sizes around the insertion cut, the scatter's and the threaded one
  for (std::size_t n : {0u, 1u, 2u, 383u, 384u, 385u, 4095u, 4096u, 65535u, 65536u, 70001u}) {
    for (int layout = 0; layout < 4; ++layout) {
      std::vector<double> y(n), p(n), w(n);
      for (std::size_t i = 0; i < n; ++i) {
        y[i] = static_cast<double>(rng() % 2);
        w[i] = 0.125 + static_cast<double>(rng() % 7);
        const double u = static_cast<double>(rng() >> 11) / 9007199254740992.0;
        switch (layout) {
          case 0: p[i] = u; break;                                        // distinct probabilities
          case 1: p[i] = static_cast<double>(rng() % 5) / 4.0; break;    // heavy ties
          case 2: p[i] = (rng() % 3 == 0) ? -0.0 : (rng() % 2 ? 0.0 : u * 1e-300); break;  // zeros, tiny
          default: {  // infinities, NaN with two payloads, negatives, adjacent doubles
            const std::uint64_t pick = rng() % 8;
            p[i] = pick == 0 ? INFINITY : pick == 1 ? -INFINITY : pick == 2 ? NAN : pick == 3 ? -NAN
                 : pick == 4 ? std::nextafter(0.5, 1.0) : pick == 5 ? 0.5 : -u * 1e6;
          }
        }
      }
      for (const double* wp : {static_cast<const double*>(nullptr), static_cast<const double*>(w.data())}) {
        Scored s{y.data(), p.data(), wp, n};
        const double want = reference_auc(s);
        CHECK(same_bits(score(Metric::AUC, s, nullptr, n), want));
        CHECK(same_bits(auc_whole(s, 1), want));
        CHECK(same_bits(auc_whole(s, 4), want));
        CHECK(same_bits(RankedAUC(s, 4).whole(), want));
        // the ranking's subsets and segments agree between one thread and four
        std::vector<int32_t> codes(n);
        for (std::size_t i = 0; i < n; ++i) codes[i] = static_cast<int32_t>(rng() % 7);
        const std::vector<double> one = RankedAUC(s, 1).by_segment(codes.data(), 7);
        const std::vector<double> four = RankedAUC(s, 4).by_segment(codes.data(), 7);
        for (int c = 0; c < 7; ++c) CHECK(same_bits(one[c], four[c]));
        if (n <= 4096) CHECK(matches(s, codes, 7));
      }
    }
  }
  // a strided subset: every third row, against the same rows copied out
  const std::size_t n = 9000;
  std::vector<double> y(n), p(n);
  for (std::size_t i = 0; i < n; ++i) {
    y[i] = static_cast<double>(rng() % 2);
    p[i] = static_cast<double>(rng() % 1000) / 999.0;
  }
  std::vector<int64_t> idx;
  std::vector<double> ys, ps;
  for (std::size_t i = 0; i < n; i += 3) {
    idx.push_back(static_cast<int64_t>(i));
    ys.push_back(y[i]);
    ps.push_back(p[i]);
  }
  Scored all{y.data(), p.data(), nullptr, n}, part{ys.data(), ps.data(), nullptr, ys.size()};
  CHECK(same_bits(score(Metric::AUC, all, idx.data(), idx.size()), reference_auc(part)));
}

TEST("AUC with NaN predictions: the ranking's subsets tie NaN rows as the whole-split score does") {
  // two rows of one NaN are one tie group for every path, so a subset of all
  // rows, the ranking's whole and the plain score agree
  const std::vector<double> y = {1, 0, 1, 0, 1, 0, 1, 0, 1, 0}, p = {NAN, NAN, 0.4, 0.4, 0.9, 0.1, NAN, 0.2, 0.7, NAN};
  Scored s{y.data(), p.data(), nullptr, y.size()};
  std::vector<int64_t> every(s.n);
  for (std::size_t i = 0; i < s.n; ++i) every[i] = static_cast<int64_t>(i);
  RankedAUC ranked(s);
  const double plain = score(Metric::AUC, s, nullptr, s.n);
  CHECK(!std::isnan(plain));
  CHECK(same_bits(ranked.whole(), plain));
  CHECK(same_bits(ranked(every.data(), every.size()), plain));
  const std::vector<int32_t> one(s.n, 0);
  CHECK(same_bits(ranked.by_segment(one.data(), 1)[0], plain));
}

TEST("segment AUC of a large cut split over the threads by segment: rows outside every segment, fewer segments than threads") {
  std::mt19937_64 rng(5);
  const std::size_t n = 100003;
  std::vector<double> y(n), p(n), w(n);
  for (std::size_t i = 0; i < n; ++i) {
    y[i] = static_cast<double>(rng() % 2);
    p[i] = static_cast<double>(rng() % 1000) / 999.0;  // ties across the threads' rows
    w[i] = static_cast<double>(rng() % 4);             // some weightless rows
  }
  for (const double* wp : {static_cast<const double*>(nullptr), static_cast<const double*>(w.data())}) {
    Scored s{y.data(), p.data(), wp, n};
    for (int k : {1, 3, 7}) {
      // codes -1 and k belong to no segment
      std::vector<int32_t> codes(n);
      for (std::size_t i = 0; i < n; ++i) codes[i] = static_cast<int32_t>(rng() % static_cast<unsigned>(k + 2)) - 1;
      const std::vector<double> one = RankedAUC(s, 1).by_segment(codes.data(), k);
      CHECK(matches(s, codes, k));
      for (std::size_t workers : {2u, 4u, 8u}) {
        const std::vector<double> many = RankedAUC(s, workers).by_segment(codes.data(), k);
        CHECK(many.size() == static_cast<std::size_t>(k));
        for (int c = 0; c < k; ++c) CHECK(same_bits(one[c], many[c]));
      }
    }
  }
}
