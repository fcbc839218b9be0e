// What the panels that train into a zoo share (tuning, training, ranking):
// their zoo, their own copy of the parameter table, their construction and
// dataset switch. Module-level names are read from the panel's module at each
// call. Their registered-model leaderboard is in leaderboard.hpp.
#pragma once

#include <tarsic_tk/toolkit.hpp>

#include <string>
#include <vector>

#include "tarsic/dashboard/panels/panel_support.hpp"
#include "tarsic/models/zoo_names.hpp"

namespace tarsic_panels {
namespace zoo_panels {

namespace py = pybind11;
namespace tk = tarsic::tk;

// A name the panel's module binds, as it is bound now.
inline py::object bound(const char* module, const char* name) { return tk::import(module).attr(name); }

inline std::string text(py::handle v) { return py::str(v); }

// The zoo of the panel's dataset in this experiment, of the zoo class the
// panel's module binds under `zoo_class`.
inline py::object new_zoo(const char* module, py::handle panel, const char* zoo_class = "StudioModelZoo") {
  py::object ds = panel.attr("ds");
  std::string name =
      tarsic::models::zoo_experiment_name(text(ds.attr("name")), text(panel.attr("experiment").attr("name")));
  return bound(module, zoo_class)(ds, py::arg("experiment_name") = name);
}

// Display name to model-type key; of two keys with one display name the later wins.
inline py::dict inverse_names(const char* module) {
  py::dict out;
  for (auto kv : py::reinterpret_borrow<py::dict>(bound(module, "MODEL_NAME_GENERAL"))) out[kv.second] = kv.first;
  return out;
}

// The monotone-constraint choices of every class: the given features.
inline void set_monotone_choices(py::handle table, py::handle features) {
  for (auto cls : py::reinterpret_borrow<py::dict>(table)) {
    py::object params = py::reinterpret_borrow<py::object>(cls.second);
    for (const char* mono : {"mono_increasing_list", "mono_decreasing_list"})
      if (params.contains(mono)) params[mono]["info"] = features;
  }
}

// The panel's own parameter table: a deep copy of the module's, so one panel's
// feature choices never reach another panel (the module table is never written).
inline py::object own_param_table(const char* module, py::handle panel, py::handle feature_names) {
  py::object table = tk::lookup("copy.deepcopy")(bound(module, "MODEL_PARAM_DICT"));
  set_monotone_choices(table, feature_names);
  for (auto cls : py::reinterpret_borrow<py::dict>(table)) {
    for (auto kv : py::reinterpret_borrow<py::object>(cls.second).attr("items")()) {
      py::tuple pair = py::reinterpret_borrow<py::tuple>(kv);
      py::object entry = pair[1];
      entry["output"] = panel.attr("render_param")(entry["default"], entry["type"]);
      if (!entry.contains("label")) entry["label"] = pair[0];
    }
  }
  return table;
}

// A refused `param_dict` names the argument before the base runs.
inline void check_param_dict(py::handle value) { tk::check_type(value, "param_dict", tk::Type::Dict, true); }

// The constructor's signature: (experiment, data_select_disable=False, param_dict=None).
inline std::vector<tk::Param> init_params() {
  return {tk::arg("experiment"), tk::arg("data_select_disable", false).annot("bool"),
          tk::arg("param_dict", py::none()).annot("Optional[dict]")};
}

// The constructor's first steps: the `param_dict` check, the base, the split
// datasets' selector, the zoo and the display-name table.
inline void begin_panel(const char* module, const tk::ClassRef& cls, tk::Call& k) {
  check_param_dict(k["param_dict"]);
  py::object s = k.self();
  tk::super(cls, s, "__init__")(py::arg("experiment") = k["experiment"],
                                py::arg("data_select_disable") = k["data_select_disable"],
                                py::arg("param_dict") = k["param_dict"]);
  s.attr("_loading_message") = py::none();
  s.attr("get_dataset_select")(py::arg("splitted") = true);
  s.attr("model_zoo") = new_zoo(module, s);
  s.attr("inverse_name_dict") = inverse_names(module);
}

// The registered-model table and its delete handler.
inline void set_registered_table(py::handle s, py::object table, py::object delete_model) {
  s.attr("distribution_msg") = py::none();
  s.attr("leaderboard_out") = table;
  table.attr("on_click")(tk::closure(delete_model, py::make_tuple(s)));
}

// The dataset select's change: the named dataset loaded, a new zoo either way.
inline void switch_dataset(const char* module, py::handle panel, py::handle value) {
  py::object name = panel.attr("get_registered_data_name")(value);
  if (!name.is_none()) panel.attr("load_experiment_data")(py::arg("name") = name);
  panel.attr("model_zoo") = new_zoo(module, panel);
}

// The shown dataset's task type and model features, else the experiment's
// dataset description: a processed dataset may differ from the raw one.
inline std::pair<py::object, py::object> shown_task_and_features(py::handle panel) {
  py::object ds = panel.attr("ds");
  if (!py::getattr(ds, "data", py::none()).is_none())
    return {ds.attr("task_type"), copy_list(ds.attr("feature_names"))};
  py::dict info = panel.attr("experiment").attr("get_dataset_info")();
  return {info["task_type"], info["feature_names"]};
}

}  // namespace zoo_panels
}  // namespace tarsic_panels
