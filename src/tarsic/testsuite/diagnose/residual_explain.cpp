// Residual Explanation: placeholder until the analysis is built; the suite borrows its
// documentation and its engine routes the request here.
#include "../pending.hpp"

PYBIND11_MODULE(residual_explain, m) {
  m.doc() = "Residual Explanation.";
  tarsic::testsuite::pending_test(m, "ResidualExplain", "diagnose_residual_explain", "Residual Explanation");
}
