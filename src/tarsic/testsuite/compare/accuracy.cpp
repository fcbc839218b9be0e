// Accuracy Comparison: placeholder until the analysis is built; the suite borrows its
// documentation and its engine routes the request here.
#include "../pending.hpp"

PYBIND11_MODULE(accuracy, m) {
  m.doc() = "Accuracy Comparison.";
  tarsic::testsuite::pending_test(m, "CompareAccuracyTable", "compare_accuracy_table", "Accuracy Comparison");
}
