// Reliability Comparison: placeholder until the analysis is built; the suite borrows its
// documentation and its engine routes the request here.
#include "../pending.hpp"

PYBIND11_MODULE(reliability, m) {
  m.doc() = "Reliability Comparison.";
  tarsic::testsuite::pending_test(m, "CompareReliability", "compare_reliability", "Reliability Comparison");
}
