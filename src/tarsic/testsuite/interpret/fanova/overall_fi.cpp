// Global feature importance: a mixin of the functional-ANOVA interpreter, pending until the analysis
// is built; the suite borrows its documentation.
#include "mixin_stub.hpp"

PYBIND11_MODULE(overall_fi, m) {
  m.doc() = "Global feature importance.";
  tarsic::testsuite::pending_mixin(m, "GlobalFeatureImportance", "Global feature importance", {"run_fi"});
}
