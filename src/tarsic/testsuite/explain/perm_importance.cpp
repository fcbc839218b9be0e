// Permutation Feature Importance: placeholder until the analysis is built; the suite borrows its
// documentation and its engine routes the request here.
#include "../pending.hpp"

PYBIND11_MODULE(perm_importance, m) {
  m.doc() = "Permutation Feature Importance.";
  tarsic::testsuite::pending_test(m, "PermImportanceExplainer", "explain_perm_importance", "Permutation Feature Importance");
}
