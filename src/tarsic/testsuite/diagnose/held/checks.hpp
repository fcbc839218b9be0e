// The checks of a test's ranges and options.
#pragma once

#include "basics.hpp"

#include <initializer_list>

namespace tarsic::testsuite::held {

TARSIC_HELD_API double number(py::handle v, const char* name, const std::string& accepts);
// lo <= v <= hi with each end open or closed.
TARSIC_HELD_API double in_range(py::handle v, const char* name, double lo, double hi, bool lo_open, bool hi_open);
TARSIC_HELD_API long at_least_one(py::handle v, const char* name);
TARSIC_HELD_API std::string one_of(py::handle v, const char* name, std::initializer_list<const char*> allowed);

}  // namespace tarsic::testsuite::held
