// What the built-in model classes share: library estimators built with the
// parameter table's defaults, the input checks of the models that need
// plain numbers, binary labels for our own classifiers, monotone
// constraints resolved against the fitted columns, and the parameter
// protocol of the models we fit ourselves.
#pragma once

#include <tarsic_tk/toolkit.hpp>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "../../binary_target.hpp"
#include "../decision.hpp"

namespace tarsic::models {

namespace py = pybind11;

inline py::module_ np() { return tk::import("numpy"); }

// The library estimator `cls(*args, **kwargs)` with `defaults` for every
// parameter the call leaves out (positional arguments bound by name first).
TARSIC_TK_API py::object build_estimator(py::object cls, py::tuple args, py::dict kwargs, py::dict defaults);

// The column names of X for messages and name lookups: a table's own
// columns, else the given names, else None.
TARSIC_TK_API py::object column_names(py::handle X, py::object names = py::none());

TARSIC_TK_API std::string column_label(py::object names, long j);

// X as a C-ordered float64 matrix. Text values are refused naming the
// column (categorical columns arrive encoded); so are missing values unless
// the model can use them.
TARSIC_TK_API py::array_t<double> checked_matrix(py::handle X, bool allow_missing, py::object names = py::none());

// y of a binary classifier we fit ourselves as 0/1 doubles; sets classes_.
TARSIC_TK_API py::array_t<double> binary_labels(py::object self, py::handle y);

// The sample weights as doubles, ones when None; length and sign checked.
TARSIC_TK_API py::array_t<double> weights_of(py::handle w, long n);

TARSIC_TK_API py::array_t<double> target_of(py::handle y, long n);

// ------------------------------------------------------------------ monotone constraints

// One of 1, 0, -1 per feature from `monotone_constraints` (None: all 0) and
// the two lists of positions or names (increasing wins where both hold a
// feature). `names` are the columns the model is fitted with, or None.
TARSIC_TK_API std::vector<int> resolve_monotone(py::object constraints, py::object increasing, py::object decreasing,
                                                py::object names, long p);

TARSIC_TK_API py::tuple monotone_tuple(const std::vector<int>& m);

// ------------------------------------------------------------------ own parameter protocol

// A hyper-parameter of a model we fit ourselves, with its default.
struct ParamSpec {
  const char* name;
  py::object def;
};

// __init__(name=None, <extras>, <params>) storing every argument as given,
// get_params listing the params in this order (not name, not the extras),
// set_params taking all of them (an unknown key is a ValueError, as in
// scikit-learn), and a clone that keeps the extras (the column roles: without
// them a tuner would fit a different model).
TARSIC_TK_API void def_own_params(tk::Class& c, tk::ClassRef ref, std::vector<ParamSpec> specs,
                                  std::vector<std::string> extras = {});

// An integer hyper-parameter read at fit: a plain or numpy integer within
// [lo, hi], else ValueError naming it.
TARSIC_TK_API long int_param(py::handle self, const char* name, long lo, long hi = -1);

TARSIC_TK_API double float_param(py::handle self, const char* name, double lo, bool open_lo = false);

// Fitted-state check of our own models.
TARSIC_TK_API void require_fitted(py::handle self, const char* attr);

}  // namespace tarsic::models

namespace tarsic::models {

// ------------------------------------------------------------------ library wrappers

// How a wrapper of a library estimator differs from the plain pattern.
struct LibraryWrapper {
  py::dict defaults;                                       // the parameter table's defaults
  std::vector<std::pair<std::string, std::string>> renames;  // our keyword -> the library's
  bool monotone = false;  // takes the tuning panel's two monotone lists
  bool allow_missing = true;
  bool define_fit = true;  // false: the class writes its own fit
  // a library that refuses two verbosity settings at once: `quiet` applies
  // only when the caller gave none of `verbosity`
  std::vector<std::string> verbosity;
  py::dict quiet;
};

inline const char* const kMonoLists[] = {"mono_increasing_list", "mono_decreasing_list"};

// Moves our keywords to the library's names, and the monotone lists out.
TARSIC_TK_API py::dict library_kwargs(const LibraryWrapper& spec, py::dict kwargs, py::object self);

// __init__(name=None, *args, **kwargs) over `est_class` with the table's
// defaults, get_params showing the library's parameters (and the monotone
// lists), set_params and, for the monotone-capable, a fit that applies the
// resolved constraints and fails loudly on one it cannot apply.
// The library is imported when the first model is built, never with tarsic.models.
TARSIC_TK_API void def_library_wrapper(tk::Class& c, tk::ClassRef ref, std::string est_class, LibraryWrapper spec,
                                       const char* params_doc);

}  // namespace tarsic::models

#include <functional>

#include "../decision.hpp"

namespace tarsic::models {

// ------------------------------------------------------------------ outputs of our own models

// The model's raw output at the rows of X: the prediction of a regressor,
// the log-odds of a classifier.
using RawOutput = std::function<py::array_t<double>(py::object self, py::object X)>;

TARSIC_TK_API py::object proba_columns(const py::array_t<double>& q);

TARSIC_TK_API py::object labels_of(py::object self, const py::array_t<double>& q);

// predict (regressor), or decision_function (the log-odds), predict_proba
// and predict (classifier) from the raw output.
TARSIC_TK_API void def_raw_outputs(tk::Class& c, bool classifier, RawOutput raw);

// The same from the probability of class 1 (a mixture of probabilities):
// decision_function is its clipped log-odds.
TARSIC_TK_API void def_proba_outputs(tk::Class& c, RawOutput proba);

}  // namespace tarsic::models

namespace tarsic::models {

// The bases of a class: a wrapper of a library estimator, or a model we fit
// ourselves (ModelBase and scikit-learn's mixin), with the tree-ensemble
// effects mixin where the extractors read the model as trees.
TARSIC_TK_API py::tuple wrapper_bases(bool classifier, bool tree_effects);

TARSIC_TK_API py::tuple own_bases(bool classifier, bool tree_effects);

}  // namespace tarsic::models
