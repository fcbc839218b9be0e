// Partial Dependence: placeholder until the analysis is built; the suite borrows its
// documentation and its engine routes the request here.
#include "../pending.hpp"

PYBIND11_MODULE(pdp, m) {
  m.doc() = "Partial Dependence.";
  tarsic::testsuite::pending_test(m, "PDPExplainer", "explain_pdp", "Partial Dependence");
}
