#include <tarsic_tk/text_codes.hpp>

#include <limits>

namespace tarsic::tk {

namespace {

// id(buffer) -> (weak reference to the buffer, codes, uniques). An entry goes
// when its buffer dies, before its id can be taken by another object. Never
// freed: it must outlive every module's columns at exit.
py::dict& cache() {
  static py::dict* entries = new py::dict();
  return *entries;
}

py::object cached(py::handle buffer) {
  py::int_ key(reinterpret_cast<std::uintptr_t>(buffer.ptr()));
  if (!cache().contains(key)) return py::object();
  py::tuple entry = cache()[key];
  if (!py::object(entry[0]()).is(buffer)) return py::object();
  return std::move(entry);
}

void store(py::handle buffer, const TextCodes& codes) {
  py::int_ key(reinterpret_cast<std::uintptr_t>(buffer.ptr()));
  py::object dict = cache();
  py::cpp_function forget([dict, key](py::handle) { dict.attr("pop")(key, py::none()); });
  py::object ref = lookup("weakref.ref")(buffer, forget);
  cache()[key] = py::make_tuple(ref, codes.codes, codes.uniques);
}

}  // namespace

py::object arrow_text(py::handle column) {
  py::object dtype = py::getattr(column, "dtype", py::none());
  if (!py::isinstance(dtype, lookup("pandas.StringDtype"))) return py::object();
  if (!py::str(dtype.attr("storage")).equal(py::str("pyarrow"))) return py::object();
  py::object array = py::isinstance(column, lookup("pandas.Series")) ? column.attr("array")
                                                                      : py::reinterpret_borrow<py::object>(column);
  if (!py::hasattr(array, "__arrow_array__")) return py::object();
  return array.attr("__arrow_array__")();
}

TextCodes text_codes(py::handle column) {
  py::object buffer = arrow_text(column);
  if (!buffer) return {};
  if (py::object hit = cached(buffer)) return {hit[py::int_(1)].cast<py::array_t<std::int32_t>>(), hit[py::int_(2)]};
  py::tuple made = lookup("pandas.factorize")(column);
  py::object uniques = made[1];
  if (!py::isinstance(uniques, lookup("pandas.Index"))) uniques = lookup("pandas.Index")(uniques);
  if (py::len(uniques) > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) return {};
  TextCodes out{py::array_t<std::int32_t, py::array::c_style | py::array::forcecast>::ensure(
                    made[0].attr("astype")("int32")),
                uniques};
  store(buffer, out);
  return out;
}

void remember_text_codes(py::handle column, const TextCodes& codes) {
  py::object buffer = arrow_text(column);
  if (buffer && codes) store(buffer, codes);
}

}  // namespace tarsic::tk
