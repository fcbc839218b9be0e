// Segments of rows: bin edges of a column, the segment of every row, the rows
// of every segment, and per-segment sums of row values for one feature and for
// pairs of features, each in one pass over the rows.
//
// Rows are cut the way numpy's digitize cuts them on the inner edges of a bin
// table (right=False): a row's segment is the number of inner edges that are
// less than or equal to its value, so values outside the outer edges fall into
// the end segments and a NaN falls into the last one.
#pragma once

#include "core/errors.hpp"
#include "core/large_alloc.hpp"
#include "core/segment_blocks.hpp"
#include "core/strided.hpp"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tarsic {
namespace core {

// Raised for edges that are neither increasing nor decreasing (numpy's rule).
struct NotMonotonic : ValueError {
  NotMonotonic() : ValueError("bins must be monotonically increasing or decreasing") {}
};

// ------------------------------------------------------------------ edges

// numpy.linspace(start, stop, num) to the last bit (num >= 0).
std::vector<double> linspace(double start, double stop, long num);

// The finite values of a column (NaN and infinities dropped).
std::vector<double> finite_values(const Strided& x);

// Equal-width edges: linspace(min, max, bins + 1) of the finite values; a
// constant column gives [v, v] (one segment); a column without a finite
// value gives [NaN, NaN].
std::vector<double> uniform_edges(const Strided& x, long bins);

// Equal-count edges: the distinct numpy "linear" quantiles of the finite
// values at linspace(0, 1, bins + 1); ties collapse, so there may be fewer
// than bins segments; a constant column gives [v, v]. No finite value gives
// [NaN, NaN].
std::vector<double> quantile_edges(const Strided& x, long bins);
// The same from the finite values themselves (reordered).
std::vector<double> quantile_edges_of(std::vector<double>& finite, long bins);

// numpy.quantile(values, q) with the default linear method; `values` is
// reordered.
std::vector<double> quantiles(std::vector<double>& values, const std::vector<double>& q);

// Rows per segment of `edges` under the cutting rule below (NaN in the last
// segment), counted block by block without coding the whole column.
std::vector<int64_t> segment_counts(const Strided& x, const std::vector<double>& edges);

// How one column's edges are drawn.
struct EdgeRule {
  bool quantile = false;  // quantile_edges, else uniform_edges
  long bins = 10;
};

struct BinTable {
  std::vector<double> edges;
  std::vector<int64_t> counts;  // segment_counts of the edges
};

// The edges and counts of every column, columns spread over up to `workers`
// threads; the same tables for any number of them. Without `counts` every
// table's counts are left empty and no pass over the rows counts them.
std::vector<BinTable> bin_tables(const std::vector<Strided>& columns, const std::vector<EdgeRule>& rules,
                                 std::size_t workers, bool counts = true);

// ------------------------------------------------------------------ cutting

// How one column is cut: by numeric edges, or by a table of category values.
class Cutter {
 public:
  // Segments between `edges` (k + 1 edges, k >= 1 segments); the outer edges
  // bound nothing. Throws NotMonotonic for unordered edges.
  static Cutter numeric(const std::vector<double>& edges);
  // One segment per entry of `categories`; a row equal to none gets -1. When
  // a value is listed twice, `later_wins` picks its last position, else its
  // first. NaN equals nothing.
  static Cutter categorical(const std::vector<double>& categories, bool later_wins);

  int segments() const { return k_; }
  // Segment of one value.
  int32_t code(double v) const;
  // Segments of a whole column.
  void codes(const Strided& x, int32_t* out) const;
  // The inner edges of an increasing numeric cut with segments, else null.
  const std::vector<double>* increasing_inner() const;

 private:
  enum Kind { Numeric, Categorical } kind_ = Numeric;
  int k_ = 0;
  bool increasing_ = true;
  std::vector<double> inner_;          // numeric: edges[1 .. k-1]
  std::vector<double> cat_sorted_;     // categorical: values, sorted
  std::vector<int32_t> cat_position_;  // their positions
};

// The segments of every column into out[j] (room for that column's rows),
// rows spread over up to `workers` threads and read block by block across
// the columns, so a row-major table is read once for all of them.
void cut_columns(const std::vector<Strided>& columns, const std::vector<Cutter>& cutters,
                 const std::vector<int32_t*>& out, std::size_t workers);

// Segment codes as bytes, for cutters of at most kByteSegments segments: a
// row in no segment holds kNoByteSegment.
constexpr int kByteSegments = 255;
constexpr uint8_t kNoByteSegment = 255;

// The byte codes of every column into out[j] (room for n rows), and every
// column's rows per segment into counts[j] (resized to its segments), from
// one read of the rows (a row-major table row by row across its columns); the
// same for any number of workers. The columns have one length and every
// cutter at most kByteSegments segments (ValueError otherwise).
void cut_bytes(const std::vector<Strided>& columns, const std::vector<Cutter>& cutters,
               const std::vector<uint8_t*>& out, std::vector<std::vector<int64_t>>& counts, std::size_t workers);

// The rows of every segment: counting sort of segment codes.
struct Groups {
  std::vector<int64_t> counts;   // rows per segment
  std::vector<int64_t> offsets;  // segment s holds order[offsets[s] .. offsets[s + 1])
  // row positions, ascending within a segment (a large array, filled by the
  // sort, its block kept for the next one when freed)
  std::vector<int64_t, KeptAllocator<int64_t>> order;
};

// Codes outside [0, k) belong to no segment.
Groups group_rows(const int32_t* codes, std::size_t n, int k);

// The same, with the mean of row values per segment gathered in the counting
// pass into means[0 .. k): each segment's values[r] (times weights[r] when
// weights is given) summed over its rows in ascending order, over its weight
// (its number of rows without weights); NaN for a segment without rows or of
// weight 0. These are metrics.hpp's mean_by_code of the same rows, to the bit.
Groups group_rows(const int32_t* codes, std::size_t n, int k, const double* values, const double* weights,
                  double* means);

// group_rows of byte codes (kNoByteSegment: no segment) whose counts per
// segment are known already; with `values`, the means of group_rows into
// means[0 .. counts.size()), to the bit.
Groups group_bytes(const uint8_t* codes, std::size_t n, const std::vector<int64_t>& counts, const double* values,
                   const double* weights, double* means);

// Cell codes of a pair: code1 * k2 + code2, -1 where either is -1.
void pair_codes(const int32_t* c1, const int32_t* c2, std::size_t n, int k2, int32_t* out);

// ------------------------------------------------------------------ sums

// Per-segment totals of row values.
struct SegmentSums {
  std::size_t segments = 0;
  std::size_t values = 0;
  std::vector<double> count;   // rows per segment
  std::vector<double> weight;  // sum of row weights (the count without weights)
  std::vector<double> sums;    // [segment * values + v]: sum of weight * value v
};

struct PairSpec {
  std::size_t first = 0, second = 0;  // indexes into the features
};

struct SliceSums {
  std::vector<SegmentSums> features;  // one per feature
  std::vector<SegmentSums> pairs;     // one per pair: cell (i, j) at i * k2 + j
};

// One pass over the rows: every feature's segments and every pair's cells
// collect their count, weight and weighted sums of each value column. `values`
// are columns of length n; `weights` may be null. Rows are spread over up to
// `workers` threads in ranges fixed by n alone: the same sums for any number.
SliceSums slice_sums(const std::vector<Strided>& columns, const std::vector<Cutter>& cutters,
                     const std::vector<PairSpec>& pairs, const std::vector<Strided>& values,
                     const double* weights, std::size_t n, std::size_t workers = 1);

}  // namespace core
}  // namespace tarsic
