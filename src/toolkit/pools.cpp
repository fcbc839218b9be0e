// The thread pools of the libraries a call runs (OpenMP, BLAS) are held to
// the package's thread budget for the length of the outermost call: their
// defaults take every core, which on a loaded machine makes them spin.
#include "tarsic_tk/toolkit.hpp"

#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "core/parallel.hpp"

namespace tarsic::tk {

namespace {

thread_local int g_depth = 0;

// The libraries' pools, looked up again when modules were imported since
// (an import may load another OpenMP or BLAS library); none without
// threadpoolctl.
py::object pools() {
  // never destroyed: a static object's destructor would run after the interpreter
  // finalised, and releasing the controller then aborts the process at exit
  static py::object* controller = new py::object(py::none());
  static Py_ssize_t seen = -1;
  const Py_ssize_t modules = PyDict_Size(PyImport_GetModuleDict());
  if (modules != seen) {
    seen = modules;
    *controller = py::none();
    try {
      *controller = py::module_::import("threadpoolctl").attr("ThreadpoolController")();
    } catch (py::error_already_set&) {
    }
  }
  return *controller;
}

}  // namespace

// Lowers each pool above the budget for the outermost call and sets it back
// when the returned guard goes; a tighter limit the user set stays as it is.
std::shared_ptr<void> limit_library_pools() {
  using Lowered = std::vector<std::pair<py::object, py::object>>;
  auto restore = [](Lowered* lowered) {
    --g_depth;
    for (auto& [lib, before] : *lowered) {
      try {
        lib.attr("set_num_threads")(before);
      } catch (py::error_already_set&) {
      }
    }
    delete lowered;
  };
  std::shared_ptr<Lowered> guard(new Lowered, restore);
  if (g_depth++ != 0) return guard;
  // a budget of every core leaves the libraries' default pools as they are
  const long budget = static_cast<long>(core::thread_budget());
  static const long cores = static_cast<long>(std::thread::hardware_concurrency());
  if (budget >= cores) return guard;
  try {
    py::object controller = pools();
    if (controller.is_none()) return guard;
    const py::object libs = controller.attr("lib_controllers");
    for (py::handle lib : libs) {
      py::object before = lib.attr("num_threads");
      if (before.is_none() || before.cast<long>() <= budget) continue;
      lib.attr("set_num_threads")(budget);
      guard->emplace_back(py::reinterpret_borrow<py::object>(lib), before);
    }
  } catch (py::error_already_set&) {
    // a pool that cannot be read or set keeps its own size
  }
  return guard;
}

}  // namespace tarsic::tk
