// Accumulated Local Effects: placeholder until the analysis is built; the suite borrows its
// documentation and its engine routes the request here.
#include "../pending.hpp"

PYBIND11_MODULE(ale, m) {
  m.doc() = "Accumulated Local Effects.";
  tarsic::testsuite::pending_test(m, "ALEExplainer", "explain_ale", "Accumulated Local Effects");
}
