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
  // the shortest round-trip digits, as d[.ddd]e±XX; then laid out as repr does, straight
  // into the text (a chart's every number comes here: the layout must cost less than
  // finding the digits)
  char sci[32];
  const char* const end = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;
  const std::size_t at = out.size();
  out.resize(at + 32);  // the longest text: "-1.2345678901234567e-308", or 16 digits in fixed notation
  char* o = &out[at];
  const char* p = sci;
  if (*p == '-') {
    *o++ = '-';
    ++p;
  }
  const char* e = end - 4;  // the exponent: 'e', its sign, two or three digits
  if (*e != 'e') --e;
  const bool negative = e[1] == '-';
  int exponent = (e[2] - '0') * 10 + (e[3] - '0');
  if (e + 4 < end) exponent = exponent * 10 + (e[4] - '0');
  // the digits: p[0], then those after the point
  const char* rest = p + 2;
  const std::size_t more = e > p + 1 ? static_cast<std::size_t>(e - rest) : 0;
  const int point = (negative ? -exponent : exponent) + 1;  // digits 0.DDD times 10^point
  if (point <= -4 || point > 16) {
    // as to_chars wrote it
    const std::size_t n = static_cast<std::size_t>(end - p);
    std::memcpy(o, p, n);
    o += n;
  } else if (point <= 0) {
    *o++ = '0';
    *o++ = '.';
    for (int z = 0; z < -point; ++z) *o++ = '0';
    *o++ = p[0];
    std::memcpy(o, rest, more);
    o += more;
  } else {
    // `point` digits before the point, the rest (or a zero) after it
    const std::size_t before = static_cast<std::size_t>(point);
    *o++ = p[0];
    if (before - 1 <= more) {
      std::memcpy(o, rest, before - 1);
      o += before - 1;
      *o++ = '.';
      if (before - 1 < more) {
        std::memcpy(o, rest + before - 1, more - (before - 1));
        o += more - (before - 1);
      } else {
        *o++ = '0';
      }
    } else {
      std::memcpy(o, rest, more);
      o += more;
      for (std::size_t z = more + 1; z < before; ++z) *o++ = '0';
      *o++ = '.';
      *o++ = '0';
    }
  }
  out.resize(static_cast<std::size_t>(o - out.data()));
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
