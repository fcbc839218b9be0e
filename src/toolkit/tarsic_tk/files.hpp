// Files opened for the length of one use and closed on every path, the
// way a `with open(...)` block does.
#pragma once

#include <tarsic_tk/toolkit.hpp>

#include <functional>

namespace tarsic {
namespace TARSIC_TK_API tk {

// Opens `path` with `mode` (and `encoding` when given), hands the file to
// `use`, closes it whether `use` returns or raises, and returns its result.
py::object with_file(py::handle path, const char* mode, const std::function<py::object(py::object)>& use,
                     const char* encoding = nullptr);

}  // namespace tk
}  // namespace tarsic
