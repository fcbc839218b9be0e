// The one-line helpers of the engine tests and their background tasks; the
// rest of their shared code is compiled once, in libtarsic_testsuite.
#pragma once

#include <tarsic_tk/toolkit.hpp>

#include "core/parallel.hpp"

#include <string>
#include <utility>

// what the headers of this folder declare is defined in the testsuite library
#define TARSIC_HELD_API TARSIC_TK_API

namespace tarsic::testsuite::held {

namespace py = pybind11;
namespace tk = tarsic::tk;
namespace core = tarsic::core;

inline py::module_ np() { return tk::import("numpy"); }
inline py::module_ pd() { return tk::import("pandas"); }
inline py::module_ mc() { return tk::import("vistrel"); }
inline py::object constant(const char* name) { return tk::import("tarsic.utils.constants").attr(name); }
inline py::object none() { return py::none(); }
inline std::string text(py::handle v) { return py::str(v).cast<std::string>(); }

[[noreturn]] inline void value_error(const std::string& message) { tk::raise(PyExc_ValueError, message); }

// fn on a thread beside the caller while the caller goes on (a worker of the
// core's, holding its seat until fn is done), or, when one thread is allowed
// or the budget has no seat free, run where it is waited for; fn must not
// need the interpreter. The handle's end waits for fn.
template <class Fn>
core::BackgroundTask in_background(std::size_t workers, Fn&& fn) {
  return core::in_background(workers, std::forward<Fn>(fn));
}

// Waits for a task from in_background (the interpreter let go meanwhile) and
// raises its error; nothing for no task.
inline void settle(core::BackgroundTask& task) {
  if (!task.valid()) return;
  {
    py::gil_scoped_release nogil;
    task.wait();
  }
  task.get();
}

}  // namespace tarsic::testsuite::held
