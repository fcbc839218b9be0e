// The dataset's feature-selection component.
#include "tarsic/data/component.hpp"

// The class's behaviour comes from build_component; only its names and docstring are set here.
PYBIND11_MODULE(base, m) {
  m.doc() = "The feature-selection component of a dataset.";
  tarsic::data::build_component(m, "FeatureSelection", "feature_selection",
                                "Runs the feature selectors on its dataset.");
}
