// Overall feature importance: a mixin of the functional-ANOVA interpreter
// (and of the ReLU-network interpreter).
#include "../analysis.hpp"

// Builds the feature-importance mixin through the shared `importance_mixin`, so only names, labels
// and documentation are set here.
PYBIND11_MODULE(overall_fi, m) {
  m.doc() = "Overall feature importance.";
  // The order of the strings is their meaning. The value column is "Score" here, against
  // "Importance" for effects, and code reading the results must use the matching one.
  tarsic::interpret::importance_mixin(
      m, {"GlobalFeatureImportance", "calculate_fi", "_visualize_fi", "run_fi", "interpret_fi", "interpret_fi",
          "Score", "Feature Importance",
          "The importance of every feature of the model.\n\n"
          "Parameters\n----------\n"
          "dataset : str, default \"test\"\n    The split to score: \"main\", \"train\" or \"test\".\n\n"
          "Returns\n-------\nValidationResult\n"
          "    key \"interpret_fi\"; value {\"Name\", \"Score\"} in the dataset's feature order; table\n"
          "    the same two columns; options a horizontal bar chart \"Feature Importance\", from the\n"
          "    smallest magnitude up."});
}
