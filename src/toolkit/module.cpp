// The creation of every module (PYBIND11_MODULE, as the toolkit header defines it).
#include "tarsic_tk/toolkit.hpp"

#include <cstring>

namespace tarsic::tk {

PyObject* define_module(const char* name, py::module_::module_def* def, void (*init)(py::module_&)) {
  PYBIND11_CHECK_PYTHON_VERSION
  PYBIND11_ENSURE_INTERNALS_READY
  auto m = py::module_::create_extension_module(name, nullptr, def);
  try {
    init(m);
    return m.ptr();
  }
  PYBIND11_CATCH_INIT_EXCEPTIONS
}

}  // namespace tarsic::tk
