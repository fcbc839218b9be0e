// A table of records (one dict per row, as the segment tests return them),
// built column by column: pandas reads a list of dicts key by key and row by
// row, which costs far more than the handful of values of a segment table.
// Compiled once, into libtarsic_testsuite.
#pragma once

#include <tarsic_tk/toolkit.hpp>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace tarsic::testsuite {

namespace py = pybind11;

// Python's format(v, "0.2f"): glibc rounds the exact binary value to nearest
// as Python does; only the spellings of NaN differ.
TARSIC_TK_API std::string two_decimals(double v);

// The label of the segment [lo, hi), closed on the right for the last one.
TARSIC_TK_API std::string interval_label(double lo, double hi, bool last);

// The record of one segment of a numerical feature, keys in the segment tests' order.
TARSIC_TK_API py::dict numerical_record(py::handle feature, py::handle tick, py::handle size, py::handle metric,
                                        py::handle score, py::handle sample_id, py::handle dataset, py::handle lower,
                                        py::handle upper, py::handle threshold, py::handle numerical);

// A NaN threshold would leave every segment not weak.
TARSIC_TK_API void check_threshold(py::handle threshold);

inline const char* const kNoScore = "no valid score on these rows: NaN outputs, or a metric undefined on them";

// Sets "Weak" last in every row: every row without a threshold, otherwise a
// row whose score (times the sign) is at or below the threshold's. With
// `flag_unscored`, a segment that holds rows but has no score is weak too (it
// must not read as fine) and, only when there is one, every row gets a "Note"
// after "Weak" saying why for those segments (empty elsewhere). Otherwise a
// NaN threshold (a group of no rows) leaves every segment not weak.
TARSIC_TK_API void flag_weak(py::handle rows, py::handle key, py::handle threshold, py::handle sign,
                             bool flag_unscored = false);

// pandas.DataFrame(rows) restricted to `columns` (all of each row's keys when
// empty) less `drop`: the same columns, order and types. Rows that do not all
// hold the same keys in the same order go through pandas as records.
TARSIC_TK_API py::object records_frame(const py::list& rows, const py::list& columns, const std::vector<std::string>& drop);

}  // namespace tarsic::testsuite
