// Stored test records: a result's tables flattened into column mappings and
// rebuilt on loading, long runs of numbers packed into blocks, and the lookup of
// the newest complete record of a name among the suite's runs.
#pragma once

#include <tarsic_tk/files.hpp>

#include "tarsic/utils/registry_listing.hpp"

#include <algorithm>
#include <string>
#include <utility>

namespace tarsic::testsuite::records {

namespace py = pybind11;
namespace tk = tarsic::tk;

inline const char* const MODULE = "tarsic.testsuite.studio_test_suite";
inline const char* const KEY_SEP = "_-_-_";

// The suite module's globals, bound when it is imported.
inline py::object g(const char* name) { return tk::import(MODULE).attr(name); }

inline py::object dumps(py::handle value) {
  py::dict kw;
  kw["cls"] = g("NumpyEncoder");
  return tk::lookup("json.dumps")(value, **kw);
}


inline bool is_frame(py::handle v) { return py::isinstance(v, tk::lookup("pandas.DataFrame")); }

inline py::object join_key(py::handle k) {
  if (!py::isinstance<py::tuple>(k)) return py::reinterpret_borrow<py::object>(k);
  std::string out;
  bool first = true;
  for (auto part : k) {
    if (!first) out += KEY_SEP;
    out += py::str(part).cast<std::string>();
    first = false;
  }
  return py::str(out);
}

inline py::dict join_keys(py::handle mapping) {
  py::dict out;
  for (auto kv : py::reinterpret_borrow<py::dict>(mapping)) out[join_key(kv.first)] = kv.second;
  return out;
}

// A table as its column mapping, a mapping of tables as a mapping of those.
inline py::object convert_table(py::handle table) {
  if (is_frame(table)) return join_keys(table.attr("to_dict")());
  if (py::isinstance<py::dict>(table)) {
    py::dict out;
    for (auto kv : py::reinterpret_borrow<py::dict>(table))
      out[kv.first] = join_keys(py::reinterpret_borrow<py::object>(kv.second).attr("to_dict")());
    return out;
  }
  return py::reinterpret_borrow<py::object>(table);
}

inline int depth(py::handle v) {
  if (!py::isinstance<py::dict>(v)) return 0;
  int deepest = 0;
  for (auto kv : py::reinterpret_borrow<py::dict>(v)) deepest = std::max(deepest, depth(kv.second));
  return 1 + deepest;
}

inline py::object restore_key(py::handle k) {
  if (!py::isinstance<py::str>(k)) return py::reinterpret_borrow<py::object>(k);
  std::string s = py::str(k);
  if (s.find(KEY_SEP) == std::string::npos) return py::reinterpret_borrow<py::object>(k);
  py::list parts;
  size_t start = 0, pos;
  while ((pos = s.find(KEY_SEP, start)) != std::string::npos) {
    parts.append(py::str(s.substr(start, pos - start)));
    start = pos + std::string(KEY_SEP).size();
  }
  parts.append(py::str(s.substr(start)));
  return py::tuple(parts);
}

inline py::object frame_of(py::handle columns) {
  py::dict restored;
  for (auto kv : py::reinterpret_borrow<py::dict>(columns)) restored[restore_key(kv.first)] = kv.second;
  return tk::lookup("pandas.DataFrame")(restored);
}

inline py::object rebuild_table(py::object stored) {
  if (stored.is_none()) return stored;
  py::object items = stored.attr("items")();  // anything but a mapping fails here
  py::dict nested, columns;
  for (auto item : items) {
    py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
    if (depth(kv[1]) == 2)
      nested[kv[0]] = frame_of(kv[1]);
    else
      columns[kv[0]] = kv[1];
  }
  if (py::len(nested) == 0 && py::len(columns) == 0) return py::dict();
  if (py::len(nested) == 0) return frame_of(columns);
  if (py::len(columns) == 0) return std::move(nested);
  // a mapping that mixes tables with single columns: keep both, in stored order
  py::dict mixed;
  for (auto item : items) {
    py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
    if (nested.contains(kv[0]))
      mixed[kv[0]] = nested[kv[0]];
    else if (py::len(kv[1]) == 0)
      mixed[kv[0]] = tk::lookup("pandas.DataFrame")();
    else
      mixed[kv[0]] = tk::lookup("pandas.Series")(kv[1]);
  }
  return std::move(mixed);
}

// Runs whose name is `name` (and id `run_id`), most recent first.
inline py::list find_runs(py::handle self, const std::string& name, py::handle run_id) {
  std::string filter = "run_name = '" + name + "'";
  if (!run_id.is_none()) filter += " and run_id = '" + py::str(run_id).cast<std::string>() + "' ";
  py::dict kw;
  kw["filter_string"] = filter;
  kw["order_by"] = py::make_tuple("attributes.start_time DESC");
  return py::list(self.attr("mlflow_client").attr("search_runs")(py::make_tuple(self.attr("experiment_id")),
                                                                   **kw));
}

// ------------------------------------------------------------------ packed arrays
// A result's per-row figures (intervals, residuals, row positions) are long runs of
// numbers: in the stored record each run of at least kPackedLength numbers is one
// block {"__tarsic_array__": dtype, "shape": [...], "data": base64 of its zlib-packed
// bytes}, a few bytes a number instead of a JSON number's twenty, read back in one step.
// A block reads back as the nested lists the plain JSON gave, so a loaded record is
// equal to the record as it was written before blocks existed (and old records read
// as they are).
inline constexpr py::ssize_t kPackedLength = 1024;
inline const char* const PACKED = "__tarsic_array__";

// The array a run of numbers makes, or None: an ndarray of numbers or booleans, or a
// list whose numpy array is one (a list of texts, of lists of unequal lengths or
// holding None stays a list).
inline py::object numeric_block(py::handle v) {
  py::module_ np = tk::import("numpy");
  py::object arr;
  if (py::isinstance(v, np.attr("ndarray"))) {
    arr = py::reinterpret_borrow<py::object>(v);
  } else if (py::isinstance<py::list>(v) && py::len(v) >= kPackedLength) {
    py::handle first = py::reinterpret_borrow<py::list>(v)[0];
    // an integer list that numpy would widen to floats reads back as floats: keep it
    if (!(py::isinstance<py::int_>(first) || py::isinstance<py::float_>(first) || py::isinstance<py::list>(first)))
      return py::none();
    try {
      arr = np.attr("asarray")(v);
    } catch (py::error_already_set&) {
      return py::none();  // ragged lists
    }
    if (py::isinstance<py::int_>(first) && py::str(arr.attr("dtype").attr("kind")).cast<std::string>() != "i" &&
        py::str(arr.attr("dtype").attr("kind")).cast<std::string>() != "b")
      return py::none();
  } else {
    return py::none();
  }
  if (py::len(arr.attr("shape")) == 0 || arr.attr("size").cast<py::ssize_t>() < kPackedLength) return py::none();
  const std::string kind = py::str(arr.attr("dtype").attr("kind"));
  if (kind != "b" && kind != "i" && kind != "u" && kind != "f") return py::none();
  return arr;
}

inline py::object packed(py::handle v) {
  py::object arr = numeric_block(v);
  if (!arr.is_none()) {
    py::module_ np = tk::import("numpy");
    py::object flat = np.attr("ascontiguousarray")(arr);
    py::dict block;
    block[PACKED] = flat.attr("dtype").attr("str");
    block["shape"] = tk::lookup("builtins.list")(flat.attr("shape"));
    py::object bytes = tk::lookup("zlib.compress")(flat.attr("tobytes")(), 1);
    block["data"] = tk::lookup("base64.b64encode")(bytes).attr("decode")("ascii");
    return std::move(block);
  }
  if (py::isinstance<py::dict>(v)) {
    py::dict out;
    for (auto kv : py::reinterpret_borrow<py::dict>(v)) out[kv.first] = packed(kv.second);
    return std::move(out);
  }
  if (py::isinstance<py::list>(v) || py::isinstance<py::tuple>(v)) {
    py::list out;
    for (auto x : v) out.append(packed(x));
    return std::move(out);
  }
  return py::reinterpret_borrow<py::object>(v);
}

// json.load's object hook: a packed block back into its nested lists.
inline py::object unpacked(py::handle d) {
  py::dict obj = py::reinterpret_borrow<py::dict>(d);
  if (py::len(obj) != 3 || !obj.contains(PACKED)) return std::move(obj);
  py::module_ np = tk::import("numpy");
  py::object bytes = tk::lookup("zlib.decompress")(tk::lookup("base64.b64decode")(obj["data"]));
  py::object arr = np.attr("frombuffer")(bytes, py::arg("dtype") = obj[PACKED]);
  return arr.attr("reshape")(tk::lookup("builtins.tuple")(obj["shape"])).attr("tolist")();
}

inline py::object read_record(py::handle fh) {
  // made once and never freed: a static Python object would be released after the
  // interpreter has finalised
  static py::object* hook =
      new py::object(tk::function("unpacked", {tk::arg("d")}, [](tk::Call& c) { return unpacked(c["d"]); }));
  py::dict kw;
  kw["object_hook"] = *hook;
  return g("json").attr("load")(fh, **kw);
}

// The newest run of the name whose record is complete, with its record read:
// a finished run first; an unfinished one (a killed writer, or a store
// written before runs were finished) only when its record reads whole.
inline std::pair<py::object, py::object> newest_record(py::handle self, const std::string& name, py::handle run_id) {
  py::list runs = find_runs(self, name, run_id);
  auto read = [&](py::handle run) -> py::object {
    py::object path = tk::store::artifacts(run) / py::str(name + ".json");
    try {
      return tk::with_file(path, "r", [&](py::object fh) { return read_record(fh); });
    } catch (py::error_already_set& e) {
      // no file: a registration that did not finish (the caller says so); a
      // finished record that does not read is an error of its own
      if (e.matches(PyExc_FileNotFoundError)) return py::none();
      if (tk::store::finished(run) || !(e.matches(PyExc_OSError) || e.matches(PyExc_ValueError))) throw;
      return py::none();
    }
  };
  for (int pass = 0; pass < 2; ++pass)
    for (auto run : runs) {
      if (tk::store::finished(run) != (pass == 0)) continue;
      if (py::str(run.attr("info").attr("run_name")).cast<std::string>() != name) continue;
      py::object record = read(run);
      if (!record.is_none()) return {py::reinterpret_borrow<py::object>(run), record};
    }
  return {py::none(), py::none()};
}

inline void check_names(py::handle name, py::handle register_name, py::handle run_id) {
  if (!name.is_none()) tarsic::registry::check_registry_name(py::str(name), "name");
  if (!register_name.is_none()) tarsic::registry::check_registry_name(py::str(register_name), "register_name");
  if (!run_id.is_none()) tarsic::registry::check_registry_name(py::str(run_id), "run_id");
}

}  // namespace tarsic::testsuite::records
