// Functional-ANOVA interpretation: placeholder until the interpreter is built; the suite borrows
// its documentation and the interpretation engine routes requests here.
#include "../../pending.hpp"

PYBIND11_MODULE(base, m) {
  m.doc() = "Functional-ANOVA interpretation.";
  tarsic::testsuite::pending_interpreter(m, "InterpretFANOVA", "Functional-ANOVA interpretation");
}
