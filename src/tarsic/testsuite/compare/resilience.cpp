// Resilience Comparison: placeholder until the analysis is built; the suite borrows its
// documentation and its engine routes the request here.
#include "../pending.hpp"

PYBIND11_MODULE(resilience, m) {
  m.doc() = "Resilience Comparison.";
  tarsic::testsuite::pending_test(m, "CompareResilience", "compare_resilience", "Resilience Comparison");
}
