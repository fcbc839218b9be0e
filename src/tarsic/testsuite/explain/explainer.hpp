// What every explainer class shares: its class on TestBase with the run
// signature of its request, the result it returns, and the charting calls.
#pragma once

#include <tarsic_tk/toolkit.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "../requests.hpp"
#include "core/model_batches.hpp"
#include "tarsic/utils/model_output.hpp"

namespace tarsic::testsuite::explain {

namespace py = pybind11;
namespace tk = tarsic::tk;
namespace core = tarsic::core;

inline py::module_ np() { return tk::import("numpy"); }

[[noreturn]] inline void value_error(const std::string& message) { tk::raise(PyExc_ValueError, message); }

// A cap on the rows used must leave at least one.
TARSIC_TK_API void check_sample_size(py::handle s);

TARSIC_TK_API py::object constant(const char* name);

// Whether the dataset is a regression one; a task other than regression and
// classification stops the explanation named `what`.
TARSIC_TK_API bool regression_task(py::handle dataset, const char* what);

inline py::object vistrel(const char* name) { return tk::import("vistrel").attr(name); }

// The result of a run: the test's key, the dataset's and the model's names,
// the run's inputs (keys in alphabetical order) and what the run made.
TARSIC_TK_API py::object result(py::handle self, const tk::Call& call, py::object value, py::object table, py::object options);

// A test class on TestBase with the key and title given, whose `run` has the
// signature of its request and the body and documentation given.
TARSIC_TK_API py::object explainer_class(py::module_ m, const char* cls, const char* request, const char* title, const char* doc,
                                   const char* run_doc, tk::Body run);

// ------------------------------------------------------------------ batches of copies

// Writes copy `copy` of the sample into slot `slot` of the buffer; copies are
// written on several threads at once, so a fill touches no Python object and
// only its own slot.
using Fill = std::function<void(core::CopyBuffer&, std::size_t copy, std::size_t slot)>;
// Sends a batch of rows to the model and gives its answer.
using Ask = std::function<py::object(const py::array_t<double>& rows)>;
// Takes the answer for copies first..first+count-1.
using Answer = std::function<void(py::object answer, std::size_t first, std::size_t count)>;

// Whether each model seen was found to pay for its calls (see BatchPlan),
// kept weakly so that the record goes with the model: a later run starts
// with the batches the first one settled on, without a cache-sized call.
TARSIC_TK_API py::object model_costs();

TARSIC_TK_API void recall_cost(py::handle model, core::BatchPlan& plan);

TARSIC_TK_API void remember_cost(py::handle model, const core::BatchPlan& plan);

// Runs `copies` modified copies of the sample X (n x p, C order) through
// `model` in the batches a BatchPlan gives: the copies are written into one
// buffer (made again only when the batches grow), each batch is asked of the
// model, timed, and its answer taken before the buffer is refilled.
TARSIC_TK_API void run_copies(py::handle model, const double* X, std::size_t n, std::size_t p, std::size_t copies,
                              const Fill& fill, const Ask& ask, const Answer& take);

}  // namespace tarsic::testsuite::explain
