// The OpenMP pool of the library models an engine test fits (scikit-learn's
// histogram boosting), sized to the rows of the fit while it runs.
#pragma once

#include "basics.hpp"

#include <cstddef>

namespace tarsic::testsuite::held {

// sklearn's histogram boosting spreads every iteration over the whole OpenMP
// pool, every core by default, whatever the rows: on a loaded machine the
// pool's busy-waiting threads made one fit on a few thousand rows take
// minutes (one thread: a fraction of a second). While one of these lives the
// pool has a thread per `kRowsPerPoolThread` rows, one at the least and the
// package's thread budget at the most; the size it had comes back after.
constexpr std::size_t kRowsPerPoolThread = 25000;

class TARSIC_HELD_API PoolForRows {
 public:
  explicit PoolForRows(std::size_t rows);
  ~PoolForRows();
  PoolForRows(const PoolForRows&) = delete;
  PoolForRows& operator=(const PoolForRows&) = delete;

 private:
  py::object hold_;
};

}  // namespace tarsic::testsuite::held
