// Data processing panel: not built yet.
#include "placeholder.hpp"

PYBIND11_MODULE(prep_panel, m) {
  m.doc() = "The data processing panel.";
  tarsic_panels::placeholder_panel(m, "PrepPanel", "The data processing panel.");
}
