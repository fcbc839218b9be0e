// Cross-fit folds, residuals and row gathers of the reliability test.
#include "check.hpp"
#include "core/errors.hpp"
#include "core/selection.hpp"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

using namespace tarsic::core;

// Checks the steps of a cross-fit in the order they feed each other. A permutation becomes one
// fold number per row, the fold numbers become lists of rows, and such lists choose what the
// residual, gather and conformal functions read. Small inputs are compared with results worked out
// by hand. The conformal case instead compares two routes to the same answer: one call per fold,
// and one call for all folds together.
TEST("folds follow array_split: the first n % k parts are one row longer") {
  const std::vector<std::int64_t> perm = {4, 1, 6, 0, 3, 5, 2};  // 7 rows, 3 parts: 3, 2, 2
  const std::vector<std::int32_t> fold = fold_of_rows(perm.data(), perm.size(), 3);
  // The permutation is cut into {4, 1, 6}, {0, 3} and {5, 2}; entry i is the part that holds row
  // i, so row 0 is in part 1 and row 1 in part 0.
  CHECK(fold == (std::vector<std::int32_t>{1, 0, 2, 1, 0, 2, 0}));
  // true asks for the rows of the fold and false for the rest. Both lists are ascending, so part 0
  // reads 1, 4, 6 and not 4, 1, 6.
  CHECK(rows_of_fold(fold, 0, true) == (std::vector<std::int64_t>{1, 4, 6}));
  CHECK(rows_of_fold(fold, 0, false) == (std::vector<std::int64_t>{0, 2, 3, 5}));
  CHECK(rows_of_fold(fold, 2, true) == (std::vector<std::int64_t>{2, 5}));
  // as many parts as rows: one row each
  const std::vector<std::int64_t> two = {1, 0};
  CHECK(fold_of_rows(two.data(), 2, 2) == (std::vector<std::int32_t>{1, 0}));
}

TEST("folds refuse a part count outside 1..n and rows that are no permutation") {
  const std::vector<std::int64_t> perm = {0, 1, 2};
  CHECK_THROWS_AS(fold_of_rows(perm.data(), 3, 0), ValueError);
  CHECK_THROWS_AS(fold_of_rows(perm.data(), 3, 4), ValueError);
  // With no rows, not even one part fits.
  CHECK_THROWS_AS(fold_of_rows(perm.data(), 0, 1), ValueError);
  // One input for each way to miss a permutation: a repeated row, a row equal to the row count,
  // and a negative row.
  const std::vector<std::int64_t> twice = {0, 0, 2}, outside = {0, 3, 1}, negative = {-1, 0, 1};
  CHECK_THROWS_AS(fold_of_rows(twice.data(), 3, 2), ValueError);
  CHECK_THROWS_AS(fold_of_rows(outside.data(), 3, 2), ValueError);
  CHECK_THROWS_AS(fold_of_rows(negative.data(), 3, 2), ValueError);
}

TEST("residuals and row gathers read the rows asked, in their order") {
  const std::vector<double> y = {1, 2, 3, 4}, f = {0.5, 0.5, 1, 5};
  const std::vector<std::int64_t> rows = {3, 0, 3};
  std::vector<double> r(3);
  residuals_at(y.data(), f.data(), rows.data(), rows.size(), r.data());
  // Output i belongs to rows[i], and a row may repeat: row 3 gives 4 - 5 = -1, row 0 gives 1 - 0.5
  // = 0.5, then row 3 again.
  CHECK(r == (std::vector<double>{-1, 0.5, -1}));
  residuals_at(y.data(), f.data(), rows.data(), 0, r.data());  // no row: nothing written
  CHECK(r[0] == -1);
  const std::vector<double> X = {0, 1, 2, 10, 11, 12, 20, 21, 22, 30, 31, 32};  // 4 x 3
  std::vector<double> out(9, -1);
  // Rows are stored one after another, so with 3 columns row 3 starts at element 9.
  gather_rows(X.data(), 3, rows.data(), rows.size(), out.data());
  CHECK(out == (std::vector<double>{30, 31, 32, 0, 1, 2, 30, 31, 32}));
  std::vector<double> one(2);
  const std::vector<std::int64_t> picks = {11, 2};
  gather_rows(X.data(), 1, picks.data(), 2, one.data());  // one column: the matrix read as a vector
  CHECK(one == (std::vector<double>{32, 2}));
}

TEST("a classification cross-fit judges every part as its own fold would, for any part count") {
  std::mt19937 gen(11);
  std::uniform_real_distribution<double> unit(0, 1);
  for (std::size_t n : {20, 31, 64, 65, 257, 9001}) {
    std::vector<double> y(n), p1(n);
    for (std::size_t i = 0; i < n; ++i) {
      // ties among the probabilities, and the edges 0 and 1
      p1[i] = i % 5 == 0 ? 0.5 : i % 7 == 0 ? (i % 2 ? 1.0 : 0.0) : unit(gen);
      // The label is 1 with probability p1, so a row at the edge 0 is labelled 0 and a row at 1 is
      // labelled 1.
      y[i] = unit(gen) < p1[i] ? 1.0 : 0.0;
    }
    std::vector<std::int64_t> perm(n);
    std::iota(perm.begin(), perm.end(), std::int64_t{0});
    std::shuffle(perm.begin(), perm.end(), gen);
    for (std::size_t k : {2, 3, 5}) {
      const std::vector<std::int32_t> fold = fold_of_rows(perm.data(), n, k);
      std::vector<double> w1(n), w2(n);
      std::vector<std::uint8_t> h01(n), h11(n), c1(n), h02(n), h12(n), c2(n);
      // The tables only point into the vectors above, which must stay alive and unresized. Each
      // route gets its own buffers, so neither can see the other's results.
      ConformalTable one{}, all{};
      one.width = w1.data(), one.covered = c1.data(), one.has0 = h01.data(), one.has1 = h11.data();
      all.width = w2.data(), all.covered = c2.data(), all.has0 = h02.data(), all.has1 = h12.data();
      std::vector<double> qs;
      for (std::int32_t f = 0; f < static_cast<std::int32_t>(k); ++f) {
        // Each fold is judged with the remaining folds as calibration rows, so no row helps to
        // judge itself.
        const std::vector<std::int64_t> judged = rows_of_fold(fold, f, true), cal = rows_of_fold(fold, f, false);
        // The calls share one table. The folds split the rows, so after the last call each row has
        // been judged once.
        qs.push_back(conformal_fold_sets(y.data(), p1.data(), cal.data(), cal.size(), y.data(), p1.data(),
                                         judged.data(), judged.size(), 0.2, one));
      }
      // The returned values are in fold order and must match exactly, not within a tolerance.
      CHECK(conformal_cross_sets(y.data(), p1.data(), fold.data(), n, k, 0.2, all) == qs);
      CHECK(w1 == w2 && c1 == c2 && h01 == h02 && h11 == h12);
    }
  }
  std::vector<double> y(4, 1.0), p1(4, 0.5);
  const std::vector<std::int32_t> fold = {0, 1, 0, 1};
  std::vector<double> w(4);
  std::vector<std::uint8_t> c(4), h0(4), h1(4);
  ConformalTable t{};
  t.width = w.data(), t.covered = c.data(), t.has0 = h0.data(), t.has1 = h1.data();
  // Each fold leaves 2 calibration rows. At level 0.1 the conformal rank is ceil((2 + 1) * 0.9) =
  // 3, more than there are; 9 rows are the first to suffice, with ceil(10 * 0.9) = 9.
  CHECK_THROWS_AS(conformal_cross_sets(y.data(), p1.data(), fold.data(), 4, 2, 0.1, t), ValueError);  // 2 of 9 rows
}
