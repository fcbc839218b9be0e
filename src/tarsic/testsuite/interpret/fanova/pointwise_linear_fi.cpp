// Pointwise linear feature importance: placeholder until the interpreter is built; the suite borrows
// its documentation and the interpretation engine routes requests here.
#include "../../pending.hpp"

PYBIND11_MODULE(pointwise_linear_fi, m) {
  m.doc() = "Pointwise linear feature importance.";
  tarsic::testsuite::pending_interpreter(m, "LocalLinearFeatureImportance", "Pointwise linear feature importance");
}
