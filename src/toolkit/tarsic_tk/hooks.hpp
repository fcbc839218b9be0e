// Fast paths through explicit hooks.
//
// A framework always calls its hook (say, one method that scores all the
// segments of a cut); the hook's plain default loops over a per-item method,
// and a class with a faster way implements the hook itself. No caller asks
// whether a method was replaced: one code path per figure.
//
// A subclass of a class with a fast hook that overrides one of the per-item
// methods the hook stands in for, but not the hook, would have its override
// skipped without a word. check_hooks refuses such a class.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>
#include <vector>

namespace tarsic {
namespace tk {

namespace hooks_detail {

namespace py = pybind11;

// The position in `mro` of the first class that defines `name` itself; the
// length of `mro` when none does.
inline std::size_t defined_at(const py::tuple& mro, const py::handle name) {
  for (std::size_t i = 0; i < mro.size(); ++i)
    if (py::reinterpret_borrow<py::object>(mro[i]).attr("__dict__").contains(name)) return i;
  return mro.size();
}

inline std::string qualname(py::handle cls) { return py::str(cls.attr("__qualname__")).cast<std::string>(); }

}  // namespace hooks_detail

// Reads the class attribute `table` of `cls`, a mapping of hook names to the
// per-item methods each stands in for, and raises TypeError when a per-item
// method is defined in a class nearer to `cls` than the class that implements
// its hook, unless that class is `plain` (where every hook is the plain loop,
// or no fast path at all; null for none). The message names the plain hook:
// `plain`'s own, or the owner's hook name followed by `plain_suffix`.
inline void check_class_hooks(pybind11::handle cls, const char* table, pybind11::handle plain,
                              const char* plain_suffix = "") {
  namespace py = pybind11;
  using hooks_detail::defined_at;
  using hooks_detail::qualname;
  if (!py::hasattr(cls, table)) return;
  py::tuple mro = cls.attr("__mro__");
  py::dict hooks = py::dict(cls.attr(table));
  for (auto kv : hooks) {
    const std::size_t owner = defined_at(mro, kv.first);
    if (owner >= mro.size() || (plain && py::object(mro[owner]).is(plain))) continue;
    for (auto part : py::tuple(py::reinterpret_borrow<py::object>(kv.second))) {
      const std::size_t at = defined_at(mro, part);
      if (at >= owner) continue;
      const std::string hook = py::str(kv.first), item = py::str(part);
      const std::string plain_hook = plain ? qualname(plain) + "." + hook : qualname(mro[owner]) + "." + hook + plain_suffix;
      PyErr_SetString(PyExc_TypeError,
                      (qualname(mro[at]) + " overrides " + item + ", which " + qualname(mro[owner]) + "." + hook +
                       " does not call: override " + hook + " too, or take the plain one (" + hook + " = " +
                       plain_hook + ")")
                          .c_str());
      throw py::error_already_set();
    }
  }
}

// check_class_hooks of self's class.
inline void check_hooks(pybind11::handle self, const char* table, pybind11::handle plain) {
  check_class_hooks(pybind11::type::of(self), table, plain);
}

// What a framework prepared for the hook calls it is about to make (the
// scores of a cut made ahead, a sweep, an engine), offered to the package's
// own hook while a scope lasts and found by the very objects of the call.
// An override of the hook never sees it; the plain hook ignores it.
template <class T>
class Offers {
 public:
  // Offers `value` under `key` (borrowed objects alive for the scope).
  class Scope {
   public:
    Scope(Offers& offers, std::vector<PyObject*> key, T* value) : offers_(offers) {
      offers_.open_.push_back({std::move(key), value});
    }
    ~Scope() { offers_.open_.pop_back(); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    Offers& offers_;
  };

  // The latest value offered under `key`, or null.
  T* find(const std::vector<PyObject*>& key) const {
    for (auto it = open_.rbegin(); it != open_.rend(); ++it)
      if (it->first == key) return it->second;
    return nullptr;
  }

 private:
  std::vector<std::pair<std::vector<PyObject*>, T*>> open_;
};

}  // namespace tk
}  // namespace tarsic
