// The particle-swarm search's own numerics: the coordinate box of a search
// space, the decoding of particle positions into parameter values, and the
// costs the swarm compares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarsic::core::flock {

enum class Kind { Real, Int, Categorical };

// One parameter of the search space, read off its bounds.
struct ParamSpec {
  Kind kind = Kind::Real;
  std::vector<double> lower, upper;  // one entry per coordinate
  std::size_t n_categories = 0;      // categorical only
};

// Where each parameter sits among the swarm's coordinates.
struct Geometry {
  std::size_t dimensions = 0;
  std::vector<std::size_t> offset, size;  // per parameter
  std::vector<double> lower, upper;       // per coordinate
  std::vector<Kind> kind;                 // per coordinate
  std::vector<std::size_t> n_categories;  // per coordinate (0 unless categorical)
};

// A categorical parameter takes one coordinate whose unit-wide cells around
// 0, 1, ... select its categories. Throws ValueError for a parameter whose
// lower and upper bounds differ in length, are not finite, or (categorical)
// has no category; `names` name the parameters in the messages.
Geometry make_geometry(const std::vector<ParamSpec>& params, const std::vector<std::string>& names);

// Decodes `rows` positions of `geometry.dimensions` coordinates each (row
// r's coordinate d at position[r * row_stride + d * col_stride]) into `out`
// (rows x dimensions, row-major): clipped to the box; integers and category
// numbers rounded half to even; a category number at most the last
// category. A coordinate that is not a number decodes to its lower bound.
void decode(const double* position, std::size_t rows, std::ptrdiff_t row_stride, std::ptrdiff_t col_stride,
            const Geometry& geometry, double* out);

// The swarm's costs of the newest `n` scores of an objective column of
// `total` entries: the negated scores, a score that is not a number (a
// failed fit) costing +inf so that it never blocks an improvement.
// Throws ValueError when the column holds fewer than `n` entries.
std::vector<double> costs(const double* scores, std::size_t total, std::size_t n);

// Whether the lowest of `n` costs is strictly below `best` (false for n 0).
bool improves(const double* cost, std::size_t n, double best);

}  // namespace tarsic::core::flock
