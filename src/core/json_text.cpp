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
  // the shortest round-trip digits, as d.ddde±X; then laid out as repr does, in a local
  // buffer appended once (the text is a chart's every number: char-by-char appends and a
  // general parse of the exponent cost as much as finding the digits)
  char sci[32];
  const std::to_chars_result r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  const char* p = sci;
  char text[40];
  char* o = text;
  if (*p == '-') {
    *o++ = '-';
    ++p;
  }
  char digits[24];
  std::size_t k = 0;
  for (; p < r.ptr && *p != 'e'; ++p)
    if (*p != '.') digits[k++] = *p;
  // the exponent: 'e', its sign, then at least one digit
  const bool negative = p[1] == '-';
  int exponent = 0;
  for (const char* q = p + 2; q < r.ptr; ++q) exponent = exponent * 10 + (*q - '0');
  if (negative) exponent = -exponent;
  const int point = exponent + 1;  // digits 0.DDD times 10^point
  if (point <= -4 || point > 16) {
    *o++ = digits[0];
    if (k > 1) {
      *o++ = '.';
      std::memcpy(o, digits + 1, k - 1);
      o += k - 1;
    }
    *o++ = 'e';
    *o++ = negative ? '-' : '+';
    const int e = negative ? -exponent : exponent;
    if (e >= 100) *o++ = static_cast<char>('0' + e / 100);
    *o++ = static_cast<char>('0' + e / 10 % 10);
    *o++ = static_cast<char>('0' + e % 10);
  } else if (point <= 0) {
    *o++ = '0';
    *o++ = '.';
    for (int z = 0; z < -point; ++z) *o++ = '0';
    std::memcpy(o, digits, k);
    o += k;
  } else if (static_cast<std::size_t>(point) < k) {
    std::memcpy(o, digits, static_cast<std::size_t>(point));
    o += point;
    *o++ = '.';
    std::memcpy(o, digits + point, k - static_cast<std::size_t>(point));
    o += k - static_cast<std::size_t>(point);
  } else {
    std::memcpy(o, digits, k);
    o += k;
    for (std::size_t z = k; z < static_cast<std::size_t>(point); ++z) *o++ = '0';
    *o++ = '.';
    *o++ = '0';
  }
  out.append(text, static_cast<std::size_t>(o - text));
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
