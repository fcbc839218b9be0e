// Holding a library's thread pools (threadpoolctl's view) at a size for a
// stretch of a call: a pool left at every core spreads small work over all of
// them and keeps its threads spinning after each step, which on a loaded
// machine turned a fit on a few thousand rows from a fraction of a second
// into minutes, and leaves the package's own threads sharing the cores.
#pragma once

#include "tarsic_tk/toolkit.hpp"

#include <cstddef>
#include <memory>

namespace tarsic::tk {

enum class PoolFamily { blas, openmp };

// Sets every pool of `family` above `threads` (one at the least) to
// `threads` until the returned guard goes, then back to what it was; a pool
// already at or below it, a tighter limit the user set, stays as it is.
// Nothing is held without threadpoolctl. The libraries whose pools are meant
// must be imported before the hold is taken.
TARSIC_TK_API std::shared_ptr<void> hold_pools(PoolFamily family, std::size_t threads);

// Rows a pool thread is worth in a library model's fit (scikit-learn's
// histogram boosting spreads every iteration over its whole OpenMP pool,
// whatever the rows).
constexpr std::size_t kRowsPerPoolThread = 25000;

// A thread per `kRowsPerPoolThread` rows, one at the least and the package's
// thread budget at the most.
TARSIC_TK_API std::size_t pool_threads_for_rows(std::size_t rows);

}  // namespace tarsic::tk
