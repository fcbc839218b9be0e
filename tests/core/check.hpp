// A small test runner for the numeric core: TEST("name") { ... } registers a
// case; CHECK and its kin record failures without stopping the case.
#pragma once

#include <cmath>
#include <deque>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace check {

// Collects test cases before main starts and counts failed checks while they run. TEST defines a
// function and a static Register object, whose constructor appends the function to cases(); a
// runner then walks that list and reads failures(). The CHECK macros go through fail, which counts
// and prints but does not throw, so the case carries on. The counter is a plain int, so checks
// belong on one thread.
struct Case {
  const char* name;
  std::function<void()> body;
};

// The vector is built on the first call, so Register objects in different source files can append
// in whatever order their static initialisation runs. Being inline, the function shares one vector
// across the program.
inline std::vector<Case>& cases() {
  static std::vector<Case> all;
  return all;
}

// Returned by reference so that fail can raise it; a runner compares the values before and after a
// body to judge that case.
inline int& failures() {
  static int n = 0;
  return n;
}

inline void fail(const char* file, int line, const std::string& what) {
  ++failures();
  std::fprintf(stderr, "%s:%d: %s\n", file, line, what.c_str());
}

// The case's name from its stringified TEST argument, without the quotes a
// sentence brings along.
inline const char* label(const char* spelled) {
  // Case stores only a pointer, so the text has to outlive the call. A short string keeps its
  // characters inside the object, which is why moving it would break the pointer.
  static std::deque<std::string> kept;  // a deque keeps earlier names where they are
  std::string s(spelled);
  // Stringifying a quoted sentence keeps its quotes, while an identifier has none. The size test
  // stops a lone quote from counting as both ends.
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  kept.push_back(s);
  return kept.back().c_str();
}

struct Register {
  Register(const char* name, std::function<void()> body) { cases().push_back({name, std::move(body)}); }
};

// Equal as numbers, NaN equal to NaN.
inline bool same(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

inline bool near(double a, double b, double tol) {
  // Settled first, since a comparison with NaN is false and two NaN would otherwise count as
  // different.
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  // The allowance grows with the expected value b: a tol of 1e-12 allows about 1e-12 near 0 and
  // about 1e-9 at 1000.
  return std::fabs(a - b) <= tol * (1.0 + std::fabs(b));
}

template <class A, class B>
std::string pair_text(const A& a, const B& b) {
  // With 17 digits, two doubles that differ also print differently.
  std::ostringstream s;
  s.precision(17);
  s << a << " vs " << b;
  return s.str();
}

}  // namespace check

// Pasting with ## does not expand its operands, so the outer macro is needed to turn __LINE__ into
// its number first.
#define CHECK_CAT2(a, b) a##b
#define CHECK_CAT(a, b) CHECK_CAT2(a, b)
// TEST("a sentence") or TEST(an_identifier): both name the case.
#define TEST(name)                                                                                \
  static void CHECK_CAT(check_case_, __LINE__)();                                                 \
  static check::Register CHECK_CAT(check_reg_, __LINE__)(check::label(#name), CHECK_CAT(check_case_, __LINE__)); \
  static void CHECK_CAT(check_case_, __LINE__)()

// The do/while makes one statement, usable under an if without braces. The preprocessor splits at
// commas inside braces, so a braced list needs parentheses around it.
#define CHECK(cond) \
  do { if (!(cond)) check::fail(__FILE__, __LINE__, "CHECK(" #cond ")"); } while (0)
// The copies evaluate each argument once, though its text appears again in the message. Both types
// must be printable with <<; vectors go through CHECK instead.
#define CHECK_EQ(a, b)                                                                              \
  do { auto a_ = (a); auto b_ = (b);                                                            \
    if (!(a_ == b_)) check::fail(__FILE__, __LINE__, #a " == " #b ": " + check::pair_text(a_, b_)); \
  } while (0)
#define CHECK_SAME(a, b)                                                                                 \
  do { double a_ = (a), b_ = (b);                                                                        \
    if (!check::same(a_, b_)) check::fail(__FILE__, __LINE__, #a " same as " #b ": " + check::pair_text(a_, b_)); \
  } while (0)
#define CHECK_NEAR(a, b, tol)                                                                              \
  do { double a_ = (a), b_ = (b);                                                                          \
    if (!check::near(a_, b_, tol)) check::fail(__FILE__, __LINE__, #a " near " #b ": " + check::pair_text(a_, b_)); \
  } while (0)
// An exception of another type is swallowed and counts as a failure, just as no exception does.
#define CHECK_THROWS_AS(expr, type)                                                   \
  do { bool thrown_ = false;                                                          \
    try { (void)(expr); } catch (const type&) { thrown_ = true; } catch (...) {}      \
    if (!thrown_) check::fail(__FILE__, __LINE__, #expr " throws " #type);            \
  } while (0)
#define CHECK_THROWS(expr, type) CHECK_THROWS_AS(expr, type)
