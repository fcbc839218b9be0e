// The dashboard's style sheet, handed to the notebook front end as HTML.
#include <tarsic_tk/toolkit.hpp>

namespace py = pybind11;
namespace tk = tarsic::tk;

namespace {

// Keeps a block of CSS rules as one HTML string and offers it to Python through two functions.
// load_panel_theme wraps the string in an IPython HTML object, and apply_panel_theme passes that
// object to IPython's display. The string carries its own style tags, so it has to be shown as
// HTML and not as plain text.
const char* kTheme = R"css(<style>
.title { height: 10px; padding: 0px; }
.hidden { overflow: hidden; }
.height-space { height:10px; }
.width-space { width:20px; }
.v-snack__wrapper { min-width: 20% !important; }
.input-card { margin-bottom: 10px; overflow: hidden; }
.textinput { width: 180px; text-align: center; }
.btn { margin: 10px; }
.setting-btn { width: 50px; height: 50px; padding: 10px; }
.select { width: 200px; }
.progress { overflow: hidden; }
.vuetify-styles { overflow: hidden !important; }
.selected { background-color: #bbb; }
.card { position: relative; margin: 0.5rem 0.1rem 1rem 0.2rem; background-color: #fff; -webkit-transition: -webkit-box-shadow .25s; transition: -webkit-box-shadow .25s; transition: box-shadow .25s; transition: box-shadow .25s, -webkit-box-shadow .25s; border-radius: 2px; box-shadow: 0 2px 2px 0 rgb(0 0 0 / 14%), 0 3px 1px -2px rgb(0 0 0 / 12%), 0 1px 5px 0 rgb(0 0 0 / 20%); padding: 24px; color: white; overflow: hidden; }
.v-input--radio-group__input { flex-direction: row !important; }
</style>)css";

}  // namespace

PYBIND11_MODULE(panel_theme, m) {
  m.doc() = "The dashboard's style sheet.";
  m.attr("HTML") = tk::lookup("IPython.display.HTML");
  m.attr("display") = tk::lookup("IPython.display.display");
  m.attr("load_panel_theme") = tk::function(
      "load_panel_theme", {}, [](tk::Call&) { return tk::lookup("IPython.display.HTML")(kTheme); },
      "A new HTML display object holding the dashboard's style rules.");
  m.attr("apply_panel_theme") = tk::function(
      "apply_panel_theme", {},
      [](tk::Call&) {
        // The loader is fetched from the imported module, so a replacement set on the module is
        // the one that runs. HTML and display are looked up in IPython itself, so replacing the
        // module's attributes of those names changes nothing here.
        tk::lookup("IPython.display.display")(tk::import("tarsic.dashboard.panels.panel_theme").attr("load_panel_theme")());
        return py::object(py::none());
      },
      "Shows the style rules in the current notebook output.");
}
