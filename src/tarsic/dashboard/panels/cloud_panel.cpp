// Three-feature scatter panel: not built yet.
#include "placeholder.hpp"

PYBIND11_MODULE(cloud_panel, m) {
  m.doc() = "The three-feature scatter panel.";
  tarsic_panels::placeholder_panel(m, "CloudPanel", "The three-feature scatter panel.");
}
