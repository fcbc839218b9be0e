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

// The head words and the size in one multiply-mix (labels are mostly that
// short), then the rest a word at a time.
inline __attribute__((always_inline)) std::uint64_t hash_of(const Text& t) {
  std::uint64_t h = mix(t.head[0] ^ (t.head[1] * 0x9E3779B97F4A7C15ULL) ^ (t.size * 0xC2B2AE3D27D4EB4FULL));
  if (t.size <= 16) return h;
  for (std::size_t i = 16; i + 8 <= t.size; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, t.data + i, 8);
    h = mix(h ^ w);
  }
  if (t.size % 8) {
    std::uint64_t w = 0;
    std::memcpy(&w, t.data + t.size - t.size % 8, t.size % 8);
    h = mix(h ^ w);
  }
  return h;
}

// text_of without a loop over the bytes: the 16 bytes from `p` read as two
// words and cut to the text's size. Only where 16 bytes lie within the
// chunk's bytes, and on a little-endian machine, where the words read are
// those text_of packs.
inline Text text_of_16(const char* p, std::size_t n) {
  std::uint64_t w[2];
  std::memcpy(w, p, 16);
  const auto keep = [](std::size_t bytes) { return bytes >= 8 ? ~0ULL : (1ULL << (8 * bytes)) - 1; };
  w[0] &= keep(n);
  w[1] = n > 8 ? w[1] & keep(n - 8) : 0;
  return Text{p, n, {w[0], w[1]}};
}

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr bool kLittleEndian = true;
#else
constexpr bool kLittleEndian = false;
#endif

// Open addressing on a power-of-two table of codes, kept at most half full.
// Each slot holds its text's head words and size beside its code, so a row
// of a short text is matched with one read of one slot.
class Codes {
 public:
  // roomy from the start: a column of few labels then meets no collision, whose
  // probe would be a branch missed on every other row
  Codes() : slots_(1024) {}

  __attribute__((always_inline)) std::int32_t code(const Text& t, std::size_t row, TextFactors& out) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = static_cast<std::size_t>(hash_of(t)) & mask;
    for (;;) {
      const Slot& s = slots_[i];
      if (s.code < 0) break;
      if (s.head[0] == t.head[0] && s.head[1] == t.head[1] && s.size == t.size &&
          (t.size <= 16 || same(texts_[static_cast<std::size_t>(s.code)], t)))
        return s.code;
      i = (i + 1) & mask;
    }
    return insert(t, row, out, i);
  }

 private:
  // a new text, into the empty slot i: rare, so kept out of the row loop
  __attribute__((noinline)) std::int32_t insert(const Text& t, std::size_t row, TextFactors& out, std::size_t i) {
    if (texts_.size() >= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
      throw ValueError("a text column has more distinct values than can be numbered");
    const auto c = static_cast<std::int32_t>(texts_.size());
    texts_.push_back(t);
    out.first.push_back(row);
    slots_[i] = Slot{{t.head[0], t.head[1]}, t.size, c};
    if (2 * texts_.size() > slots_.size()) grow();
    return c;
  }

  struct Slot {
    std::uint64_t head[2] = {0, 0};
    std::size_t size = 0;
    std::int32_t code = -1;
  };

  void grow() {
    std::vector<Slot> wider(slots_.size() * 2);
    const std::size_t mask = wider.size() - 1;
    for (const Slot& s : slots_) {
      if (s.code < 0) continue;
      std::size_t i = static_cast<std::size_t>(hash_of(texts_[static_cast<std::size_t>(s.code)])) & mask;
      while (wider[i].code >= 0) i = (i + 1) & mask;
      wider[i] = s;
    }
    slots_.swap(wider);
  }

  std::vector<Slot> slots_;
  std::vector<Text> texts_;
};

template <class Offset>
void factor_chunk(const TextChunk& ch, std::size_t row0, Codes& codes, TextFactors& out, std::int32_t* dst) {
  const auto* off = static_cast<const Offset*>(ch.offsets);
  // the bytes the chunk's rows span: a read of 16 from a row's start stays within them
  const std::size_t span = ch.size ? static_cast<std::size_t>(off[ch.offset + ch.size]) : 0;
  for (std::size_t i = 0; i < ch.size; ++i) {
    const std::size_t at = ch.offset + i;
    if (ch.validity && !((ch.validity[at >> 3] >> (at & 7)) & 1)) {
      dst[i] = -1;
      out.missing = true;
      continue;
    }
    const auto begin = static_cast<std::size_t>(off[at]), end = static_cast<std::size_t>(off[at + 1]);
    const std::size_t n = end - begin;
    const Text t = kLittleEndian && ch.bytes && n <= 16 && begin + 16 <= span ? text_of_16(ch.bytes + begin, n)
                                                                              : text_of(ch.bytes ? ch.bytes + begin : nullptr, n);
    dst[i] = codes.code(t, row0 + i, out);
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
