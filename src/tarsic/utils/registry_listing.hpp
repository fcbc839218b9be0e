// The table of the test results registered in one tracking experiment.
//
// Kept in a header so the registry module and the test suite bind the same
// functions.
#pragma once

#include <tarsic_tk/toolkit.hpp>
#include <tarsic_tk/store.hpp>

#include <string>

namespace tarsic::registry {

namespace py = pybind11;
namespace tk = tarsic::tk;

// Refuses a registered-test name that could leave its folder or change a
// run filter: path separators, NUL, "." and "..", quotes and backslashes.
inline void check_registry_name(const std::string& value, const char* what, bool is_path = true) {
  tk::store::check_name(value, what, is_path);
}

inline py::list registry_columns() {
  return py::list(py::make_tuple("Experiment Id", "Name", "Id", "Start Time", "Tags"));
}

// Whether a run holds a record to list: its writer finished it (writers mark
// a run finished only after its file is written), or, for a run still
// running (a store written before writers finished their runs), its record
// file is there. A run a killed writer left before its file is no record.
inline bool listed_record(py::handle run) {
  if (tk::store::finished(run)) return true;
  try {
    py::object path = tk::store::artifacts(run) / py::str(py::str(run.attr("info").attr("run_name")) + py::str(".json"));
    return py::bool_(path.attr("is_file")());
  } catch (py::error_already_set&) {
    return false;
  }
}

// One row per active run of the experiment that holds a whole record (runs
// named `name` only, when given), oldest first.
inline py::object list_registered_tests(py::object client, py::object name, py::object experiment_id) {
  std::string filter;
  if (!name.is_none()) {
    std::string n = py::str(name);
    check_registry_name(n, "name", false);
    filter = "run_name = '" + n + "'";
  }
  py::object convert = tk::lookup("tarsic.utils.helper.convert_timestamp_to_datetime");
  py::list rows;
  py::object token = py::none();
  while (true) {
    py::dict kw;
    kw["experiment_ids"] = py::make_tuple(experiment_id);
    kw["filter_string"] = filter;
    kw["order_by"] = py::make_tuple("attributes.start_time ASC");
    kw["page_token"] = token;
    py::object page = client.attr("search_runs")(**kw);
    for (auto run : page) {
      if (!listed_record(run)) continue;
      py::object info = run.attr("info");
      py::dict tags;
      for (auto kv : py::reinterpret_borrow<py::dict>(run.attr("data").attr("tags"))) {
        std::string key = py::str(kv.first);
        if (key.rfind("mlflow.", 0) == 0) continue;  // the tracking library's own tags
        tags[kv.first] = kv.second;
      }
      rows.append(py::make_tuple(experiment_id, info.attr("run_name"), info.attr("run_id"),
                                 convert(info.attr("start_time")), tags));
    }
    token = py::getattr(page, "token", py::none());
    if (token.is_none() || py::str(token).cast<std::string>().empty()) break;
  }
  py::dict kw;
  kw["columns"] = registry_columns();
  return tk::lookup("pandas.DataFrame")(rows, **kw);
}

}  // namespace tarsic::registry
