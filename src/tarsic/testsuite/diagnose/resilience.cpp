// Resilience: placeholder until the analysis is built; the suite borrows its
// documentation and its engine routes the request here.
#include "../pending.hpp"

PYBIND11_MODULE(resilience, m) {
  m.doc() = "Resilience.";
  tarsic::testsuite::pending_test(m, "ResilienceTest", "diagnose_resilience", "Resilience");
}
