// Slicing Overfit Comparison: placeholder until the analysis is built; the suite borrows its
// documentation and its engine routes the request here.
#include "../pending.hpp"

PYBIND11_MODULE(slicing_overfit, m) {
  m.doc() = "Slicing Overfit Comparison.";
  tarsic::testsuite::pending_test(m, "CompareSlicingOverfit", "compare_slicing_overfit", "Slicing Overfit Comparison");
}
