// Model weakness panel: not built yet.
#include "placeholder.hpp"

PYBIND11_MODULE(weak_spot_panel, m) {
  m.doc() = "The model weakness panel.";
  tarsic_panels::placeholder_panel(m, "WeakSpotPanel", "The model weakness panel.");
}
