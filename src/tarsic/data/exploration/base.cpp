// The dataset's exploration component.
#include "tarsic/data/component.hpp"

PYBIND11_MODULE(base, m) {
  m.doc() = "The exploration component of a dataset.";
  // Only table entries whose component equals "explorer" become methods; without a match just the
  // constructor remains.
  tarsic::data::build_component(m, "DataExplorer", "explorer",
                                "Runs the summary and the exploration views on its dataset.");
}
