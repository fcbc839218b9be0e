// The dataset's subsampling component.
#include "tarsic/data/component.hpp"

// The module holds no logic of its own; `build_component` fills it from these strings.
PYBIND11_MODULE(base, m) {
  m.doc() = "The subsampling component of a dataset.";
  tarsic::data::build_component(m, "SubSampling", "subsampling", "Draws subsamples of its dataset's splits.");
}
