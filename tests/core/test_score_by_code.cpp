// Every mean metric on every segment of a cut from one pass over the rows,
// against the metric of each segment's ascending positions alone: identical
// bits on weighted, zero-weight, NaN, one-row and empty layouts.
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

const Metric kAll[] = {Metric::ACC, Metric::F1, Metric::LogLoss, Metric::Brier,
                       Metric::MSE, Metric::MAE, Metric::R2, Metric::AUC};

// each segment scored alone on its ascending positions, against the one pass
bool matches(Metric metric, const Scored& s, const std::vector<int32_t>& codes, int k) {
  std::vector<double> all(static_cast<std::size_t>(k > 0 ? k : 0), 123.0);
  score_by_code(metric, s, codes.data(), k, all.data());
  for (int c = 0; c < k; ++c) {
    std::vector<int64_t> idx;
    for (std::size_t r = 0; r < s.n; ++r)
      if (codes[r] == c) idx.push_back(static_cast<int64_t>(r));
    // an empty segment is NaN (a null idx would mean every row)
    const double alone = idx.empty() ? std::nan("")
                         : metric == Metric::AUC ? RankedAUC(s)(idx.data(), idx.size())
                                                 : score(metric, s, idx.data(), idx.size());
    if (!same_bits(all[static_cast<std::size_t>(c)], alone)) return false;
  }
  // a mean metric from its rows' terms gives the same bits again
  std::vector<double> terms(s.n), from_terms(all.size(), 123.0);
  if (metric_terms(metric, s, terms.data())) {
    mean_by_code(terms.data(), s.w, s.n, codes.data(), k, from_terms.data());
    for (std::size_t c = 0; c < all.size(); ++c)
      if (!same_bits(from_terms[c], all[c])) return false;
  }
  return true;
}

}  // namespace

TEST("segment scores by code: empty segment, one row, zero weight, codes outside the cut") {
  std::vector<double> y = {1, 0, 1, 1, 0, 0, 1}, p = {1, 1, 0, 1, 0, 0.25, 0.5};
  std::vector<double> w = {1, 2, 0.5, 1, 3, 1, 0};
  // segment 0: mixed; 1: empty; 2: one row; 3: one row; 4: zero weight (row 6 alone)
  std::vector<int32_t> codes = {0, 0, 3, 2, 0, 0, 4};
  std::vector<int32_t> outside = {0, -1, 0, 7, 0, -5, 0};
  for (Metric m : kAll) {
    CHECK(matches(m, Scored{y.data(), p.data(), w.data(), y.size()}, codes, 5));
    CHECK(matches(m, Scored{y.data(), p.data(), nullptr, y.size()}, codes, 5));
    CHECK(matches(m, Scored{y.data(), p.data(), w.data(), y.size()}, outside, 1));
  }
  std::vector<double> v(5);
  score_by_code(Metric::MSE, Scored{y.data(), p.data(), w.data(), y.size()}, codes.data(), 5, v.data());
  CHECK(std::isnan(v[1]) && std::isnan(v[4]) && !std::isnan(v[0]));
  std::vector<double> r2(5);
  score_by_code(Metric::R2, Scored{y.data(), p.data(), nullptr, y.size()}, codes.data(), 5, r2.data());
  CHECK(std::isnan(r2[2]) && std::isnan(r2[3]));  // one row: no R2
  // no rows, no segments: nothing written, every segment NaN
  Scored none{nullptr, nullptr, nullptr, 0};
  score_by_code(Metric::MAE, none, nullptr, 0, nullptr);
  std::vector<double> three(3, 0.0);
  score_by_code(Metric::MAE, none, nullptr, 3, three.data());
  for (double x : three) CHECK(std::isnan(x));
}

TEST("segment scores by code: constant truth, NaN and infinite values, to the bit") {
  std::vector<double> y = {2, 2, 2, 2, 1, 0, NAN, 1, 0, 1};
  std::vector<double> p = {2, 2, 2, 2, INFINITY, 0.5, 0.5, NAN, 1e-300, 1 - 1e-17};
  std::vector<double> w = {1, 1, 1, 1, 1, NAN, 1, 1, 2, 0.5};
  std::vector<int32_t> codes = {0, 0, 1, 1, 2, 2, 3, 3, 4, 4};
  for (Metric m : kAll) {
    CHECK(matches(m, Scored{y.data(), p.data(), nullptr, y.size()}, codes, 5));
    CHECK(matches(m, Scored{y.data(), p.data(), w.data(), y.size()}, codes, 5));
  }
  std::vector<double> r2(5);
  score_by_code(Metric::R2, Scored{y.data(), p.data(), nullptr, y.size()}, codes.data(), 5, r2.data());
  CHECK(r2[0] == 1.0);  // a constant truth predicted exactly
  // the metrics without per-row terms write none
  std::vector<double> untouched(y.size(), 7.0);
  for (Metric m : {Metric::F1, Metric::R2, Metric::AUC})
    CHECK(!metric_terms(m, Scored{y.data(), p.data(), nullptr, y.size()}, untouched.data()));
  CHECK(untouched[0] == 7.0 && untouched.back() == 7.0);
}

TEST("segment scores by code: random rows around vector widths and a strided subset") {
  std::mt19937_64 rng(5);
  for (std::size_t n : {1u, 2u, 3u, 4u, 7u, 8u, 9u, 15u, 16u, 17u, 255u, 256u, 257u, 10007u}) {
    std::vector<double> y(n), yc(n), p(n), pc(n), w(n);
    std::vector<int32_t> codes(n);
    for (std::size_t i = 0; i < n; ++i) {
      yc[i] = static_cast<double>(rng() % 2);
      pc[i] = static_cast<double>(rng() % 2);
      y[i] = static_cast<double>(rng() >> 11) / 9007199254740992.0 * 10.0 - 5.0;
      p[i] = static_cast<double>(rng() >> 11) / 9007199254740992.0;
      w[i] = static_cast<double>(rng() % 4) * 0.375;  // some zero
      codes[i] = static_cast<int32_t>(rng() % 13) - 1;  // -1: no segment
    }
    for (Metric m : kAll) {
      const bool labels = m == Metric::ACC || m == Metric::F1;
      const bool proba = m == Metric::LogLoss || m == Metric::Brier || m == Metric::AUC;
      const double* yy = labels || proba ? yc.data() : y.data();
      const double* pp = labels ? pc.data() : p.data();
      CHECK(matches(m, Scored{yy, pp, nullptr, n}, codes, 12));
      CHECK(matches(m, Scored{yy, pp, w.data(), n}, codes, 12));
    }
  }
  // every third row of a table copied out scores as the table's own column would
  const std::size_t n = 3001;
  std::vector<double> table(3 * n), y(n), p(n);
  std::vector<int32_t> codes(n);
  for (std::size_t i = 0; i < 3 * n; ++i) table[i] = static_cast<double>(rng() % 100) / 7.0;
  for (std::size_t i = 0; i < n; ++i) {
    y[i] = table[3 * i];
    p[i] = table[3 * i + 1];
    codes[i] = static_cast<int32_t>(rng() % 4);
  }
  for (Metric m : {Metric::MSE, Metric::MAE, Metric::R2}) CHECK(matches(m, Scored{y.data(), p.data(), nullptr, n}, codes, 4));
}
