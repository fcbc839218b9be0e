// The compiled part of zoo_panels.hpp.
#include "zoo_panels.hpp"

#include <string>
#include <utility>
#include <vector>

namespace tarsic_panels {
namespace zoo_panels {

namespace py = pybind11;
namespace tk = tarsic::tk;

// Builds and refreshes the state that model-zoo panels share, working on the Python panel object
// through its attributes. begin_panel runs the base constructor and then fills `model_zoo` through
// new_zoo and `inverse_name_dict` through inverse_names; switch_dataset replaces the zoo after a
// dataset change. own_param_table derives a private parameter table and calls set_monotone_choices
// to put the feature names into it. A zoo's experiment name is made from the names of the panel's
// `ds` and `experiment`, so both must be set before new_zoo runs.
py::object new_zoo(const char* module, py::handle panel, const char* zoo_class) {
  py::object ds = panel.attr("ds");
  std::string name =
      tarsic::models::zoo_experiment_name(text(ds.attr("name")), text(panel.attr("experiment").attr("name")));
  return bound(module, zoo_class)(ds, py::arg("experiment_name") = name);
}

py::dict inverse_names(const char* module) {
  py::dict out;
  for (auto kv : py::reinterpret_borrow<py::dict>(bound(module, "MODEL_NAME_GENERAL"))) out[kv.second] = kv.first;
  return out;
}

void set_monotone_choices(py::handle table, py::handle features) {
  for (auto cls : py::reinterpret_borrow<py::dict>(table)) {
    py::object params = py::reinterpret_borrow<py::object>(cls.second);
    // Edits the table in place, and only where a class already has the parameter: no monotone
    // entry is added to a class without one.
    for (const char* mono : {"mono_increasing_list", "mono_decreasing_list"})
      if (params.contains(mono)) params[mono]["info"] = features;
  }
}

py::object own_param_table(const char* module, py::handle panel, py::handle feature_names) {
  // The copy has to come first, because both steps below write into the nested entries.
  py::object table = tk::lookup("copy.deepcopy")(bound(module, "MODEL_PARAM_DICT"));
  set_monotone_choices(table, feature_names);
  for (auto cls : py::reinterpret_borrow<py::dict>(table)) {
    for (auto kv : py::reinterpret_borrow<py::object>(cls.second).attr("items")()) {
      py::tuple pair = py::reinterpret_borrow<py::tuple>(kv);
      py::object entry = pair[1];
      entry["output"] = panel.attr("render_param")(entry["default"], entry["type"]);
      // The parameter's key becomes its label only when the table gives none.
      if (!entry.contains("label")) entry["label"] = pair[0];
    }
  }
  return table;
}

std::vector<tk::Param> init_params() {
  return {tk::arg("experiment"), tk::arg("data_select_disable", false).annot("bool"),
          tk::arg("param_dict", py::none()).annot("Optional[dict]")};
}

void begin_panel(const char* module, const tk::ClassRef& cls, tk::Call& k) {
  check_param_dict(k["param_dict"]);
  py::object s = k.self();
  tk::super(cls, s, "__init__")(py::arg("experiment") = k["experiment"],
                                py::arg("data_select_disable") = k["data_select_disable"],
                                py::arg("param_dict") = k["param_dict"]);
  s.attr("_loading_message") = py::none();
  s.attr("get_dataset_select")(py::arg("splitted") = true);
  // new_zoo reads `ds` and `experiment` back from the panel, so this cannot move above the base
  // constructor.
  s.attr("model_zoo") = new_zoo(module, s);
  s.attr("inverse_name_dict") = inverse_names(module);
}

void set_registered_table(py::handle s, py::object table, py::object delete_model) {
  s.attr("distribution_msg") = py::none();
  s.attr("leaderboard_out") = table;
  table.attr("on_click")(tk::closure(delete_model, py::make_tuple(s)));
}

void switch_dataset(const char* module, py::handle panel, py::handle value) {
  py::object name = panel.attr("get_registered_data_name")(value);
  // A value with no registered name leaves the loaded data as it is.
  if (!name.is_none()) panel.attr("load_experiment_data")(py::arg("name") = name);
  panel.attr("model_zoo") = new_zoo(module, panel);
}

std::pair<py::object, py::object> shown_task_and_features(py::handle panel) {
  py::object ds = panel.attr("ds");
  if (!py::getattr(ds, "data", py::none()).is_none())
    return {ds.attr("task_type"), copy_list(ds.attr("feature_names"))};
  py::dict info = panel.attr("experiment").attr("get_dataset_info")();
  return {info["task_type"], info["feature_names"]};
}

}  // namespace zoo_panels
}  // namespace tarsic_panels
