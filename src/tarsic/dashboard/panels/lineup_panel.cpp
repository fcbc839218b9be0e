// Model training panel: not built yet.
#include "placeholder.hpp"

PYBIND11_MODULE(lineup_panel, m) {
  m.doc() = "The model training panel.";
  tarsic_panels::placeholder_panel(m, "LineupPanel", "The model training panel.");
}
