// One-hot encoding with a reference level and the per-feature effects of a
// linear predictor, over plain columns of numbers and integer codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarsic::core {

// One feature of an encoded table: a numerical column passed through, or the
// category codes of a categorical column expanded into `width` indicators.
struct EncodedBlock {
  const double* raw = nullptr;     // numerical: the column, one value per row
  const std::int64_t* codes = nullptr;  // categorical: category position, -1 unseen
  std::size_t width = 1;
};

// Position of every value among `categories` (sorted as numpy sorts, NaN
// last); -1 where the value is not a category. NaN matches a NaN category.
std::vector<std::int64_t> category_codes(const double* values, std::size_t n,
                                         const double* categories, std::size_t k);

// The row's indicator position in an n x k row-major block of 0/1 values,
// -1 where no indicator is set.
std::vector<std::int64_t> codes_from_indicators(const double* block, std::size_t n, std::size_t k);

// Fills `out` (column-major, n_rows x total width) with the blocks side by
// side. The first category of each categorical block is the reference level:
// its indicator column stays zero, and so do unseen categories.
void encode_table(const std::vector<EncodedBlock>& blocks, std::size_t n_rows, double* out);

// The block's contribution to the linear predictor for every row, `coefs`
// holding the block's `width` coefficients.
void add_block_effect(const EncodedBlock& block, std::size_t n_rows, const double* coefs,
                      double* out);

// ln(p / (1 - p)) with p clipped to [1e-7, 1 - 1e-7], so never infinite.
void clipped_logit(const double* p, std::size_t n, std::ptrdiff_t stride, double* out);

}  // namespace tarsic::core
