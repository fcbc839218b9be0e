#include "core/group_members.hpp"

#include <algorithm>

namespace tarsic {
namespace core {

namespace {

// Every position written, the count advanced by membership: memberships by a
// protected category alternate at random, and a branch on each would miss
// half the time. Only the written part of `out` is touched, so a side with
// few members faults in few pages.
bool scan(const double* w, std::size_t begin, std::size_t end, MemberRows& out, std::size_t& k) {
  bool any = false;
  std::int64_t* o = out.data();
  for (std::size_t i = begin; i < end; ++i) {
    const double v = w[i];
    any |= v != 0.0;  // NaN is not 0
    o[k] = static_cast<std::int64_t>(i);
    k += v == 1.0;
  }
  return any;
}

bool any_member(const double* w, std::size_t n) {
  return std::any_of(w, w + n, [](double v) { return v != 0.0; });
}

}  // namespace

GroupMembers group_members(const double* first, std::size_t n_first, const double* second, std::size_t n_second,
                           bool rows) {
  GroupMembers out;
  if (!rows) {
    out.any_first = any_member(first, n_first);
    out.any_second = any_member(second, n_second);
    return out;
  }
  out.first.resize(n_first);
  out.second.resize(n_second);
  std::size_t ka = 0, kb = 0;
  // both sides block by block, so each block of rows is read once from memory
  constexpr std::size_t kBlock = 4096;
  const std::size_t both = std::min(n_first, n_second);
  for (std::size_t s = 0; s < both; s += kBlock) {
    const std::size_t e = std::min(both, s + kBlock);
    out.any_first |= scan(first, s, e, out.first, ka);
    out.any_second |= scan(second, s, e, out.second, kb);
  }
  out.any_first |= scan(first, both, n_first, out.first, ka);
  out.any_second |= scan(second, both, n_second, out.second, kb);
  out.first.resize(ka);
  out.second.resize(kb);
  return out;
}

}  // namespace core
}  // namespace tarsic
