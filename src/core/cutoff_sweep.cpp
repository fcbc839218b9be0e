#include "core/cutoff_sweep.hpp"

#include "core/compensated.hpp"
#include "core/equity.hpp"
#include "core/parallel.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace tarsic {
namespace core {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Rows per block of the row pass: blocks are fixed, not per thread, so the
// sums are the same for any number of threads.
constexpr std::size_t kBlock = 1 << 16;

}  // namespace

CutoffSweep::CutoffSweep(const double* proba, std::size_t n, const double* cutoffs, std::size_t m)
    : n_(n), cutoffs_(cutoffs, cutoffs + m), rank_(m), place_(n) {
  std::vector<double> sorted;
  for (std::size_t k = 0; k < m; ++k)
    if (!std::isnan(cutoffs[k])) sorted.push_back(cutoffs[k]);
  std::sort(sorted.begin(), sorted.end());
  places_ = sorted.size();
  // the k-th cut-off predicts 1 for rows above at least rank_[k] + 1 of the
  // sorted cut-offs; equal cut-offs share the first rank
  for (std::size_t k = 0; k < m; ++k)
    rank_[k] = std::isnan(cutoffs[k])
                   ? places_
                   : static_cast<std::size_t>(std::lower_bound(sorted.begin(), sorted.end(), cutoffs[k]) -
                                              sorted.begin());
  const double* s = sorted.data();
  const std::size_t ns = sorted.size();
  parallel_ranges(n, thread_budget(), kBlock, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const double p = proba[i];
      // number of sorted cut-offs strictly below p: p > c exactly for those
      place_[i] = std::isnan(p) ? 0 : static_cast<uint32_t>(std::lower_bound(s, s + ns, p) - s);
    }
  });
}

CutoffSweep::Sums CutoffSweep::sums(const double* w, const double* y) const {
  const std::size_t P = places_ + 1;  // places 0 .. places_
  const std::size_t blocks = (n_ + kBlock - 1) / kBlock;
  // per block and place: label 1 and label 0
  std::vector<CompensatedSum> part(blocks * P * 2);
  parallel_for(blocks, thread_budget(), [&](std::size_t b) {
    CompensatedSum* acc = part.data() + b * P * 2;
    const std::size_t end = std::min(n_, (b + 1) * kBlock);
    for (std::size_t i = b * kBlock; i < end; ++i) {
      const bool one = !y || y[i] == 1.0;
      acc[place_[i] * 2 + (one ? 0 : 1)].add(w[i]);
    }
  });
  std::vector<CompensatedSum> place(P * 2);
  for (std::size_t b = 0; b < blocks; ++b)
    for (std::size_t q = 0; q < P * 2; ++q) place[q].add(part[b * P * 2 + q]);

  // below[r]: rows at places <= r (not above the (r+1)-th smallest cut-off);
  // above[r]: places > r; each summed in its own direction
  std::vector<double> below1(P), below0(P), above1(P), above0(P);
  CompensatedSum b1, b0, a1, a0;
  for (std::size_t r = 0; r < P; ++r) {
    b1.add(place[r * 2]);
    b0.add(place[r * 2 + 1]);
    below1[r] = b1.value();
    below0[r] = b0.value();
  }
  for (std::size_t r = P; r-- > 0;) {
    above1[r] = a1.value();
    above0[r] = a0.value();
    a1.add(place[r * 2]);
    a0.add(place[r * 2 + 1]);
  }
  Sums out;
  const std::size_t m = cutoffs_.size();
  out.above1.resize(m);
  out.above0.resize(m);
  out.below1.resize(m);
  out.below0.resize(m);
  for (std::size_t k = 0; k < m; ++k) {
    const std::size_t r = rank_[k];
    out.above1[k] = above1[r];
    out.above0[k] = above0[r];
    out.below1[k] = below1[r];
    out.below0[k] = below0[r];
  }
  return out;
}

std::vector<double> CutoffSweep::predicted_ones() const {
  std::vector<std::size_t> count(places_ + 1, 0);
  for (uint32_t p : place_) ++count[p];
  std::vector<double> above(places_ + 1, 0.0);
  std::size_t run = 0;
  for (std::size_t r = places_ + 1; r-- > 0;) {
    above[r] = static_cast<double>(run);
    run += count[r];
  }
  std::vector<double> out(cutoffs_.size());
  for (std::size_t k = 0; k < cutoffs_.size(); ++k) out[k] = above[rank_[k]];
  return out;
}

std::vector<double> CutoffSweep::accuracy(const double* y, const double* w) const {
  std::vector<double> out(cutoffs_.size(), kNaN);
  if (n_ == 0) return out;
  if (!w) {
    // counts: exact, as the plain mean's sum of booleans is
    std::vector<std::size_t> ones(places_ + 1, 0), zeros(places_ + 1, 0);
    for (std::size_t i = 0; i < n_; ++i) ++(y[i] == 1.0 ? ones : zeros)[place_[i]];
    std::vector<double> right(places_ + 1);
    std::size_t above1 = 0, below0 = 0;
    for (std::size_t r = 0; r <= places_; ++r) below0 += zeros[r];
    // right[r]: label 1 above the r smallest cut-offs' places, label 0 at or below them
    for (std::size_t r = places_ + 1; r-- > 0;) {
      right[r] = static_cast<double>(above1 + below0);
      above1 += ones[r];
      below0 -= zeros[r];
    }
    for (std::size_t k = 0; k < cutoffs_.size(); ++k) out[k] = right[rank_[k]] / static_cast<double>(n_);
    return out;
  }
  CompensatedSum total;
  for (std::size_t i = 0; i < n_; ++i) total.add(w[i]);
  const double t = total.value();
  if (t == 0.0) return out;
  const Sums s = sums(w, y);
  for (std::size_t k = 0; k < cutoffs_.size(); ++k) out[k] = (s.above1[k] + s.below0[k]) / t;
  return out;
}

bool sweep_serves(const double* y, const double* protected_w, const double* reference_w, std::size_t n,
                  bool needs_labels) {
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(protected_w[i]) || !std::isfinite(reference_w[i])) return false;
    if (needs_labels && y[i] != 0.0 && y[i] != 1.0) return false;
  }
  return true;
}

std::vector<double> sweep_measure(FairnessMeasure measure, const CutoffSweep& sweep, const double* y,
                                  const double* protected_w, const double* reference_w, bool favorable_zero) {
  const std::size_t m = sweep.cutoffs(), n = sweep.rows();
  const bool labels = measure == FairnessMeasure::PR || measure == FairnessMeasure::RR;
  const CutoffSweep::Sums ps = sweep.sums(protected_w, labels ? y : nullptr);
  const CutoffSweep::Sums rs = sweep.sums(reference_w, labels ? y : nullptr);
  const double pw = weight_sum(protected_w, n), rw = weight_sum(reference_w, n);
  std::vector<double> out(m, kNaN);

  if (measure == FairnessMeasure::AIR) {
    // favourable outcomes: the rows predicted 1, or 0 with favorable_label 0
    for (std::size_t k = 0; k < m; ++k) {
      const double p = pw > 0 ? (favorable_zero ? ps.below1[k] : ps.above1[k]) / pw : kNaN;
      const double r = rw > 0 ? (favorable_zero ? rs.below1[k] : rs.above1[k]) / rw : kNaN;
      out[k] = r > 0 ? p / r : kNaN;
    }
    return out;
  }
  if (measure == FairnessMeasure::SMD) {
    const std::vector<double> ones = sweep.predicted_ones();
    const double sign = favorable_zero ? -1.0 : 1.0;
    for (std::size_t k = 0; k < m; ++k) {
      double s = kNaN;
      if (n >= 2) {
        // k ones among n values: the deviation's terms as the kernel adds them
        const double mean = ones[k] / static_cast<double>(n);
        const double hi = 1.0 - mean;
        const double squares = ones[k] * (hi * hi) + (static_cast<double>(n) - ones[k]) * (mean * mean);
        s = std::sqrt(squares / static_cast<double>(n - 1));
      }
      const double p = pw > 0 ? sign * ps.above1[k] / pw : kNaN;
      const double r = rw > 0 ? sign * rs.above1[k] / rw : kNaN;
      out[k] = s > 0 ? ((p - r) / s) * 100 : kNaN;
    }
    return out;
  }
  // precision and recall of class 1, or of class 0 (labels recoded too)
  auto confusion = [&](const CutoffSweep::Sums& s, std::size_t k) {
    Confusion c;
    if (favorable_zero) {
      c.tp = s.below0[k];
      c.fp = s.below1[k];
      c.fn = s.above0[k];
    } else {
      c.tp = s.above1[k];
      c.fp = s.above0[k];
      c.fn = s.below1[k];
    }
    return c;
  };
  const bool precision = measure == FairnessMeasure::PR;
  for (std::size_t k = 0; k < m; ++k) {
    const Confusion pc = confusion(ps, k), rc = confusion(rs, k);
    const double p = pw > 0 ? (precision ? pc.precision() : pc.recall()) : kNaN;
    const double r = rw > 0 ? (precision ? rc.precision() : rc.recall()) : kNaN;
    out[k] = score_ratio(p, r);
  }
  return out;
}

}  // namespace core
}  // namespace tarsic
