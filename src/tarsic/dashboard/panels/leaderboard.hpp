// The comparison table of registered models that the tuning, training and
// ranking panels share: one routine, bound as `_get_leaderboard` on each class.
#pragma once

#include <tarsic_tk/toolkit.hpp>

#include <string>

#include "tarsic/dashboard/panels/panel_support.hpp"

namespace tarsic_panels {

namespace leaderboard_detail {

namespace py = pybind11;
namespace tk = tarsic::tk;

// The suite class as the panel's module binds it now, so a test (or a user)
// replacing it there is seen; the package's own class when the module binds none.
inline py::object suite_class(const tk::ClassRef& cls) {
  py::object module = py::module_::import("sys").attr("modules").attr("get")(cls->attr("__module__"));
  if (!module.is_none())
    for (const char* name : {"StudioTestSuite", "TestSuite"})
      if (py::hasattr(module, name)) return module.attr(name);
  return tk::lookup("tarsic.testsuite.studio_test_suite.StudioTestSuite");
}

inline bool kept_metric(const std::string& m) { return m == "MSE" || m == "MAE" || m == "AUC" || m == "ACC"; }

// One row per model of the comparison, best first by "test MSE" (ascending) or
// else "test AUC" (descending), missing scores last; columns from the last model.
inline py::object table_of(py::handle value) {
  py::list rows;
  py::list columns;
  for (auto kv : py::reinterpret_borrow<py::dict>(value)) {
    py::list row, cols;
    row.append(registered_name(kv.first));
    cols.append("Model");
    for (auto mv : py::reinterpret_borrow<py::object>(kv.second).attr("items")()) {
      py::tuple pair = py::reinterpret_borrow<py::tuple>(mv);
      std::string metric = py::str(pair[0]);
      if (!kept_metric(metric)) continue;
      py::object scores = pair[1];
      row.append(scores["train"]);
      row.append(scores["test"]);
      cols.append(py::str("train " + metric));
      cols.append(py::str("test " + metric));
    }
    rows.append(row);
    columns = cols;
  }
  py::object frame_cls = tk::lookup("pandas.DataFrame");
  if (rows.empty()) return frame_cls(py::list());
  py::object frame = frame_cls(rows, py::arg("columns") = columns);
  const char* by = columns.contains("test MSE") ? "test MSE" : columns.contains("test AUC") ? "test AUC" : nullptr;
  if (!by) return frame;
  return frame.attr("sort_values")(by, py::arg("ascending") = std::string(by) == "test MSE",
                                   py::arg("na_position") = "last", py::arg("kind") = "stable");
}

}  // namespace leaderboard_detail

// Defines `_get_leaderboard(model_list)` on the class being built: the models
// (loaded from the registry, each named "<registered name>-<version>") are
// compared on the "train" and "test" splits of the panel's `ds`.
inline void def_get_leaderboard(tarsic::tk::Class& c) {
  namespace py = pybind11;
  namespace tk = tarsic::tk;
  tk::ClassRef ref = c.ref();
  c.def("_get_leaderboard", {tk::arg("model_list")},
        [ref](tk::Call& k) {
          py::object suite = leaderboard_detail::suite_class(ref)(k.self().attr("ds"), py::arg("models") = k["model_list"]);
          py::object result = suite.attr("compare_accuracy_table")(
              py::arg("train_dataset") = "train", py::arg("test_dataset") = "test", py::arg("metric") = py::none());
          return leaderboard_detail::table_of(result.attr("value"));
        },
        "The train and test scores of the models, one row per model, best first.");
}

}  // namespace tarsic_panels
