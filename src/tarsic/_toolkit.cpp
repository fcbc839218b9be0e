// Registers the toolkit's own Python types once for the whole process.
#include <tarsic_tk/toolkit.hpp>

PYBIND11_MODULE(_toolkit, m) {
  m.doc() = "Types shared by every tarsic module.";
  tarsic::tk::register_types(m);
}
