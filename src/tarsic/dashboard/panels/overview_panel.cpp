// Data summary panel: not built yet.
#include "placeholder.hpp"

PYBIND11_MODULE(overview_panel, m) {
  m.doc() = "The data summary panel.";
  tarsic_panels::placeholder_panel(m, "OverviewPanel", "The data summary panel.");
}
