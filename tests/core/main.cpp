// Runs every registered case (or those whose name holds argv[1]).
#include "check.hpp"

#include <cstring>

int main(int argc, char** argv) {
  int run = 0;
  for (const auto& c : check::cases()) {
    if (argc > 1 && std::strstr(c.name, argv[1]) == nullptr) continue;
    int before = check::failures();
    c.body();
    ++run;
    if (check::failures() != before) std::fprintf(stderr, "FAILED: %s\n", c.name);
  }
  std::printf("%d cases, %d failed checks\n", run, check::failures());
  return check::failures() == 0 ? 0 : 1;
}
