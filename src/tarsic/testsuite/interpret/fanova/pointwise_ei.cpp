// Pointwise effect importance: a mixin of the functional-ANOVA interpreter, pending until the analysis
// is built; the suite borrows its documentation.
#include "mixin_stub.hpp"

PYBIND11_MODULE(pointwise_ei, m) {
  m.doc() = "Pointwise effect importance.";
  tarsic::testsuite::pending_mixin(m, "LocalEffectImportance", "Pointwise effect importance", {"run_pointwise_ei"});
}
