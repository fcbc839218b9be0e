// What the parts of the dataset class share: the reads of its tables and
// schema, and the builders of its store and registry methods, each in a
// unit of its own beside the class's core (base.cpp).
#pragma once

#include <tarsic_tk/toolkit.hpp>

#include <string>

namespace tarsic::data::base_parts {

namespace py = pybind11;
namespace tk = tarsic::tk;

inline py::object none() { return py::none(); }
inline bool truthy(py::handle v) {
  int t = PyObject_IsTrue(v.ptr());
  if (t < 0) throw py::error_already_set();
  return t == 1;
}
inline py::object np(const char* name) { return tk::import("numpy").attr(name); }
inline py::object pd(const char* name) { return tk::import("pandas").attr(name); }

[[noreturn]] inline void value_error(const std::string& message) { throw py::value_error(message); }

inline py::object schema_of(py::handle self) { return self.attr("schema"); }
inline py::object raw_table(py::handle self) { return self.attr("_raw_data"); }
inline py::object work_table(py::handle self) { return self.attr("_data"); }

inline void require_data(py::handle self) {
  if (work_table(self).is_none()) value_error("The dataset is empty.");
}

inline bool has_split(py::handle self) {
  py::object s = schema_of(self);
  return !s.attr("raw_train_idx").is_none() && !s.attr("raw_test_idx").is_none();
}

inline py::dict extras(py::handle self) { return self.attr("_extra_data"); }
inline py::dict raw_extras(py::handle self) { return self.attr("_raw_extra_data"); }

// ---- the tracking store (store.cpp)

// The dataset's tracking client, made on first use.
py::object client(py::handle self);
// The id of the experiment that holds the registry, created or restored on first use.
std::string registry_experiment(py::handle self);
// Completed runs of the registry for `name` (None: every dataset), newest first.
py::list dataset_runs(py::handle self, py::handle name);
std::string artifact_folder(py::handle run);
// Whether run `a` was started after run `b`.
bool newer(py::handle a, py::handle b);
py::object read_json(const std::string& path);
void write_json(const std::string& path, py::handle value);
// Binds `_init_mlflow_settings`.
void define_store(tk::Class& c);

// ---- the registry of datasets (registry.cpp)

// Binds `register`, `list_registered_data`, `load_registered_data` and `delete_registered_data`.
void define_registry(tk::Class& c);

}  // namespace tarsic::data::base_parts
