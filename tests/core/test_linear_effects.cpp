// Encoding with a reference level and per-block effects.
#include "check.hpp"
#include "core/linear_effects.hpp"

#include <cmath>
#include <vector>

using namespace tarsic::core;

TEST("category codes: sorted categories, NaN category, unseen values") {
  std::vector<double> cats = {1.0, 2.0, std::nan("")};
  std::vector<double> v = {2.0, 3.0, std::nan(""), 1.0};
  // A code is the position in the category list, and -1 marks a value that is not in it. NaN
  // compares unequal to itself, so matching the NaN category at position 2 takes more than ==.
  auto c = category_codes(v.data(), v.size(), cats.data(), cats.size());
  CHECK(c == (std::vector<std::int64_t>{1, -1, 2, 0}));
}

TEST("encoded table drops the reference level and sums block effects") {
  std::vector<double> num = {0.5, -1.0, 2.0};
  std::vector<std::int64_t> codes = {0, 2, -1};
  std::vector<EncodedBlock> blocks = {{num.data(), nullptr, 1}, {nullptr, codes.data(), 3}};
  // The table is stored column by column for 3 rows: the numeric column first, then three
  // indicator columns. The reference level keeps a column of zeros. The -9.0 fill exposes cells
  // that were not written.
  std::vector<double> out(3 * 4, -9.0);
  encode_table(blocks, 3, out.data());
  CHECK_EQ(out[0], 0.5);           // numeric column passed through
  CHECK_EQ(out[3 + 0], 0.0);       // reference level stays zero
  CHECK_EQ(out[3 * 3 + 1], 1.0);   // row 1, category 2
  CHECK_EQ(out[3 * 2 + 2], 0.0);   // unseen: no indicator
  std::vector<double> coef = {10.0, 20.0, 30.0}, eff(3, 0.0);
  // Code 2 picks coef[2] = 30 for row 1. Row 0 has the reference code and gets nothing, although
  // coef[0] is 10.
  add_block_effect(blocks[1], 3, coef.data(), eff.data());
  CHECK_EQ(eff[1], 30.0);
  CHECK_EQ(eff[0], 0.0);
  // The indicators are read row by row: 0, 1, 0 gives code 1, and a row of zeros gives -1.
  std::vector<double> ind = {0, 1, 0, 0, 0, 0};
  auto back = codes_from_indicators(ind.data(), 2, 3);
  CHECK(back == (std::vector<std::int64_t>{1, -1}));
}

TEST("clipped logit is finite at 0 and 1 and reads strided input") {
  // The 9s fill the gaps of stride 2 and would be invalid as probabilities.
  std::vector<double> p = {0.0, 9, 1.0, 9, 0.5, 9};
  std::vector<double> out(3);
  clipped_logit(p.data(), 3, 2, out.data());
  CHECK(std::isfinite(out[0]) && out[0] < -16);
  CHECK(std::isfinite(out[1]) && out[1] > 16);
  CHECK_EQ(out[2], 0.0);
}
