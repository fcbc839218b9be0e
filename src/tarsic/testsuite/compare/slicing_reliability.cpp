// Slicing Reliability Comparison: placeholder until the analysis is built; the suite borrows its
// documentation and its engine routes the request here.
#include "../pending.hpp"

PYBIND11_MODULE(slicing_reliability, m) {
  m.doc() = "Slicing Reliability Comparison.";
  tarsic::testsuite::pending_test(m, "CompareSlicingReliability", "compare_slicing_reliability", "Slicing Reliability Comparison");
}
