// The diagnosis engine: one method per diagnosis request.
#include "../engine.hpp"

PYBIND11_MODULE(base, m) {
  m.doc() = "The diagnosis engine of the test suite.";
  tarsic::testsuite::test_engine(
      m, "Diagnoser", tarsic::testsuite::Family::Diagnose, "model",
      "Runs the diagnostic tests of one model on a dataset.\n\n"
      "Built with (dataset, model); each diagnosis request builds its test and\n"
      "returns the test's result.");
}
