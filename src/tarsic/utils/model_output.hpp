// The check of what a model hands the analyses: outputs of the shape and values
// they score (one finite value per row, two probability columns summing to 1),
// refused with the model's name otherwise. The wrappers check their own outputs
// with it, and the test suite every output it scores, once.
#pragma once

#include <tarsic_tk/toolkit.hpp>

#include "core/output_checks.hpp"

#include <string>
#include <vector>

namespace tarsic::utils {

namespace py = pybind11;
namespace tk = tarsic::tk;

inline std::string shape_text(py::handle a) {
  py::tuple s = tk::lookup("numpy.shape")(a);
  if (py::len(s) == 1) return "(" + py::str(s[0]).cast<std::string>() + ",)";
  return py::str(s).cast<std::string>();
}

// What a call of the model returns: a regressor's predictions, a
// classifier's labels or its probabilities.
enum class Output { Predictions, Labels, Probabilities };

inline std::string model_name(py::handle self) {
  py::object name = py::getattr(self, "name", py::none());
  return name.is_none() ? py::str(py::type::of(self).attr("__name__")).cast<std::string>()
                        : py::str(name).cast<std::string>();
}

inline std::string number_text(double v) { return py::repr(py::float_(v)).cast<std::string>(); }

// One kind of invalid value: "12 NaN predictions", and what the first was.
struct Fault {
  std::string what;
  std::string first;
};

[[noreturn]] inline void refuse_output(py::handle self, Output kind, const std::vector<Fault>& faults, py::ssize_t n) {
  const bool proba = kind == Output::Probabilities;
  std::string what, first;
  for (std::size_t i = 0; i < faults.size(); ++i) {
    what += (i == 0 ? "" : i + 1 == faults.size() ? " and " : ", ") + faults[i].what;
    if (!faults[i].first.empty()) first += (first.empty() ? "" : "; ") + faults[i].first;
  }
  tk::raise(PyExc_ValueError,
            "Model '" + model_name(self) + "' returned " + what + " of " + std::to_string(n) + " rows from " +
                (proba ? "predict_proba" : "predict") + (first.empty() ? "" : " (" + first + ")") +
                (proba ? "; probabilities must be finite, within [0, 1] and sum to 1 in each row."
                       : kind == Output::Labels ? "; predictions must be labels of the target."
                                                : "; predictions must be finite numbers."));
}

// The labels a classifier may predict, as numbers: its classes (0 and 1 when
// it keeps none); empty when they are not numbers.
inline std::vector<double> numeric_labels(py::handle self) {
  py::object classes = py::getattr(self, "classes_", py::none());
  if (classes.is_none()) return {0.0, 1.0};
  py::object a = tk::lookup("numpy.asarray")(classes);
  if (std::string("biuf").find(py::str(a.attr("dtype").attr("kind")).cast<std::string>()) == std::string::npos)
    return {};
  auto v = tk::view<double>(a.attr("ravel")());
  return std::vector<double>(v.data, v.data + v.size);
}

inline std::string labels_text(py::handle self) {
  py::object classes = py::getattr(self, "classes_", py::none());
  if (classes.is_none()) return "[0, 1]";
  return py::repr(tk::lookup("numpy.asarray")(classes).attr("tolist")()).cast<std::string>();
}

// Predictions or labels that are not numbers: refused, unless a classifier's
// classes are text and every label is one of them. Returns the values as
// numbers otherwise.
inline py::object numeric_predictions(py::handle self, py::object a, Output kind, py::ssize_t n) {
  py::object pd = tk::import("pandas");
  py::object flat = pd.attr("Series")(a.attr("ravel")(), py::arg("dtype") = "object");
  if (kind == Output::Labels && numeric_labels(self).empty()) {
    py::object classes = tk::lookup("numpy.asarray")(self.attr("classes_"));
    py::object foreign = flat.attr("isin")(classes.attr("tolist")()).attr("__invert__")();
    py::ssize_t count = foreign.attr("sum")().cast<py::ssize_t>();
    if (count == 0) return py::none();
    py::object first = flat[foreign].attr("iloc")[py::int_(0)];
    refuse_output(self, kind,
                  {{std::to_string(count) + " predictions outside the target's labels " + labels_text(self),
                    "the first: " + py::repr(first).cast<std::string>()}},
                  n);
  }
  py::object numbers = pd.attr("to_numeric")(flat, py::arg("errors") = "coerce");
  py::object text = numbers.attr("isna")().attr("__and__")(flat.attr("notna")());
  py::ssize_t count = text.attr("sum")().cast<py::ssize_t>();
  if (count > 0) {
    py::object first = flat[text].attr("iloc")[py::int_(0)];
    if (py::isinstance(first, tk::lookup("numpy.generic"))) first = first.attr("item")();
    refuse_output(self, kind, {{std::to_string(count) + " text predictions", "the first: " + py::repr(first).cast<std::string>()}},
                  n);
  }
  return numbers.attr("to_numpy")("float64");
}

// The values every wrapper hands on, scanned once: finite predictions,
// labels among the classifier's classes, probabilities finite, within [0, 1]
// and summing to 1 in each row (to 1e-6, the rounding of float32 libraries).
inline void check_values(py::handle self, py::object out, Output kind, py::ssize_t n) {
  py::object a = tk::lookup("numpy.asarray")(out);
  const std::string dtype = py::str(a.attr("dtype").attr("kind"));
  std::vector<Fault> faults;
  if (kind == Output::Probabilities) {
    if (std::string("biuf").find(dtype) == std::string::npos || dtype.empty()) {
      try {
        a = tk::lookup("numpy.asarray")(a, "float64");
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        refuse_output(self, kind, {{"probabilities that are not numbers", "of type " + py::str(a.attr("dtype")).cast<std::string>()}},
                      n);
      }
    }
    auto v = tk::view<double>(a);
    const auto cols = static_cast<std::size_t>(v.cols);
    core::ProbabilityFaults f;
    {
      py::gil_scoped_release nogil;
      f = core::scan_probabilities(v.data, static_cast<std::size_t>(v.rows), cols, static_cast<std::ptrdiff_t>(cols),
                                   1, 1e-6);
    }
    if (f.nan) faults.push_back({std::to_string(f.nan) + " rows of NaN probabilities", ""});
    if (f.infinite) faults.push_back({std::to_string(f.infinite) + " rows of infinite probabilities", ""});
    if (f.out_of_range)
      faults.push_back({std::to_string(f.out_of_range) + " rows of probabilities outside [0, 1]",
                        "the first: " + number_text(f.first_out)});
    if (f.unbalanced)
      faults.push_back({std::to_string(f.unbalanced) + " rows of probabilities not summing to 1",
                        "the first sums to " + number_text(f.first_sum)});
  } else {
    if (std::string("biuf").find(dtype) == std::string::npos || dtype.empty()) {
      a = numeric_predictions(self, a, kind, n);
      if (a.is_none()) return;  // text labels, all among the classes
    }
    std::vector<double> labels;
    if (kind == Output::Labels) labels = numeric_labels(self);
    auto v = tk::view<double>(a);
    core::PredictionFaults f;
    {
      py::gil_scoped_release nogil;
      f = core::scan_predictions(core::Strided{v.data, 1, static_cast<std::size_t>(v.size)}, labels.data(),
                                 labels.size());
    }
    if (f.nan) faults.push_back({std::to_string(f.nan) + " NaN predictions", ""});
    if (f.infinite) faults.push_back({std::to_string(f.infinite) + " infinite predictions", ""});
    if (f.foreign)
      faults.push_back({std::to_string(f.foreign) + " predictions outside the target's labels " + labels_text(self),
                        "the first: " + number_text(f.first_foreign)});
  }
  if (!faults.empty()) refuse_output(self, kind, faults, n);
}

// While the suite calls a model's method, the output it is about to check:
// (model, kind) on a stack in this thread's state (one per process, whichever
// module the suite or the wrapper lives in). A wrapper's own check of that very
// output is left to the suite, so each output is scanned once on either path.
inline constexpr const char* kPendingChecks = "_tarsic_pending_output_checks";

inline PyObject* pending_checks() {
  PyObject* state = PyThreadState_GetDict();
  return state ? PyDict_GetItemString(state, kPendingChecks) : nullptr;
}

// Whether the suite's call around this one checks self's output of this kind.
inline bool checked_by_caller(py::handle self, Output kind) {
  PyObject* stack = pending_checks();
  if (!stack || PyList_GET_SIZE(stack) == 0) return false;
  PyObject* top = PyList_GET_ITEM(stack, PyList_GET_SIZE(stack) - 1);
  return PyTuple_GET_ITEM(top, 0) == self.ptr() &&
         PyLong_AsLong(PyTuple_GET_ITEM(top, 1)) == static_cast<long>(kind);
}

// The suite's check of model's output of this kind pending while it lives.
class PendingCheck {
 public:
  PendingCheck(py::handle model, Output kind) {
    PyObject* state = PyThreadState_GetDict();
    if (!state) return;
    if (!pending_checks() && PyDict_SetItemString(state, kPendingChecks, py::list().ptr()) != 0)
      throw py::error_already_set();
    stack_ = py::reinterpret_borrow<py::object>(pending_checks());
    if (PyList_Append(stack_.ptr(), py::make_tuple(model, static_cast<long>(kind)).ptr()) != 0)
      throw py::error_already_set();
  }
  ~PendingCheck() {
    if (!stack_) return;
    const Py_ssize_t n = PyList_GET_SIZE(stack_.ptr());
    if (n > 0) PyList_SetSlice(stack_.ptr(), n - 1, n, nullptr);
  }
  PendingCheck(const PendingCheck&) = delete;
  PendingCheck& operator=(const PendingCheck&) = delete;

 private:
  py::object stack_;
};

// A model's predictions (one value per row of X) or probabilities (two
// columns per row, a binary classifier's), refused with the model's name and both shapes otherwise:
// a misshapen array would broadcast or align into a plausible wrong score. Then their values.
// Left to the suite where its call around this one checks the same output.
inline py::object checked_output(py::handle self, py::handle X, py::object out, Output kind) {
  if (checked_by_caller(self, kind)) return out;
  const bool proba = kind == Output::Probabilities;
  py::tuple shape = tk::lookup("numpy.shape")(out);
  py::tuple rows = tk::lookup("numpy.shape")(X);
  const py::ssize_t n = py::len(rows) ? rows[0].cast<py::ssize_t>() : py::len(X);
  const bool rows_match = py::len(shape) >= 1 && shape[0].cast<py::ssize_t>() == n;
  // one column (a classifier that saw one class) would end in a bare IndexError at column 1
  const bool fits = rows_match && (proba ? py::len(shape) == 2 && shape[1].cast<py::ssize_t>() == 2 : py::len(shape) == 1);
  if (fits) {
    check_values(self, out, kind, n);
    return out;
  }
  const std::string n_text = std::to_string(n);
  tk::raise(PyExc_ValueError, "Model '" + model_name(self) + "' returned " + (proba ? "probabilities" : "predictions") +
                                  " of shape " + shape_text(out) + " for " + n_text + " rows of X; expected shape (" +
                                  n_text + (proba ? ", 2)" : ",)") +
                                  (proba ? ": one row of two class probabilities per row." : ": one prediction per row."));
}

// The model's `method` at X, checked once: every output an analysis scores goes
// through here, a wrapper's or any other model's, whatever its class overrides.
inline py::object model_output(py::handle model, const char* method, py::handle X, Output kind) {
  py::object out;
  {
    const PendingCheck pending(model, kind);
    out = model.attr(method)(X);
  }
  return checked_output(model, X, std::move(out), kind);
}

// Column 1 of the model's checked predict_proba, as float64.
inline py::object positive_probability(py::handle model, py::handle X) {
  py::object p = tk::lookup("numpy.asarray")(model_output(model, "predict_proba", X, Output::Probabilities), "float64");
  return p[py::make_tuple(py::slice(py::none(), py::none(), py::none()), 1)];
}

// The model's checked predict: labels of a classifier, values of a regressor.
inline py::object model_predict(py::handle model, py::handle X, bool classifier) {
  return model_output(model, "predict", X, classifier ? Output::Labels : Output::Predictions);
}

// The model's `method` as a callable that checks each output, for the
// libraries that call it themselves (the explainers).
inline py::object checked_method(py::handle model, const char* method, Output kind) {
  py::object m = py::reinterpret_borrow<py::object>(model);
  std::string name = method;
  return py::cpp_function([m, name, kind](py::object X) { return model_output(m, name.c_str(), X, kind); },
                          py::name(method));
}

}  // namespace tarsic::utils
