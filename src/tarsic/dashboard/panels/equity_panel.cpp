// Model fairness panel: not built yet.
#include "placeholder.hpp"

PYBIND11_MODULE(equity_panel, m) {
  m.doc() = "The model fairness panel.";
  tarsic_panels::placeholder_panel(m, "EquityPanel", "The model fairness panel.");
}
