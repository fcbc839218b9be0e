// The explanation engine: one method per explanation request.
#include "../engine.hpp"

// The methods come from the Explain rows of the request table, so a new explanation needs a row
// there, not an edit here.
PYBIND11_MODULE(base, m) {
  m.doc() = "The explanation engine of the test suite.";
  tarsic::testsuite::test_engine(
      m, "Explainer", tarsic::testsuite::Family::Explain, "model",
      "Runs the post-hoc explanations of one model on a dataset.\n\n"
      "Built with (dataset, model); each explanation request builds its explainer\n"
      "and returns the explainer's result.");
}
