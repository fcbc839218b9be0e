// The members of a group pair against a plain loop: empty sides, one row,
// sides of different lengths, NaN and weights other than 0 and 1, sizes
// around the kernel's block and chunk, random memberships.
#include "check.hpp"
#include "core/errors.hpp"
#include "core/group_members.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

using namespace tarsic::core;

namespace {

// The reference answer for one side: whether any weight differs from zero, and the positions whose
// weight is exactly 1. A side can therefore have members and still hold no rows.
struct Plain {
  bool any = false;
  std::vector<std::int64_t> rows;
};

Plain plain(const std::vector<double>& w) {
  Plain p;
  for (std::size_t i = 0; i < w.size(); ++i) {
    // NaN != 0.0 is true, so NaN sets the flag, while the equality with 1.0 below is false for it.
    // Compiler options that assume no NaN would break this.
    p.any = p.any || w[i] != 0.0;
    if (w[i] == 1.0) p.rows.push_back(static_cast<std::int64_t>(i));
  }
  return p;
}

// The rows of both sides against the plain loop, through the pass that
// gathers the outputs at them (every row's output its own position, so the
// values read back the rows), and the flags of any_members.
void same_as_plain(const std::vector<double>& a, const std::vector<double>& b) {
  // Both sides index the same outputs, so the buffer must reach the end of the longer one.
  std::vector<double> out(std::max(a.size(), b.size()));
  // Row numbers this small are exact as doubles, so the gathered values can be compared with the
  // rows by equality.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<double>(i);
  const GatheredMembers g =
      gathered_members(a.data(), a.size(), b.data(), b.size(), Strided{out.data(), 1, out.size()});
  const Plain pa = plain(a), pb = plain(b);
  CHECK_EQ(g.members.any_first, pa.any);
  CHECK_EQ(g.members.any_second, pb.any);
  CHECK(std::vector<std::int64_t>(g.members.first.begin(), g.members.first.end()) == pa.rows);
  CHECK(std::vector<std::int64_t>(g.members.second.begin(), g.members.second.end()) == pb.rows);
  CHECK(std::vector<double>(g.first.values.begin(), g.first.values.end()) ==
        std::vector<double>(pa.rows.begin(), pa.rows.end()));
  // any_members reports the same flags without gathering rows, so the two routes must agree.
  const MemberFlags flags = any_members(a.data(), a.size(), b.data(), b.size());
  CHECK_EQ(flags.any_first, pa.any);
  CHECK_EQ(flags.any_second, pb.any);
}

}  // namespace

TEST("group members: empty sides and one row") {
  // Null pointers are allowed when the length is zero.
  const MemberFlags none = any_members(nullptr, 0, nullptr, 0);
  CHECK(!none.any_first && !none.any_second);
  same_as_plain({}, {});
  same_as_plain({1.0}, {0.0});
  same_as_plain({0.0}, {1.0});
  same_as_plain({}, {1.0, 0.0, 1.0});
  same_as_plain({1.0, 1.0}, {});
}

TEST("group members: NaN and partial weights count as members but hold no rows") {
  const double nan = std::nan("");
  same_as_plain({nan, 0.0, 0.5, 1.0, 2.0}, {0.0, nan, 1.0, 0.0, -1.0});
  const std::vector<double> only_nan = {nan, nan}, zeros = {0.0, 0.0};
  const MemberFlags m = any_members(only_nan.data(), 2, zeros.data(), 2);
  CHECK(m.any_first && !m.any_second);
  same_as_plain(only_nan, zeros);
}

TEST("group members: random memberships at sizes around the block, sides of different lengths") {
  std::mt19937 gen(7);
  std::bernoulli_distribution coin(0.4);
  // The sizes step across 1024 by one, and 4097 and 8193 leave a single row after a multiple of
  // it, where a wrong tail loop would lose or repeat a row.
  for (std::size_t n : {3u, 1023u, 1024u, 1025u, 4097u, 8193u, 20000u}) {
    std::vector<double> a(n), b(n + n / 3 + 1);
    for (double& v : a) v = coin(gen) ? 1.0 : 0.0;
    for (double& v : b) v = coin(gen) ? 1.0 : 0.0;
    // Running both orders puts the longer side first once and second once, so the part beyond the
    // shorter side is tested for each.
    same_as_plain(a, b);
    same_as_plain(b, a);
  }
}

TEST("group members: pairs large enough for several threads, sides of different lengths, NaN and partial weights") {
  std::mt19937 gen(11);
  std::bernoulli_distribution coin(0.4);
  const double nan = std::nan("");
  // One row below, at and above 4 * 65536, then a size with a remainder of 77 rows, so that uneven
  // last ranges are covered too.
  for (std::size_t n : {4u * 65536u - 1u, 4u * 65536u, 4u * 65536u + 1u, 9u * 65536u + 77u}) {
    std::vector<double> a(n), b(n / 2 + 3);
    for (double& v : a) v = coin(gen) ? 1.0 : 0.0;
    for (double& v : b) v = coin(gen) ? 1.0 : 0.0;
    // Row 65536 is the first one after a full 65536 rows, and the partial weight below sits on the
    // very last row; both lie where ranges meet or end.
    a[65536] = nan;
    a[n - 1] = 0.5;
    same_as_plain(a, b);
    same_as_plain(b, a);
    std::vector<double> zeros(n, 0.0);
    // One side without members must not disturb the rows found on the other.
    same_as_plain(zeros, a);
    std::vector<double> only_nan(n, 0.0);
    only_nan[n - 2] = nan;  // a member, in the last chunk, with no rows
    same_as_plain(only_nan, zeros);
  }
}

TEST("gathered members: the member rows with the outputs at them, NaN left out, and their range") {
  std::mt19937 gen(5);
  std::bernoulli_distribution coin(0.4);
  std::normal_distribution<double> normal;
  const double nan = std::nan("");
  for (std::size_t n : {0u, 1u, 1023u, 1025u, 70000u, 4u * 65536u + 3u, 9u * 65536u}) {
    // The comparison adds 1 for a non-empty n, so b has a row when n is 1 and none when n is 0.
    // The outputs have room for stride 2 and are never an empty buffer.
    std::vector<double> a(n), b(n / 2 + (n > 0)), out(2 * std::max<std::size_t>(n, 1));
    for (double& v : a) v = coin(gen) ? 1.0 : 0.0;
    for (double& v : b) v = coin(gen) ? 1.0 : 0.0;
    for (double& v : out) v = normal(gen);
    if (n > 10) {
      a[3] = 0.5;
      a[5] = nan;
      // Forces row 7 to be a member, so that its NaN output is certain to be met at stride 2.
      a[7] = 1.0;
      // Index 14 is row 7 at stride 2 but row 14 at stride 1, where membership is left to chance.
      out[2 * 7] = nan;  // a member whose output is NaN
    }
    for (std::ptrdiff_t stride : {1, 2}) {
      const Strided outputs{out.data(), stride, std::max<std::size_t>(n, b.size())};
      const GatheredMembers g = gathered_members(a.data(), a.size(), b.data(), b.size(), outputs);
      const Plain pa = plain(a), pb = plain(b);
      CHECK(g.members.any_first == pa.any && g.members.any_second == pb.any);
      CHECK(std::vector<std::int64_t>(g.members.first.begin(), g.members.first.end()) == pa.rows);
      CHECK(std::vector<std::int64_t>(g.members.second.begin(), g.members.second.end()) == pb.rows);
      const std::vector<std::int64_t>* rows[2] = {&pa.rows, &pb.rows};
      const MemberValues* got[2] = {&g.first, &g.second};
      for (int s = 0; s < 2; ++s) {
        std::vector<double> want;
        // With no usable value the range stays reversed, lo at +infinity and hi at -infinity, and
        // the kernel must return just that.
        double lo = std::numeric_limits<double>::infinity(), hi = -lo;
        for (std::int64_t r : *rows[s]) {
          const double x = outputs[static_cast<std::size_t>(r)];
          // A NaN output drops out of the values and the range, but its row stays in the member
          // list, so the two can differ in length.
          if (std::isnan(x)) continue;
          want.push_back(x);
          lo = std::min(lo, x);
          hi = std::max(hi, x);
        }
        // Equality of vectors also fixes the order: values follow ascending rows even when several
        // threads gathered them.
        CHECK(std::vector<double>(got[s]->values.begin(), got[s]->values.end()) == want);
        CHECK(got[s]->lo == lo && got[s]->hi == hi);
      }
    }
  }
  std::vector<double> w(10, 1.0), few(5, 0.5);
  // The first side has ten rows but there are only five outputs, so the call must throw rather
  // than read past their end.
  CHECK_THROWS_AS(gathered_members(w.data(), 10, w.data(), 3, Strided{few.data(), 1, 5}), ValueError);
}
