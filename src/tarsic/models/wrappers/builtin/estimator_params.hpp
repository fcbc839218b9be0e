// The built-in models show their estimator's own parameters, so tuners and
// scikit-learn's clone see the hyperparameters of the model they fit.
#pragma once

#include <tarsic_tk/toolkit.hpp>

namespace tarsic::models {

namespace py = pybind11;

inline void def_estimator_get_params(tk::Class& c, const char* doc) {
  c.def("get_params", {tk::arg("deep", true)},
        [](tk::Call& call) {
          py::dict kw;
          kw["deep"] = call["deep"];
          return py::object(call.self().attr("estimator").attr("get_params")(**kw));
        },
        doc);
}

}  // namespace tarsic::models
