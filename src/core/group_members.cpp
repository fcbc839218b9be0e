#include "core/group_members.hpp"

#include "core/errors.hpp"
#include "core/parallel.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

namespace tarsic {
namespace core {

namespace {

// Rows per task of the parallel pass: a count pass, then each chunk writes
// its members at the offset the chunks before it leave.
constexpr std::size_t kChunk = std::size_t{1} << 16;

bool any_member(const double* w, std::size_t n) {
  return std::any_of(w, w + n, [](double v) { return v != 0.0; });
}

}  // namespace

MemberFlags any_members(const double* first, std::size_t n_first, const double* second, std::size_t n_second) {
  MemberFlags out;
  out.any_first = any_member(first, n_first);
  out.any_second = any_member(second, n_second);
  return out;
}

namespace {

// What one side holds in a run of rows: its members, their present outputs
// and their range.
struct SideCount {
  std::size_t rows = 0, values = 0;
  bool any = false;
  double lo = std::numeric_limits<double>::infinity(), hi = -std::numeric_limits<double>::infinity();
};

// Rows [begin, end) of one side: member positions and present outputs
// written at `rows` and `values` (null: only counted), through blocks on
// the stack so that no write lands past the side's own members. Every row
// is written and the counts advanced by membership, with no branch on it
// (memberships alternate at random and a branch would miss half the time);
// the range is taken afterwards over the block's kept values alone.
SideCount side_members(const double* w, std::size_t begin, std::size_t end, const Strided& outputs,
                       std::int64_t* rows, double* values) {
  constexpr std::size_t kBlock = 1024;
  std::int64_t row_block[kBlock];
  double value_block[kBlock];
  SideCount c;
  double lo = c.lo, hi = c.hi;
  bool any = false;
  for (std::size_t s = begin; s < end; s += kBlock) {
    const std::size_t e = std::min(end, s + kBlock);
    std::size_t kr = 0, kv = 0;
    for (std::size_t i = s; i < e; ++i) {
      const double v = w[i], x = outputs[i];
      any |= v != 0.0;  // NaN is not 0
      const std::size_t member = v == 1.0;
      row_block[kr] = static_cast<std::int64_t>(i);
      value_block[kv] = x;
      kr += member;
      kv += member & static_cast<std::size_t>(x == x);  // NaN outputs are left out
    }
    // four lanes each, so that no comparison waits for the one before
    double l[4] = {lo, lo, lo, lo}, h[4] = {hi, hi, hi, hi};
    std::size_t j = 0;
    for (; j + 4 <= kv; j += 4)
      for (int q = 0; q < 4; ++q) {
        const double x = value_block[j + q];
        l[q] = x < l[q] ? x : l[q];
        h[q] = x > h[q] ? x : h[q];
      }
    for (; j < kv; ++j) {
      const double x = value_block[j];
      l[0] = x < l[0] ? x : l[0];
      h[0] = x > h[0] ? x : h[0];
    }
    lo = std::min(std::min(l[0], l[1]), std::min(l[2], l[3]));
    hi = std::max(std::max(h[0], h[1]), std::max(h[2], h[3]));
    if (rows && kr) std::memcpy(rows + c.rows, row_block, kr * sizeof(std::int64_t));
    if (values && kv) std::memcpy(values + c.values, value_block, kv * sizeof(double));
    c.rows += kr;
    c.values += kv;
  }
  c.any = any;
  c.lo = lo;
  c.hi = hi;
  return c;
}

void merge(SideCount& total, const SideCount& part) {
  total.rows += part.rows;
  total.values += part.values;
  total.any |= part.any;
  total.lo = std::min(total.lo, part.lo);
  total.hi = std::max(total.hi, part.hi);
}

}  // namespace

GatheredMembers gathered_members(const double* first, std::size_t n_first, const double* second,
                                 std::size_t n_second, const Strided& outputs) {
  if (outputs.size < std::max(n_first, n_second))
    throw ValueError("the group memberships hold " + std::to_string(std::max(n_first, n_second)) +
                     " rows but the outputs " + std::to_string(outputs.size));
  const double* w[2] = {first, second};
  const std::size_t n[2] = {n_first, n_second};
  const std::size_t chunks = (std::max(n_first, n_second) + kChunk - 1) / kChunk;
  // a count pass, then each chunk writes at the offsets the ones before it
  // leave; on one thread a single pass into room for every row
  const std::size_t workers = std::min({thread_budget(), chunks / 4, std::size_t{4}});
  GatheredMembers out;
  MemberRows* rows[2] = {&out.members.first, &out.members.second};
  MemberValues* values[2] = {&out.first, &out.second};
  // each side's arrays at their final sizes, its flag and its range
  auto settle = [&](const SideCount total[2]) {
    for (int s = 0; s < 2; ++s) {
      rows[s]->resize(total[s].rows);
      values[s]->values.resize(total[s].values);
      (s == 0 ? out.members.any_first : out.members.any_second) = total[s].any;
      values[s]->lo = total[s].lo;
      values[s]->hi = total[s].hi;
    }
  };
  if (workers < 2) {
    // both sides chunk by chunk, so each chunk of outputs is read from memory once
    SideCount total[2];
    for (int s = 0; s < 2; ++s) {
      rows[s]->resize(n[s]);
      values[s]->values.resize(n[s]);
    }
    for (std::size_t begin = 0; begin < std::max(n_first, n_second); begin += kChunk)
      for (int s = 0; s < 2; ++s)
        if (begin < n[s])
          merge(total[s], side_members(w[s], begin, std::min(n[s], begin + kChunk), outputs,
                                       rows[s]->data() + total[s].rows, values[s]->values.data() + total[s].values));
    settle(total);
    return out;
  }
  std::vector<SideCount> counts(2 * chunks);
  parallel_for(chunks, workers, [&](std::size_t c) {
    const std::size_t begin = c * kChunk;
    for (int s = 0; s < 2; ++s)
      if (begin < n[s])
        counts[2 * c + s] = side_members(w[s], begin, std::min(n[s], begin + kChunk), outputs, nullptr, nullptr);
  });
  std::vector<SideCount> at(2 * chunks);  // each chunk's offsets
  SideCount total[2];
  for (std::size_t c = 0; c < chunks; ++c)
    for (int s = 0; s < 2; ++s) {
      at[2 * c + s].rows = total[s].rows;
      at[2 * c + s].values = total[s].values;
      merge(total[s], counts[2 * c + s]);
    }
  settle(total);
  parallel_for(chunks, workers, [&](std::size_t c) {
    const std::size_t begin = c * kChunk;
    for (int s = 0; s < 2; ++s)
      if (begin < n[s])
        side_members(w[s], begin, std::min(n[s], begin + kChunk), outputs, rows[s]->data() + at[2 * c + s].rows,
                     values[s]->values.data() + at[2 * c + s].values);
  });
  return out;
}

}  // namespace core
}  // namespace tarsic
