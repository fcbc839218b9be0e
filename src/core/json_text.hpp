// Numbers as JSON text, written the way Python's json module writes them, so a
// chart encoded here reads the same as one encoded there, to the byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarsic::core {

// `v` as Python's repr writes a float: the shortest digits that read back as
// `v`, in fixed notation for decimal exponents -4 .. 15 ("0.0001", "100.0")
// and as d.ddde+XX beyond ("1e-05", "1.5e+16"); "null" for NaN and infinities
// (charts draw a gap there).
void append_float(std::string& out, double v);

// `v` in decimal.
void append_int(std::string& out, std::int64_t v);

// "[v0<sep>v1...]": n values `stride` elements apart.
void append_floats(std::string& out, const double* x, std::size_t n, std::ptrdiff_t stride, std::string_view sep);

// "[[a<sep>b]<sep>[c<sep>d]...]": the rows of a rows x cols block; steps in elements.
void append_float_rows(std::string& out, const double* x, std::size_t rows, std::size_t cols, std::ptrdiff_t row_step,
                       std::ptrdiff_t col_step, std::string_view sep);

}  // namespace tarsic::core
