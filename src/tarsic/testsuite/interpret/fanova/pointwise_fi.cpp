// Pointwise feature importance: a mixin of the functional-ANOVA interpreter, pending until the analysis
// is built; the suite borrows its documentation.
#include "mixin_stub.hpp"

PYBIND11_MODULE(pointwise_fi, m) {
  m.doc() = "Pointwise feature importance.";
  tarsic::testsuite::pending_mixin(m, "LocalFeatureImportance", "Pointwise feature importance", {"run_pointwise_fi"});
}
