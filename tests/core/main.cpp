// Runs every registered core test case; the exit status is the failure count.
#include <cstdio>
#include <exception>

#include "check.hpp"

int main() {
  using namespace tarsic::core_tests;
  for (const Case& c : cases()) {
    const int before = failures();
    try {
      c.body();
    } catch (const std::exception& e) {
      fail(__FILE__, __LINE__, std::string(c.name) + " raised " + e.what());
    }
    std::printf("%s %s\n", failures() == before ? "ok  " : "FAIL", c.name);
  }
  std::printf("%zu cases, %d failures\n", cases().size(), failures());
  return failures() == 0 ? 0 : 1;
}
