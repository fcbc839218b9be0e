// Edge layouts of the text codes kernel: empty, one row, a chunk that starts
// inside its buffers, 32- and 64-bit offsets, missing rows with and without a
// bitmap, empty texts, texts around the 8-byte step of the hash, many
// distinct texts (the table grows), several chunks numbered as one column,
// texts alike in their first 16 bytes and texts near the end of their bytes.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "check.hpp"
#include "core/errors.hpp"
#include "core/text_codes.hpp"

using namespace tarsic::core;

namespace {

// An Arrow-like string chunk built from optional texts (nullptr: missing).
struct Built {
  std::vector<std::uint8_t> validity;
  std::vector<std::int32_t> narrow;
  std::vector<std::int64_t> wide;
  std::string bytes;
  TextChunk chunk(bool use_wide, std::size_t offset, std::size_t size, bool bitmap = true) const {
    TextChunk c;
    c.validity = bitmap ? validity.data() : nullptr;
    c.offsets = use_wide ? static_cast<const void*>(wide.data()) : static_cast<const void*>(narrow.data());
    c.wide = use_wide;
    c.bytes = bytes.data();
    c.offset = offset;
    c.size = size;
    return c;
  }
};

Built build(const std::vector<const char*>& cells) {
  Built b;
  b.validity.assign((cells.size() + 7) / 8 + 1, 0);
  b.narrow.push_back(0);
  b.wide.push_back(0);
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (cells[i]) {
      b.validity[i >> 3] |= static_cast<std::uint8_t>(1u << (i & 7));
      b.bytes += cells[i];
    }
    b.narrow.push_back(static_cast<std::int32_t>(b.bytes.size()));
    b.wide.push_back(static_cast<std::int64_t>(b.bytes.size()));
  }
  return b;
}

// The codes pandas.factorize gives: first appearance order, -1 for missing.
std::vector<std::int32_t> reference(const std::vector<const char*>& cells) {
  std::unordered_map<std::string, std::int32_t> seen;
  std::vector<std::int32_t> out;
  for (const char* c : cells) {
    if (!c) {
      out.push_back(-1);
      continue;
    }
    auto it = seen.emplace(c, static_cast<std::int32_t>(seen.size())).first;
    out.push_back(it->second);
  }
  return out;
}

void layouts() {
  std::vector<std::int32_t> none;
  TextFactors empty = factor_text({}, none.data());
  CHECK(empty.first.empty() && !empty.missing);

  const std::vector<const char*> cells = {"b", "", nullptr, "abcdefgh", "abcdefghi", "b", "", "abcdefgh",
                                          nullptr, "abcdefg", "abcdefghi", "zz"};
  Built b = build(cells);
  const std::vector<std::int32_t> want = reference(cells);
  for (bool wide : {false, true}) {
    std::vector<std::int32_t> out(cells.size(), 99);
    TextFactors f = factor_text({b.chunk(wide, 0, cells.size())}, out.data());
    CHECK(out == want);
    CHECK(f.missing && f.first.size() == 6);
    CHECK(f.first[0] == 0 && f.first[1] == 1 && f.first[2] == 3 && f.first[4] == 9 && f.first[5] == 11);
  }

  // one row; a chunk starting at row 5 of its buffers (bitmap read at bit 5 on)
  std::vector<std::int32_t> one(1, 99);
  CHECK(factor_text({b.chunk(true, 3, 1)}, one.data()).first.size() == 1 && one[0] == 0);
  std::vector<std::int32_t> tail(7, 99);
  TextFactors t = factor_text({b.chunk(false, 5, 7)}, tail.data());
  std::vector<const char*> rest(cells.begin() + 5, cells.end());
  CHECK(tail == reference(rest) && t.missing && t.first[0] == 0);

  // no bitmap: no row is missing, a null cell reads as its (empty) text
  std::vector<std::int32_t> all(cells.size(), 99);
  TextFactors nb = factor_text({b.chunk(false, 0, cells.size(), false)}, all.data());
  CHECK(!nb.missing && all[2] == 1 && all[8] == 1);

  // two chunks numbered as one column: the second's rows continue the first's
  std::vector<std::int32_t> split(cells.size(), 99);
  TextFactors two = factor_text({b.chunk(false, 0, 4), b.chunk(true, 4, cells.size() - 4)}, split.data());
  CHECK(split == want && two.first[4] == 5 + 4);
}

void many() {
  // enough distinct texts to grow the table several times, each repeated
  std::vector<std::string> texts;
  for (int i = 0; i < 5000; ++i) texts.push_back("t" + std::to_string(i * 7919 % 5000));
  std::vector<const char*> cells;
  for (int r = 0; r < 3; ++r)
    for (const std::string& s : texts) cells.push_back(s.c_str());
  Built b = build(cells);
  std::vector<std::int32_t> out(cells.size());
  TextFactors f = factor_text({b.chunk(true, 0, cells.size())}, out.data());
  CHECK(out == reference(cells) && f.first.size() == 5000 && !f.missing);
}

// Texts alike in their first 16 bytes, of 16 and 17 bytes, and the same
// short texts again in the last rows, whose 16 bytes run past the chunk's end
// (there the kernel reads them byte by byte): every spelling one code.
void alike() {
  const std::vector<const char*> cells = {"abcdefghijklmnop", "abcdefghijklmnopq", "abcdefghijklmnopr",
                                          "abcdefghijklmnopqrstuvwxyz0123456", "x", "abcdefghijklmnop",
                                          "abcdefghijklmnopqrstuvwxyz0123457", "abcdefghijklmnopq", "level7",
                                          "x", "level7", "abcdefghijklmnop", "x"};
  Built b = build(cells);
  for (bool wide : {false, true})
    for (std::size_t from : {std::size_t{0}, std::size_t{4}}) {
      std::vector<std::int32_t> out(cells.size() - from, 99);
      factor_text({b.chunk(wide, from, cells.size() - from)}, out.data());
      CHECK(out == reference(std::vector<const char*>(cells.begin() + static_cast<std::ptrdiff_t>(from), cells.end())));
    }
}

}  // namespace

TEST("text codes: layouts") { layouts(); }
TEST("text codes: texts alike in their first bytes, and read near the chunk's end") { alike(); }
TEST("text codes: many distinct texts") { many(); }
