// The bivariate exploration panel: one chart of two columns of a split.
#include "explore_panel.hpp"

namespace py = pybind11;
namespace tk = tarsic::tk;
namespace ex = tarsic_panels::explore;

PYBIND11_MODULE(pair_view_panel, m) {
  m.doc() = "The bivariate exploration panel.";
  // bound at import, looked up on the module at call time
  ex::bind_common_names(m, {"type_change_radio", "register_btn_popup", "custom_widgets_container"});
  m.attr("PairView") = tk::lookup("tarsic.data.exploration.pair_view.PairView");
  ex::define_view_panel(m, {"tarsic.dashboard.panels.pair_view_panel", "PairViewPanel",
                            "Panel for bivariate EDA: two features against each other, optionally coloured.",
                            "PairView", "pair_view", "PairView", "pair_view_out", "EDA 2D Charts", false});
}
