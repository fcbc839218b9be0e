// Dataset kernels: typing profiles, active rows, gathers and NaN cleaning.
#include "check.hpp"
#include "core/errors.hpp"
#include "core/table.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

using namespace tarsic::core;

TEST("profile counts distinct values up to the cap and sees NaN") {
  // Five distinct values against a cap of 3 report 4, not 5: a result of cap + 1 only says that
  // there are more than cap.
  std::vector<double> x = {1, 2, 2, 3, 4, 5};
  auto p = profile_column(x.data(), x.size(), 3);
  CHECK(!p.has_missing);
  CHECK_EQ(p.distinct, 4u);  // stops at cap + 1
  x.push_back(std::numeric_limits<double>::quiet_NaN());
  CHECK(profile_column(x.data(), x.size(), 3).has_missing);
  std::vector<double> many(100);
  // The values cycle through 0 to 49, so 50 are distinct. A cap of 40 is passed at i = 40, before
  // the first repeat at i = 50.
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = double(i % 50);
  CHECK_EQ(profile_column(many.data(), many.size(), 40).distinct, 41u);  // the hashed path
  std::vector<int> ints = {7, 7, 7};
  auto q = profile_column(ints.data(), ints.size(), 10);
  CHECK(!q.has_missing);
  CHECK_EQ(q.distinct, 1u);
  auto e = profile_column(ints.data(), 0, 10);
  CHECK_EQ(e.distinct, 0u);
}

TEST("active rows keep order and refuse positions outside the mask") {
  std::vector<std::int64_t> pos = {4, 0, 2};
  // Positions 4 and 0 have a nonzero mask byte and position 2 does not. Row 3 is set in the mask
  // but absent from pos, so it stays out, and the result follows the order of pos rather than
  // ascending order.
  std::vector<std::uint8_t> mask = {1, 0, 0, 1, 1};
  auto r = active_rows(pos.data(), pos.size(), mask.data(), mask.size());
  CHECK(r == (std::vector<std::int64_t>{4, 0}));
  // 5 equals the mask's size, so it is the first position past its end.
  std::vector<std::int64_t> bad = {5};
  CHECK_THROWS_AS(active_rows(bad.data(), 1, mask.data(), mask.size()), ValueError);
  std::vector<std::int64_t> neg = {-1};
  CHECK_THROWS_AS(active_rows(neg.data(), 1, mask.data(), mask.size()), ValueError);
}

TEST("gather writes one column of a row-major matrix") {
  std::vector<float> src = {0.5f, 1.5f, 2.5f, 3.5f};
  std::vector<std::int64_t> rows = {3, 1};
  std::vector<double> dst(4, -1.0);
  // Starting at dst + 1 with a step of 2 fills column 1 of a 2 x 2 matrix: src[3] lands in dst[1]
  // and src[1] in dst[3], while column 0 keeps its -1.
  gather_column(src.data(), rows.data(), rows.size(), dst.data() + 1, 2);
  CHECK_EQ(dst[1], 3.5);
  CHECK_EQ(dst[3], 1.5);
  CHECK_EQ(dst[0], -1.0);
}

TEST("clean rows drops NaN and infinity in the chosen columns only") {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = INFINITY;
  std::vector<double> d = {1, nan, 2, 3, inf, 4, 5, 6};  // 4 x 2
  std::vector<double> out(8);
  std::vector<std::int64_t> first = {0};
  // Only column 0 is examined, so row 0 survives with the NaN of its column 1 copied along.
  std::size_t kept = clean_rows(d.data(), 4, 2, first.data(), 1, false, out.data());
  CHECK_EQ(kept, 3u);  // row 2 has inf in column 0
  CHECK(std::isnan(out[1]));
  // With no column list and the flag set, every column counts: rows 0 and 2 go, rows 1 and 3 stay.
  CHECK_EQ(clean_rows(d.data(), 4, 2, nullptr, 0, true, out.data()), 2u);
  CHECK_EQ(clean_rows(d.data(), 0, 2, nullptr, 0, true, out.data()), 0u);
}

TEST("gather items copies the chosen rows of any item size, strided or not, on any number of workers") {
  // empty: nothing written
  std::vector<double> none_dst(2, -1.0);
  gather_items(nullptr, 8, 8, nullptr, 0, reinterpret_cast<unsigned char*>(none_dst.data()), 4);
  CHECK_EQ(none_dst[0], -1.0);
  // one row, NaN and infinity copied bit for bit
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> special = {nan, INFINITY, -0.0};
  std::vector<std::int64_t> pick = {2, 0, 1};
  std::vector<double> got(3);
  gather_items(reinterpret_cast<const unsigned char*>(special.data()), 8, 8, pick.data(), 3,
               reinterpret_cast<unsigned char*>(got.data()), 1);
  // -0.0 == 0.0 holds, so only the sign bit shows that the zero was copied unchanged.
  CHECK(std::signbit(got[0]) && got[0] == 0.0);
  CHECK(std::isnan(got[1]));
  CHECK(std::isinf(got[2]));
  // a column of a row-major matrix (stride of three doubles), rows repeated
  std::vector<double> matrix = {0, 10, 20, 1, 11, 21, 2, 12, 22};
  std::vector<std::int64_t> rows = {2, 2, 0};
  std::vector<double> col(3);
  // The stride is in bytes: 24 is one row of three doubles. The base is moved to column 1, so row
  // 2 reads matrix[7], which is 12.
  gather_items(reinterpret_cast<const unsigned char*>(matrix.data() + 1), 24, 8, rows.data(), 3,
               reinterpret_cast<unsigned char*>(col.data()), 2);
  CHECK_EQ(col[0], 12.0);
  CHECK_EQ(col[1], 12.0);
  CHECK_EQ(col[2], 10.0);
  // sizes around the threads' grain, every item size, one worker against many
  for (std::size_t n : {std::size_t(1), std::size_t(7), std::size_t(65535), std::size_t(65537), std::size_t(200003)}) {
    std::vector<std::int64_t> idx(n);
    // 7919 is prime and divides none of these n, so idx visits every row once in scattered order;
    // for n = 7 it is 0, 2, 4, 6, 1, 3, 5.
    for (std::size_t i = 0; i < n; ++i) idx[i] = static_cast<std::int64_t>((i * 7919) % n);
    for (std::size_t size : {std::size_t(1), std::size_t(2), std::size_t(4), std::size_t(8), std::size_t(3)}) {
      std::vector<unsigned char> src(n * size);
      // Neighbouring bytes differ by 31 modulo 256, so an item read one byte off, or from the next
      // row, does not match.
      for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<unsigned char>(i * 31 + 7);
      std::vector<unsigned char> one(n * size), many(n * size);
      gather_items(src.data(), static_cast<std::ptrdiff_t>(size), size, idx.data(), n, one.data(), 1);
      gather_items(src.data(), static_cast<std::ptrdiff_t>(size), size, idx.data(), n, many.data(), 8);
      bool same = one == many, right = true;
      // Only the one-worker result is compared with the source; the eight-worker result is covered
      // through its equality with it.
      for (std::size_t i = 0; i < n && right; ++i)
        right = std::memcmp(one.data() + i * size, src.data() + idx[i] * size, size) == 0;
      CHECK(same);
      CHECK(right);
    }
  }
}

TEST("the gather copies the chosen rows of a float column, counts their NaN and writes infinities as NaN, strided or not") {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const GatherCounts none = gather_infinite_as_missing(nullptr, 1, nullptr, 0, nullptr);
  CHECK_EQ(none.missing, std::size_t(0));
  CHECK_EQ(none.infinite, std::size_t(0));
  for (std::ptrdiff_t step : {std::ptrdiff_t(1), std::ptrdiff_t(3)}) {
    for (std::size_t n : {std::size_t(1), std::size_t(5), std::size_t(1031)}) {
      // Here the step counts doubles, not bytes. With a step of 3 the gaps hold 0.0, which no
      // finite value i - 0.5 can equal, so a read from a gap shows up.
      std::vector<double> src(n * static_cast<std::size_t>(step));
      // The tests run in order, so NaN wins where they overlap: i = 38 gives 3 modulo 7 and 5
      // modulo 11, and becomes NaN. The first infinities are at i = 5 and i = 6.
      for (std::size_t i = 0; i < n; ++i)
        src[i * static_cast<std::size_t>(step)] = i % 7 == 3    ? nan
                                                  : i % 11 == 5 ? -INFINITY
                                                  : i % 13 == 6 ? INFINITY
                                                                : double(i) - 0.5;
      // Two more rows than the source has, so some repeat: n = 5 gives 0, 4, 3, 2, 1, 0, 4. Counts
      // are per gathered row, repeats included.
      std::vector<std::int64_t> rows(n + 2);
      for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<std::int64_t>((i * 7919) % n);
      // 42 is neither NaN nor of the form i - 0.5, so a slot left unwritten fails the check below.
      std::vector<double> dst(rows.size(), 42.0);
      const GatherCounts got = gather_infinite_as_missing(src.data(), step, rows.data(), rows.size(), dst.data());
      std::size_t missing = 0, infinite = 0;
      bool right = true;
      for (std::size_t i = 0; i < rows.size(); ++i) {
        const double v = src[static_cast<std::size_t>(rows[i]) * static_cast<std::size_t>(step)];
        // Missing counts only the source's own NaN; infinities are tallied apart although both end
        // as NaN in dst.
        missing += std::isnan(v);
        infinite += std::isinf(v);
        // NaN never compares equal, even to itself, hence isnan for the rows that were not finite.
        right = right && (std::isfinite(v) ? dst[i] == v : std::isnan(dst[i]));
      }
      CHECK_EQ(got.missing, missing);
      CHECK_EQ(got.infinite, infinite);
      CHECK(right);
    }
  }
}
