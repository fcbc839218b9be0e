// The comparison engine: one method per comparison request.
#include "../engine.hpp"

// Holds no comparison logic: the shared test_engine receives the module, class name, family, model
// argument name and doc text.
PYBIND11_MODULE(base, m) {
  m.doc() = "The comparison engine of the test suite.";
  tarsic::testsuite::test_engine(
      m, "Comparer", tarsic::testsuite::Family::Compare, "models",
      "Runs the comparison tests of several models on one dataset.\n\n"
      "Built with (dataset, models); each comparison request builds its test over\n"
      "the whole model list and returns the test's result.");
}
