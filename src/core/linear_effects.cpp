/*
 * Turns categorical columns into integer codes, then either expands the codes into indicator
 * columns or adds their coefficients directly, without building the table. The codes from
 * category_codes or codes_from_indicators are what an EncodedBlock points to. encode_table and
 * add_block_effect both skip code 0 and codes outside the width, so they agree on which rows a
 * coefficient reaches.
 */
#include "core/linear_effects.hpp"

#include <algorithm>
#include <cmath>

namespace tarsic::core {

// Searches the numbers alone, since NaN would break the binary search's ordering. With categories
// 1, 3, NaN the value 3 gets 1, NaN gets 2, and 2 gets -1.
std::vector<std::int64_t> category_codes(const double* values, std::size_t n,
                                         const double* categories, std::size_t k) {
  // numpy sorts NaN after every number: the NaN category, if any, is last
  std::size_t finite = k;
  while (finite > 0 && std::isnan(categories[finite - 1])) --finite;
  const bool has_nan = finite < k;
  std::vector<std::int64_t> codes(n, -1);
  for (std::size_t i = 0; i < n; ++i) {
    const double v = values[i];
    if (std::isnan(v)) {
      if (has_nan) codes[i] = static_cast<std::int64_t>(finite);
      continue;
    }
    const double* end = categories + finite;
    const double* it = std::lower_bound(categories, end, v);
    if (it != end && *it == v) codes[i] = it - categories;
  }
  return codes;
}

// The first non-zero entry wins when a row has several, and NaN counts as set.
std::vector<std::int64_t> codes_from_indicators(const double* block, std::size_t n, std::size_t k) {
  std::vector<std::int64_t> codes(n, -1);
  for (std::size_t i = 0; i < n; ++i) {
    const double* row = block + i * k;
    for (std::size_t j = 0; j < k; ++j) {
      if (row[j] != 0.0) {
        codes[i] = static_cast<std::int64_t>(j);
        break;
      }
    }
  }
  return codes;
}

void encode_table(const std::vector<EncodedBlock>& blocks, std::size_t n_rows, double* out) {
  double* col = out;
  for (const EncodedBlock& b : blocks) {
    // A raw block fills exactly one column, whatever its width says.
    if (b.codes == nullptr) {
      std::copy(b.raw, b.raw + n_rows, col);
      col += n_rows;
      continue;
    }
    std::fill(col, col + b.width * n_rows, 0.0);
    for (std::size_t i = 0; i < n_rows; ++i) {
      const std::int64_t c = b.codes[i];
      // code 0 is the reference level and stays all zeros
      if (c > 0 && static_cast<std::size_t>(c) < b.width) col[static_cast<std::size_t>(c) * n_rows + i] = 1.0;
    }
    col += b.width * n_rows;
  }
}

// Adds to `out` without clearing it, so the caller sets the starting values and calls this once
// per block.
void add_block_effect(const EncodedBlock& block, std::size_t n_rows, const double* coefs,
                      double* out) {
  if (block.codes == nullptr) {
    const double c = coefs[0];
    for (std::size_t i = 0; i < n_rows; ++i) out[i] += c * block.raw[i];
    return;
  }
  for (std::size_t i = 0; i < n_rows; ++i) {
    const std::int64_t code = block.codes[i];
    if (code > 0 && static_cast<std::size_t>(code) < block.width) out[i] += coefs[code];
  }
}

void clipped_logit(const double* p, std::size_t n, std::ptrdiff_t stride, double* out) {
  constexpr double lo = 1e-07, hi = 1.0 - 1e-07;
  for (std::size_t i = 0; i < n; ++i) {
    // The limits map to about -16.1 and 16.1; NaN passes through the clamp and stays NaN.
    const double v = std::clamp(p[static_cast<std::ptrdiff_t>(i) * stride], lo, hi);
    out[i] = std::log(v / (1.0 - v));
  }
}

}  // namespace tarsic::core
