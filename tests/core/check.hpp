// A minimal test harness for the numeric core: TEST(name) registers a case,
// CHECK and CHECK_NEAR record failures without stopping the case, and
// CHECK_THROWS expects an exception of a given type.
#pragma once

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace tarsic::core_tests {

struct Case {
  const char* name;
  std::function<void()> body;
};

inline std::vector<Case>& cases() {
  static std::vector<Case> all;
  return all;
}

inline int& failures() {
  static int n = 0;
  return n;
}

struct Register {
  Register(const char* name, std::function<void()> body) { cases().push_back({name, std::move(body)}); }
};

inline void fail(const char* file, int line, const std::string& what) {
  ++failures();
  std::fprintf(stderr, "%s:%d: %s\n", file, line, what.c_str());
}

inline bool near(double a, double b, double tol) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::fabs(a - b) <= tol;
}

}  // namespace tarsic::core_tests

#define TARSIC_CAT2(a, b) a##b
#define TARSIC_CAT(a, b) TARSIC_CAT2(a, b)
#define TEST(name)                                                                               \
  static void name();                                                                            \
  static ::tarsic::core_tests::Register TARSIC_CAT(register_, name)(#name, name);                \
  static void name()

#define CHECK(cond)                                                                              \
  do {                                                                                           \
    if (!(cond)) ::tarsic::core_tests::fail(__FILE__, __LINE__, "CHECK(" #cond ")");             \
  } while (0)

#define CHECK_NEAR(a, b, tol)                                                                    \
  do {                                                                                           \
    const double a_ = (a), b_ = (b);                                                             \
    if (!::tarsic::core_tests::near(a_, b_, (tol)))                                              \
      ::tarsic::core_tests::fail(__FILE__, __LINE__,                                             \
                                 "CHECK_NEAR(" #a ", " #b "): " + std::to_string(a_) + " vs " + \
                                     std::to_string(b_));                                        \
  } while (0)

#define CHECK_THROWS(expr, type)                                                                 \
  do {                                                                                           \
    bool thrown_ = false;                                                                        \
    try {                                                                                        \
      expr;                                                                                      \
    } catch (const type&) {                                                                      \
      thrown_ = true;                                                                            \
    }                                                                                            \
    if (!thrown_) ::tarsic::core_tests::fail(__FILE__, __LINE__, "expected " #type " from " #expr); \
  } while (0)
