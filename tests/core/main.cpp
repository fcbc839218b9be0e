// Runs every registered case of the core's C++ tests; exit status 1 on any failure.
#include "check.hpp"

int main() {
  for (const check::Case& c : check::cases()) {
    const int before = check::failures();
    c.fn();
    std::printf("%s %s\n", check::failures() == before ? "ok  " : "FAIL", c.name);
  }
  std::printf("%zu cases, %d failed checks\n", check::cases().size(), check::failures());
  return check::failures() == 0 ? 0 : 1;
}
