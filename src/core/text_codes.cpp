#include "core/text_codes.hpp"

#include <cstring>
#include <limits>
#include <string>

#include "core/errors.hpp"

namespace tarsic::core {

namespace {

// A text with its first 16 bytes packed into two words: short texts (most
// category labels) compare and hash by the words alone.
struct Text {
  const char* data;
  std::size_t size;
  std::uint64_t head[2];
};

Text text_of(const char* p, std::size_t n) {
  std::uint64_t a = 0, b = 0;
  const std::size_t m = n < 8 ? n : 8, m2 = n < 16 ? n : 16;
  for (std::size_t i = 0; i < m; ++i) a |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  for (std::size_t i = 8; i < m2; ++i)
    b |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])) << (8 * (i - 8));
  return Text{p, n, {a, b}};
}

bool same(const Text& a, const Text& b) {
  if (a.size != b.size || a.head[0] != b.head[0] || a.head[1] != b.head[1]) return false;
  return a.size <= 16 || std::memcmp(a.data + 16, b.data + 16, a.size - 16) == 0;
}

std::uint64_t mix(std::uint64_t h) {
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDULL;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ULL;
  return h ^ (h >> 33);
}

std::uint64_t hash_of(const Text& t) {
  std::uint64_t h = mix(t.head[0] ^ (0x9E3779B97F4A7C15ULL * (t.size + 1))) ^ t.head[1];
  for (std::size_t i = 16; i + 8 <= t.size; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, t.data + i, 8);
    h = mix(h ^ w);
  }
  if (t.size > 16 && t.size % 8) {
    std::uint64_t w = 0;
    std::memcpy(&w, t.data + t.size - t.size % 8, t.size % 8);
    h ^= w;
  }
  return mix(h);
}

// Open addressing on a power-of-two table of codes, kept at most half full.
class Codes {
 public:
  Codes() : slots_(16, -1) {}

  std::int32_t code(const Text& t, std::size_t row, TextFactors& out) {
    const std::uint64_t h = hash_of(t);
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = static_cast<std::size_t>(h) & mask;
    for (;;) {
      const std::int32_t c = slots_[i];
      if (c < 0) break;
      if (hashes_[static_cast<std::size_t>(c)] == h && same(texts_[static_cast<std::size_t>(c)], t)) return c;
      i = (i + 1) & mask;
    }
    if (texts_.size() >= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
      throw ValueError("a text column has more distinct values than can be numbered");
    const auto c = static_cast<std::int32_t>(texts_.size());
    texts_.push_back(t);
    hashes_.push_back(h);
    out.first.push_back(row);
    slots_[i] = c;
    if (2 * texts_.size() > slots_.size()) grow();
    return c;
  }

 private:
  void grow() {
    std::vector<std::int32_t> wider(slots_.size() * 2, -1);
    const std::size_t mask = wider.size() - 1;
    for (std::size_t c = 0; c < texts_.size(); ++c) {
      std::size_t i = static_cast<std::size_t>(hashes_[c]) & mask;
      while (wider[i] >= 0) i = (i + 1) & mask;
      wider[i] = static_cast<std::int32_t>(c);
    }
    slots_.swap(wider);
  }

  std::vector<std::int32_t> slots_;
  std::vector<Text> texts_;
  std::vector<std::uint64_t> hashes_;
};

template <class Offset>
void factor_chunk(const TextChunk& ch, std::size_t row0, Codes& codes, TextFactors& out, std::int32_t* dst) {
  const auto* off = static_cast<const Offset*>(ch.offsets);
  for (std::size_t i = 0; i < ch.size; ++i) {
    const std::size_t at = ch.offset + i;
    if (ch.validity && !((ch.validity[at >> 3] >> (at & 7)) & 1)) {
      dst[i] = -1;
      out.missing = true;
      continue;
    }
    const auto begin = static_cast<std::size_t>(off[at]), end = static_cast<std::size_t>(off[at + 1]);
    dst[i] = codes.code(text_of(ch.bytes ? ch.bytes + begin : nullptr, end - begin), row0 + i, out);
  }
}

}  // namespace

TextFactors factor_text(const std::vector<TextChunk>& chunks, std::int32_t* out) {
  TextFactors f;
  Codes codes;
  std::size_t row = 0;
  for (const TextChunk& ch : chunks) {
    if (ch.wide)
      factor_chunk<std::int64_t>(ch, row, codes, f, out + row);
    else
      factor_chunk<std::int32_t>(ch, row, codes, f, out + row);
    row += ch.size;
  }
  return f;
}

}  // namespace tarsic::core
