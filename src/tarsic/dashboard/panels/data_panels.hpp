// What the data summary and processing panels share: their constructor's
// parameters and the base call it starts with.
#pragma once

#include <tarsic_tk/toolkit.hpp>

#include <vector>

namespace tarsic_data_panels {

namespace py = pybind11;
namespace tk = tarsic::tk;

// experiment, data_select_disable (a flag, any value taken) and param_dict
// (exactly a dict or None, refused before the base is built).
inline std::vector<tk::Param> constructor_params() {
  return {tk::arg("experiment"), tk::arg("data_select_disable", false).annot(tk::lookup("builtins.bool")),
          tk::arg("param_dict", py::none()).typed(tk::Type::Dict)};
}

// The panel base's constructor with the three arguments by keyword.
inline void init_base(py::handle base, tk::Call& k) {
  base.attr("__init__")(k.self(), py::arg("experiment") = k["experiment"],
                        py::arg("data_select_disable") = k["data_select_disable"],
                        py::arg("param_dict") = k["param_dict"]);
}

}  // namespace tarsic_data_panels
