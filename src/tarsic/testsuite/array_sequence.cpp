/*
 * Gives a Python class the behaviour of a read-only sequence on top of one array attribute.
 * Length, array comparison and pickling work on the array itself, while iteration, repr, tolist
 * and item-by-item comparison first build plain values through the descriptor's items callback
 * over the full range. The lambdas copy the descriptor, so it may go away after registration, but
 * the string its field pointer refers to must stay alive.
 */
#include "array_sequence.hpp"

namespace tarsic::testsuite {

py::object held_array(py::handle self, const ArraySequence& seq) { return self.attr(seq.field); }

void add_array_sequence(tk::Class& c, const ArraySequence& seq) {
  using tk::arg;
  auto all = [seq](py::handle self) { return seq.items(self, 0, py::len(held_array(self, seq))); };
  c.def("__len__", {}, [seq](tk::Call& call) -> py::object { return py::int_(py::len(held_array(call.self(), seq))); });
  c.def("__iter__", {}, [all](tk::Call& call) -> py::object { return py::iter(all(call.self())); });
  c.def("__eq__", {arg("other")}, [seq, all](tk::Call& call) -> py::object {
    py::object self = call.self(), other = call["other"];
    py::module_ np = tk::import("numpy");
    py::object mine = held_array(self, seq);
    if (py::isinstance(other, py::type::of(self)))
      return py::bool_(np.attr("array_equal")(mine, held_array(other, seq)));
    const bool sequence = py::isinstance<py::list>(other) || py::isinstance<py::tuple>(other);
    // NotImplemented rather than False lets Python try the other operand's comparison first.
    if (!sequence && !(seq.array_equality && py::isinstance(other, np.attr("ndarray"))))
      return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    if (py::len(other) != py::len(mine)) return py::bool_(false);
    if (seq.array_equality) return py::bool_(np.attr("array_equal")(mine, other));
    // A Python list never equals a tuple, so a tuple is turned into a list first.
    return py::bool_(all(self).equal(tk::lookup("builtins.list")(other)));
  });
  c.def("__repr__", {}, [all](tk::Call& call) -> py::object { return py::repr(all(call.self())); });
  c.def("tolist", {}, [all](tk::Call& call) -> py::object { return all(call.self()); },
        "The items as a plain list.");
  // Unpickling calls the class with the array as its sole argument, so the constructor must accept
  // that.
  c.def("__reduce__", {}, [seq](tk::Call& call) -> py::object {
    py::object self = call.self();
    return py::make_tuple(py::type::of(self), py::make_tuple(held_array(self, seq)));
  });
  // read-only: a copy may share the array
  c.def("__copy__", {}, [](tk::Call& call) -> py::object { return call.self(); });
  c.def("__deepcopy__", {arg("memo")}, [](tk::Call& call) -> py::object { return call.self(); });
}

}  // namespace tarsic::testsuite
