// Names listed in a message: what a name the user gave could have been.
#pragma once

#include <tarsic_tk/toolkit.hpp>

#include <string>

namespace tarsic {
namespace TARSIC_TK_API tk {

// The first `shown` names as their reprs, then "... (N in all)"; "none" for no name.
std::string names_text(py::handle names, std::size_t shown = 10);

}  // namespace tk
}  // namespace tarsic
