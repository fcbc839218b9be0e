// What every wrapper hands on: outputs of the shape and values the analyses
// score (one finite value per row, two probability columns), and the decision function, the
// clipped log-odds of the positive class from the predicted probabilities.
#pragma once

#include <tarsic_tk/toolkit.hpp>

#include "core/linear_effects.hpp"
#include "core/output_checks.hpp"

#include <string>
#include <vector>

namespace tarsic::models {

namespace py = pybind11;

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

// Which model is not fitted and how to train it: an analysis of an untrained
// model otherwise ends in a library's message that names neither.
inline std::string not_fitted_text(py::handle self, const std::string& method) {
  py::object name = py::getattr(self, "name", py::none());
  std::string label = name.is_none() ? "" : py::str(name).cast<std::string>();
  std::string cls = py::str(py::type::of(self).attr("__name__"));
  return "Model " + (label.empty() ? cls : "'" + label + "' (" + cls + ")") +
         " is not fitted: train it in its model zoo with zoo.train_all()" +
         (label.empty() ? std::string() : " or zoo.train('" + label + "')") +
         ", or fit it with model.fit(X, y)" + (method.empty() ? std::string() : ", before calling " + method) + ".";
}

// A wrapped estimator's `method` at X; a library's not-fitted error becomes ours.
inline py::object fitted_call(py::handle self, const char* method, py::handle X) {
  py::object est = self.attr("estimator");
  try {
    return est.attr(method)(X);
  } catch (py::error_already_set& e) {
    py::object not_fitted = tk::lookup("sklearn.exceptions.NotFittedError");
    if (!e.matches(not_fitted)) throw;
    py::raise_from(e, not_fitted.ptr(), not_fitted_text(self, method).c_str());
    throw py::error_already_set();
  }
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

// A model's predictions (one value per row of X) or probabilities (two
// columns per row, a binary classifier's), refused with the model's name and both shapes otherwise:
// a misshapen array would broadcast or align into a plausible wrong score. Then their values.
inline py::object checked_output(py::handle self, py::handle X, py::object out, Output kind) {
  const bool proba = kind == Output::Probabilities;
  py::tuple shape = tk::lookup("numpy.shape")(out);
  py::tuple rows = tk::lookup("numpy.shape")(X);
  const py::ssize_t n = py::len(rows) ? rows[0].cast<py::ssize_t>() : py::len(X);
  const bool rows_match = py::len(shape) >= 1 && shape[0].cast<py::ssize_t>() == n;
  // probabilities of fewer than two columns fail at the column selection, as they always have
  const bool fits = rows_match && (proba ? py::len(shape) == 2 && shape[1].cast<py::ssize_t>() <= 2 : py::len(shape) == 1);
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

// Column 1 of the probabilities as clipped log-odds, one value per row.
inline py::object logit_of_positive(py::object proba) {
  py::object p = tk::import("numpy").attr("asarray")(proba, "float64");
  py::object col = p[py::make_tuple(py::slice(py::none(), py::none(), py::none()), 1)];
  auto v = tk::view<double>(col);
  py::array_t<double> out(v.size);
  double* dst = out.mutable_data();
  {
    py::gil_scoped_release nogil;
    core::clipped_logit(v.data, static_cast<std::size_t>(v.size), 1, dst);
  }
  return std::move(out);
}

}  // namespace tarsic::models
