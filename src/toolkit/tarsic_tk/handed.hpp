// Pieces an upper floor hands down when it loads, for a lower floor that
// needs them at call time without naming the floor above (the dashboard's
// report page, for the test suite's display of its results).
#pragma once

#include <tarsic_tk/toolkit.hpp>

namespace tarsic {
namespace TARSIC_TK_API tk {

// The table of handed-down pieces by name, one for the process (shown to
// Python as tarsic._toolkit.handed_down).
py::dict handed_down();

// Hands `piece` down under `name`, replacing an earlier one.
void hand_down(const char* name, py::handle piece);

// The piece handed down under `name`; None while nothing was.
py::object handed(const char* name);

}  // namespace tk
}  // namespace tarsic
