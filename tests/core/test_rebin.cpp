// Bins and bin means of the re-binning: numpy's digitize rule on the inner
// edges, empty bins, NaN, one bin, strided columns and numpy's summation.
#include "check.hpp"

#include "core/rebin.hpp"

#include <limits>
#include <random>

using namespace tarsic::core;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

Strided column(const std::vector<double>& v, std::ptrdiff_t stride = 1) {
  return Strided{v.data(), stride, v.size() / static_cast<std::size_t>(stride)};
}

std::vector<int64_t> rows_of(const BinMeans& b, int s) {
  return std::vector<int64_t>(b.rows.order.begin() + b.rows.offsets[s], b.rows.order.begin() + b.rows.offsets[s + 1]);
}

}  // namespace

TEST(bins_follow_digitize_on_the_inner_edges) {
  const std::vector<double> x = {5, 10, 29.9, -1, 30, 35, 9.999, 20};
  const BinMeans b = bin_means(column(x), {0, 10, 20, 30});
  CHECK(b.means.size() == 3);
  CHECK(rows_of(b, 0) == (std::vector<int64_t>{0, 3, 6}));
  CHECK(rows_of(b, 1) == (std::vector<int64_t>{1}));
  CHECK(rows_of(b, 2) == (std::vector<int64_t>{2, 4, 5, 7}));
  CHECK_NEAR(b.means[0], (5 - 1 + 9.999) / 3, 1e-15);
  CHECK(b.means[1] == 10);
  CHECK_NEAR(b.means[2], (29.9 + 30 + 35 + 20) / 4, 1e-15);
}

TEST(empty_bins_have_no_rows_and_no_mean) {
  const std::vector<double> x = {1, 2, 25};
  const BinMeans b = bin_means(column(x), {0, 10, 20, 30});
  CHECK(rows_of(b, 1).empty());
  CHECK(std::isnan(b.means[1]));
  const BinMeans none = bin_means(column(std::vector<double>{}), {0, 10, 20});
  CHECK(none.means.size() == 2 && std::isnan(none.means[0]) && none.rows.order.empty());
}

TEST(two_edges_make_one_bin_of_every_row) {
  const std::vector<double> x = {-100, 3, 1e9};
  const BinMeans b = bin_means(column(x), {0, 1});
  CHECK(b.means.size() == 1 && rows_of(b, 0).size() == 3);
}

TEST(nan_falls_in_the_last_bin) {
  const std::vector<double> x = {1, kNaN, 15};
  const BinMeans b = bin_means(column(x), {0, 10, 20});
  CHECK(rows_of(b, 1) == (std::vector<int64_t>{1, 2}));
  CHECK(std::isnan(b.means[1]) && b.means[0] == 1);
}

TEST(strided_columns_read_every_stride_th_value) {
  // a row-major 3-column matrix, column 1
  const std::vector<double> m = {9, 1, 9, 9, 12, 9, 9, 3, 9};
  const Strided x{m.data() + 1, 3, 3};
  const BinMeans b = bin_means(x, {0, 10, 20});
  CHECK(rows_of(b, 0) == (std::vector<int64_t>{0, 2}));
  CHECK(b.means[0] == 2 && b.means[1] == 12);
}

TEST(unordered_edges_are_refused) { CHECK_THROWS(bin_means(column({1.0}), {0, 9, 1}), NotMonotonic); }

TEST(means_of_large_bins_are_numpy_means) {
  // numpy sums in blocks of eight up to 128 values and halves above: the
  // mean must be the exact mean of these values whatever their number
  std::mt19937 g(3);
  std::uniform_real_distribution<double> u(-1e6, 1e6);
  for (std::size_t n : {7u, 8u, 9u, 127u, 128u, 129u, 1000u, 4097u}) {
    std::vector<double> x(n);
    long double exact = 0;
    for (double& v : x) {
      v = u(g);
      exact += v;
    }
    const BinMeans b = bin_means(column(x), {-1e7, 1e7});
    CHECK_NEAR(b.means[0], static_cast<double>(exact / n), 1e-12);
  }
}
