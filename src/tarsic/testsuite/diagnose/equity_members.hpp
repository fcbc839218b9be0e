// The members of a group pair, read in one pass over both membership arrays:
// whether each side holds a member (a weight that is not 0, as numpy's any
// reads it) and the ascending positions of the rows whose weight is exactly 1,
// the rows whose outputs a test compares.
#pragma once

#include <tarsic_tk/toolkit.hpp>

#include <cstdint>
#include <utility>
#include <vector>

#include <algorithm>

namespace tarsic::testsuite::equity {

namespace py = pybind11;

struct Members {
  bool any_protected = false, any_reference = false;
  py::array_t<std::int64_t> protected_rows, reference_rows;
};

namespace detail {

// A vector handed to numpy without a copy.
inline py::array_t<std::int64_t> owned_rows(std::vector<std::int64_t>&& rows) {
  auto* held = new std::vector<std::int64_t>(std::move(rows));
  py::capsule owner(held, [](void* p) { delete static_cast<std::vector<std::int64_t>*>(p); });
  return py::array_t<std::int64_t>(static_cast<py::ssize_t>(held->size()), held->data(), owner);
}

}  // namespace detail

inline Members members(py::handle protected_w, py::handle reference_w) {
  using Doubles = py::array_t<double, py::array::c_style | py::array::forcecast>;
  Doubles p = Doubles::ensure(protected_w), r = Doubles::ensure(reference_w);
  if (!p || !r) throw py::error_already_set();
  const double* a = p.data();
  const double* b = r.data();
  const std::size_t na = static_cast<std::size_t>(p.size()), nb = static_cast<std::size_t>(r.size());
  std::vector<std::int64_t> pa, pb;
  Members out;
  {
    py::gil_scoped_release nogil;
    // one pass over both (a thread of its own would cost more than a side's scan)
    bool any_a = false, any_b = false;
    const std::size_t both = std::min(na, nb);
    for (std::size_t i = 0; i < both; ++i) {
      const double u = a[i], v = b[i];
      any_a |= u != 0.0;  // NaN is not 0, as for numpy
      any_b |= v != 0.0;
      if (u == 1.0) pa.push_back(static_cast<std::int64_t>(i));
      if (v == 1.0) pb.push_back(static_cast<std::int64_t>(i));
    }
    for (std::size_t i = both; i < na; ++i) {
      any_a |= a[i] != 0.0;
      if (a[i] == 1.0) pa.push_back(static_cast<std::int64_t>(i));
    }
    for (std::size_t i = both; i < nb; ++i) {
      any_b |= b[i] != 0.0;
      if (b[i] == 1.0) pb.push_back(static_cast<std::int64_t>(i));
    }
    out.any_protected = any_a;
    out.any_reference = any_b;
  }
  out.protected_rows = detail::owned_rows(std::move(pa));
  out.reference_rows = detail::owned_rows(std::move(pb));
  return out;
}

}  // namespace tarsic::testsuite::equity
