// Segment Fairness: placeholder until the analysis is built; the suite borrows its
// documentation and its engine routes the request here.
#include "../pending.hpp"

PYBIND11_MODULE(segment_fairness, m) {
  m.doc() = "Segment Fairness.";
  tarsic::testsuite::pending_test(m, "SegmentFairness", "diagnose_segment_fairness", "Segment Fairness");
}
