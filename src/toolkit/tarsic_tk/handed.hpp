// Pieces an upper floor hands down, for a lower floor that needs them at call
// time without naming the floor above (the dashboard's report page for the
// test suite's display of its results, the suite's interpreters for the
// models' interpret()).
#pragma once

#include <tarsic_tk/toolkit.hpp>

#include <string>

namespace tarsic {
namespace TARSIC_TK_API tk {

// The table of handed-down pieces by name, one for the process (shown to
// Python as tarsic._toolkit.handed_down).
py::dict handed_down();

// The providers by name: callables of no argument that load the piece on
// first need and return it, or None where it is not installed (shown to
// Python as tarsic._toolkit.handed_providers). The package front fills it
// as it loads, so a lower floor reaches the piece whatever the user imported
// first, and nobody pays for loading it before it is wanted.
py::dict handed_providers();

// Hands `piece` down under `name`, replacing an earlier one.
void hand_down(const char* name, py::handle piece);

// The piece handed down under `name`, else what its provider returns (asked
// on every call, so the module it loads from is looked up afresh); None while
// there is neither.
py::object handed(const char* name);

// As handed(name), raising NotImplementedError with `missing` where it is None.
py::object handed_or_raise(const char* name, const std::string& missing);

}  // namespace tk
}  // namespace tarsic
