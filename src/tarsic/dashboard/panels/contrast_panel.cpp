// Model comparison panel: not built yet.
#include "placeholder.hpp"

PYBIND11_MODULE(contrast_panel, m) {
  m.doc() = "The model comparison panel.";
  tarsic_panels::placeholder_panel(m, "ModelContrastPanel", "The model comparison panel.");
}
