// Segment Accuracy: placeholder until the analysis is built; the suite borrows its
// documentation and its engine routes the request here.
#include "../pending.hpp"

PYBIND11_MODULE(segment_accuracy, m) {
  m.doc() = "Segment Accuracy.";
  tarsic::testsuite::pending_test(m, "SegmentAccuracy", "diagnose_segment_accuracy", "Segment Accuracy");
}
