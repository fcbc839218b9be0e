// Fairness Comparison: placeholder until the analysis is built; the suite borrows its
// documentation and its engine routes the request here.
#include "../pending.hpp"

PYBIND11_MODULE(fairness, m) {
  m.doc() = "Fairness Comparison.";
  tarsic::testsuite::pending_test(m, "CompareFairness", "compare_fairness", "Fairness Comparison");
}
