// Accuracy Table: placeholder until the analysis is built; the suite borrows its
// documentation and its engine routes the request here.
#include "../pending.hpp"

PYBIND11_MODULE(accuracy, m) {
  m.doc() = "Accuracy Table.";
  tarsic::testsuite::pending_test(m, "AccuracyTable", "diagnose_accuracy_table", "Accuracy Table");
}
