// The scan of what a model returned: NaN, infinities, foreign labels and
// probabilities that are out of range or do not sum to one, per row.
#include "check.hpp"
#include "core/output_checks.hpp"

#include <limits>
#include <vector>

using namespace tarsic::core;

namespace {
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
}  // namespace

TEST("predictions: empty, one row, NaN and infinities counted apart") {
  PredictionFaults none = scan_predictions(Strided{nullptr, 1, 0}, nullptr, 0);
  CHECK(none.nan == 0 && none.infinite == 0 && none.foreign == 0);
  const std::vector<double> one = {kNaN};
  CHECK(scan_predictions(Strided{one.data(), 1, 1}, nullptr, 0).nan == 1);
  const std::vector<double> v = {1.5, kNaN, kInf, -kInf, 0.0, kNaN};
  PredictionFaults f = scan_predictions(Strided{v.data(), 1, v.size()}, nullptr, 0);
  CHECK(f.nan == 2 && f.infinite == 2 && f.foreign == 0);
}

TEST("predictions: labels outside the classes, the first kept; strided column") {
  const double labels[] = {0.0, 1.0};
  // a column of a 6 x 2 row-major table: every other element
  const std::vector<double> t = {0, 9, 7, 9, 1, 9, kNaN, 9, -3, 9, 1, 9};
  PredictionFaults f = scan_predictions(Strided{t.data(), 2, 6}, labels, 2);
  CHECK(f.foreign == 2 && f.first_foreign == 7.0 && f.nan == 1);
  // sizes around vector widths: one foreign label at the very end
  for (std::size_t n : {7u, 8u, 9u, 15u, 16u, 17u, 33u}) {
    std::vector<double> w(n, 1.0);
    w.back() = 2.0;
    PredictionFaults g = scan_predictions(Strided{w.data(), 1, n}, labels, 2);
    CHECK(g.foreign == 1 && g.first_foreign == 2.0);
  }
}

TEST("probabilities: rows of NaN, out of range and unbalanced rows; tolerance") {
  const std::vector<double> p = {0.3, 0.7,       // fine
                                 kNaN, 0.5,      // NaN
                                 1.7, -0.7,      // out of range (sums to 1)
                                 0.6, 0.6,       // sums to 1.2
                                 1.0 + 1e-9, -1e-9,  // rounding: passes
                                 0.2, kInf,      // infinite
                                 kInf, kNaN};    // NaN wins
  ProbabilityFaults f = scan_probabilities(p.data(), 7, 2, 2, 1, 1e-6);
  CHECK(f.nan == 2 && f.infinite == 1 && f.out_of_range == 1 && f.unbalanced == 1);
  CHECK(f.first_out == 1.7);
  CHECK_NEAR(f.first_sum, 1.2, 1e-15);
  ProbabilityFaults empty = scan_probabilities(nullptr, 0, 2, 2, 1, 1e-6);
  CHECK(empty.nan == 0 && empty.infinite == 0 && empty.out_of_range == 0 && empty.unbalanced == 0);
}

TEST("probabilities: column-major layout and one column (no sum)") {
  // 3 x 2 column-major: column 0 is {0.1, 0.5, 0.2}, column 1 {0.9, 0.5, 0.3}
  const std::vector<double> c = {0.1, 0.5, 0.2, 0.9, 0.5, 0.3};
  ProbabilityFaults f = scan_probabilities(c.data(), 3, 2, 1, 3, 1e-6);
  CHECK(f.unbalanced == 1 && f.nan == 0 && f.infinite == 0);
  CHECK_NEAR(f.first_sum, 0.5, 1e-15);
  const std::vector<double> single = {0.2, 0.4, 1.3};
  ProbabilityFaults s = scan_probabilities(single.data(), 3, 1, 1, 1, 1e-6);
  CHECK(s.unbalanced == 0 && s.out_of_range == 1 && s.first_out == 1.3);
}

TEST("probabilities: faults in any block of a long table are counted, the first ones kept, 2 and 3 columns") {
  for (std::size_t cols : {2u, 3u}) {
    for (std::size_t rows : {255u, 256u, 257u, 513u, 1000u}) {
      std::vector<double> clean(rows * cols);
      for (std::size_t i = 0; i < rows; ++i) {
        double rest = 1.0;
        for (std::size_t j = 0; j + 1 < cols; ++j)
          rest -= (clean[i * cols + j] = 0.25 * static_cast<double>(j + 1) / static_cast<double>(cols));
        clean[i * cols + cols - 1] = rest;
      }
      const auto stride = static_cast<std::ptrdiff_t>(cols);
      ProbabilityFaults none = scan_probabilities(clean.data(), rows, cols, stride, 1, 1e-6);
      CHECK(none.nan == 0 && none.infinite == 0 && none.out_of_range == 0 && none.unbalanced == 0);

      std::vector<double> p = clean;
      const std::size_t last = rows - 1, mid = rows / 2 - 5, edge = rows > 300 ? 255 : 0;
      p[last * cols] = 1.5;      // out of range in the last row
      p[mid * cols + 1] = kNaN;  // NaN in the middle
      p[edge * cols] += 0.01;    // unbalanced at the end of the first block
      p[(edge + 1) * cols] = kInf;  // infinite at the start of the next
      ProbabilityFaults f = scan_probabilities(p.data(), rows, cols, stride, 1, 1e-6);
      CHECK(f.nan == 1 && f.infinite == 1 && f.out_of_range == 1 && f.unbalanced == 1);
      CHECK(f.first_out == 1.5);
      CHECK_NEAR(f.first_sum, 1.01, 1e-12);
    }
  }
}
