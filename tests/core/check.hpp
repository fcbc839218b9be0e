// A minimal check harness for the core's kernel tests: each CHECK failure
// prints its place and the program exits non-zero at the end.
#pragma once

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace core_test {
inline int& failures() {
  static int n = 0;
  return n;
}
inline int finish(const char* name) {
  if (failures()) std::fprintf(stderr, "%s: %d check(s) failed\n", name, failures());
  else std::printf("%s: all checks passed\n", name);
  return failures() ? 1 : 0;
}
inline bool same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }
}  // namespace core_test

#define CHECK(cond)                                                              \
  do {                                                                           \
    if (!(cond)) {                                                               \
      std::fprintf(stderr, "%s:%d: CHECK(%s) failed\n", __FILE__, __LINE__, #cond); \
      ++core_test::failures();                                                   \
    }                                                                            \
  } while (0)

#define CHECK_THROWS(expr, type)        \
  do {                                  \
    bool thrown = false;                \
    try {                               \
      expr;                             \
    } catch (const type&) {             \
      thrown = true;                    \
    }                                   \
    CHECK(thrown && #expr);             \
  } while (0)
