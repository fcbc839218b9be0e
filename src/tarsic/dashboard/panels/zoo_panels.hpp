// What the panels that train into a zoo share (tuning, training, ranking):
// their zoo, their own copy of the parameter table, their construction and
// dataset switch. Module-level names are read from the panel's module at each
// call. Their registered-model leaderboard is in leaderboard.hpp. Compiled in
// zoo_panels.cpp, part of the panel toolkit's library.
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
py::object new_zoo(const char* module, py::handle panel, const char* zoo_class = "StudioModelZoo");

// Display name to model-type key; of two keys with one display name the later wins.
py::dict inverse_names(const char* module);

// The monotone-constraint choices of every class: the given features.
void set_monotone_choices(py::handle table, py::handle features);

// The panel's own parameter table: a deep copy of the module's, so one panel's
// feature choices never reach another panel (the module table is never written).
py::object own_param_table(const char* module, py::handle panel, py::handle feature_names);

// A refused `param_dict` names the argument before the base runs.
inline void check_param_dict(py::handle value) { tk::check_type(value, "param_dict", tk::Type::Dict, true); }

// The constructor's signature: (experiment, data_select_disable=False, param_dict=None).
std::vector<tk::Param> init_params();

// The constructor's first steps: the `param_dict` check, the base, the split
// datasets' selector, the zoo and the display-name table.
void begin_panel(const char* module, const tk::ClassRef& cls, tk::Call& k);

// The registered-model table and its delete handler.
void set_registered_table(py::handle s, py::object table, py::object delete_model);

// The dataset select's change: the named dataset loaded, a new zoo either way.
void switch_dataset(const char* module, py::handle panel, py::handle value);

// The shown dataset's task type and model features, else the experiment's
// dataset description: a processed dataset may differ from the raw one.
std::pair<py::object, py::object> shown_task_and_features(py::handle panel);

}  // namespace zoo_panels
}  // namespace tarsic_panels
