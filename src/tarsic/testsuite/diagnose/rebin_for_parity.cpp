// Rebin for Parity: placeholder until the analysis is built; the suite borrows its
// documentation and its engine routes the request here.
#include "../pending.hpp"

PYBIND11_MODULE(rebin_for_parity, m) {
  m.doc() = "Rebin for Parity.";
  tarsic::testsuite::pending_test(m, "RebinForParity", "diagnose_rebin_for_parity", "Rebin for Parity");
}
