// Columns measured through row positions into a longer table (a split read
// from the whole columns) against the same rows gathered beforehand: the
// same bits for every method, layout and thread count.
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "check.hpp"
#include "core/association.hpp"

using namespace tarsic::core;

namespace {

bool same_bits(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// A row-major table of k columns: ties in odd columns, a constant column 2,
// signed zeros, an infinity, missing values in the last column, and (k > 6)
// column 4 with magnitudes near 1e-307 among near 1, column 5 of positive
// values near 1e305 (whose sum overflows).
std::vector<double> table(std::size_t n, std::size_t k) {
  std::mt19937_64 rng(7 + n);
  std::normal_distribution<double> d;
  std::vector<double> m(std::max<std::size_t>(n * k, 1));
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < k; ++j) {
      const double v = j % 2 ? std::round(d(rng) * 2) : d(rng);
      m[i * k + j] = j == 2 ? 3.0 : v + (j > 0 ? 0.4 * m[i * k] : 0.0);
      if (k > 6 && j == 4 && i % 5 == 0) m[i * k + j] *= 1e-307;
      if (k > 6 && j == 5) m[i * k + j] = (std::fabs(m[i * k + j]) + 1.0) * 1e305;
    }
  for (std::size_t i = 0; i < n; i += 9) m[i * k + 1] = i % 2 ? -0.0 : 0.0;
  if (n > 6) m[6 * k + 3] = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < n; i += 11) m[i * k + k - 1] = std::numeric_limits<double>::quiet_NaN();
  return m;
}

// Row patterns of a split of a table of n rows.
std::vector<std::vector<std::int64_t>> patterns(std::size_t n) {
  std::vector<std::vector<std::int64_t>> out(5);
  for (std::size_t i = 0; i < n; ++i) out[0].push_back(static_cast<std::int64_t>(i));          // every row
  for (std::size_t i = 1; i < n; i += 2) out[1].push_back(static_cast<std::int64_t>(i));       // half, in order
  for (std::size_t i = n; i-- > 0;) out[2].push_back(static_cast<std::int64_t>(i));            // reversed
  for (std::size_t i = 0; i < n; ++i) out[3].push_back(static_cast<std::int64_t>((i * 7) % n));  // repeats
  if (n) out[4].push_back(static_cast<std::int64_t>(n - 1));                                   // one row
  return out;
}

}  // namespace

TEST("columns read through row positions equal the gathered rows") {
  const std::size_t k = 8;
  for (std::size_t n : {0, 1, 3, 8, 9, 511, 513, 3001}) {
    const std::vector<double> m = table(n, k);
    // the same table column by column, as a data frame holds it
    std::vector<double> by_column(std::max<std::size_t>(n * k, 1));
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < k; ++j) by_column[j * n + i] = m[i * k + j];
    for (const std::vector<std::int64_t>& rows : patterns(n)) {
      const std::size_t r = rows.size();
      std::vector<double> picked(std::max<std::size_t>(r * k, 1));
      for (std::size_t i = 0; i < r; ++i)
        for (std::size_t j = 0; j < k; ++j) picked[j * r + i] = m[static_cast<std::size_t>(rows[i]) * k + j];
      std::vector<std::int64_t> codes(r);
      for (std::size_t i = 0; i < r; ++i) codes[i] = rows[i] % 5 == 0 ? -1 : rows[i] % 3;
      for (bool row_major : {false, true}) {
        std::vector<AssocColumn> through, gathered;
        for (std::size_t j = 0; j < k; ++j) {
          AssocColumn c;
          c.values = row_major ? m.data() + j : by_column.data() + j * n;
          c.stride = row_major ? static_cast<std::ptrdiff_t>(k) : 1;
          c.rows = rows.data();
          through.push_back(c);
          gathered.push_back({picked.data() + j * r, 1, nullptr});
        }
        through.push_back({nullptr, 1, codes.data()});
        gathered.push_back({nullptr, 1, codes.data()});
        for (NumericMethod method : {NumericMethod::Pearson, NumericMethod::Spearman, NumericMethod::Kendall,
                                     NumericMethod::Xi}) {
          for (std::size_t workers : {std::size_t{1}, std::size_t{3}}) {
            const std::vector<double> a = association_matrix(through, r, method, workers);
            const std::vector<double> b = association_matrix(gathered, r, method, 1);
            CHECK(a.size() == b.size());
            for (std::size_t q = 0; q < a.size(); ++q) CHECK(same_bits(a[q], b[q]));
            // every column against the first, and against the last (missing values)
            for (std::size_t t : {std::size_t{0}, k - 1}) {
              const std::vector<double> x = association_with(through, through[t], r, method, workers);
              const std::vector<double> y = association_with(gathered, gathered[t], r, method, 1);
              CHECK(x.size() == y.size());
              for (std::size_t q = 0; q < x.size(); ++q) CHECK(same_bits(x[q], y[q]));
            }
          }
        }
      }
    }
  }
}
