// Edge layouts of the dependence kernels: empty and one-row samples, batches
// big enough to go to several threads, offsets into a batch, strided and
// column-major columns, NaN, empty intervals and cells.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "check.hpp"
#include "core/dependence.hpp"
#include "core/errors.hpp"

namespace core = tarsic::core;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

std::vector<double> ramp(std::size_t n, double start = 0.0) {
  std::vector<double> v(n);
  std::iota(v.begin(), v.end(), start);
  return v;
}

// The batch a plain loop would build.
std::vector<double> reference_grid(const std::vector<double>& X, std::size_t n, std::size_t p,
                                   const std::vector<std::size_t>& cols, const std::vector<double>& values,
                                   std::size_t first, std::size_t count) {
  std::vector<double> out;
  for (std::size_t b = first; b < first + count; ++b)
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < p; ++j) {
        double v = X[i * p + j];
        for (std::size_t t = 0; t < cols.size(); ++t)
          if (cols[t] == j) v = values[b * cols.size() + t];
        out.push_back(v);
      }
  return out;
}

}  // namespace

// A tiled batch with its columns set, as the explanations build it.
std::vector<double> batch_of(const std::vector<double>& X, std::size_t n, std::size_t p,
                             const std::vector<std::size_t>& cols, const std::vector<double>& values,
                             std::size_t first, std::size_t count) {
  std::vector<double> out(count * n * p, kNaN);
  core::tile_sample(X.data(), n, p, count, out.data());
  core::set_grid_columns(n, p, cols.data(), cols.size(), values.data(), first, count, out.data());
  return out;
}

TEST(an_empty_sample_writes_nothing) {
  std::vector<double> out(4, 7.0);
  const std::size_t col = 0;
  const double v[] = {1.0, 2.0};
  core::tile_sample(nullptr, 0, 3, 2, out.data());
  core::set_grid_columns(0, 3, &col, 1, v, 0, 2, out.data());
  core::set_row_columns(0, 3, &col, 1, v, 0, 2, out.data());
  for (double x : out) CHECK(x == 7.0);
}

TEST(grid_blocks_of_one_row_one_column) {
  const std::vector<double> out = batch_of({5.0}, 1, 1, {0}, {1.0, 2.0, 3.0}, 1, 2);
  CHECK(out == std::vector<double>({2.0, 3.0}));
}

TEST(grid_blocks_match_a_plain_loop_around_large_sizes) {
  // from one row to batches of several hundred kilobytes, with an offset into the grid
  for (std::size_t n : {1u, 7u, 4096u, 4097u}) {
    const std::size_t p = 5, blocks = 9;
    const std::vector<double> X = ramp(n * p);
    const std::vector<std::size_t> cols = {3, 1};
    const std::vector<double> values = ramp(blocks * 2, -50.0);
    CHECK(batch_of(X, n, p, cols, values, 2, 6) == reference_grid(X, n, p, cols, values, 2, 6));
  }
}

TEST(a_reused_buffer_keeps_the_sample_outside_the_set_columns) {
  // the second batch overwrites only the grid column of the first
  const std::size_t n = 2, p = 3;
  const std::vector<double> X = {1, 2, 3, 4, 5, 6};
  const std::size_t col = 1;
  const std::vector<double> values = {10, 20, 30, 40};
  std::vector<double> out(2 * n * p);
  core::tile_sample(X.data(), n, p, 2, out.data());
  core::set_grid_columns(n, p, &col, 1, values.data(), 0, 2, out.data());
  core::set_grid_columns(n, p, &col, 1, values.data(), 2, 2, out.data());
  CHECK(out == reference_grid(X, n, p, {1}, values, 2, 2));
}

TEST(row_blocks_give_each_row_its_own_values) {
  const std::size_t n = 3, p = 2;
  const std::vector<double> X = {1, 2, 3, 4, 5, 6};
  const std::size_t col = 1;
  const std::vector<double> values = {10, 11, 12, 20, 21, 22};  // copy 0 then copy 1
  std::vector<double> out(2 * n * p);
  core::tile_sample(X.data(), n, p, 2, out.data());
  core::set_row_columns(n, p, &col, 1, values.data(), 0, 2, out.data());
  const std::vector<double> expected = {1, 10, 3, 11, 5, 12, 1, 20, 3, 21, 5, 22};
  CHECK(out == expected);
  std::vector<double> second(n * p);
  core::tile_sample(X.data(), n, p, 1, second.data());
  core::set_row_columns(n, p, &col, 1, values.data(), 1, 1, second.data());
  CHECK(std::vector<double>(expected.begin() + 6, expected.end()) == second);
}

TEST(a_column_outside_the_row_is_refused) {
  const std::size_t col = 2;
  const double v[] = {0};
  double out[2];
  CHECK_THROWS(core::set_grid_columns(1, 2, &col, 1, v, 0, 1, out), core::ValueError);
  CHECK_THROWS(core::set_row_columns(1, 2, &col, 1, v, 0, 1, out), core::ValueError);
}

TEST(block_means_and_individual_curves) {
  const std::vector<double> pred = {1, 2, 3, 10, 20, 30};  // two blocks of three rows
  const std::vector<double> m = core::block_means(pred.data(), 3, 2);
  CHECK_NEAR(m[0], 2.0, 0);
  CHECK_NEAR(m[1], 20.0, 0);
  CHECK(std::isnan(core::block_means(nullptr, 0, 1)[0]));
  CHECK(core::block_means(pred.data(), 3, 0).empty());
  const std::vector<double> c = core::individual_curves(pred.data(), 3, 2, 10);  // more rows asked than held
  const std::vector<double> expected = {1, 10, 2, 20, 3, 30};
  CHECK(c == expected);
  CHECK(core::individual_curves(pred.data(), 3, 2, 1) == std::vector<double>({1, 10}));
}

TEST(ale_intervals_accumulate_skip_empty_ones_and_centre) {
  // interval 1 holds no row: the effect stays flat across it
  const double lower[] = {0, 0, 5, 5}, upper[] = {1, 3, 6, 8};
  const std::int64_t k[] = {0, 0, 2, 2};
  const core::LocalEffects r = core::ale_intervals(lower, upper, k, 4, 3);
  CHECK(r.counts == std::vector<std::int64_t>({2, 0, 2}));
  // raw 0, 2, 2, 4; midpoints 1 (2 rows), 3 (2 rows): centre 2
  CHECK_NEAR(r.effect[0], -2, 1e-15);
  CHECK_NEAR(r.effect[1], 0, 1e-15);
  CHECK_NEAR(r.effect[2], 0, 1e-15);
  CHECK_NEAR(r.effect[3], 2, 1e-15);
  const core::LocalEffects none = core::ale_intervals(nullptr, nullptr, nullptr, 0, 2);
  CHECK(none.effect == std::vector<double>(3, 0.0));
  const std::int64_t bad[] = {3};
  CHECK_THROWS(core::ale_intervals(lower, upper, bad, 1, 3), core::ValueError);
  const std::int64_t negative[] = {-1};
  CHECK_THROWS(core::ale_intervals(lower, upper, negative, 1, 3), core::ValueError);
}

TEST(ale_of_nan_predictions_stays_nan) {
  const double lower[] = {0, kNaN}, upper[] = {1, 1};
  const std::int64_t k[] = {0, 0};
  const core::LocalEffects r = core::ale_intervals(lower, upper, k, 2, 1);
  CHECK(std::isnan(r.effect[1]));
}

TEST(ale_categories_step_over_the_rows_of_both_neighbours) {
  // three categories; f = g(c) with g = 0, 1, 5
  const std::int64_t code[] = {0, 1, 1, 2};
  const double g[] = {0, 1, 5};
  double own[4], up[4], down[4];
  for (int i = 0; i < 4; ++i) {
    const std::int64_t c = code[i];
    own[i] = g[c];
    up[i] = c < 2 ? g[c + 1] : kNaN;    // never read for the last category
    down[i] = c > 0 ? g[c - 1] : kNaN;  // nor for the first
  }
  const core::LocalEffects r = core::ale_categories(own, up, down, code, 4, 3);
  CHECK(r.counts == std::vector<std::int64_t>({1, 2, 1}));
  const double centre = (0 * 1 + 1 * 2 + 5 * 1) / 4.0;
  for (int c = 0; c < 3; ++c) CHECK_NEAR(r.effect[c], g[c] - centre, 1e-15);
  const std::int64_t one[] = {0};
  const double v[] = {3.0};
  CHECK(core::ale_categories(v, v, v, one, 1, 1).effect == std::vector<double>({0.0}));
}

TEST(ale_cells_of_an_additive_surface_vanish_and_empty_cells_borrow) {
  const std::size_t K1 = 3, K2 = 2;
  // rows in cells (0,0), (2,1) and (1,0) only; corner values of f = 2a + b
  const std::int64_t i1[] = {0, 2, 1}, i2[] = {0, 1, 0};
  std::vector<double> ll, lh, hl, hh;
  for (int i = 0; i < 3; ++i) {
    const double a0 = static_cast<double>(i1[i]), a1 = a0 + 1, b0 = static_cast<double>(i2[i]), b1 = b0 + 1;
    ll.push_back(2 * a0 + b0);
    lh.push_back(2 * a0 + b1);
    hl.push_back(2 * a1 + b0);
    hh.push_back(2 * a1 + b1);
  }
  core::LocalEffects r = core::ale_cells(ll.data(), lh.data(), hl.data(), hh.data(), i1, i2, 3, K1, K2);
  CHECK(r.effect.size() == (K1 + 1) * (K2 + 1) && r.counts.size() == K1 * K2);
  for (double e : r.effect) CHECK_NEAR(e, 0.0, 1e-12);
  // a product: every second difference is 1, the one row's cell lends it to all cells
  const double one_ll[] = {0}, one_lh[] = {0}, one_hl[] = {0}, one_hh[] = {1};
  const std::int64_t c1[] = {1}, c2[] = {0};
  r = core::ale_cells(one_ll, one_lh, one_hl, one_hh, c1, c2, 1, 2, 2);
  // accumulated a*b on the 3 x 3 edges, first-order parts and the centre taken out
  double span = 0;
  for (double e : r.effect) span = std::max(span, std::fabs(e));
  CHECK(span > 0.1);
  // the mixed second difference of the result is still 1 in every cell
  for (std::size_t a = 0; a < 2; ++a)
    for (std::size_t b = 0; b < 2; ++b)
      CHECK_NEAR(r.effect[(a + 1) * 3 + b + 1] - r.effect[(a + 1) * 3 + b] - r.effect[a * 3 + b + 1] + r.effect[a * 3 + b],
                 1.0, 1e-12);
  CHECK_THROWS(core::ale_cells(one_ll, one_lh, one_hl, one_hh, c2, c1, 1, 2, 1), core::ValueError);
}

TEST(h_statistic_of_flat_additive_and_product_dependences) {
  const double flat[] = {4, 4}, flat_joint[] = {4, 4, 4, 4};
  CHECK(core::h_statistic(flat, 2, flat, 2, flat_joint) == 0.0);
  const double a[] = {1, 2}, b[] = {10, 30}, additive[] = {11, 31, 12, 32};
  CHECK_NEAR(core::h_statistic(a, 2, b, 2, additive), 0.0, 1e-15);
  const double zero[] = {0, 0, 0}, product[] = {1, 0, -1, 0, 0, 0, -1, 0, 1};  // z1 * z2 on -1, 0, 1
  CHECK_NEAR(core::h_statistic(zero, 3, zero, 3, product), 1.0, 1e-15);
  const double with_nan[] = {1, kNaN, 0, 0};
  CHECK(std::isnan(core::h_statistic(a, 2, a, 2, with_nan)));
  CHECK(core::h_statistic(a, 0, a, 2, additive) == 0.0);
}

TEST(equal_shares_over_strided_and_column_major_columns) {
  // a 4 x 3 row-major matrix: column 1 has stride 3
  const double rm[] = {1, 2, 0, 1, 5, 0, 9, 2, 0, 1, kNaN, 0};
  std::vector<core::Strided> cols = {{rm + 1, 3, 4}, {rm + 2, 3, 4}};
  const double values[] = {2, -0.0};
  std::vector<double> s = core::equal_shares(cols, values);
  CHECK_NEAR(s[0], 0.5, 0);
  CHECK_NEAR(s[1], 1.0, 0);  // -0 matches 0
  // the same column stored column-major is contiguous
  const double cm[] = {2, 5, 2, kNaN};
  cols = {{cm, 1, 4}};
  const double nan_value[] = {kNaN};
  CHECK_NEAR(core::equal_shares(cols, nan_value)[0], 0.0, 0);  // NaN matches nothing
  cols = {{cm, 1, 0}};
  CHECK(std::isnan(core::equal_shares(cols, values)[0]));
  CHECK(core::equal_shares({}, values).empty());
}

TEST(partial_dependence_grid_follows_scikit_learns_rule) {
  // a strided column of a 20 x 2 row-major matrix
  const double values[] = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3, 2, 3, 8, 4};
  std::vector<double> m;
  for (double v : values) {
    m.push_back(v);
    m.push_back(-1);
  }
  const core::Strided x{m.data(), 2, 20};
  // nine distinct values: fewer than ten points asked, so the values themselves
  CHECK(core::partial_dependence_grid(x, false, 0, 1, 10) == ramp(9, 1.0));
  CHECK(core::partial_dependence_grid(x, true, 0, 1, 2) == ramp(9, 1.0));  // categories always
  // scipy's mquantiles(x, prob=(0.1, 0.9)) = (1.42, 9.0), then numpy's linspace
  const std::vector<double> g = core::partial_dependence_grid(x, false, 0.1, 0.9, 4);
  CHECK(g.size() == 4);
  CHECK(g[0] == 1.42 && g[3] == 9.0);
  CHECK(g[1] == 3.9466666666666668 && g[2] == 6.473333333333334);
  const double same[] = {2, 2, 2, 2, 2, 2};
  CHECK_THROWS(core::partial_dependence_grid(core::Strided{same, 1, 6}, false, 0.2, 0.8, 1), core::ValueError);
  const double with_nan[] = {kNaN, 1, kNaN, 0};
  const std::vector<double> u = core::partial_dependence_grid(core::Strided{with_nan, 1, 4}, false, 0, 1, 10);
  CHECK(u.size() == 3 && u[0] == 0 && u[1] == 1 && std::isnan(u[2]));
  CHECK(core::partial_dependence_grid(core::Strided{with_nan, 1, 0}, false, 0, 1, 10).empty());
}

TEST(block_means_are_numpys_means_to_the_last_bit) {
  // 0.1 * i + 1/3: a plain running sum of 1000 of them drifts in the last digits
  // (50.283333333333275), numpy's pairwise sum does not
  const std::size_t sizes[] = {7, 8, 129, 1000};
  const double numpy_mean[] = {0.6333333333333334, 0.6833333333333333, 6.7333333333333325, 50.28333333333334};
  for (std::size_t s = 0; s < 4; ++s) {
    const std::size_t n = sizes[s];
    std::vector<double> pred(2 * n);
    for (std::size_t i = 0; i < n; ++i) pred[i] = pred[n + i] = 0.1 * static_cast<double>(i) + 1.0 / 3.0;
    const std::vector<double> m = core::block_means(pred.data(), n, 2);
    CHECK(m[0] == numpy_mean[s] && m[1] == numpy_mean[s]);
  }
}

namespace {

// The grid the rule gives when the column is sorted in full (NaN last).
std::vector<double> grid_by_full_sort(std::vector<double> x, double lo, double hi, std::size_t resolution) {
  std::stable_partition(x.begin(), x.end(), [](double v) { return !std::isnan(v); });
  std::sort(x.begin(), std::find_if(x.begin(), x.end(), [](double v) { return std::isnan(v); }));
  auto q = [&](double p) {
    const double n = static_cast<double>(x.size()), m = 0.4 + p * 0.2, aleph = n * p + m;
    const double k = std::floor(std::min(std::max(aleph, 1.0), n - 1));
    const double g = std::min(std::max(aleph - k, 0.0), 1.0);
    const std::size_t kk = static_cast<std::size_t>(k);
    return (1. - g) * x[kk - 1] + g * x[kk];
  };
  const double start = q(lo), stop = q(hi), div = static_cast<double>(resolution - 1);
  std::vector<double> out(resolution);
  for (std::size_t i = 0; i < resolution; ++i) out[i] = static_cast<double>(i) * ((stop - start) / div) + start;
  out[resolution - 1] = stop;
  return out;
}

bool same_values(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!(a[i] == b[i] || (std::isnan(a[i]) && std::isnan(b[i])))) return false;
  return true;
}

}  // namespace

TEST(a_grid_of_many_distinct_values_equals_the_one_of_a_full_sort) {
  // pseudo-random values, repeats included, in a strided column of a 2-column
  // matrix; sizes around the vector widths and one of a thousand rows
  for (std::size_t n : {2u, 3u, 7u, 8u, 9u, 31u, 33u, 1000u}) {
    std::vector<double> col(n), m(2 * n, -5.0);
    unsigned state = 12345u + static_cast<unsigned>(n);
    for (std::size_t i = 0; i < n; ++i) {
      state = state * 1103515245u + 12345u;
      col[i] = static_cast<double>((state >> 8) % 997) / 7.0 - 50.0;
      m[2 * i] = col[i];
    }
    const core::Strided x{m.data(), 2, n};
    const std::size_t res = 2;  // fewer points than distinct values in every column here
    for (auto pc : {std::pair<double, double>{0, 1}, {0.05, 0.95}, {0.1, 0.5}, {0.3, 1}})
      CHECK(same_values(core::partial_dependence_grid(x, false, pc.first, pc.second, res),
                        grid_by_full_sort(col, pc.first, pc.second, res)));
    if (n >= 33) {
      CHECK(same_values(core::partial_dependence_grid(x, false, 0.05, 0.95, 20), grid_by_full_sort(col, 0.05, 0.95, 20)));
    }
  }
  // NaN sorts last: the top quantile of a column holding NaN is NaN, as with the full sort
  std::vector<double> with_nan = {5, kNaN, 1, 4, 2, 3, 7, kNaN, 6};
  const core::Strided xn{with_nan.data(), 1, with_nan.size()};
  CHECK(same_values(core::partial_dependence_grid(xn, false, 0, 1, 3), grid_by_full_sort(with_nan, 0, 1, 3)));
  CHECK(same_values(core::partial_dependence_grid(xn, false, 0.1, 0.6, 4), grid_by_full_sort(with_nan, 0.1, 0.6, 4)));
  // a column of infinities and numbers keeps the distinct values below the resolution
  const double inf = std::numeric_limits<double>::infinity();
  const double few[] = {inf, 1, -inf, 1, inf};
  const std::vector<double> g = core::partial_dependence_grid(core::Strided{few, 1, 5}, false, 0, 1, 4);
  CHECK(g.size() == 3 && g[0] == -inf && g[1] == 1 && g[2] == inf);
}

TEST(exactly_resolution_distinct_values_make_an_even_grid) {
  // nine distinct values and nine points asked: the even grid, not the values
  const double v[] = {1, 2, 3, 4, 5, 6, 7, 8, 10};
  const core::Strided x{v, 1, 9};
  const std::vector<double> g = core::partial_dependence_grid(x, false, 0, 1, 9);
  CHECK(g.size() == 9 && g[0] == 1 && g[8] == 10 && g[1] == 1 + 9.0 / 8);
  CHECK(core::partial_dependence_grid(x, false, 0, 1, 10).size() == 9);  // ten asked: the values
}
