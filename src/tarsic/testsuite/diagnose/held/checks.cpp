/*
 * Turns Python arguments into plain C++ values, refusing bad ones with a message that names the
 * argument; in_range reads through number, so the type is checked before the bounds.
 */
#include "checks.hpp"

#include <vector>

namespace tarsic::testsuite::held {

double number(py::handle v, const char* name, const std::string& accepts) {
  // Python's bool is a subclass of int, so it is refused first; True would otherwise pass as 1.
  if (py::isinstance<py::bool_>(v) || !(py::isinstance<py::int_>(v) || py::isinstance<py::float_>(v) ||
                                        py::isinstance(v, np().attr("number"))))
    value_error("Argument '" + std::string(name) + "' must be " + accepts + ", got " + text(py::repr(v)) + ".");
  return tk::to_float(v);
}

// lo <= v <= hi with each end open or closed.
double in_range(py::handle v, const char* name, double lo, double hi, bool lo_open, bool hi_open) {
  // Bounds 0 and 1 print short, as in "(0, 1]"; others get six decimals, 0.5 as "0.500000".
  std::string accepts = std::string("a number in ") + (lo_open ? "(" : "[") + (lo == 0 ? "0" : std::to_string(lo)) +
                        ", " + (hi == 1 ? "1" : std::to_string(hi)) + (hi_open ? ")" : "]");
  double x = number(v, name, accepts);
  // NaN fails every comparison, so it is refused too.
  bool ok = (lo_open ? x > lo : x >= lo) && (hi_open ? x < hi : x <= hi);
  if (!ok) value_error("Argument '" + std::string(name) + "' must be " + accepts + ", got " + text(py::repr(v)) + ".");
  return x;
}

long at_least_one(py::handle v, const char* name) {
  long x = v.cast<long>();
  if (x < 1) value_error("Argument '" + std::string(name) + "' must be at least 1, got " + std::to_string(x) + ".");
  return x;
}

std::string one_of(py::handle v, const char* name, std::initializer_list<const char*> allowed) {
  const std::vector<std::string> accepted(allowed.begin(), allowed.end());
  // check_option gives a position, so the result is spelled as in `allowed`.
  return accepted[tk::check_option(v, name, accepted)];
}

}  // namespace tarsic::testsuite::held
