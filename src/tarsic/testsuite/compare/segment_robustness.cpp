// Segment Robustness Comparison: placeholder until the analysis is built; the suite borrows its
// documentation and its engine routes the request here.
#include "../pending.hpp"

PYBIND11_MODULE(segment_robustness, m) {
  m.doc() = "Segment Robustness Comparison.";
  tarsic::testsuite::pending_test(m, "CompareSegmentRobustness", "compare_segment_robustness", "Segment Robustness Comparison");
}
