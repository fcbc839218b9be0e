// A minimal check harness for the numeric core's C++ tests: TEST(name)
// registers a case, CHECK* record failures with their place, main runs all.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace check {

struct Case {
  const char* name;
  void (*fn)();
};
inline std::vector<Case>& cases() {
  static std::vector<Case> all;
  return all;
}
inline int& failures() {
  static int count = 0;
  return count;
}
struct Register {
  Register(const char* name, void (*fn)()) { cases().push_back({name, fn}); }
};
inline void fail(const char* file, int line, const std::string& what) {
  ++failures();
  std::fprintf(stderr, "%s:%d: failed: %s\n", file, line, what.c_str());
}
// Equal to a relative (and, near zero, absolute) tolerance; NaN equals NaN.
inline bool near(double a, double b, double tol) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::fabs(a - b) <= tol * std::max(1.0, std::max(std::fabs(a), std::fabs(b)));
}

}  // namespace check

#define TEST(name)                                              \
  static void name();                                           \
  static const check::Register name##_registered(#name, name);  \
  static void name()

#define CHECK(cond)                                             \
  do {                                                          \
    if (!(cond)) check::fail(__FILE__, __LINE__, #cond);        \
  } while (0)

#define CHECK_NEAR(a, b, tol)                                                                   \
  do {                                                                                          \
    const double a_ = (a), b_ = (b);                                                            \
    if (!check::near(a_, b_, tol))                                                              \
      check::fail(__FILE__, __LINE__, std::string(#a " ~ " #b ": ") + std::to_string(a_) + " vs " + \
                                          std::to_string(b_));                                  \
  } while (0)

#define CHECK_THROWS(expr, type)                                \
  do {                                                          \
    bool thrown_ = false;                                       \
    try {                                                       \
      expr;                                                     \
    } catch (const type&) {                                     \
      thrown_ = true;                                           \
    }                                                           \
    if (!thrown_) check::fail(__FILE__, __LINE__, #expr " throws " #type); \
  } while (0)
