// The comparison table of registered models that the tuning, training and
// ranking panels share: one routine, bound as `_get_leaderboard` on each class;
// and the training and ranking panels' views of the registered models: their
// leaderboard and parameter tables, on one read of the registry. Compiled in
// leaderboard.cpp, part of the panel toolkit's library.
#pragma once

#include <tarsic_tk/toolkit.hpp>

#include <string>
#include <vector>

#include "tarsic/dashboard/panels/panel_support.hpp"
#include "tarsic/models/registered_reads.hpp"

namespace tarsic_panels {

namespace leaderboard_detail {

namespace py = pybind11;
namespace tk = tarsic::tk;

// The suite class as the panel's module binds it now, so a test (or a user)
// replacing it there is seen; the package's own class when the module binds none.
py::object suite_class(const tk::ClassRef& cls);

inline bool kept_metric(const std::string& m) { return m == "MSE" || m == "MAE" || m == "AUC" || m == "ACC"; }

// One row per model of the comparison, best first by "test MSE" (ascending) or
// else "test AUC" (descending), missing scores last; columns from the last model.
py::object table_of(py::handle value);

}  // namespace leaderboard_detail

// Defines `_get_leaderboard(model_list)` on the class being built: the models
// (loaded from the registry, each named "<registered name>-<version>") are
// compared on the "train" and "test" splits of the panel's `ds`.
void def_get_leaderboard(tarsic::tk::Class& c);

namespace registered {

namespace py = pybind11;
namespace tk = tarsic::tk;
using tarsic::models::RegistryReads;

inline std::string text(py::handle v) { return py::str(v); }

// The registered models of the panel's dataset, one version each: the newest
// of those tagged with it (a model registered twice shows what its parameter
// view shows), as the shared comparison table; `experiment_only` also asks that
// the dataset be the experiment's raw dataset or one of its processed ones.
// With `problems` given, a model that cannot be loaded or scored keeps its row
// without scores and its error is told there; without, the error goes on.
py::object registered_leaderboard(py::handle panel, RegistryReads& reads, bool experiment_only,
                                  std::vector<std::string>* problems = nullptr);

// A parameter's value as the parameter tables show it.
py::object value_text(py::handle v);

// {"desserts": [[name, value text], ...], "headers": ["Parameter", "Value"]} in
// the order of get_params, for the parameters the table lists of the class.
py::dict param_table(py::handle model, py::handle declared);

// The parameter tables of every registered model the zoo lists: the version
// its leaderboard row shows, else the latest. With `problems` given, a model
// that cannot be loaded gets a table without rows and its error told there
// (once: a load the leaderboard already failed is not told again).
py::dict registered_params(py::handle panel, RegistryReads& reads, std::vector<std::string>* problems = nullptr);

// The problems of a refresh in the panel's message area, one alert each; the
// alerts of the refresh before leave.
void tell_problems(py::handle panel, py::handle slot, const std::vector<std::string>& problems);

// `_get_registered_leaderboard` and `_get_registered_model_params`, each on a read of its own.
void def_registered_leaderboard(tk::Class& c);

void def_registered_params(tk::Class& c);

}  // namespace registered
}  // namespace tarsic_panels
