#include "core/json_text.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

namespace tarsic::core {

void append_float(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // the shortest round-trip digits, as d.ddde±X; then laid out as repr does
  char buf[32];
  const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* p = buf;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  char digits[24];
  std::size_t k = 0;
  for (; p < r.ptr && *p != 'e'; ++p)
    if (*p != '.') digits[k++] = *p;
  int exponent = 0;
  std::from_chars(p + 1 + (p[1] == '+'), r.ptr, exponent);
  const int point = exponent + 1;  // digits 0.DDD times 10^point
  if (point <= -4 || point > 16) {
    out += digits[0];
    if (k > 1) {
      out += '.';
      out.append(digits + 1, k - 1);
    }
    out += 'e';
    out += exponent < 0 ? '-' : '+';
    const int e = exponent < 0 ? -exponent : exponent;
    if (e < 10) out += '0';
    append_int(out, e);
    return;
  }
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(digits, k);
  } else if (static_cast<std::size_t>(point) < k) {
    out.append(digits, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits + point, k - static_cast<std::size_t>(point));
  } else {
    out.append(digits, k);
    out.append(static_cast<std::size_t>(point) - k, '0');
    out += ".0";
  }
}

void append_int(std::string& out, std::int64_t v) {
  char buf[24];
  const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void append_floats(std::string& out, const double* x, std::size_t n, std::ptrdiff_t stride, std::string_view sep) {
  out.reserve(out.size() + n * (20 + sep.size()) + 2);
  out += '[';
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += sep;
    append_float(out, x[static_cast<std::ptrdiff_t>(i) * stride]);
  }
  out += ']';
}

void append_float_rows(std::string& out, const double* x, std::size_t rows, std::size_t cols, std::ptrdiff_t row_step,
                       std::ptrdiff_t col_step, std::string_view sep) {
  out.reserve(out.size() + rows * (cols * (20 + sep.size()) + 2 + sep.size()) + 2);
  out += '[';
  for (std::size_t i = 0; i < rows; ++i) {
    if (i) out += sep;
    append_floats(out, x + static_cast<std::ptrdiff_t>(i) * row_step, cols, col_step, sep);
  }
  out += ']';
}

}  // namespace tarsic::core
