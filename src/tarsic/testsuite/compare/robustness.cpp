// Robustness Comparison: placeholder until the analysis is built; the suite borrows its
// documentation and its engine routes the request here.
#include "../pending.hpp"

PYBIND11_MODULE(robustness, m) {
  m.doc() = "Robustness Comparison.";
  tarsic::testsuite::pending_test(m, "CompareRobustness", "compare_robustness", "Robustness Comparison");
}
