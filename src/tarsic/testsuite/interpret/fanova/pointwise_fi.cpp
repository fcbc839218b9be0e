// Pointwise feature importance: placeholder until the interpreter is built; the suite borrows
// its documentation and the interpretation engine routes requests here.
#include "../../pending.hpp"

PYBIND11_MODULE(pointwise_fi, m) {
  m.doc() = "Pointwise feature importance.";
  tarsic::testsuite::pending_interpreter(m, "LocalFeatureImportance", "Pointwise feature importance");
}
