// H-Statistics: placeholder until the analysis is built; the suite borrows its
// documentation and its engine routes the request here.
#include "../pending.hpp"

PYBIND11_MODULE(hstatistic, m) {
  m.doc() = "H-Statistics.";
  tarsic::testsuite::pending_test(m, "HStatistics", "explain_hstatistic", "H-Statistics");
}
