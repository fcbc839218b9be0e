// The registered models of a zoo as one refresh of a view reads them: one
// listing of the registry, each version loaded at most once. Beside the zoo,
// whose registry calls it makes.
#pragma once

#include <tarsic_tk/toolkit.hpp>

namespace tarsic::models {

namespace py = pybind11;
namespace tk = tarsic::tk;

// What one refresh of a view of the registered models reads through the zoo,
// shared by all it shows (a leaderboard, parameter tables): one flat listing
// of every version (in the order of the per-name listings, newest first),
// each (name, version) loaded once.
class RegistryReads {
 public:
  explicit RegistryReads(py::object zoo) : zoo_(std::move(zoo)) {}

  // The registered names, in the listing's order.
  py::list names() {
    read();
    return names_;
  }
  // The version records {"Name", "Version", "Tags"} of one name.
  py::list versions(py::handle name) {
    read();
    return rows_.contains(name) ? py::list(rows_[name]) : py::list();
  }
  py::object load(py::handle name, py::handle version) {
    py::tuple key = py::make_tuple(name, version);
    if (!models_.contains(key))
      models_[key] = zoo_.attr("load_registered_model")(py::arg("name") = name, py::arg("version") = version);
    return models_[key];
  }
  // The version the leaderboard shows of a name, so its parameter view shows the same one.
  void choose(py::handle name, py::handle version) { chosen_[name] = version; }
  py::object chosen(py::handle name) const {
    return chosen_.contains(name) ? py::object(chosen_[name]) : py::object(py::none());
  }
  // The version the leaderboard shows, else the latest, which a load by name
  // alone gives: a model already read for the leaderboard is not read again.
  py::object load_latest(py::handle name) {
    py::object shown = chosen(name);
    if (!shown.is_none()) return load(name, shown);
    py::object latest = py::none();
    for (auto r : versions(name)) {
      py::object v = tk::lookup("builtins.int")(r["Version"]);
      if (latest.is_none() || v > latest) latest = v;
    }
    if (latest.is_none()) return zoo_.attr("load_registered_model")(name);
    return load(name, latest);
  }

 private:
  void read() {
    if (read_) return;
    read_ = true;
    for (auto r : zoo_.attr("list_registered_models")(py::arg("format") = "records", py::arg("flat") = true)) {
      py::object name = r["Name"];
      if (!rows_.contains(name)) {
        names_.append(name);
        rows_[name] = py::list();
      }
      py::list(rows_[name]).append(r);
    }
  }

  py::object zoo_;
  bool read_ = false;
  py::list names_;
  py::dict rows_;
  py::dict models_;
  py::dict chosen_;
};

}  // namespace tarsic::models
