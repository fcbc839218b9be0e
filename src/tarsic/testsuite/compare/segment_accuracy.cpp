// Segment Accuracy Comparison: placeholder until the analysis is built; the suite borrows its
// documentation and its engine routes the request here.
#include "../pending.hpp"

PYBIND11_MODULE(segment_accuracy, m) {
  m.doc() = "Segment Accuracy Comparison.";
  tarsic::testsuite::pending_test(m, "CompareSegmentAccuracy", "compare_segment_accuracy", "Segment Accuracy Comparison");
}
