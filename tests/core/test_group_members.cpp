// The members of a group pair against a plain loop: empty sides, one row,
// sides of different lengths, NaN and weights other than 0 and 1, sizes
// around the kernel's block, random memberships.
#include "check.hpp"
#include "core/group_members.hpp"

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

using namespace tarsic::core;

namespace {

struct Plain {
  bool any = false;
  std::vector<std::int64_t> rows;
};

Plain plain(const std::vector<double>& w) {
  Plain p;
  for (std::size_t i = 0; i < w.size(); ++i) {
    p.any = p.any || w[i] != 0.0;
    if (w[i] == 1.0) p.rows.push_back(static_cast<std::int64_t>(i));
  }
  return p;
}

void same_as_plain(const std::vector<double>& a, const std::vector<double>& b) {
  const GroupMembers m = group_members(a.data(), a.size(), b.data(), b.size());
  const Plain pa = plain(a), pb = plain(b);
  CHECK_EQ(m.any_first, pa.any);
  CHECK_EQ(m.any_second, pb.any);
  CHECK(std::vector<std::int64_t>(m.first.begin(), m.first.end()) == pa.rows);
  CHECK(std::vector<std::int64_t>(m.second.begin(), m.second.end()) == pb.rows);
  const GroupMembers flags = group_members(a.data(), a.size(), b.data(), b.size(), false);
  CHECK_EQ(flags.any_first, pa.any);
  CHECK_EQ(flags.any_second, pb.any);
  CHECK(flags.first.empty() && flags.second.empty());
}

}  // namespace

TEST("group members: empty sides and one row") {
  const GroupMembers none = group_members(nullptr, 0, nullptr, 0);
  CHECK(!none.any_first && !none.any_second && none.first.empty() && none.second.empty());
  same_as_plain({1.0}, {0.0});
  same_as_plain({0.0}, {1.0});
  same_as_plain({}, {1.0, 0.0, 1.0});
  same_as_plain({1.0, 1.0}, {});
}

TEST("group members: NaN and partial weights count as members but hold no rows") {
  const double nan = std::nan("");
  same_as_plain({nan, 0.0, 0.5, 1.0, 2.0}, {0.0, nan, 1.0, 0.0, -1.0});
  const std::vector<double> only_nan = {nan, nan}, zeros = {0.0, 0.0};
  const GroupMembers m = group_members(only_nan.data(), 2, zeros.data(), 2);
  CHECK(m.any_first && m.first.empty());
  CHECK(!m.any_second && m.second.empty());
}

TEST("group members: random memberships at sizes around the block, sides of different lengths") {
  std::mt19937 gen(7);
  std::bernoulli_distribution coin(0.4);
  for (std::size_t n : {3u, 4095u, 4096u, 4097u, 8193u, 20000u}) {
    std::vector<double> a(n), b(n + n / 3 + 1);
    for (double& v : a) v = coin(gen) ? 1.0 : 0.0;
    for (double& v : b) v = coin(gen) ? 1.0 : 0.0;
    same_as_plain(a, b);
    same_as_plain(b, a);
  }
}

TEST("group members: pairs large enough for several threads, sides of different lengths, NaN and partial weights") {
  std::mt19937 gen(11);
  std::bernoulli_distribution coin(0.4);
  const double nan = std::nan("");
  for (std::size_t n : {4u * 65536u - 1u, 4u * 65536u, 4u * 65536u + 1u, 9u * 65536u + 77u}) {
    std::vector<double> a(n), b(n / 2 + 3);
    for (double& v : a) v = coin(gen) ? 1.0 : 0.0;
    for (double& v : b) v = coin(gen) ? 1.0 : 0.0;
    a[65536] = nan;
    a[n - 1] = 0.5;
    same_as_plain(a, b);
    same_as_plain(b, a);
    std::vector<double> zeros(n, 0.0);
    same_as_plain(zeros, a);
    std::vector<double> only_nan(n, 0.0);
    only_nan[n - 2] = nan;  // a member, in the last chunk, with no rows
    same_as_plain(only_nan, zeros);
  }
}
