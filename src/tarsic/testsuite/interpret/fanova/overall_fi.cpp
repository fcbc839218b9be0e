// Global feature importance: placeholder until the interpreter is built; the suite borrows
// its documentation and the interpretation engine routes requests here.
#include "../../pending.hpp"

PYBIND11_MODULE(overall_fi, m) {
  m.doc() = "Global feature importance.";
  tarsic::testsuite::pending_interpreter(m, "GlobalFeatureImportance", "Global feature importance");
}
