/*
 * Builds the rows and tables that hold per-segment results. numerical_record makes one dict per
 * segment, flag_weak later marks those dicts in place against a threshold, and records_frame turns
 * the finished list into a pandas DataFrame. Key order in the dicts matters throughout, since it
 * becomes the column order of the table.
 */
#include "records.hpp"

namespace tarsic::testsuite {

std::string two_decimals(double v) {
  if (std::isnan(v)) return "nan";
  // The largest double prints 309 digits before the point, so sign, point, decimals and terminator
  // still fit in 400 bytes.
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

// For example, (0, 0.5, false) gives "[0.00, 0.50)" and the same bounds with last set give "[0.00,
// 0.50]".
std::string interval_label(double lo, double hi, bool last) {
  return "[" + two_decimals(lo) + ", " + two_decimals(hi) + (last ? "]" : ")");
}

py::dict numerical_record(py::handle feature, py::handle tick, py::handle size, py::handle metric,
                          py::handle score, py::handle sample_id, py::handle dataset, py::handle lower,
                          py::handle upper, py::handle threshold, py::handle numerical) {
  py::dict bounds;
  bounds["type"] = numerical;
  bounds["lower"] = lower;
  bounds["upper"] = upper;
  py::dict info;
  info[feature] = bounds;
  // Insertion order here is the column order that records_frame reads back. The score is stored
  // under the metric's own name, so that key differs between metrics.
  py::dict row;
  row["Feature"] = feature;
  row["Segment"] = tick;
  row["Size"] = size;
  row[metric] = score;
  row["Sample_ID"] = sample_id;
  row["Sample_Dataset"] = dataset;
  row["Segment_Info"] = info;
  row["Threshold"] = threshold;
  return row;
}

void check_threshold(py::handle threshold) {
  // The type test comes first so that the cast to double only runs on real numbers; other types
  // pass through unchecked.
  if (!threshold.is_none() && py::isinstance(threshold, tk::lookup("numbers.Real")) &&
      std::isnan(threshold.cast<double>()))
    tk::raise(PyExc_ValueError, "threshold is NaN: give a number, or None to show every segment as weak.");
}

void flag_weak(py::handle rows, py::handle key, py::handle threshold, py::handle sign,
               bool flag_unscored) {
  py::object t = py::reinterpret_borrow<py::object>(threshold), sg = py::reinterpret_borrow<py::object>(sign);
  py::object real = tk::lookup("numbers.Real");
  std::vector<bool> unscored;
  bool any = false;
  // Rows are walked twice when a note is needed, so they must be a list or another container that
  // can be iterated again in the same order.
  for (auto r : rows) {
    py::dict row = py::reinterpret_borrow<py::dict>(r);
    bool none = false;
    if (flag_unscored) {
      py::object score = row[key];
      // A missing "Size" counts as 0, so such a row is not treated as unscored.
      none = py::isinstance(score, real) && std::isnan(score.cast<double>()) &&
             py::bool_(row.attr("get")("Size", 0).attr("__gt__")(0));
    }
    bool weak = true;
    // The sign turns the comparison round for metrics where lower is better: with sign -1, score
    // 0.30 and threshold 0.25, -0.30 <= -0.25 holds and the row is weak. A NaN score compares
    // false, which is why unscored rows need their own test.
    if (!t.is_none()) weak = none || py::bool_((py::object(row[key]) * sg) <= (t * sg));
    // Assigning to an existing key keeps its old position, so both keys are removed first to land
    // at the end again when rows are flagged a second time.
    if (row.contains("Weak")) PyDict_DelItemString(row.ptr(), "Weak");
    if (row.contains("Note")) PyDict_DelItemString(row.ptr(), "Note");
    row["Weak"] = py::bool_(weak);
    unscored.push_back(none);
    any = any || none;
  }
  if (!any) return;
  std::size_t i = 0;
  for (auto r : rows) py::reinterpret_borrow<py::dict>(r)["Note"] = py::str(unscored[i++] ? kNoScore : "");
}

py::object records_frame(const py::list& rows, const py::list& columns, const std::vector<std::string>& drop) {
  py::module_ pd = tk::import("pandas");
  // The slow path through pandas, used whenever the column-wise build could give a different
  // result or error.
  auto fallback = [&]() {
    py::object frame = pd.attr("DataFrame")(rows);
    py::list gone;
    for (const std::string& d : drop)
      if (frame.attr("columns").contains(d)) gone.append(d);
    if (!gone.empty()) frame = frame.attr("drop")(py::arg("columns") = gone).attr("reset_index")(py::arg("drop") = true);
    return columns.empty() ? frame : py::object(frame[columns]);
  };
  if (rows.empty()) return fallback();
  py::list keys;
  for (auto r : rows) {
    if (!py::isinstance<py::dict>(r)) return fallback();
    py::list own(py::reinterpret_borrow<py::dict>(r).attr("keys")());
    // An empty key list also means that no row has been read yet, so a first row without keys has
    // to leave here.
    if (keys.empty() && own.empty()) return fallback();
    if (keys.empty()) keys = own;
    else if (!own.equal(keys)) return fallback();
  }
  py::list chosen;
  if (columns.empty()) {
    for (auto k : keys) {
      bool dropped = false;
      if (py::isinstance<py::str>(k))
        for (const std::string& d : drop) dropped = dropped || k.cast<std::string>() == d;
      if (!dropped) chosen.append(k);
    }
  } else {
    for (auto k : columns)
      if (!keys.contains(k)) return fallback();  // pandas' own KeyError
    chosen = columns;
  }
  // A dict cannot hold two columns of the same name, and an empty one would lose the number of
  // rows, so both cases go to pandas.
  if (chosen.empty() || py::len(py::set(chosen)) != chosen.size()) return fallback();
  py::dict data;
  for (auto k : chosen) {
    // The list starts with unset slots; the key checks above ensure that each lookup below finds a
    // value to fill them.
    py::list column(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) column[i] = py::reinterpret_borrow<py::dict>(rows[i])[k];
    data[k] = column;
  }
  return pd.attr("DataFrame")(data);
}

}  // namespace tarsic::testsuite
