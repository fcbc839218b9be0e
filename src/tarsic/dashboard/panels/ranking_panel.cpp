// The ranking panel: the leaderboard of the registered models of one dataset,
// with their parameters and a delete action.
#include <tarsic_tk/toolkit.hpp>

#include <string>

#include "tarsic/dashboard/panels/panel_support.hpp"
#include "tarsic/dashboard/panels/leaderboard.hpp"
#include "tarsic/dashboard/panels/zoo_panels.hpp"

namespace py = pybind11;
namespace tk = tarsic::tk;
namespace reg = tarsic_panels::registered;
namespace zp = tarsic_panels::zoo_panels;
namespace checks = tarsic_panels::checks;

namespace {

constexpr const char* kModule = "tarsic.dashboard.panels.ranking_panel";

// The name is looked up in this module each time a widget is built, so kModule must match the
// import path and the name must be among those bound in the module body below.
py::object bound(const char* name) { return zp::bound(kModule, name); }
py::object vue(const char* widget) { return bound("ipyvuetify").attr(widget); }

py::object none() { return py::none(); }

// Fills the table from one read of the registry: rows, headings, parameter
// tables; a model that cannot be loaded or scored keeps its row and its error is told.
void fill_table(py::handle panel) {
  tarsic::models::RegistryReads reads(panel.attr("model_zoo"));
  std::vector<std::string> problems;
  // This has to run before registered_params: it records in `reads` which version each row shows,
  // and the parameter tables follow that choice. If a model has version 3 on this dataset and
  // version 5 on another, the row and its parameters both come from 3; without the recorded choice
  // the parameters would come from 5.
  py::object board = reg::registered_leaderboard(panel, reads, true, &problems);
  py::object table = panel.attr("leaderboard_out");
  // Rounding comes first, while the score columns are still numeric; 0.87654 is shown as 0.8765.
  py::object shown = tarsic_panels::sendable(tarsic_panels::rounded(board));
  table.attr("items") = shown.attr("to_dict")(py::arg("orient") = "records");
  // Headings follow the board's own columns, so an empty board leaves just the two action columns
  // added below.
  py::list headers = tarsic_panels::table_headers(board.attr("columns"));
  headers.append(tarsic_panels::table_header(py::str("Parameter"), py::str("param")));
  headers.append(tarsic_panels::table_header(py::str("Delete"), py::str("delete")));
  table.attr("headers") = headers;
  // Keyed by registered name and covering every name the zoo lists, including models that have no
  // row for this dataset.
  table.attr("item_to_edit") = reg::registered_params(panel, reads, &problems);
  // Called even when `problems` is empty, because this is also what clears the alerts of the
  // previous refresh. It comes last since both builders above append to the list.
  reg::tell_problems(panel, panel.attr("message_slot"), problems);
}

bool tab_built(py::handle panel) { return tarsic_panels::tab_built(panel, "leaderboard"); }

}  // namespace

PYBIND11_MODULE(ranking_panel, m) {
  m.doc() = "The registered models leaderboard panel.";
  m.attr("ipyvuetify") = tk::import("ipyvuetify");
  m.attr("pandas") = tk::import("pandas");
  m.attr("copy") = tk::import("copy");
  m.attr("BasePanel") = tk::lookup("tarsic.dashboard.panels.base.BasePanel");
  for (const char* n : {"MODEL_PARAM_DICT", "MODEL_NAME_GENERAL"})
    m.attr(n) = tk::lookup((std::string("tarsic.dashboard.panels.config.") + n).c_str());
  m.attr("TarsicRegisteredDataTable") = tk::lookup("tarsic.dashboard.custom_widgets.TarsicRegisteredDataTable");
  m.attr("StudioModelZoo") = tk::lookup("tarsic.models.studio_model_zoo.StudioModelZoo");
  m.attr("StudioTestSuite") = tk::lookup("tarsic.testsuite.studio_test_suite.StudioTestSuite");

  py::object delete_model = tk::function("delete_model", {tk::arg("panel"), tk::arg("data")}, [](tk::Call& k) {
    py::object panel = k["panel"];
    // `data` is the record of the clicked row, so the name comes from the leaderboard's "Model"
    // column.
    py::object name = k["data"]["Model"];
    std::string why;
    // the table lists the registered models of the panel's dataset: delete from that one
    if (!checks::attempt([&] {
          panel.attr("experiment").attr("delete_model")(py::arg("name") = name,
                                                        py::arg("dataset") = panel.attr("ds").attr("name"));
        }, why)) {
      checks::post(panel, panel.attr("message_slot"), "delete", "Model '" + zp::text(name) + "' could not be deleted: " + why);
      return none();
    }
    checks::withdraw(panel, panel.attr("message_slot"), "delete");
    // A refill reads the registry afresh, which drops the deleted row or shows what is still
    // registered under that name.
    fill_table(panel);
    return none();
  });

  py::object connect_data = tk::function(
      "connect_data", {tk::arg("panel"), tk::arg("widget"), tk::arg("event"), tk::arg("data")}, [](tk::Call& k) {
        py::object panel = k["panel"];
        zp::switch_dataset(kModule, panel, k["data"]);
        // Read before initialize_panel, so that a tab first built during that call is not filled a
        // second time.
        bool built = tab_built(panel);
        panel.attr("initialize_panel")();
        // a tab built before still lists the previous dataset's models
        if (built) fill_table(panel);
        return none();
      });

  tk::Class c(m, "ModelRankingPanel", py::make_tuple(m.attr("BasePanel")));
  c.doc("Panel for registered models leaderboard");
  tk::ClassRef cls = c.ref();

  c.def("__init__", zp::init_params(),
        [cls, delete_model](tk::Call& k) {
          // Must come first: the steps below use the dataset and experiment that the base
          // constructor sets up.
          zp::begin_panel(kModule, cls, k);
          py::object s = k.self();
          py::object features = zp::shown_task_and_features(s).second;
          // The flag is true when no `param_dict` was given; the tab then gets an empty settings
          // entry.
          tarsic_panels::set_tab(s, k.none("param_dict"), "leaderboard", "_ranking_panel");
          s.attr("model_param_dict") = zp::own_param_table(kModule, s, features);
          zp::set_registered_table(s, bound("TarsicRegisteredDataTable")(py::arg("style_") = "width: 100%"),
                                    delete_model);
          return none();
        });

  c.def("_ranking_panel", {}, [](tk::Call& k) {
    py::object s = k.self();
    if (tarsic_panels::skip_build(s, "leaderboard")) return none();
    py::list kids;
    kids.append(vue("Html")(py::arg("tag") = "div", py::arg("class_") = "text-subtitle1",
                            py::arg("style_") = "font-size: 20px",
                            py::arg("children") = py::make_tuple("Registered Model Leaderboard")));
    py::list table_kids;
    // The same widget that fill_table writes to, so later refreshes change its contents without
    // rebuilding the card.
    table_kids.append(s.attr("leaderboard_out"));
    kids.append(vue("Row")(py::arg("align") = "center", py::arg("children") = table_kids));
    s.attr("register_card") = vue("Card")(py::arg("class_") = "px-4 pt-4 my-1", py::arg("children") = kids);
    py::list area;
    area.append(s.attr("register_card"));
    area.append(vue("Row")(py::arg("align") = "center", py::arg("children") = py::list()));
    // Filled before `output_area` is set, since a non-empty area marks the tab as built. If
    // filling throws, the tab still counts as unbuilt and the next call tries again.
    fill_table(s);
    s.attr("switch_dict")["leaderboard"]["output_area"] = area;
    return none();
  }, "Builds the leaderboard tab once: the card of the registered models, filled.");

  // The two methods added here each use their own registry read and pass no problem list, so a
  // model that fails to load raises to the caller instead of becoming an alert.
  reg::def_registered_leaderboard(c);
  reg::def_registered_params(c);

  c.def("show_panel", {}, [connect_data](tk::Call& k) {
    py::object s = k.self();
    py::list selects;
    selects.append(s.attr("dataset_select"));
    s.attr("panel_template")(s.attr("navigator")(py::arg("title") = "Model Training", py::arg("select_list") = selects));
    s.attr("initialize_panel")();
    // The closure supplies the panel as the first argument; the widget, event and data arrive with
    // the change.
    s.attr("dataset_select").attr("on_event")("change", tk::closure(connect_data, py::make_tuple(s)));
    return py::object(s.attr("whole_panel"));
  }, "Get whole model panel");

  tarsic_panels::def_get_leaderboard(c);
  c.finish();
}
