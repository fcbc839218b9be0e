// The frame the outlier detectors share: argument handling, reading and
// encoding the split, and, once a detector has built its score function,
// the scores, the quantile cut, the two tables, the histogram and the result.
#pragma once

#include <tarsic_tk/toolkit.hpp>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "tarsic/data/analyses.hpp"

namespace tarsic::data::outlier {

namespace py = pybind11;
namespace tk = tarsic::tk;

inline py::object np(const char* name) { return tk::import("numpy").attr(name); }

// The run signature of the dataset's request, its declared types handled in
// the body: first every float conversion, then every exact-type check, each
// in argument order.
TARSIC_TK_API std::vector<tk::Param> untyped(const std::vector<tk::Param>& params);

// Converts and checks as the declared types say; returns `inputs`: every
// argument after its type handling, keys in alphabetical order.
TARSIC_TK_API py::dict handle_types(tk::Call& call, const std::vector<tk::Param>& declared);

struct Split {
  py::object X;          // the split's model features, raw
  py::object scaled;     // encoded and standardised
  py::object transform;  // the same encoding and scaling for other rows
};

TARSIC_TK_API Split read_split(py::handle ds, py::handle dataset);

// A score function `decision_function(data)` over `score(encoded rows)`:
// it encodes raw rows with the split's fitted transform and refits nothing.
TARSIC_TK_API py::object score_function(py::object transform, std::function<py::object(py::object)> score,
                                        const char* module);

// Steps 5 to 10: the split scored along the path of any later data, the
// cut at numpy's linear quantile, the tables of raw rows by position, the
// histogram and the result.
TARSIC_TK_API py::object finish(py::handle self, py::handle ds, py::dict inputs, const Split& s, py::object func,
                                double threshold);

// A detector's run: the frame around `fit`, which fits the model on the
// scaled split and returns the score function; `check` (optional) refuses
// arguments once their types are handled, before anything is read.
using Fit = std::function<py::object(tk::Call&, py::handle self, const Split&)>;
using Check = std::function<void(tk::Call&)>;

TARSIC_TK_API tk::Body runner(std::vector<tk::Param> declared, Fit fit, Check check = nullptr);

TARSIC_TK_API void define_init(tk::Class& c, const char* key);

}  // namespace tarsic::data::outlier
