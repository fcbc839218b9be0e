// Global effect importance: a mixin of the functional-ANOVA interpreter, pending until the analysis
// is built; the suite borrows its documentation.
#include "mixin_stub.hpp"

PYBIND11_MODULE(overall_ei, m) {
  m.doc() = "Global effect importance.";
  tarsic::testsuite::pending_mixin(m, "GlobalEffectImportance", "Global effect importance", {"run_ei"});
}
