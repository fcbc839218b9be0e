// The segment charts of the slicing tests: the scores of the segments of one
// feature above bars of the segment sizes, for one model or several.
//
// Each chart's option tree is laid out here in one go, the same tree, key for
// key and in the same order, that the charting package renders from lineplot,
// barplot and SubPlots with the framework's setters; its chart ids, label
// texts, figure size and conversions are the package's own
// (vistrel.plot.base.new_chart_id, vistrel.plot.utils.text, to_float and
// label_codes, vistrel.plot.config.DEFAULT_FIGSIZE).
#pragma once

#include <pybind11/pybind11.h>

namespace tarsic::testsuite::segment_charts {

namespace py = pybind11;

// What every segment chart is given beside its scores.
struct Segments {
  py::object ticks;         // the segment labels
  py::object counts;        // the segment sizes
  py::object feature_name;  // the name of the count axis
  py::object name;          // the title
  py::object threshold;     // a dashed red line at this score, or None
  py::object metric;        // the name of the score axis, or None
};

// A staircase of one model's scores over equal shares of [0, 1] (grid_size points).
py::object numerical(py::handle scores, const Segments& s, long grid_size);
// Bars of one model's score per category.
py::object categorical(py::handle scores, const Segments& s);
// A staircase per model: `scores` and `labels` map a model's name to its
// scores and its label per segment; one line per distinct label, with a legend.
py::object numerical_multi(py::handle scores, py::handle labels, const Segments& s, long grid_size);
// A series of bars per distinct label over the categories, with a legend.
py::object categorical_multi(py::handle scores, py::handle labels, const Segments& s);

// A heat map of the scores of a grid of two features' segments (rows the
// first feature's), the sizes of the second's segments on its left and of the
// first's beneath it; `ticks`, `counts` and `feature_names` hold the two
// features' in order, `map_range` bounds the colour scale.
py::object heat_map(py::handle scores, py::handle ticks, py::handle counts, py::handle feature_names,
                    py::handle title, py::handle map_range);

}  // namespace tarsic::testsuite::segment_charts
