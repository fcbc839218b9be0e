// A minimal check harness for the core's C++ tests: each CASE runs once,
// failed checks are counted and printed, main returns their number.
#pragma once

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace check {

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
  std::printf("  %s:%d: %s\n", file, line, what.c_str());
  ++failures();
}

inline int run_all() {
  for (const Case& c : cases()) {
    int before = failures();
    try {
      c.body();
    } catch (const std::exception& e) {
      fail(c.name, 0, std::string("unexpected exception: ") + e.what());
    }
    std::printf("%s %s\n", failures() == before ? "ok  " : "FAIL", c.name);
  }
  std::printf("%d failure(s)\n", failures());
  return failures();
}

}  // namespace check

#define CHECK_CAT2(a, b) a##b
#define CHECK_CAT(a, b) CHECK_CAT2(a, b)
#define CASE(name)                                                               \
  static void CHECK_CAT(case_, __LINE__)();                                      \
  static check::Register CHECK_CAT(reg_, __LINE__)(name, CHECK_CAT(case_, __LINE__)); \
  static void CHECK_CAT(case_, __LINE__)()
#define CHECK(cond) \
  do { if (!(cond)) check::fail(__FILE__, __LINE__, #cond); } while (0)
#define CHECK_NEAR(a, b, tol)                                                                          \
  do {                                                                                                 \
    double va_ = (a), vb_ = (b);                                                                       \
    if (!(std::fabs(va_ - vb_) <= (tol)))                                                              \
      check::fail(__FILE__, __LINE__, std::string(#a " = ") + std::to_string(va_) + ", " #b " = " +   \
                                          std::to_string(vb_));                                       \
  } while (0)
#define CHECK_THROWS(expr, type)                                \
  do {                                                          \
    bool thrown_ = false;                                       \
    try { expr; } catch (const type&) { thrown_ = true; }       \
    if (!thrown_) check::fail(__FILE__, __LINE__, "no " #type " from " #expr); \
  } while (0)
