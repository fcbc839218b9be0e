// The 3-D exploration panel: one scatter of three columns of a split.
#include "explore_panel.hpp"

namespace py = pybind11;
namespace tk = tarsic::tk;
namespace ex = tarsic_panels::explore;

PYBIND11_MODULE(cloud_panel, m) {
  m.doc() = "The 3-D scatter exploration panel.";
  // bound at import, looked up on the module at call time
  ex::bind_common_names(m, {"type_change_radio", "register_btn_popup", "custom_widgets_container"});
  m.attr("TripleView") = tk::lookup("tarsic.data.exploration.triple_view.TripleView");
  ex::define_view_panel(m, {"tarsic.dashboard.panels.cloud_panel", "CloudPanel",
                            "Panel for 3-D scatter EDA: three features in one scatter, optionally coloured.",
                            "TripleView", "triple_view", "TripleView", "triple_view_out", "EDA 3D Scatter", true});
}
