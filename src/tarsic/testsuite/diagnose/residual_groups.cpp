// Residual Groups: placeholder until the analysis is built; the suite borrows its
// documentation and its engine routes the request here.
#include "../pending.hpp"

PYBIND11_MODULE(residual_groups, m) {
  m.doc() = "Residual Groups.";
  tarsic::testsuite::pending_test(m, "ResidualGroupsTest", "diagnose_residual_groups", "Residual Groups");
}
