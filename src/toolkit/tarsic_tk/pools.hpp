// The BLAS pools held at one thread for a call whose own kernels run on the
// package's threads beside a model's predictions.
#pragma once

#include "tarsic_tk/toolkit.hpp"

#include <memory>

namespace tarsic::tk {

// Sets every BLAS pool above one thread (threadpoolctl's view) to one thread
// until the returned guard goes, then back to what it was. A BLAS pool keeps
// its threads spinning on every core for a while after each call: a model's
// row-wise predictions gain little from them, and the package's own threads
// that run next would share the cores with the spinning ones. Nothing is held
// without threadpoolctl.
TARSIC_TK_API std::shared_ptr<void> hold_blas_pools();

}  // namespace tarsic::tk
