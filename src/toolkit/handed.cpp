#include <tarsic_tk/handed.hpp>

namespace tarsic {
namespace tk {

py::dict handed_down() {
  // kept for the life of the process, past the interpreter's own teardown
  static py::dict* table = new py::dict();
  return *table;
}

void hand_down(const char* name, py::handle piece) { handed_down()[py::str(name)] = piece; }

py::object handed(const char* name) { return handed_down().attr("get")(py::str(name)); }

}  // namespace tk
}  // namespace tarsic
