// Registry panel: not built yet.
#include "placeholder.hpp"

PYBIND11_MODULE(catalog_panel, m) {
  m.doc() = "The registry panel.";
  tarsic_panels::placeholder_panel(m, "CatalogPanel", "The registry panel.");
}
