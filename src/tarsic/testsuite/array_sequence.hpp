// A read-only sequence a result hands out while it holds one numpy array (row
// positions, prediction sets): its length, iteration, equality with the plain
// lists, repr, tolist, pickling and copies, the same for every such class.
// Compiled once, into libtarsic_testsuite.
#pragma once

#include <tarsic_tk/toolkit.hpp>

#include <functional>

namespace tarsic::testsuite {

namespace py = pybind11;
namespace tk = tarsic::tk;

struct ArraySequence {
  // the attribute holding the array, read-only, one row per item
  const char* field;
  // the items [first, last) as plain Python values
  std::function<py::list(py::handle self, py::ssize_t first, py::ssize_t last)> items;
  // compared with an ndarray (and lists, tuples) through numpy.array_equal on the
  // held array; otherwise lists and tuples compare item by item
  bool array_equality = false;
};

// The held array of `self`.
TARSIC_TK_API py::object held_array(py::handle self, const ArraySequence& seq);

// __len__, __iter__, __eq__, __repr__, tolist, __reduce__ (the class and its array),
// __copy__ and __deepcopy__ (the same object: nothing of it changes).
TARSIC_TK_API void add_array_sequence(tk::Class& c, const ArraySequence& seq);

}  // namespace tarsic::testsuite
