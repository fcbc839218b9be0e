// Text columns as integer codes, made once per column. pandas keeps a text
// column (its own string dtype) in an Arrow buffer that never changes, so
// the codes of that buffer hold for as long as it lives: every step that
// reads the column (a fill, an encoding, a count) shares one factorization,
// and a step that builds a new text column from known codes hands them on.
#pragma once

#include <tarsic_tk/toolkit.hpp>

#include <cstdint>
#include <vector>

namespace tarsic {
namespace TARSIC_TK_API tk {

struct TextCodes {
  py::array_t<std::int32_t> codes;  // per cell: its value's position in `uniques`; -1 for a missing cell
  py::object uniques;               // the distinct present values, in order of first appearance (a pandas Index)
  explicit operator bool() const { return static_cast<bool>(uniques); }  // an empty array_t is still an array
};

// The codes pandas.factorize gives for a column (Series or array) of pandas'
// string dtype held in Arrow, made once per buffer; empty for any other
// column (numbers, objects, categories), which callers read through pandas.
TextCodes text_codes(py::handle column);

// Makes the codes of several columns at once, side by side on the core's
// threads (a table's text columns as it comes in), for text_codes to find.
// On a budget of one thread it makes none: one by one, reading a column's
// distinct values alone is cheaper where that is all a caller needs, and
// text_codes makes the codes when a step first asks.
void prepare_text_codes(const std::vector<py::object>& columns);

// The codes text_codes would give when they are already made; empty otherwise.
TextCodes known_text_codes(py::handle column);

// Hands on the codes of `column`, a text column the caller built from known
// codes (a filled copy): a later text_codes of it takes them as they are.
// `codes` must be what pandas.factorize would give.
void remember_text_codes(py::handle column, const TextCodes& codes);

// The Arrow buffer behind a column of pandas' string dtype, or an empty
// handle for any other column.
py::object arrow_text(py::handle column);

}  // namespace tk
}  // namespace tarsic
