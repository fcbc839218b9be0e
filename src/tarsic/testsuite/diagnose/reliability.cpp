// Reliability: placeholder until the analysis is built; the suite borrows its
// documentation and its engine routes the request here.
#include "../pending.hpp"

PYBIND11_MODULE(reliability, m) {
  m.doc() = "Reliability.";
  tarsic::testsuite::pending_test(m, "ReliabilityTest", "diagnose_reliability", "Reliability");
}
