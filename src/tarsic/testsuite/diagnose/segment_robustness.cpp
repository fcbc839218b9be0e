// Segment Robustness: placeholder until the analysis is built; the suite borrows its
// documentation and its engine routes the request here.
#include "../pending.hpp"

PYBIND11_MODULE(segment_robustness, m) {
  m.doc() = "Segment Robustness.";
  tarsic::testsuite::pending_test(m, "SegmentRobustness", "diagnose_segment_robustness", "Segment Robustness");
}
