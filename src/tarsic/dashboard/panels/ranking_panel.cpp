// Registered-model leaderboard panel: not built yet.
#include "placeholder.hpp"

PYBIND11_MODULE(ranking_panel, m) {
  m.doc() = "The registered-model leaderboard panel.";
  tarsic_panels::placeholder_panel(m, "ModelRankingPanel", "The registered-model leaderboard panel.");
}
