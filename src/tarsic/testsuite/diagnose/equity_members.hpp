// The members of a group pair: whether each side holds a member (a weight
// that is not 0, as numpy's any reads it), and member rows handed to numpy.
#pragma once

#include <tarsic_tk/kept.hpp>
#include <tarsic_tk/toolkit.hpp>

#include <cstdint>
#include <utility>

#include "core/group_members.hpp"

namespace tarsic::testsuite::equity {

namespace py = pybind11;

struct Members {
  bool any_protected = false, any_reference = false;
};

namespace detail {

// Rows handed to numpy without a copy.
inline py::array_t<std::int64_t> owned_rows(tarsic::core::MemberRows&& rows) {
  return tarsic::tk::owned_array(std::move(rows));
}

}  // namespace detail

inline Members members(py::handle protected_w, py::handle reference_w) {
  using Doubles = py::array_t<double, py::array::c_style | py::array::forcecast>;
  Doubles p = Doubles::ensure(protected_w), r = Doubles::ensure(reference_w);
  if (!p || !r) throw py::error_already_set();
  tarsic::core::MemberFlags m;
  {
    py::gil_scoped_release nogil;
    m = tarsic::core::any_members(p.data(), static_cast<std::size_t>(p.size()), r.data(),
                                  static_cast<std::size_t>(r.size()));
  }
  Members out;
  out.any_protected = m.any_first;
  out.any_reference = m.any_second;
  return out;
}

}  // namespace tarsic::testsuite::equity
