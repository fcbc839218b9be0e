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

// Rows per task of the parallel scan: a count pass, then each chunk writes
// its members at the offset the chunks before it leave.
constexpr std::size_t kChunk = std::size_t{1} << 16;

struct ChunkCount {
  std::size_t first = 0, second = 0;
  bool any_first = false, any_second = false;
};

// Members (weight exactly 1) of [begin, end) of one side, and whether it holds any.
std::size_t count_members(const double* w, std::size_t begin, std::size_t end, bool& any) {
  std::size_t k = 0;
  bool a = false;
  for (std::size_t i = begin; i < end; ++i) {
    a |= w[i] != 0.0;
    k += w[i] == 1.0;
  }
  any = a;
  return k;
}

// The member positions of [begin, end) written at `out`, through a block on
// the stack: a write past the chunk's own members would land on the next one's.
void write_members(const double* w, std::size_t begin, std::size_t end, std::int64_t* out) {
  constexpr std::size_t kBlock = 2048;
  std::int64_t block[kBlock];
  for (std::size_t s = begin; s < end; s += kBlock) {
    const std::size_t e = std::min(end, s + kBlock);
    std::size_t k = 0;
    for (std::size_t i = s; i < e; ++i) {
      block[k] = static_cast<std::int64_t>(i);
      k += w[i] == 1.0;
    }
    if (k == 0) continue;  // a side with no members has no memory to write to
    std::memcpy(out, block, k * sizeof(std::int64_t));
    out += k;
  }
}

GroupMembers parallel_members(const double* first, std::size_t n_first, const double* second, std::size_t n_second,
                              std::size_t chunks, std::size_t workers) {
  std::vector<ChunkCount> counts(chunks);
  parallel_for(chunks, workers, [&](std::size_t c) {
    const std::size_t begin = c * kChunk;
    ChunkCount& k = counts[c];
    if (begin < n_first) k.first = count_members(first, begin, std::min(n_first, begin + kChunk), k.any_first);
    if (begin < n_second) k.second = count_members(second, begin, std::min(n_second, begin + kChunk), k.any_second);
  });
  GroupMembers out;
  std::vector<std::size_t> at_first(chunks), at_second(chunks);
  std::size_t ka = 0, kb = 0;
  for (std::size_t c = 0; c < chunks; ++c) {
    at_first[c] = ka;
    at_second[c] = kb;
    ka += counts[c].first;
    kb += counts[c].second;
    out.any_first |= counts[c].any_first;
    out.any_second |= counts[c].any_second;
  }
  out.first.resize(ka);
  out.second.resize(kb);
  parallel_for(chunks, workers, [&](std::size_t c) {
    const std::size_t begin = c * kChunk;
    if (begin < n_first) write_members(first, begin, std::min(n_first, begin + kChunk), out.first.data() + at_first[c]);
    if (begin < n_second)
      write_members(second, begin, std::min(n_second, begin + kChunk), out.second.data() + at_second[c]);
  });
  return out;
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
  // a large pair on several threads: both passes are as fast as memory, so
  // one thread per four chunks, and four threads, at most
  const std::size_t chunks = (std::max(n_first, n_second) + kChunk - 1) / kChunk;
  const std::size_t workers = std::min({thread_budget(), chunks / 4, std::size_t{4}});
  if (workers > 1) return parallel_members(first, n_first, second, n_second, chunks, workers);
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
// the range is taken afterwards over the block's kept values alone, a loop
// the compiler turns into wide minima and maxima.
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
    for (std::size_t j = 0; j < kv; ++j) {
      const double x = value_block[j];
      lo = x < lo ? x : lo;
      hi = x > hi ? x : hi;
    }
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
