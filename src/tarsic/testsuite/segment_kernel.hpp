// A score function's native kernel for every segment of a cut at once, handed
// from the module that builds the score function to the slicing framework
// through a capsule in the function's `_segment_kernel` attribute, so that the
// framework can score the cuts of many features on its worker threads.
#pragma once

#include <tarsic_tk/toolkit.hpp>

#include <cstddef>
#include <cstdint>

namespace tarsic::testsuite {

namespace py = pybind11;

struct SegmentKernel {
  // out[0 .. k): the score of each segment of codes[0 .. n); thread-safe, no GIL
  void (*score)(const void* ctx, const int32_t* codes, std::size_t n, int k, double* out) = nullptr;
  const void* ctx = nullptr;
  // When set, score gives every segment the mean of these row values (times
  // mean_weights, over their sum, when given; NaN for a segment without rows
  // or of weight 0), so a framework that groups the rows may gather the
  // means as it counts them instead of another pass over the codes.
  const double* mean_values = nullptr;
  const double* mean_weights = nullptr;
  std::size_t mean_rows = 0;  // the rows those arrays hold
};

constexpr const char* kSegmentKernelCapsule = "tarsic.testsuite.SegmentKernel";

// The kernel a score function offers, or null.
inline const SegmentKernel* segment_kernel(py::handle score_func) {
  if (!py::hasattr(score_func, "_segment_kernel")) return nullptr;
  py::object k = score_func.attr("_segment_kernel");
  if (!PyCapsule_IsValid(k.ptr(), kSegmentKernelCapsule)) return nullptr;
  return static_cast<const SegmentKernel*>(PyCapsule_GetPointer(k.ptr(), kSegmentKernelCapsule));
}

}  // namespace tarsic::testsuite
