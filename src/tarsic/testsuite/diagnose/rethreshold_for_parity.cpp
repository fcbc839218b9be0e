// Rethreshold for Parity: placeholder until the analysis is built; the suite borrows its
// documentation and its engine routes the request here.
#include "../pending.hpp"

PYBIND11_MODULE(rethreshold_for_parity, m) {
  m.doc() = "Rethreshold for Parity.";
  tarsic::testsuite::pending_test(m, "RethresholdForParity", "diagnose_rethreshold_for_parity", "Rethreshold for Parity");
}
