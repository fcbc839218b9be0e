/*
 * Opens a file through Python's open, passes it to a callback and closes it whether the callback
 * returns or throws.
 */
#include "tarsic_tk/files.hpp"

namespace tarsic::tk {

py::object with_file(py::handle path, const char* mode, const std::function<py::object(py::object)>& use,
                     const char* encoding) {
  py::dict kw;
  if (encoding) kw["encoding"] = encoding;
  py::object f = lookup("builtins.open")(path, mode, **kw);
  py::object out;
  try {
    out = use(f);
  } catch (...) {
    f.attr("close")();
    throw;
  }
  f.attr("close")();
  return out;
}

}  // namespace tarsic::tk
