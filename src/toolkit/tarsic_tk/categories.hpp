// The names a chart shows for the levels of a categorical feature. A
// dataset's ordinal encoding turns categories into codes 0, 1, ... in sorted
// order, and the models and analyses work on the codes; a person reads the
// categories.
#pragma once

#include <tarsic_tk/toolkit.hpp>

namespace tarsic {
namespace TARSIC_TK_API tk {

// The category of each code of `feature` (a list, code i at position i)
// when the last preprocessing step that changed the feature's values is the
// dataset's fitted ordinal encoding; None otherwise (codes the user made,
// a feature scaled or binned after encoding, a dataset without steps).
py::object category_names(py::handle dataset, py::handle feature);

// `shown`, the labels a chart would draw for `values`, with each value that
// is the code of a known category replaced by that category's text.
py::list level_labels(py::handle dataset, py::handle feature, py::handle values, py::handle shown);

// Renames, in a rendered chart whose first x axis lists a categorical
// feature's codes as text ("0" or "0.0"), every code of a known category:
// the axis, the bars' names and their x values. For charts drawn by code
// that knows no dataset.
void name_category_axis(py::handle dataset, py::handle feature, py::handle option);

}  // namespace tk
}  // namespace tarsic
