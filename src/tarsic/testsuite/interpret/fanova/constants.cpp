// Keys of the functional-ANOVA effects record.
#include <tarsic_tk/toolkit.hpp>

namespace py = pybind11;

PYBIND11_MODULE(constants, m) {
  m.doc() = "Keys of the functional-ANOVA effects record.";
  // item 1 keys the main effects, item 2 the pairwise interactions
  m.attr("EFFECT_NAME") = py::make_tuple("intercept", "main_effect", "interaction");
}
