// The members of a group pair: whether each side holds a member (a weight
// that is not 0, NaN included, as numpy's any reads it) and, read in one pass
// over both membership weight arrays and the outputs, the ascending positions
// of the rows whose weight is exactly 1 with the outputs at them, the rows
// whose outputs a fairness test compares.
#pragma once

#include "core/large_alloc.hpp"
#include "core/strided.hpp"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace tarsic {
namespace core {

using MemberRows = std::vector<std::int64_t, LargeAllocator<std::int64_t>>;

struct MemberFlags {
  bool any_first = false, any_second = false;
};

// Whether each side holds a member; each scan stops at the first.
MemberFlags any_members(const double* first, std::size_t n_first, const double* second, std::size_t n_second);

struct GroupMembers {
  bool any_first = false, any_second = false;
  MemberRows first, second;
};

// The outputs at a side's member rows (weight exactly 1), NaN left out, in
// row order, with their range (infinite bounds when there is none).
struct MemberValues {
  std::vector<double, LargeAllocator<double>> values;
  double lo = std::numeric_limits<double>::infinity(), hi = -std::numeric_limits<double>::infinity();
};

struct GatheredMembers {
  GroupMembers members;
  MemberValues first, second;
};

// The members of both sides with the outputs at their rows, read in the
// same pass over the weights and the outputs (one output per row of the
// longer side at least, else ValueError).
GatheredMembers gathered_members(const double* first, std::size_t n_first, const double* second,
                                 std::size_t n_second, const Strided& outputs);

}  // namespace core
}  // namespace tarsic
