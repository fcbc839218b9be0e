// Two-feature chart panel: not built yet.
#include "placeholder.hpp"

PYBIND11_MODULE(pair_view_panel, m) {
  m.doc() = "The two-feature chart panel.";
  tarsic_panels::placeholder_panel(m, "PairViewPanel", "The two-feature chart panel.");
}
