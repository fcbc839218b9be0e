// Segment Fairness Comparison: placeholder until the analysis is built; the suite borrows its
// documentation and its engine routes the request here.
#include "../pending.hpp"

PYBIND11_MODULE(segment_fairness, m) {
  m.doc() = "Segment Fairness Comparison.";
  tarsic::testsuite::pending_test(m, "CompareSegmentFairness", "compare_segment_fairness", "Segment Fairness Comparison");
}
