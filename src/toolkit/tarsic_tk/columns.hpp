// Columns of a 2-D table as strided spans of doubles for the numeric core:
// zero-copy for a float64 array, one converted column otherwise.
#pragma once

#include <tarsic_tk/toolkit.hpp>

namespace tarsic {
namespace TARSIC_TK_API tk {

struct Column {
  py::object keep;           // owner of the numbers
  const double* data = nullptr;
  py::ssize_t stride = 1;    // in doubles
  py::ssize_t size = 0;
};

// numpy.asarray(X), which must be two-dimensional (ValueError otherwise) and
// hold real numbers (complex input is a TypeError naming the argument).
py::array as_matrix(py::handle X, const char* name = "X");

// Column j of a matrix from as_matrix as doubles; a non-float column is
// converted with numpy's float conversion (None becomes NaN).
Column column(const py::array& X, py::ssize_t j);

// A 1-D array-like as doubles (converted when needed); complex values and
// values that are not numbers are a TypeError naming the argument.
Column vector(py::handle values, const char* name = "values");

// Whether a column of this dtype holds text: numpy's object dtype or pandas'
// string dtype (pandas 3 reads text columns as the latter).
bool is_text_dtype(py::handle dtype);

}  // namespace tk
}  // namespace tarsic
