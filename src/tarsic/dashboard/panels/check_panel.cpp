// Model test panel: not built yet.
#include "placeholder.hpp"

PYBIND11_MODULE(check_panel, m) {
  m.doc() = "The model test panel.";
  tarsic_panels::placeholder_panel(m, "ModelCheckPanel", "The model test panel.");
}
