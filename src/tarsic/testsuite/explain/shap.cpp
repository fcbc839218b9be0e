// SHAP Explanation: placeholder until the analysis is built; the suite borrows its
// documentation and its engine routes the request here.
#include "../pending.hpp"

PYBIND11_MODULE(shap, m) {
  m.doc() = "SHAP Explanation.";
  tarsic::testsuite::pending_test(m, "SHAPExplainer", "explain_shap", "SHAP Explanation");
}
