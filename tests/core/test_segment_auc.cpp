// AUC of every segment of a cut from one ranked pass against the AUC of each
// segment alone: identical bits on tied, weighted, NaN and degenerate layouts.
#include "check.hpp"
#include "core/metrics.hpp"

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

TEST("AUC with a NaN prediction: a small subset is ordered as the radix sort orders a large one") {
  // the comparison sort used to take `>` as its order, which NaN breaks
  const std::vector<double> y0 = {1, 0, 1, 0, 1, 0, 1, 0}, p0 = {0.9, NAN, 0.4, 0.4, -NAN, 0.1, 0.7, 0.2};
  Scored small{y0.data(), p0.data(), nullptr, y0.size()};
  const double a = score(Metric::AUC, small, nullptr, small.n);
  std::vector<int64_t> every(small.n);
  for (std::size_t i = 0; i < small.n; ++i) every[i] = static_cast<int64_t>(i);
  const double r = RankedAUC(small)(every.data(), every.size());
  // the same rows 600 times over take the radix path; replication leaves the AUC as it is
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
