// The 3-D scatter that the triple view and the component views finish alike.
#pragma once

#include "tarsic/data/exploration/views.hpp"

namespace tarsic::data::views {

// scatter3Dplot of x, y, z, coloured by `colours` of type `ctype` (none when
// `name` is None): a colour scale for a numerical column, a legend for a
// categorical one; any other type is refused before a chart exists.
inline py::object scatter3d(py::object x, py::object y, py::object z, py::handle name, py::handle ctype,
                            py::object colours, bool with_sampling_flag) {
  py::dict kw;
  kw["x"] = x;
  kw["y"] = y;
  kw["z"] = z;
  if (with_sampling_flag) kw["sampling"] = false;
  if (name.is_none()) return mc().attr("scatter3Dplot")(**kw);
  if (is_type(ctype, "NUMERICAL")) {
    kw["samples_color"] = as_float(colours);
    py::object chart = mc().attr("scatter3Dplot")(**kw);
    colour_scale(chart, name, kw["samples_color"]);
    return chart;
  }
  if (is_type(ctype, "CATEGORICAL")) {
    kw["label"] = colours;
    py::object chart = mc().attr("scatter3Dplot")(**kw);
    py::dict lk;
    lk["title"] = name;
    chart.attr("set_legend")(**lk);
    return chart;
  }
  refuse_type(name, ctype, "a coloured 3-D scatter");
}

// Axis names with automatic ranges, the box of 120 and the tooltip.
inline void finish3d(py::object chart, py::handle x, py::handle y, py::handle z, py::handle title) {
  const char* setters[3] = {"set_xaxis", "set_yaxis", "set_zaxis"};
  py::handle names[3] = {x, y, z};
  for (int k = 0; k < 3; ++k) {
    py::dict kw;
    kw["axis_name"] = names[k];
    kw["lim"] = py::none();
    chart.attr(setters[k])(**kw);
  }
  py::object grid = chart.attr("grid");
  for (const char* side : {"boxWidth", "boxHeight", "boxDepth"}) py::setattr(grid, side, py::int_(120));
  if (!title.is_none()) chart.attr("set_title")(title);
  tooltip(chart);
}

}  // namespace tarsic::data::views
