// Multivariate exploration panel: not built yet.
#include "placeholder.hpp"

PYBIND11_MODULE(multivar_panel, m) {
  m.doc() = "The multivariate exploration panel.";
  tarsic_panels::placeholder_panel(m, "MultivarPanel", "The multivariate exploration panel.");
}
