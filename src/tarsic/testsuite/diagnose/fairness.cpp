// Fairness: placeholder until the analysis is built; the suite borrows its
// documentation and its engine routes the request here.
#include "../pending.hpp"

PYBIND11_MODULE(fairness, m) {
  m.doc() = "Fairness.";
  tarsic::testsuite::pending_test(m, "FairnessTest", "diagnose_fairness", "Fairness");
}
