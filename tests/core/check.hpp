// A minimal check harness for the numeric core's C++ tests: no framework,
// one executable per file, non-zero exit on the first failed check.
#pragma once

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace check {

inline int& failures() {
  static int n = 0;
  return n;
}

inline void report(bool ok, const char* expr, const char* file, int line, const std::string& note = "") {
  if (ok) return;
  ++failures();
  std::fprintf(stderr, "%s:%d: check failed: %s %s\n", file, line, expr, note.c_str());
}

inline bool close(double a, double b, double rel = 1e-12, double abs = 1e-14) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::fabs(a - b) <= abs + rel * std::fabs(b);
}

struct Case {
  const char* name;
  std::function<void()> body;
};

inline std::vector<Case>& cases() {
  static std::vector<Case> all;
  return all;
}

struct Register {
  Register(const char* name, std::function<void()> body) { cases().push_back({name, std::move(body)}); }
};

inline int run_all() {
  for (const Case& c : cases()) {
    const int before = failures();
    c.body();
    std::printf("%s %s\n", failures() == before ? "ok  " : "FAIL", c.name);
  }
  std::printf("%d failed check(s)\n", failures());
  return failures() ? 1 : 0;
}

}  // namespace check

#define CHECK(expr) ::check::report(static_cast<bool>(expr), #expr, __FILE__, __LINE__)
#define CHECK_CLOSE(a, b) \
  ::check::report(::check::close((a), (b)), #a " ~ " #b, __FILE__, __LINE__, std::to_string(a) + " vs " + std::to_string(b))
#define CHECK_THROWS(stmt, type)                 \
  do {                                           \
    bool thrown_ = false;                        \
    try {                                        \
      stmt;                                      \
    } catch (const type&) {                      \
      thrown_ = true;                            \
    }                                            \
    ::check::report(thrown_, #stmt " throws " #type, __FILE__, __LINE__); \
  } while (0)
#define TEST_CASE(name) \
  static void name();   \
  static ::check::Register name##_reg(#name, name); \
  static void name()
