// The entries of the HTML report: one per registered result, its inputs,
// tables and charts as the JSON texts the report writer reads.
#pragma once

#include "stored_records.hpp"

#include <cmath>

namespace tarsic::testsuite::records {

inline bool is_nan(py::handle v) {
  if (py::isinstance<py::bool_>(v) || py::isinstance<py::int_>(v)) return false;
  if (py::isinstance<py::float_>(v) || py::isinstance(v, tk::lookup("numpy.floating")))
    return std::isnan(v.cast<double>());
  return false;
}

// NaN numbers become None, and for charts "nameGap": "auto" becomes 40; texts
// are never touched, so names holding "nan" survive the export.
inline py::object clean(py::handle v, bool charts) {
  if (is_nan(v)) return py::none();
  if (py::isinstance<py::dict>(v)) {
    py::dict out;
    for (auto kv : py::reinterpret_borrow<py::dict>(v)) {
      py::object value = clean(kv.second, charts);
      if (charts && py::isinstance<py::str>(kv.first) && py::str(kv.first).cast<std::string>() == "nameGap" &&
          py::isinstance<py::str>(value) && value.cast<std::string>() == "auto")
        value = py::int_(40);
      out[kv.first] = value;
    }
    return std::move(out);
  }
  if (py::isinstance<py::list>(v) || py::isinstance<py::tuple>(v)) {
    py::list out;
    for (auto x : v) out.append(clean(x, charts));
    return std::move(out);
  }
  return py::reinterpret_borrow<py::object>(v);
}

inline py::list record_charts(py::handle options) {
  py::list charts;
  if (options.is_none() || !PyObject_IsTrue(options.ptr())) return charts;
  py::object opts = py::reinterpret_borrow<py::object>(options);
  if (opts.contains("chart_id")) {
    charts.append(opts);
    return charts;
  }
  for (auto v : opts.attr("values")()) {
    py::object value = py::reinterpret_borrow<py::object>(v);
    if (value.contains("chart_id")) {
      charts.append(value);
    } else {
      for (auto inner : value.attr("values")()) charts.append(inner);
    }
  }
  return charts;
}

inline py::list record_tables(py::handle table) {
  py::list tables;
  if (table.is_none()) return tables;
  py::list frames;
  if (py::isinstance<py::dict>(table)) {
    for (auto v : py::reinterpret_borrow<py::dict>(table).attr("values")()) frames.append(v);
  } else {
    frames.append(table);
  }
  for (auto f : frames) {
    py::object frame = py::reinterpret_borrow<py::object>(f);
    // a single column of a mapping comes back from the registry as a Series
    if (py::isinstance(frame, tk::lookup("pandas.Series"))) frame = frame.attr("to_frame")();
    py::dict kw;
    kw["orient"] = "split";
    tables.append(frame.attr("round")(6).attr("to_dict")(**kw));
  }
  return tables;
}

inline py::dict report_entry(py::handle name, py::handle record) {
  py::object rec = py::reinterpret_borrow<py::object>(record);
  py::dict entry;
  entry["name"] = name;
  entry["data"] = dumps(rec["data"]);
  entry["model"] = dumps(rec["model"]);
  entry["inputs"] = dumps(rec["inputs"]);
  entry["tables"] = dumps(clean(record_tables(rec["table"]), false));
  entry["plots"] = dumps(clean(record_charts(rec["options"]), true));
  return entry;
}

}  // namespace tarsic::testsuite::records
