// Expert-mix interpretation: placeholder until the interpreter is built; the suite borrows
// its documentation and the interpretation engine routes requests here.
#include "../pending.hpp"

PYBIND11_MODULE(expert_mix, m) {
  m.doc() = "Expert-mix interpretation.";
  tarsic::testsuite::pending_interpreter(m, "InterpretExpertMixFANOVA", "Expert-mix interpretation");
}
