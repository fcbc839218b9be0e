// Columns of a split (an object array, or any 2-D array) converted once
// into what the numeric core reads: doubles for a numerical column, integer
// codes (pandas' factorize, -1 for a missing value) for any other.
#pragma once

#include <tarsic_tk/columns.hpp>
#include <tarsic_tk/toolkit.hpp>

#include <cstdint>
#include <string>

namespace tarsic::data {

namespace py = pybind11;

// A 1-D column of `data`: the array itself when one-dimensional, column j otherwise.
inline py::object column_of(const py::array& data, py::ssize_t j) {
  if (data.ndim() == 1) return data;
  return data[py::make_tuple(py::slice(py::none(), py::none(), py::none()), j)];
}

// One column as the core sees it.
struct Coded {
  py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> codes;
  py::list uniques;  // category of each code, as Python values
  std::size_t size() const { return static_cast<std::size_t>(codes.size()); }
  const std::int64_t* data() const { return codes.data(); }
};

inline Coded coded(py::handle values) {
  py::tuple fu = tk::lookup("pandas.factorize")(values);
  Coded c;
  c.codes = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(fu[0]);
  if (!c.codes) throw py::error_already_set();
  c.uniques = fu[1].attr("tolist")();
  return c;
}

// A mixed column: its values that read as numbers (NaN elsewhere), its
// other values as codes (-1 for numbers and missing values), and the count
// of truly missing values.
struct MixedColumn {
  tk::Column numbers;
  Coded texts;
  std::size_t missing = 0;
};

inline MixedColumn mixed(py::handle values) {
  py::object series = tk::lookup("pandas.Series")(values, py::arg("dtype") = "object");
  py::dict kw;
  kw["errors"] = "coerce";
  py::object numbers = tk::lookup("pandas.to_numeric")(series, **kw).attr("astype")("float64");
  py::object missing = series.attr("isna")();
  py::object text_mask = numbers.attr("isna")().attr("__and__")(missing.attr("__invert__")());
  MixedColumn m;
  m.missing = missing.attr("sum")().cast<std::size_t>();
  m.numbers = tk::vector(numbers.attr("to_numpy")());
  // the non-numeric values keep their places; everything else becomes missing
  py::object texts = series.attr("where")(text_mask, py::none());
  m.texts = coded(texts.attr("to_numpy")());
  return m;
}

}  // namespace tarsic::data
