// LIME Explanation: placeholder until the analysis is built; the suite borrows its
// documentation and its engine routes the request here.
#include "../pending.hpp"

PYBIND11_MODULE(lime, m) {
  m.doc() = "LIME Explanation.";
  tarsic::testsuite::pending_test(m, "LIMEExplainer", "explain_lime", "LIME Explanation");
}
