// Decision-tree interpretation: placeholder until the interpreter is built; the suite borrows
// its documentation and the interpretation engine routes requests here.
#include "../pending.hpp"

PYBIND11_MODULE(split_tree, m) {
  m.doc() = "Decision-tree interpretation.";
  tarsic::testsuite::pending_interpreter(m, "InterpretSplitTree", "Decision-tree interpretation");
}
