// Overall effects: a mixin of the functional-ANOVA interpreter, pending until the analysis
// is built; the suite borrows its documentation.
#include "mixin_stub.hpp"

PYBIND11_MODULE(overall_effects, m) {
  m.doc() = "Overall effects.";
  tarsic::testsuite::pending_mixin(m, "OverallEffects", "Overall effects", {"run_effects"});
}
