// Residual Analysis: placeholder until the analysis is built; the suite borrows its
// documentation and its engine routes the request here.
#include "../pending.hpp"

PYBIND11_MODULE(residual, m) {
  m.doc() = "Residual Analysis.";
  tarsic::testsuite::pending_test(m, "ResidualAnalysis", "diagnose_residual_analysis", "Residual Analysis");
}
