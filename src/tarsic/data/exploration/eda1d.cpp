// One-feature exploration of a dataset split.
#include "tarsic/data/component.hpp"

PYBIND11_MODULE(eda1d, m) {
  m.doc() = "One-feature exploration.";
  const auto& a = tarsic::data::find(tarsic::data::analyses(), "eda_1d");
  tarsic::data::build_pending_analysis(
      m, a,
      "Chart the distribution of one feature of a split.\n\n"
      "Parameters\n----------\n"
      "feature : str\n    The feature.\n"
      "dataset : str, default 'main'\n    The split.\n"
      "plot_type : str\n    'histogram' or 'density' for a numerical feature; a categorical feature\n"
      "    always gets the bar chart of its category shares.\n"
      "bins : int, default 10\n    Histogram bins.\n"
      "sample_size : int, optional\n    Rows to sample first.\n"
      "random_state : int, default 0\n\n"
      "Returns\n-------\nValidationResult with key 'data_eda_1d'.\n\n"
      "Not available in this build yet: calling it raises NotImplementedError.");
}
