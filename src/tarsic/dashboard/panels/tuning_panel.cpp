// Model tuning panel: not built yet.
#include "placeholder.hpp"

PYBIND11_MODULE(tuning_panel, m) {
  m.doc() = "The model tuning panel.";
  tarsic_panels::placeholder_panel(m, "TuningPanel", "The model tuning panel.");
}
