// Text cells as integer codes, read straight from Arrow's string layout
// (a validity bitmap, offsets into one run of UTF-8 bytes): each distinct
// text its number in order of first appearance, as pandas.factorize numbers
// them, and -1 for a missing cell.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarsic {
namespace core {

// One Arrow chunk of a text column. Row i of the chunk is missing when bit
// (offset + i) of `validity` is 0 (no bitmap: none is missing); its text is
// bytes[offsets[offset + i] .. offsets[offset + i + 1]).
struct TextChunk {
  const std::uint8_t* validity = nullptr;
  const void* offsets = nullptr;
  bool wide = false;  // 64-bit offsets (Arrow's large_string), else 32-bit
  const char* bytes = nullptr;
  std::size_t offset = 0, size = 0;
};

struct TextFactors {
  std::vector<std::size_t> first;  // per code: the row where its text first appears
  bool missing = false;            // some row is missing
};

// The codes of the rows of the chunks, one after the other, into `out` (one
// per row of all chunks). More distinct texts than an int32 numbers are a
// ValueError.
TextFactors factor_text(const std::vector<TextChunk>& chunks, std::int32_t* out);

}  // namespace core
}  // namespace tarsic
