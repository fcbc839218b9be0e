/*
 * Collects per-column statistics once in the constructor, then makes noisy copies of the table in
 * two steps: draw fills a noise matrix for one repeat, and apply turns it into a perturbed table
 * at a given level. A random value is a pure function of seed, repeat, stream and cell, so no
 * generator state is shared and the thread split cannot change a result. One noise matrix serves
 * any number of levels, but apply must get the seed and repeat that draw had, because it draws the
 * replacement categories itself.
 */
#include "core/perturb.hpp"

#include "core/parallel.hpp"

#include <algorithm>
#include <cmath>
#include <map>

namespace tarsic {
namespace core {

namespace {

// Odd, so the multiples (cell + 1) * kGamma differ for all cells modulo 2^64.
constexpr uint64_t kGamma = 0x9E3779B97F4A7C15ull;

// Each step can be inverted (a shift xored in, an odd multiplier), so different inputs never give
// the same output.
uint64_t mix(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// 0: the chance of a change / the normal draw; 1: the category drawn
constexpr uint64_t kMainStream = 0, kCategoryStream = 1;

}  // namespace

namespace {

// The stream's start, the same for all of its cells: taken once per draw.
inline uint64_t stream_base(uint64_t seed, uint64_t repeat, uint64_t stream) {
  return mix(mix(seed + kGamma) + (repeat + 1) * 0xD1B54A32D192ED03ull + stream * 0x8CB92BA72F3D8DD7ull);
}

// Keeps the top 53 bits, which a double holds exactly: the result is a multiple of 2^-53 and at
// most 1 - 2^-53, never 1. A hash of 2^63 becomes 2^52 and then 0.5.
inline double uniform_at(uint64_t base, uint64_t cell) {
  return static_cast<double>(mix(base + (cell + 1) * kGamma) >> 11) * 0x1.0p-53;
}

}  // namespace

double uniform01(uint64_t seed, uint64_t repeat, uint64_t stream, uint64_t cell) {
  return uniform_at(stream_base(seed, repeat, stream), cell);
}

double normal_quantile(double p) {
  // Acklam's rational approximation
  static const double a[] = {-3.969683028665376e+01, 2.209460984245205e+02, -2.759285104469687e+02,
                             1.383577518672690e+02, -3.066479806614716e+01, 2.506628277459239e+00};
  static const double b[] = {-5.447609879822406e+01, 1.615858368580409e+02, -1.556989798598866e+02,
                             6.680131188771972e+01, -1.328068155288572e+01};
  static const double c[] = {-7.784894002430293e-03, -3.223964580411365e-01, -2.400758277161838e+00,
                             -2.549732539343734e+00, 4.374664141464968e+00, 2.938163982698783e+00};
  static const double d[] = {7.784695709041462e-03, 3.224671290700398e-01, 2.445134137142996e+00,
                             3.754408661907416e+00};
  const double lo = 0.02425;
  if (p < lo) {
    const double q = std::sqrt(-2 * std::log(p));
    return (((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
           ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1);
  }
  if (p > 1 - lo) {
    const double q = std::sqrt(-2 * std::log1p(-p));
    return -(((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
           ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1);
  }
  const double q = p - 0.5, r = q * q;
  return (((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) * q /
         (((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1);
}

Perturber::Perturber(const std::vector<Strided>& columns, const std::vector<ColumnKind>& kinds,
                     PerturbMethod method)
    : method_(method) {
  if (columns.size() != kinds.size()) throw ValueError("one kind per column is needed");
  n_ = columns.empty() ? 0 : columns[0].size;
  cols_.resize(columns.size());
  for (std::size_t j = 0; j < columns.size(); ++j) {
    Column& c = cols_[j];
    c.x = columns[j];
    c.kind = kinds[j];
    if (c.x.size != n_) throw ValueError("columns of unequal lengths");
    if (c.kind == ColumnKind::Fixed) continue;
    // Indexes are added in ascending order; the position in moving_ is the column's place in a
    // noise row.
    moving_.push_back(j);
    // One infinity would spoil the mean and a NaN would break the ordering of the map and the
    // sort, so only finite values count.
    std::vector<double> finite;
    finite.reserve(n_);
    for (std::size_t i = 0; i < n_; ++i)
      if (std::isfinite(c.x[i])) finite.push_back(c.x[i]);
    if (c.kind == ColumnKind::Categorical) {
      // Values 2, 2, 5, 2 give the distinct values {2, 5} and the cumulative shares {0.75, 1}.
      std::map<double, std::size_t> counts;
      for (double v : finite) ++counts[v];
      double run = 0;
      for (const auto& kv : counts) {
        c.values.push_back(kv.first);
        run += static_cast<double>(kv.second);
        c.cum.push_back(run / static_cast<double>(finite.size()));
      }
      if (!c.cum.empty()) c.cum.back() = 1.0;
    } else if (method_ == PerturbMethod::Normal) {
      double mean = 0;
      for (double v : finite) mean += v;
      mean = finite.empty() ? 0 : mean / static_cast<double>(finite.size());
      double ss = 0;
      for (double v : finite) ss += (v - mean) * (v - mean);
      // The spread divides by the count itself, not the count less one; a constant column gets 0
      // and so does not move.
      c.sd = finite.empty() ? 0 : std::sqrt(ss / static_cast<double>(finite.size()));
    } else {
      std::sort(finite.begin(), finite.end());
      c.sorted = std::move(finite);
    }
  }
}

// The caller provides noise_size() floats. Ranges write separate rows, so the threads need no
// lock.
void Perturber::draw(uint64_t seed, uint64_t repeat, float* noise, std::size_t workers) const {
  const std::size_t q = moving_.size();
  const std::size_t p = cols_.size();
  const uint64_t base = stream_base(seed, repeat, kMainStream);
  parallel_ranges(n_, workers, std::size_t{1} << 13, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i)
      for (std::size_t k = 0; k < q; ++k) {
        const Column& c = cols_[moving_[k]];
        // the cell's number is its place in the whole table, so a column's
        // draws do not depend on which other columns move
        const uint64_t cell = static_cast<uint64_t>(i) * p + moving_[k];
        const double u = uniform_at(base, cell);
        double z;
        // The column kind is tested before the method, since categorical columns need a plain
        // uniform under either method. A u of 0 is replaced by 2^-54, half the smallest non-zero
        // draw, to keep the normal quantile finite.
        if (c.kind == ColumnKind::Categorical) z = u;
        else if (method_ == PerturbMethod::Normal) z = normal_quantile(u > 0 ? u : 0x1.0p-54);
        else z = 2 * u - 1;
        noise[i * q + k] = static_cast<float>(z);
      }
  });
}

void Perturber::apply(double level, const float* noise, uint64_t seed, uint64_t repeat, double* out,
                      std::size_t workers) const {
  // Written as a negation so that a NaN level is refused too.
  if (!(level >= 0)) throw ValueError("the noise level must be non-negative");
  const std::size_t p = cols_.size(), q = moving_.size();
  // The inverse of moving_: with columns 1 and 2 of three moving, it holds {-1, 0, 1}.
  std::vector<int> move_index(p, -1);
  for (std::size_t k = 0; k < q; ++k) move_index[moving_[k]] = static_cast<int>(k);
  // A second stream keeps the category drawn independent of the draw that decided on the change.
  const uint64_t category = stream_base(seed, repeat, kCategoryStream);
  parallel_ranges(n_, workers, std::size_t{1} << 13, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      double* row = out + i * p;
      for (std::size_t j = 0; j < p; ++j) {
        const Column& c = cols_[j];
        const double x = c.x[i];
        const int k = move_index[j];
        if (k < 0 || std::isnan(x)) {
          row[j] = x;
          continue;
        }
        const double z = noise[i * q + static_cast<std::size_t>(k)];
        if (c.kind == ColumnKind::Categorical) {
          // Raising the level only adds changed cells, and a changed cell gets the same category
          // at each level. The draw may return the value already there.
          if (z < level && !c.values.empty()) {
            const double u = uniform_at(category, static_cast<uint64_t>(i) * p + j);
            // Finds the first share above u: with shares {0.75, 1}, u = 0.2 picks entry 0 and u =
            // 0.75 picks entry 1.
            const std::size_t at = static_cast<std::size_t>(
                std::upper_bound(c.cum.begin(), c.cum.end(), u) - c.cum.begin());
            row[j] = c.values[std::min(at, c.values.size() - 1)];
          } else {
            row[j] = x;
          }
        } else if (method_ == PerturbMethod::Normal) {
          row[j] = x + level * c.sd * z;
        } else {
          const std::size_t m = c.sorted.size();
          // Interpolation needs two values, and an infinity has no place among the finite ones.
          if (m < 2 || !std::isfinite(x)) {
            row[j] = x;
            continue;
          }
          // Ties take their first position. With sorted {1, 2, 2, 4}, x = 2, level 0.5 and z =
          // 0.8, pos is 1, t is 1 + 0.4 * 3 = 2.2, and the result is 2 + 0.2 * (4 - 2) = 2.4.
          const double pos = static_cast<double>(std::lower_bound(c.sorted.begin(), c.sorted.end(), x) - c.sorted.begin());
          const double t = std::min(std::max(pos + level * z * static_cast<double>(m - 1), 0.0), static_cast<double>(m - 1));
          const std::size_t lo = static_cast<std::size_t>(t);
          const double frac = t - static_cast<double>(lo);
          // At the last position there is no upper neighbour to read, so the maximum is returned.
          row[j] = lo + 1 < m ? c.sorted[lo] + frac * (c.sorted[lo + 1] - c.sorted[lo]) : c.sorted[lo];
        }
      }
    }
  });
}

}  // namespace core
}  // namespace tarsic
