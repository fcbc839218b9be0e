// Overall effect importance: a mixin of the functional-ANOVA interpreter.
#include "../analysis.hpp"

// Builds the effect-importance mixin entirely from a list of strings handed to the shared
// `importance_mixin`, which also builds the feature-importance one.
PYBIND11_MODULE(overall_ei, m) {
  m.doc() = "Overall effect importance.";
  // The strings are matched by position, so swapping two of them still compiles but changes method
  // names, keys or column titles.
  tarsic::interpret::importance_mixin(
      m, {"GlobalEffectImportance", "calculate_ei", "_visualize_ei", "run_ei", "interpret_ei", "interpret_ei",
          "Importance", "Effect Importance",
          "The importance of every effect of the model (main effects and pairwise interactions).\n\n"
          "Parameters\n----------\n"
          "dataset : str, default \"test\"\n    The split to score: \"main\", \"train\" or \"test\".\n\n"
          "Returns\n-------\nValidationResult\n"
          "    key \"interpret_ei\"; value {\"Name\", \"Importance\"} in the interpreter's order; table\n"
          "    the same two columns; options a horizontal bar chart \"Effect Importance\", from the\n"
          "    smallest magnitude up."});
}
