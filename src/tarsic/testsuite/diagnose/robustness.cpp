// Robustness: placeholder until the analysis is built; the suite borrows its
// documentation and its engine routes the request here.
#include "../pending.hpp"

PYBIND11_MODULE(robustness, m) {
  m.doc() = "Robustness.";
  tarsic::testsuite::pending_test(m, "RobustnessTest", "diagnose_robustness", "Robustness");
}
