#include <tarsic_tk/handed.hpp>

namespace tarsic {
namespace tk {

// both kept for the life of the process, past the interpreter's own teardown
py::dict handed_down() {
  static py::dict* table = new py::dict();
  return *table;
}

py::dict handed_providers() {
  static py::dict* table = new py::dict();
  return *table;
}

void hand_down(const char* name, py::handle piece) { handed_down()[py::str(name)] = piece; }

py::object handed(const char* name) {
  py::str key(name);
  py::object piece = handed_down().attr("get")(key);
  if (!piece.is_none()) return piece;
  py::object provider = handed_providers().attr("get")(key);
  if (provider.is_none()) return piece;
  return provider();
}

py::object handed_or_raise(const char* name, const std::string& missing) {
  py::object piece = handed(name);
  if (piece.is_none()) raise(PyExc_NotImplementedError, missing);
  return piece;
}

}  // namespace tk
}  // namespace tarsic
