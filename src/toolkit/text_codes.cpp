#include <tarsic_tk/text_codes.hpp>

#include <limits>

#include "core/parallel.hpp"
#include "core/text_codes.hpp"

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
  py::object ref;
  try {
    ref = lookup("weakref.ref")(buffer, forget);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError)) throw;
    return;  // a buffer that takes no weak reference is not kept: its codes are made again when asked
  }
  cache()[key] = py::make_tuple(ref, codes.codes, codes.uniques);
}

const void* address(py::handle arrow_buffer) {
  if (arrow_buffer.is_none()) return nullptr;
  return py::buffer(py::reinterpret_borrow<py::object>(arrow_buffer)).request().ptr;
}

// One column's chunks as the kernel reads them, with what keeps them alive;
// empty when its Arrow type is no plain string layout.
struct Layout {
  py::object column, buffer;
  std::vector<core::TextChunk> chunks;
  std::vector<py::object> keep;
  std::size_t rows = 0;
  py::array_t<std::int32_t> codes;
  core::TextFactors factors;
  bool ok = false;
};

Layout layout_of(py::handle column, py::object buffer) {
  Layout l;
  l.column = py::reinterpret_borrow<py::object>(column);
  l.buffer = buffer;
  py::object types = lookup("pyarrow.types");
  py::object type = buffer.attr("type");
  const bool wide = types.attr("is_large_string")(type).cast<bool>();
  if (!wide && !types.attr("is_string")(type).cast<bool>()) return l;
  for (auto chunk : buffer.attr("chunks")) {
    py::list parts = chunk.attr("buffers")();
    if (parts.size() != 3) return l;
    core::TextChunk c;
    c.validity = static_cast<const std::uint8_t*>(address(parts[0]));
    c.offsets = address(parts[1]);
    c.bytes = static_cast<const char*>(address(parts[2]));
    c.wide = wide;
    c.offset = chunk.attr("offset").cast<std::size_t>();
    c.size = py::len(chunk);
    if (c.size && !c.offsets) return l;
    l.chunks.push_back(c);
    l.keep.push_back(parts);
    l.rows += c.size;
  }
  l.codes = py::array_t<std::int32_t>(static_cast<py::ssize_t>(l.rows));
  l.ok = true;
  return l;
}

// The distinct texts, from the rows where they first appear, in the column's dtype.
py::object uniques_of(const Layout& l) {
  py::list rows;
  for (std::size_t r : l.factors.first) rows.append(py::int_(r));
  py::object taken = l.buffer.attr("take")(lookup("pyarrow.array")(rows, lookup("pyarrow.int64")()));
  py::dict kw;
  kw["dtype"] = l.column.attr("dtype");
  return lookup("pandas.Index")(lookup("pandas.array")(taken, **kw));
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

// The codes of the columns at once, on as many threads as the budget gives.
void make_text_codes(const std::vector<py::object>& columns) {
  std::vector<Layout> todo;
  for (const py::object& column : columns) {
    py::object buffer = arrow_text(column);
    if (!buffer || cached(buffer)) continue;
    Layout l = layout_of(column, buffer);
    if (l.ok) todo.push_back(std::move(l));
  }
  if (todo.empty()) return;
  std::vector<std::int32_t*> out;
  for (Layout& l : todo) out.push_back(l.codes.mutable_data());
  {
    // columns side by side, each read once; no Python object is touched
    py::gil_scoped_release nogil;
    core::parallel_for(todo.size(), core::thread_budget(),
                       [&](std::size_t k) { todo[k].factors = core::factor_text(todo[k].chunks, out[k]); });
  }
  for (const Layout& l : todo) store(l.buffer, {l.codes, uniques_of(l)});
}

// The codes of one column, made now (kept where the buffer allows).
TextCodes make_one(py::handle column, py::object buffer) {
  Layout l = layout_of(column, buffer);
  if (!l.ok) return {};
  {
    py::gil_scoped_release nogil;
    l.factors = core::factor_text(l.chunks, l.codes.mutable_data());
  }
  TextCodes out{l.codes, uniques_of(l)};
  store(buffer, out);
  return out;
}

void prepare_text_codes(const std::vector<py::object>& columns) {
  if (columns.empty()) return;
  try {
    core::thread_budget();
  } catch (const std::exception&) {
    // a thread setting that is no count is reported by the work that runs threads, not by
    // the loading of a table: its codes are then made when first asked for
    return;
  }
  // on one thread too: numbering a column costs no more than finding its distinct
  // values, which typing needs, and the later steps read the codes
  make_text_codes(columns);
}

TextCodes known_text_codes(py::handle column) {
  py::object buffer = arrow_text(column);
  if (!buffer) return {};
  if (py::object hit = cached(buffer)) return {hit[py::int_(1)].cast<py::array_t<std::int32_t>>(), hit[py::int_(2)]};
  return {};
}

TextCodes text_codes(py::handle column) {
  py::object buffer = arrow_text(column);
  if (!buffer) return {};
  if (py::object hit = cached(buffer)) return {hit[py::int_(1)].cast<py::array_t<std::int32_t>>(), hit[py::int_(2)]};
  if (TextCodes made = make_one(column, buffer)) return made;
  // an Arrow layout the kernel does not read: pandas numbers it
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
