// Explainability panel: not built yet.
#include "placeholder.hpp"

PYBIND11_MODULE(insight_panel, m) {
  m.doc() = "The explainability panel.";
  tarsic_panels::placeholder_panel(m, "InsightPanel", "The explainability panel.");
}
