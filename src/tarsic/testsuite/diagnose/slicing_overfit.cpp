// Slicing Overfit: placeholder until the analysis is built; the suite borrows its
// documentation and its engine routes the request here.
#include "../pending.hpp"

PYBIND11_MODULE(slicing_overfit, m) {
  m.doc() = "Slicing Overfit.";
  tarsic::testsuite::pending_test(m, "SlicingOverfit", "diagnose_slicing_overfit", "Slicing Overfit");
}
