// Edge layouts of the imputer and binning kernels: empty, one row, strided
// (a column of a row-major matrix), NaN, markers and specials, ties.
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "check.hpp"
#include "core/errors.hpp"
#include "core/gap_fill.hpp"

using namespace tarsic::core;
using check::same;

namespace {
const double kNaN = std::numeric_limits<double>::quiet_NaN();

Strided col(const std::vector<double>& v, std::ptrdiff_t stride = 1) {
  return {v.data(), stride, stride ? v.size() / static_cast<std::size_t>(stride) : 0};
}

void fit_cases() {
  std::vector<double> empty;
  ColumnFill f = fit_fill(col(empty), kNaN, nullptr, 0, FillStrategy::Mean);
  CHECK(std::isnan(f.value) && !f.has_missing && f.n_valid == 0);

  std::vector<double> one = {4.0};
  for (auto s : {FillStrategy::Mean, FillStrategy::Median, FillStrategy::MostFrequent})
    CHECK(fit_fill(col(one), kNaN, nullptr, 0, s).value == 4.0);

  // marker -1 and special 999 leave the statistic; NaN flags as missing
  std::vector<double> v = {1.0, -1.0, 999.0, kNaN, 3.0, 2.0};
  const double sp[] = {999.0, 5.0};
  ColumnFill g = fit_fill(col(v), -1.0, sp, 2, FillStrategy::Mean);
  CHECK(g.has_missing && g.special[0] == 1 && g.special[1] == 0 && g.n_valid == 3 && g.value == 2.0);
  CHECK(fit_fill(col(v), -1.0, sp, 2, FillStrategy::Median).value == 2.0);

  // a NaN marker or special never matches by equality
  const double nan_sp[] = {kNaN};
  ColumnFill h = fit_fill(col(v), kNaN, nan_sp, 1, FillStrategy::Mean);
  CHECK(h.special[0] == 0 && h.n_valid == 5);

  // even counts: the median is the mean of the middle pair; the mode's ties go to the smallest
  std::vector<double> even = {4.0, 1.0, 3.0, 2.0};
  CHECK(fit_fill(col(even), kNaN, nullptr, 0, FillStrategy::Median).value == 2.5);
  std::vector<double> tie = {5.0, 2.0, 5.0, 2.0, 7.0};
  CHECK(fit_fill(col(tie), kNaN, nullptr, 0, FillStrategy::MostFrequent).value == 2.0);

  // strided: every other element of a row-major 2-column matrix
  std::vector<double> m = {1.0, 100.0, kNaN, 100.0, 3.0, 100.0};
  ColumnFill s = fit_fill(col(m, 2), kNaN, nullptr, 0, FillStrategy::Mean);
  CHECK(s.has_missing && s.n_valid == 2 && s.value == 2.0);

  // all missing: NaN
  std::vector<double> gone = {kNaN, kNaN};
  CHECK(std::isnan(fit_fill(col(gone), kNaN, nullptr, 0, FillStrategy::MostFrequent).value));

  // a long column: the compensated mean is exact on values whose plain sum drifts
  std::vector<double> longv(100003, 0.1);
  longv[7] = 1e8;
  double expect = (1e8 + 0.1 * 100002) / 100003;
  CHECK(std::fabs(fit_fill(col(longv), kNaN, nullptr, 0, FillStrategy::Mean).value - expect) <= 1e-12 * expect);
}

void apply_cases() {
  std::vector<double> v = {1.0, -1.0, 999.0, kNaN, 3.0};
  const double sp[] = {999.0};
  std::vector<double> out(5), miss(5), spec(5);
  double* specs[] = {spec.data()};
  apply_fill(col(v), -1.0, sp, 1, 7.0, out.data(), miss.data(), specs);
  const double want[] = {1.0, 7.0, 7.0, 7.0, 3.0}, want_miss[] = {0, 1, 0, 1, 0}, want_sp[] = {0, 0, 1, 0, 0};
  for (int i = 0; i < 5; ++i) CHECK(out[i] == want[i] && miss[i] == want_miss[i] && spec[i] == want_sp[i]);
  // no indicator buffers asked for; a NaN fill leaves cells empty
  apply_fill(col(v), -1.0, sp, 1, kNaN, out.data(), nullptr, nullptr);
  CHECK(std::isnan(out[1]) && out[0] == 1.0);
  std::vector<double> empty, none;
  apply_fill(col(empty), kNaN, nullptr, 0, 0.0, none.data(), nullptr, nullptr);
  // a column long enough to be split into ranges, strided: every cell its own
  const std::size_t n = 3 * 65536 + 7;
  std::vector<double> wide(2 * n);
  for (std::size_t i = 0; i < n; ++i) wide[2 * i] = i % 5 == 0 ? kNaN : i % 7 == 0 ? 999.0 : static_cast<double>(i);
  std::vector<double> lo(n), lm(n), ls(n);
  double* lspecs[] = {ls.data()};
  apply_fill(col(wide, 2), kNaN, sp, 1, -2.0, lo.data(), lm.data(), lspecs);
  bool all_right = true;
  for (std::size_t i = 0; i < n; ++i) {
    const bool gap = i % 5 == 0, special = !gap && (i % 7 == 0 || i == 999);
    all_right = all_right && lm[i] == (gap ? 1.0 : 0.0) && ls[i] == (special ? 1.0 : 0.0) &&
                lo[i] == (gap || special ? -2.0 : wide[2 * i]);
  }
  CHECK(all_right);
  std::vector<std::int64_t> codes(n);
  const double cut[] = {1000.0, 100000.0};
  bin_codes(col(wide, 2), cut, 2, codes.data());
  bool codes_right = true;
  for (std::size_t i = 0; i < n; ++i) {
    const double v = wide[2 * i];
    codes_right = codes_right && codes[i] == (std::isnan(v) ? 2 : v >= 100000.0 ? 2 : v >= 1000.0 ? 1 : 0);
  }
  CHECK(codes_right);
}

void bin_cases() {
  const double interior[] = {1.0, 2.0};
  std::vector<double> v = {-5, 0, 0.5, 1, 3.9, 4, 10, kNaN};
  std::vector<std::int64_t> codes(v.size());
  bin_codes(col(v), interior, 2, codes.data());
  const std::int64_t want[] = {0, 0, 0, 1, 2, 2, 2, 2};
  for (std::size_t i = 0; i < v.size(); ++i) CHECK(codes[i] == want[i]);
  // one bin: no interior edge, every value gets 0 but NaN too
  bin_codes(col(v), nullptr, 0, codes.data());
  for (auto c : codes) CHECK(c == 0);
  // equal interior edges: the code between them never occurs
  const double twice[] = {1.0, 1.0};
  std::vector<double> at = {1.0};
  std::int64_t c1;
  bin_codes(col(at), twice, 2, &c1);
  CHECK(c1 == 2);
  const double falling[] = {2.0, 1.0};
  CHECK_THROWS(bin_codes(col(v), falling, 2, codes.data()), ValueError);
  // strided values
  std::vector<double> m = {0.5, 9.0, 1.5, 9.0, 2.5, 9.0};
  std::vector<std::int64_t> sc(3);
  bin_codes(col(m, 2), interior, 2, sc.data());
  CHECK(sc[0] == 0 && sc[1] == 1 && sc[2] == 2);

  // few edges are counted, many searched: both give the upper bound, at
  // every count of edges around the switch and with repeated edges and infinities
  for (std::size_t n_edges : {1, 2, 7, 31, 32, 33, 64}) {
    std::vector<double> e(n_edges);
    for (std::size_t k = 0; k < n_edges; ++k) e[k] = std::floor(static_cast<double>(k) / 2.0) - 3.0;
    e.back() = HUGE_VAL;
    std::vector<double> xs;
    for (int i = -80; i <= 80; ++i) xs.push_back(i / 4.0);
    xs.push_back(kNaN);
    xs.push_back(-HUGE_VAL);
    xs.push_back(HUGE_VAL);
    std::vector<std::int64_t> got(xs.size());
    bin_codes(col(xs), e.data(), n_edges, got.data());
    for (std::size_t i = 0; i < xs.size(); ++i) {
      const std::int64_t want_code =
          std::isnan(xs[i]) ? static_cast<std::int64_t>(n_edges)
                            : static_cast<std::int64_t>(std::upper_bound(e.begin(), e.end(), xs[i]) - e.begin());
      CHECK(got[i] == want_code);
    }
  }
  // an empty column writes nothing
  bin_codes(col(std::vector<double>{}), interior, 2, nullptr);

  const double edges[] = {0.0, 1.0, 2.0, 4.0};
  const std::int64_t in[] = {0, 1, 2, -1, -3};
  double mids[5];
  CHECK(bin_midpoints(in, 5, edges, 4, mids) == 5);
  const double want_mid[] = {0.5, 1.5, 3.0, 3.0, 0.5};
  for (int i = 0; i < 5; ++i) CHECK(mids[i] == want_mid[i]);
  const std::int64_t bad[] = {0, 3}, low[] = {-4};
  CHECK(bin_midpoints(bad, 2, edges, 4, mids) == 1);
  CHECK(bin_midpoints(low, 1, edges, 4, mids) == 0);
  CHECK(bin_midpoints(in, 0, edges, 4, mids) == 0);
  CHECK(bin_midpoints(in, 1, edges, 0, mids) == 0);   // no edges: every code out of range
}
}  // namespace

TEST("gap fill: fitted fills") { fit_cases(); }
TEST("gap fill: applying fills") { apply_cases(); }
TEST("gap fill: bin codes and mid-points") { bin_cases(); }
