// The segment kernels that fill large unzeroed arrays, run on fresh memory that
// holds a poison pattern (this build defines TARSIC_POISON_FRESH): every row
// position and code they hand back must be one they wrote, for empty, one-row,
// strided and NaN/inf columns and sizes around the vector widths, the cut's
// blocks and the huge-page size; and the means gathered while grouping.
#include "check.hpp"
#include "core/large_alloc.hpp"
#include "core/metrics.hpp"
#include "core/segment_scores.hpp"
#include "core/segments.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <vector>

// CHECK that names the case it failed on.
#define CHECK_SAYS(cond, what)                                             \
  do {                                                                     \
    if (!(cond)) {                                                         \
      std::ostringstream said_;                                            \
      said_ << "CHECK(" #cond "): " << what;                               \
      check::fail(__FILE__, __LINE__, said_.str());                        \
    }                                                                      \
  } while (0)

using namespace tarsic::core;

namespace {

// NaN compares unequal even to itself, so results that may hold it are compared further down by
// their bytes with memcmp, not with ==.
const double NaN = std::numeric_limits<double>::quiet_NaN();
const double Inf = std::numeric_limits<double>::infinity();

// Row positions of every segment by a plain loop.
std::vector<std::vector<int64_t>> rows_by_loop(const int32_t* codes, std::size_t n, int k) {
  // A negative k gives no lists; cast to size_t without the max, it would ask for an enormous
  // vector.
  std::vector<std::vector<int64_t>> out(static_cast<std::size_t>(std::max(k, 0)));
  // Rows are visited in ascending order, so each list is ascending, and same_groups holds the
  // kernels to that order. Codes outside 0 to k - 1 are dropped. With codes {1, -1, 0, 1} and k =
  // 2 the result is {{2}, {0, 3}}.
  for (std::size_t i = 0; i < n; ++i)
    if (codes[i] >= 0 && codes[i] < k) out[static_cast<std::size_t>(codes[i])].push_back(static_cast<int64_t>(i));
  return out;
}

// Compares the packed form with the lists: segment s owns counts[s] entries of order, starting at
// offsets[s]. The lists {{2}, {0, 3}} match counts {1, 2}, offsets {0, 1, 3} and order {2, 0, 3}.
// The sizes are tested first because the loop below indexes counts and offsets by segment.
bool same_groups(const Groups& g, const std::vector<std::vector<int64_t>>& want) {
  if (g.counts.size() != want.size() || g.offsets.size() != want.size() + 1) return false;
  for (std::size_t s = 0; s < want.size(); ++s) {
    if (g.counts[s] != static_cast<int64_t>(want[s].size())) return false;
    for (std::size_t r = 0; r < want[s].size(); ++r)
      if (g.order[static_cast<std::size_t>(g.offsets[s]) + r] != want[s][r]) return false;
  }
  // The last offset has to equal the length of order, so surplus positions after the last segment
  // fail too. With no segments offsets still has one entry, which keeps back() valid.
  return g.order.size() == static_cast<std::size_t>(g.offsets.back());
}

// How many int64_t fit in kHuge bytes. sizes() takes one less and three more, so arrays of row
// positions fall on both sides of that size.
const std::size_t kHugeRows = LargeAllocator<int64_t>::kHuge / sizeof(int64_t);

std::vector<std::size_t> sizes() {
  return {0, 1, 2, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 511, 512, 513, 65535, 65537, kHugeRows - 1,
          kHugeRows + 3};
}

}  // namespace

TEST("fresh large arrays hold the poison pattern in this build") {
  // The other tests lean on this: without the poison, an entry that a kernel forgot could happen
  // to read as zero, which is a valid code and row position, and go unnoticed.
  CHECK(kPoisonFresh);
  for (std::size_t n : {std::size_t{3}, kHugeRows + 1}) {
    std::vector<int64_t, LargeAllocator<int64_t>> ints;
    // resize must leave the elements as the allocator handed them over. Were they
    // value-initialised, they would read 0 and the pattern would be gone.
    ints.resize(n);
    int64_t pattern;
    // With 0xAB in each byte the top bit is set, so the int64_t is negative and cannot be mistaken
    // for a row position.
    std::memset(&pattern, 0xAB, sizeof pattern);
    CHECK(ints.front() == pattern && ints.back() == pattern);
    std::vector<double, LargeAllocator<double>> reals;
    reals.resize(n);
    // Doubles are held to NaN, not to the byte pattern: 0xAB repeated is an ordinary finite
    // double, while a NaN carries through any sum that picks it up.
    CHECK(std::isnan(reals.front()) && std::isnan(reals.back()));
  }
}

TEST("rows of every segment written before they are read, on poisoned memory") {
  std::mt19937 gen(7);
  for (std::size_t n : sizes())
    for (int k : {0, 1, 3, 10, 300}) {
      // The draw modulo k + 2, less 1, runs from -1 to k, so codes below and above the valid range
      // both turn up; for k = 3 that is -1 to 3. The modulus stays at least 2 when k is 0. The
      // runs of code 3, five rows in each 97, belong to a segment only when k is 10 or 300.
      std::vector<int32_t> codes(n);
      // codes of no segment (-1 and k and beyond) mixed in, and a run of one segment
      for (std::size_t i = 0; i < n; ++i)
        codes[i] = i % 97 < 5 ? 3 : static_cast<int32_t>(gen() % static_cast<unsigned>(k + 2)) - 1;
      Groups g = group_rows(codes.data(), n, k);
      CHECK_SAYS(same_groups(g, rows_by_loop(codes.data(), n, k)), "n " << n << ", k " << k);
    }
  std::vector<int32_t> none(kHugeRows + 3, -1);  // no row in any segment: an empty order
  Groups g = group_rows(none.data(), none.size(), 4);
  // order must end up as long as the rows actually held, here 0, and not as long as the input.
  CHECK(g.order.empty() && g.offsets.back() == 0);
}

TEST("cuts into a poisoned codes array and their groups, as the segment tests make them") {
  std::mt19937 gen(11);
  std::normal_distribution<double> normal;
  const std::vector<double> edges{-1.5, -0.5, 0.0, 0.5, 1.5};
  const std::vector<double> down{2.0, 1.0, 0.0, -1.0};  // decreasing edges cut by the other rule
  for (std::size_t n : sizes()) {
    // a row-major table of three columns, one holding NaN and infinities
    std::vector<double> table(3 * n);
    // The conditions on the middle column are tried in turn, so NaN wins where the divisors meet:
    // row 0 and row 221 (13 * 17) are NaN. At n = 1 that column holds nothing but NaN.
    for (std::size_t i = 0; i < n; ++i) {
      table[3 * i] = normal(gen);
      table[3 * i + 1] = i % 13 == 0 ? NaN : i % 17 == 0 ? Inf : i % 19 == 0 ? -Inf : normal(gen);
      table[3 * i + 2] = normal(gen) * 3;
    }
    std::vector<Strided> columns;
    // Column j starts at element j and steps by 3, so columns[j][i] reads table[3 * i + j]. The
    // views point into table, which must keep its storage while they are in use.
    for (std::size_t j = 0; j < 3; ++j) columns.push_back(Strided{table.data() + j, 3, n});
    std::vector<Cutter> cutters{Cutter::numeric(edges), Cutter::numeric(edges), Cutter::numeric(down)};
    std::vector<int32_t, LargeAllocator<int32_t>> codes;
    codes.resize(3 * n);  // left unset: every code is written by the cut
    std::vector<int32_t*> out;
    std::vector<const int32_t*> in;
    std::vector<int> ks;
    for (std::size_t j = 0; j < 3; ++j) {
      // Each column gets its own run of n codes in the one array. The pointers are taken after the
      // resize, since growing the vector later would leave them dangling.
      out.push_back(codes.data() + j * n);
      in.push_back(out.back());
      ks.push_back(cutters[j].segments());
    }
    for (std::size_t workers : {std::size_t{1}, std::size_t{3}}) {
      // Must run before group_cuts: the pointers in `in` are those in `out`, so the grouping reads
      // what this call has just written.
      cut_columns(columns, cutters, out, workers);
      // each segment scored by its number of rows, read from the codes it is handed
      CutScore score = [](const int32_t* c, std::size_t m, int k, double* s) {
        // The counts below add onto s, so its k entries are cleared first, whatever the buffer
        // held.
        for (int g = 0; g < k; ++g) s[g] = 0;
        for (std::size_t i = 0; i < m; ++i)
          if (c[i] >= 0 && c[i] < k) s[c[i]] += 1;
      };
      std::vector<GroupedCut> grouped = group_cuts(in, n, ks, &score, workers);
      for (std::size_t j = 0; j < 3; ++j) {
        std::vector<int32_t> want(n);
        // The expected codes come from the one-value code() and the expected groups from these
        // codes, not from the cut's output, so a wrong cut cannot vouch for its own groups.
        for (std::size_t i = 0; i < n; ++i) want[i] = cutters[j].code(columns[j][i]);
        CHECK_SAYS(std::equal(want.begin(), want.end(), out[j]), "codes of column " << j << ", n " << n);
        const auto rows = rows_by_loop(want.data(), n, ks[j]);
        CHECK_SAYS(same_groups(grouped[j].groups, rows), "groups of column " << j << ", n " << n);
        // The size comparison also guards the loop, whose condition stops at once when the lengths
        // differ. Row counts this small are exact in a double, so == is enough.
        bool counted = grouped[j].scores.size() == rows.size();
        for (std::size_t s = 0; counted && s < rows.size(); ++s)
          counted = grouped[j].scores[s] == static_cast<double>(rows[s].size());
        CHECK_SAYS(counted, "scores of column " << j << ", n " << n);
      }
    }
  }
}

TEST("means gathered while the rows are counted are mean_by_code to the bit") {
  std::mt19937 gen(5);
  std::uniform_real_distribution<double> u(0.0, 3.0);
  for (std::size_t n : sizes())
    for (int k : {0, 1, 4, 12})
      for (int weighted = 0; weighted < 2; ++weighted) {
        std::vector<int32_t> codes(n);
        std::vector<double> values(n), weights(n);
        for (std::size_t i = 0; i < n; ++i) {
          codes[i] = static_cast<int32_t>(gen() % static_cast<unsigned>(k + 2)) - 1;  // some in no segment
          values[i] = i % 29 == 0 ? NaN : u(gen);
          weights[i] = i % 7 == 0 ? 0.0 : u(gen);  // rows of weight 0, so a segment may weigh 0
        }
        if (k > 1)  // a segment whose rows all weigh 0
          for (std::size_t i = 0; i < n; ++i)
            if (codes[i] == 1) weights[i] = 0.0;
        // A null weight pointer asks for the plain mean, so both passes go through the same calls.
        const double* w = weighted ? weights.data() : nullptr;
        std::vector<double> want(static_cast<std::size_t>(k)), got(static_cast<std::size_t>(k));
        mean_by_code(values.data(), w, n, codes.data(), k, want.data());
        Groups g = group_rows(codes.data(), n, k, values.data(), w, got.data());
        bool same_bits = true;
        // Comparing bytes lets a NaN match the same NaN, as a loose == would not, and tells 0.0
        // from -0.0. A mean that is merely close fails, so both routes must round alike.
        for (int s = 0; s < k; ++s) same_bits &= std::memcmp(&want[s], &got[s], sizeof(double)) == 0;
        CHECK_SAYS(same_bits, "n " << n << ", k " << k << ", weighted " << weighted);
        CHECK_SAYS(same_groups(g, rows_by_loop(codes.data(), n, k)), "n " << n << ", k " << k);
        std::vector<const int32_t*> in{codes.data()};
        // The same means by the third route: group_cuts given values and weights in place of a
        // score, for a single cut with two workers.
        std::vector<GroupedCut> cut = group_cuts(in, n, {k}, values.data(), w, 2);
        CHECK(cut.size() == 1 && cut[0].scores.size() == static_cast<std::size_t>(k));
        // The bound on scores.size() keeps the reads in range by itself, without leaning on the
        // check above.
        for (int s = 0; s < k && s < static_cast<int>(cut[0].scores.size()); ++s)
          CHECK_SAYS(std::memcmp(&want[s], &cut[0].scores[s], sizeof(double)) == 0, "group_cuts, segment " << s);
      }
}

TEST("byte cuts of a row-major table and their groups equal the int32 cut and group_rows, with their means") {
  std::mt19937 gen(13);
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> u(0.0, 2.0);
  const std::vector<double> edges{-1.5, -0.5, 0.0, 0.5, 1.5};
  const std::vector<double> down{2.0, 1.0, 0.0, -1.0};
  std::vector<double> many(255 + 1);  // 255 segments: the most a byte holds
  // 256 edges spaced evenly from -3 to 3 bound 255 segments, codes 0 to 254. Most normal draws
  // fall inside that span.
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = -3.0 + 6.0 * static_cast<double>(i) / 255.0;
  for (std::size_t n : sizes()) {
    // one spare value each: no rows still hand over real (non-null) values
    std::vector<double> table(4 * n), values(n + 1), weights(n + 1);
    for (std::size_t i = 0; i < n; ++i) {
      table[4 * i] = normal(gen);
      table[4 * i + 1] = i % 13 == 0 ? NaN : i % 17 == 0 ? Inf : i % 19 == 0 ? -Inf : normal(gen);
      table[4 * i + 2] = normal(gen) * 3;
      // A normal draw is hardly ever exactly 0 or 1, so the categorical cut of this column puts
      // nearly all rows in no segment.
      table[4 * i + 3] = normal(gen);
      values[i] = i % 31 == 0 ? NaN : u(gen);
      weights[i] = i % 5 == 0 ? 0.0 : u(gen);
    }
    // the table row-major, and the same columns each contiguous
    std::vector<double> apart(4 * n);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < 4; ++j) apart[j * n + i] = table[4 * i + j];
    for (int contiguous = 0; contiguous < 2; ++contiguous) {
      std::vector<Strided> columns;
      // Both passes show the same values, with stride 1 from the transposed copy and stride 4 from
      // the table, so the expected codes, groups and means do not depend on the layout.
      for (std::size_t j = 0; j < 4; ++j)
        columns.push_back(contiguous ? Strided{apart.data() + j * n, 1, n} : Strided{table.data() + j, 4, n});
      // a categorical cut leaves rows in no segment
      std::vector<Cutter> cutters{Cutter::numeric(edges), Cutter::numeric(edges), Cutter::numeric(down),
                                  Cutter::categorical({0.0, 1.0}, false)};
      // For sizes from 7 to 65 this gives more segments than rows, so many segments are empty and
      // their means must still agree.
      if (n > 2) cutters[0] = Cutter::numeric(many);
      for (std::size_t j = 0; j < 4; ++j) columns[j].size = n;
      for (int weighted = 0; weighted < 2; ++weighted)
        for (std::size_t workers : {std::size_t{1}, std::size_t{3}}) {
          const double* w = weighted ? weights.data() : nullptr;
          std::vector<GroupedCut> scored = cut_groups(columns, cutters, values.data(), w, workers);
          // Null values ask for the groups alone; scores must then come back empty, while the
          // groups equal those of the scored call.
          std::vector<GroupedCut> plain = cut_groups(columns, cutters, nullptr, nullptr, workers);
          CHECK(scored.size() == 4 && plain.size() == 4);
          for (std::size_t j = 0; j < 4 && scored.size() == 4; ++j) {
            const int k = cutters[j].segments();
            std::vector<int32_t> want(n);
            for (std::size_t i = 0; i < n; ++i) want[i] = cutters[j].code(columns[j][i]);
            const auto rows = rows_by_loop(want.data(), n, k);
            CHECK_SAYS(same_groups(scored[j].groups, rows) && same_groups(plain[j].groups, rows),
                       "groups of column " << j << ", n " << n << ", workers " << workers);
            CHECK(plain[j].scores.empty());
            std::vector<double> means(static_cast<std::size_t>(k));
            // The reference means are taken over the int32 codes in want, so the byte path is
            // measured against the plain one.
            mean_by_code(values.data(), w, n, want.data(), k, means.data());
            bool same_bits = scored[j].scores.size() == means.size();
            for (std::size_t s = 0; same_bits && s < means.size(); ++s)
              same_bits = std::memcmp(&means[s], &scored[j].scores[s], sizeof(double)) == 0;
            CHECK_SAYS(same_bits, "means of column " << j << ", n " << n << ", weighted " << weighted);
          }
        }
    }
  }
  CHECK(cut_groups({}, {}, nullptr, nullptr, 2).empty());
  std::vector<double> x(3);
  // Two columns of 3 and 2 rows cannot be cut together.
  CHECK_THROWS(cut_groups({Strided{x.data(), 1, 3}, Strided{x.data(), 1, 2}},
                          {Cutter::numeric(edges), Cutter::numeric(edges)}, nullptr, nullptr, 1),
               ValueError);
  // 258 edges make 257 segments, more than a byte can tell apart, so the call must refuse them and
  // not let codes wrap round.
  std::vector<double> too_many(258);
  for (std::size_t i = 0; i < too_many.size(); ++i) too_many[i] = static_cast<double>(i);
  CHECK_THROWS(cut_groups({Strided{x.data(), 1, 3}}, {Cutter::numeric(too_many)}, nullptr, nullptr, 1), ValueError);
}

TEST("a kept block freed by one array serves the next of its size, poisoned again") {
  const std::size_t n = kHugeRows + 5;
  int64_t* first = nullptr;
  {
    // The inner scope ends the life of this array before b asks for memory; with both alive they
    // could not share a block.
    std::vector<int64_t, KeptAllocator<int64_t>> a;
    a.resize(n);
    // Overwrites the first poison, so a pattern found later in b must have been written anew and
    // is not left over.
    for (std::size_t i = 0; i < n; ++i) a[i] = static_cast<int64_t>(i);
    // Kept only to compare addresses; it is not dereferenced once the array is gone.
    first = a.data();
  }
  std::vector<int64_t, KeptAllocator<int64_t>> b;
  b.resize(n);
  int64_t pattern;
  std::memset(&pattern, 0xAB, sizeof pattern);
  CHECK(b.data() == first);  // the block kept, not a fresh one
  CHECK(b.front() == pattern && b[n / 2] == pattern && b.back() == pattern);
  std::vector<int64_t, KeptAllocator<int64_t>> small;  // small arrays are plain allocations
  small.resize(10);
  CHECK(small.front() == pattern);
}
