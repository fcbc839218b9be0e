// Classification here is binary with labels 0 and 1: anything else would fail
// deep inside an estimator or the metrics with a message about their internals,
// or worse, be scored as if it were binary.
#pragma once

#include <tarsic_tk/toolkit.hpp>

#include <string>

namespace tarsic::utils {

namespace py = pybind11;
namespace tk = tarsic::tk;

// Whether float labels hold a fraction (or NaN): a continuous target, whatever
// its count of distinct values (two rows of a regression target have two).
inline bool continuous_labels(py::handle values) {
  py::object a = tk::lookup("numpy.asarray")(values);
  if (py::str(a.attr("dtype").attr("kind")).cast<std::string>() != "f") return false;
  return py::bool_(a.attr("__ne__")(tk::lookup("numpy.floor")(a)).attr("any")()).cast<bool>();
}

// Refuses a target that is not 0/1; `what` names it ("the training target").
// A model that keeps its own two class labels refuses only a third one or a
// continuous target (`any_two_labels`).
inline void check_binary_target(py::handle y, const std::string& what = "the training target",
                                bool any_two_labels = false) {
  py::object values = tk::lookup("pandas.unique")(tk::lookup("numpy.asarray")(y).attr("ravel")());
  if (any_two_labels && py::len(values) <= 2 && !continuous_labels(values)) return;
  py::object allowed = tk::lookup("numpy.isin")(values, py::make_tuple(0, 1));
  bool numeric = py::str(tk::lookup("numpy.asarray")(values).attr("dtype").attr("kind"))
                     .cast<std::string>()
                     .find_first_of("biuf") == 0;
  if (numeric && py::bool_(allowed.attr("all")())) return;
  py::object shown = tk::lookup("numpy.asarray")(values)[py::slice(0, 10, 1)].attr("tolist")();
  throw py::value_error("Classification supports binary targets with labels 0 and 1 only; " + what + " holds " +
                        std::to_string(py::len(values)) + " distinct values: " + py::repr(shown).cast<std::string>() +
                        ". Encode it as 0/1 first.");
}

}  // namespace tarsic::utils
