// What the three residual diagnoses share: the split as three values, the
// residual prediction of the dataset's task, and their result.
#pragma once

#include "held.hpp"

namespace tarsic::testsuite::residual {

namespace py = pybind11;
namespace tk = tarsic::tk;
namespace h = tarsic::testsuite::held;

TARSIC_TK_API py::tuple split_of(py::handle dataset, py::handle name);

[[noreturn]] inline void no_prediction() {
  tk::raise(PyExc_UnboundLocalError,
            "The prediction is unset: the task type is neither regression nor classification.");
}

// By the dataset's task: the model's predict, or column 1 of its
// predict_proba; an empty object for any other task.
TARSIC_TK_API py::object residual_predictor(py::handle dataset, py::handle model);

TARSIC_TK_API py::object residual_prediction(py::handle dataset, py::handle model, py::handle X);

TARSIC_TK_API py::object result(py::handle self, py::handle inputs, py::handle value, py::handle table,
                                py::handle options);

}  // namespace tarsic::testsuite::residual
