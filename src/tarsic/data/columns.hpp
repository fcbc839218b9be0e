// Reaching the numeric buffer of one table column from the dataset modules,
// so the core can read it in place whatever its integer or float width.
#pragma once

#include <tarsic_tk/toolkit.hpp>

#include <cstdint>

namespace tarsic::data {

namespace py = pybind11;

// Whether the core reads elements of this numpy kind and width in place
// (half and extended floats are not among them).
inline bool core_readable(char kind, py::ssize_t size) {
  if (kind == 'f') return size == 4 || size == 8;
  if (kind == 'i' || kind == 'u') return size == 1 || size == 2 || size == 4 || size == 8;
  return kind == 'b';
}

// The column's values as a numpy array when its dtype is a plain numpy
// number or bool the core reads; a null handle otherwise (objects,
// categories, nullable, half floats), which callers hand to pandas.
inline py::object numeric_values(py::handle column) {
  py::object dtype = column.attr("dtype");
  if (!py::isinstance(dtype, tk::lookup("numpy.dtype"))) return py::object();
  char kind = py::str(dtype.attr("kind")).cast<std::string>()[0];
  if (!core_readable(kind, dtype.attr("itemsize").cast<py::ssize_t>())) return py::object();
  return column.attr("to_numpy")();
}

// Calls f(const T* data, n, owner) with the array's own element type, `owner`
// keeping `data` alive (a strided column is copied to contiguous first);
// false when the type is none the core reads.
template <class F>
bool with_numeric(py::handle values, F&& f) {
  py::array arr = py::reinterpret_borrow<py::array>(values);
  auto run = [&](auto tag) {
    using T = decltype(tag);
    auto a = py::array_t<T, py::array::c_style | py::array::forcecast>::ensure(arr);
    if (!a) throw py::error_already_set();
    f(a.data(), static_cast<std::size_t>(a.size()), py::object(a));
    return true;
  };
  char kind = arr.dtype().kind();
  auto size = arr.dtype().itemsize();
  if (kind == 'f' && size == 8) return run(double{});
  if (kind == 'f' && size == 4) return run(float{});
  if (kind == 'i' && size == 8) return run(std::int64_t{});
  if (kind == 'i' && size == 4) return run(std::int32_t{});
  if (kind == 'i' && size == 2) return run(std::int16_t{});
  if (kind == 'i' && size == 1) return run(std::int8_t{});
  if (kind == 'u' && size == 8) return run(std::uint64_t{});
  if (kind == 'u' && size == 4) return run(std::uint32_t{});
  if (kind == 'u' && size == 2) return run(std::uint16_t{});
  if (kind == 'u' && size == 1) return run(std::uint8_t{});
  if (kind == 'b') return run(bool{});
  return false;
}

}  // namespace tarsic::data
