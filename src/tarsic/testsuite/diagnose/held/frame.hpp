// The class frame of an engine test, built from the request table.
#pragma once

#include "basics.hpp"

#include <vector>

namespace tarsic::testsuite::held {

// A test class on `base` (TestBase unless given) with the constructor
// (dataset, model), its key, its display name, and `run` declared from the
// request's row of the table, so signature, defaults and type checks are the
// front's.
TARSIC_HELD_API tk::Class test_class(py::module_ m, const char* cls, const char* request, const char* title,
                                     const char* doc, py::object base = py::object());

TARSIC_HELD_API std::vector<tk::Param> run_params(const char* request);

}  // namespace tarsic::testsuite::held
