// The dataset's outlier-detection component.
#include "tarsic/data/component.hpp"

// Only the docstring is set here; everything else the module offers comes from build_component.
PYBIND11_MODULE(base, m) {
  m.doc() = "The outlier-detection component of a dataset.";
  tarsic::data::build_component(m, "OutlierDetection", "outlier_detection",
                                "Runs the outlier detectors on its dataset.");
}
