// The thread pools of the libraries a call runs (OpenMP, BLAS) are held to
// the package's thread budget for the length of the outermost call: their
// defaults take every core, which on a loaded machine makes them spin.
// For the same length the collector's older generations wait: a result's
// chart points are many young containers, and each batch of them set off a
// pass over every object of the process; the young generation is still
// collected, the older ones once the call is done.
#include "tarsic_tk/toolkit.hpp"
#include "tarsic_tk/pools.hpp"

#include <algorithm>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "core/errors.hpp"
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

namespace {

struct Lowered {
  std::vector<std::pair<py::object, py::object>> pools;
  bool holds_collector = false;
};

// Outermost calls of every thread share one hold: the first raises the older
// generations' thresholds, the last sets back what it found. Not where they
// mean something else (the incremental collector) or collection is off.
// Taken and released with the interpreter lock held, which orders them.
int g_collector_holders = 0;
py::object* g_collector_before = nullptr;

bool hold_collector() {
#if PY_VERSION_HEX < 0x030E0000 && !defined(Py_GIL_DISABLED)
  try {
    if (g_collector_holders == 0) {
      py::module_ gc = py::module_::import("gc");
      py::tuple before = gc.attr("get_threshold")();
      if (before.size() != 3 || before[0].cast<long>() <= 0 || !gc.attr("isenabled")().cast<bool>()) return false;
      gc.attr("set_threshold")(before[0], 1000000000L, 1000000000L);
      g_collector_before = new py::object(std::move(before));  // freed by the last holder
    }
    ++g_collector_holders;
    return true;
  } catch (py::error_already_set&) {
  }
#endif
  return false;
}

void release_collector() {
  if (--g_collector_holders != 0) return;
  try {
    py::module_::import("gc").attr("set_threshold")(**g_collector_before);
  } catch (py::error_already_set&) {
  }
  delete g_collector_before;
  g_collector_before = nullptr;
}

}  // namespace

// Lowers each pool above the budget for the outermost call and sets it back
// when the returned guard goes; a tighter limit the user set stays as it is.
std::shared_ptr<void> limit_library_pools() {
  auto restore = [](Lowered* lowered) {
    --g_depth;
    // the guard may go while a Python error is pending: leave it as it was
    PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
    PyErr_Fetch(&type, &value, &trace);
    for (auto& [lib, before] : lowered->pools) {
      try {
        lib.attr("set_num_threads")(before);
      } catch (py::error_already_set&) {
      }
    }
    if (lowered->holds_collector) release_collector();
    PyErr_Restore(type, value, trace);
    delete lowered;
  };
  std::shared_ptr<Lowered> guard(new Lowered, restore);
  if (g_depth++ != 0) return guard;
  guard->holds_collector = hold_collector();
  // a budget of every core leaves the libraries' default pools as they are
  long budget = 0;
  try {
    budget = static_cast<long>(core::thread_budget());
  } catch (const core::ValueError&) {
    // a setting that is no thread count is refused by the first call that
    // spreads work (not by every call, nor by the import of a module)
    return guard;
  }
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
      guard->pools.emplace_back(py::reinterpret_borrow<py::object>(lib), before);
    }
  } catch (py::error_already_set&) {
    // a pool that cannot be read or set keeps its own size
  }
  return guard;
}

// Setting a pool back costs tens of microseconds and wakes none of its
// threads (OpenBLAS 0.3.30 and 0.3.31, libgomp), so each hold gives its pools
// back at once. What does cost is OpenBLAS's first size change in a child of
// fork: whatever the size asked, it starts its whole pool again and those
// threads spin for about a tenth of a second; any limit set there (the
// user's, or ours) pays it once.
std::shared_ptr<void> hold_pools(PoolFamily family, std::size_t threads) {
  using Held = std::vector<std::pair<py::object, py::object>>;
  auto restore = [](Held* held) {
    // the guard may go while a Python error is pending: leave it as it was
    PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
    PyErr_Fetch(&type, &value, &trace);
    for (auto& [lib, before] : *held) {
      try {
        lib.attr("set_num_threads")(before);
      } catch (py::error_already_set&) {
      }
    }
    PyErr_Restore(type, value, trace);
    delete held;
  };
  std::shared_ptr<Held> guard(new Held, restore);
  const long size = static_cast<long>(std::max<std::size_t>(1, threads));
  try {
    py::object controller = pools();
    if (controller.is_none()) return guard;
    const py::str api(family == PoolFamily::blas ? "blas" : "openmp");
    for (py::handle lib : controller.attr("lib_controllers")) {
      if (!py::object(lib.attr("user_api")).equal(api)) continue;
      py::object before = lib.attr("num_threads");
      if (before.is_none() || before.cast<long>() <= size) continue;
      lib.attr("set_num_threads")(size);
      guard->emplace_back(py::reinterpret_borrow<py::object>(lib), before);
    }
  } catch (py::error_already_set&) {
    // a pool that cannot be read or set keeps its own size
  }
  return guard;
}

std::size_t pool_threads_for_rows(std::size_t rows) {
  return std::max<std::size_t>(1, std::min(core::thread_budget(), rows / kRowsPerPoolThread));
}

}  // namespace tarsic::tk
