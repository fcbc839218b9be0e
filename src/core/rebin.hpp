// Coarsening one column into the means of its bins: every row's bin by the
// segment rule of segments.hpp (numpy's digitize on the inner edges), the
// rows of every bin and each bin's unweighted mean of the column.
#pragma once

#include "core/segments.hpp"
#include "core/strided.hpp"

#include <vector>

namespace tarsic {
namespace core {

struct BinMeans {
  Groups rows;                // the rows of every bin, ascending
  std::vector<double> means;  // arithmetic mean of the bin's values; NaN for an empty bin
};

// `edges` holds at least two edges (one bin); throws NotMonotonic for
// unordered edges. A NaN value lies in the last bin and makes its mean NaN.
BinMeans bin_means(const Strided& x, const std::vector<double>& edges);

}  // namespace core
}  // namespace tarsic
