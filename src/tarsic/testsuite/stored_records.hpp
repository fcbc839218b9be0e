// Stored test records: a result's tables flattened into column mappings and
// rebuilt on loading, long runs of numbers packed into blocks, and the lookup of
// the newest complete record of a name among the suite's runs.
#pragma once

#include <tarsic_tk/files.hpp>

#include "tarsic/utils/registry_listing.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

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
// A result's per-row figures (features, intervals, residuals, row positions) are long
// runs of numbers. In the stored record each run of at least kPackedLength numbers is
// one block {"__tarsic_array__": dtype, "shape": [...], "coding", "file", "at", "size"}
// whose bytes lie in the record's binary sidecar, the file "file" beside the JSON: row
// positions as narrow differences, booleans as bits, floats byte-planed where that
// compresses, all zlib'd; the JSON then holds only what a person reads. Records of
// older versions hold {"__tarsic_array__", "shape", "data": base64 of the zlib'd
// bytes} or plain lists, and read as they are. A block reads back as the nested lists
// the plain JSON gave, so a loaded record equals the record as written before blocks
// existed.
inline constexpr py::ssize_t kPackedLength = 1024;
inline const char* const PACKED = "__tarsic_array__";
inline const char* const SIDECAR_SUFFIX = ".arrays";

inline bool is_number(py::handle x) {
  if (py::isinstance<py::bool_>(x) || py::isinstance<py::int_>(x) || py::isinstance<py::float_>(x)) return true;
  return py::isinstance(x, tk::lookup("numpy.number")) || py::isinstance(x, tk::lookup("numpy.bool_"));
}
inline bool is_integer(py::handle x) {
  return (py::isinstance<py::int_>(x) && !py::isinstance<py::bool_>(x)) ||
         py::isinstance(x, tk::lookup("numpy.integer"));
}

// A run of numbers as the array it makes; `nulls` marks the Nones of a float run
// (a chart line's gaps), `lengths` cuts a flat run back into its rows (a set of
// classes per row). `arr` is None when the value is no such run.
struct Block {
  py::object arr = py::none(), nulls = py::none(), lengths = py::none();
};

inline std::string inferred(py::handle values, bool skipna) {
  return py::str(tk::lookup("pandas.api.types.infer_dtype")(values, py::arg("skipna") = skipna));
}

// Rows of unequal lengths, every row a list of integers: flattened, with their lengths.
inline Block ragged_rows(py::handle v) {
  Block b;
  py::object types = tk::lookup("builtins.set")(tk::lookup("builtins.map")(tk::lookup("builtins.type"), v));
  if (py::len(types) != 1 || !types.contains(tk::lookup("builtins.list"))) return b;
  py::module_ np = tk::import("numpy");
  py::list flat = tk::lookup("builtins.list")(tk::import("itertools").attr("chain").attr("from_iterable")(v));
  if (flat.empty() || inferred(flat, false) != "integer") return b;
  b.lengths = np.attr("fromiter")(tk::lookup("builtins.map")(tk::lookup("builtins.len"), v), py::arg("dtype") = "<i8");
  b.arr = np.attr("asarray")(flat, py::arg("dtype") = "<i8");
  return b;
}

// The runs of numbers worth a block: an ndarray of numbers or booleans, a sequence
// holding its positions as one (as the fairness groups keep them), or a list whose
// numpy array is one (a list of texts, or holding None among integers, stays a list).
inline Block numeric_block(py::handle v) {
  py::module_ np = tk::import("numpy");
  Block b;
  py::object arr;
  if (py::isinstance(v, np.attr("ndarray"))) {
    arr = py::reinterpret_borrow<py::object>(v);
  } else if (!py::isinstance<py::list>(v) && !py::isinstance<py::tuple>(v) && !py::isinstance<py::str>(v) &&
             py::hasattr(v, "__array__") && py::isinstance(v, tk::lookup("collections.abc.Sequence"))) {
    arr = np.attr("asarray")(v);
  } else if (py::isinstance<py::list>(v) && py::len(v) > 0) {
    py::handle first = py::reinterpret_borrow<py::list>(v)[0];
    const bool rows = py::isinstance<py::list>(first);
    // rows of numbers count by their cells: a chart's thousand points are two thousand numbers
    const py::ssize_t cells = py::len(v) * (rows ? std::max<py::ssize_t>(py::len(first), 1) : 1);
    if (cells < kPackedLength || !(rows || is_number(first) || first.is_none())) return b;
    try {
      arr = np.attr("asarray")(v);
    } catch (py::error_already_set&) {
      // rows of unequal lengths
      if (rows && py::len(v) >= kPackedLength) return ragged_rows(v);
      return b;
    }
    std::string kind = py::str(arr.attr("dtype").attr("kind"));
    if (kind == "O") {
      // floats with gaps: the Nones as a mask beside the numbers
      if (inferred(arr.attr("reshape")(-1), true) != "floating") return b;
      py::object nulls = np.attr("equal")(arr, py::none());
      if (!py::bool_(nulls.attr("any")())) return b;
      arr = np.attr("where")(nulls, np.attr("nan"), arr).attr("astype")("<f8");
      b.nulls = nulls;
      kind = "f";
    }
    // an integer list that numpy would widen to floats reads back as floats: keep it
    if (is_integer(first) && kind != "i" && kind != "u" && kind != "b") return b;
  } else {
    return b;
  }
  if (py::len(arr.attr("shape")) == 0 || arr.attr("size").cast<py::ssize_t>() < kPackedLength) return b;
  const std::string kind = py::str(arr.attr("dtype").attr("kind"));
  if (kind != "b" && kind != "i" && kind != "u" && kind != "f") return Block();
  b.arr = arr;
  return b;
}

// The narrowest integer type holding every value from lo to hi.
inline const char* narrowest(long long lo, long long hi) {
  if (lo >= 0) return hi <= 0xFF ? "|u1" : hi <= 0xFFFF ? "<u2" : hi <= 0xFFFFFFFFLL ? "<u4" : "<i8";
  if (lo >= -128 && hi <= 127) return "|i1";
  if (lo >= -32768 && hi <= 32767) return "<i2";
  if (lo >= -2147483648LL && hi <= 2147483647LL) return "<i4";
  return "<i8";
}

// (coding, bytes) of a contiguous array.
inline std::pair<std::string, py::object> encode(py::handle flat_array) {
  py::module_ np = tk::import("numpy");
  py::object zip = tk::lookup("zlib.compress");
  py::object flat = py::reinterpret_borrow<py::object>(flat_array).attr("reshape")(-1);
  const std::string kind = py::str(flat.attr("dtype").attr("kind"));
  const py::ssize_t itemsize = flat.attr("dtype").attr("itemsize").cast<py::ssize_t>();
  if (kind == "b") return {"bits", zip(np.attr("packbits")(flat).attr("tobytes")(), 1)};
  if (kind == "i" || (kind == "u" && itemsize < 8)) {
    // row positions rise by small steps: their differences fit a byte or two
    py::object wide = flat.attr("astype")("<i8");
    py::object diff = np.attr("diff")(wide, py::arg("prepend") = 0);
    const char* narrow =
        narrowest(diff.attr("min")().cast<long long>(), diff.attr("max")().cast<long long>());
    return {std::string("delta") + narrow, zip(diff.attr("astype")(narrow).attr("tobytes")(), 1)};
  }
  py::object raw = flat.attr("tobytes")();
  if (kind == "f" && itemsize > 1) {
    // the bytes of one significance together: exponents and leading digits repeat
    py::object planes = flat.attr("view")("|u1").attr("reshape")(-1, itemsize).attr("T").attr("tobytes")();
    py::object packed_planes = zip(planes, 1);
    if (py::len(packed_planes) * 10 < py::len(raw) * 9) return {"planes", packed_planes};
  }
  return {"raw", raw};
}

inline py::object decode(const std::string& coding, py::handle dtype, py::handle bytes, py::ssize_t count) {
  py::module_ np = tk::import("numpy");
  py::object unzip = tk::lookup("zlib.decompress");
  py::object type = np.attr("dtype")(dtype);
  if (coding == "raw") return np.attr("frombuffer")(bytes, py::arg("dtype") = type);
  if (coding == "bits")
    return np.attr("unpackbits")(np.attr("frombuffer")(unzip(bytes), py::arg("dtype") = "|u1"),
                                 py::arg("count") = count)
        .attr("astype")(type);
  if (coding.rfind("delta", 0) == 0) {
    py::object steps = np.attr("frombuffer")(unzip(bytes), py::arg("dtype") = coding.substr(5));
    return np.attr("cumsum")(steps, py::arg("dtype") = "<i8").attr("astype")(type);
  }
  if (coding == "planes") {
    const py::ssize_t itemsize = type.attr("itemsize").cast<py::ssize_t>();
    py::object planes = np.attr("frombuffer")(unzip(bytes), py::arg("dtype") = "|u1").attr("reshape")(itemsize, -1);
    return np.attr("ascontiguousarray")(planes.attr("T")).attr("view")(type).attr("reshape")(-1);
  }
  tk::raise(PyExc_ValueError, "The stored record holds a block of unknown coding " + coding + ".");
}

// ------------------------------------------------------------------ rows of a registered dataset
// A result may hold the features of a whole split of its dataset (reliability keeps
// the judged rows beside their intervals): numbers that do not compress, and that the
// store holds already when the dataset is registered. Such a block is stored as
// {"__tarsic_dataset_rows__": name, "experiment", "version", "run", "split", "columns",
// "dtype", "shape", "fingerprint"} when the registered dataset's split holds exactly
// these numbers as the record is written; "run" is the dataset version's run, marked
// kept for records so that a later registration or deletion of the dataset only marks
// it superseded. On loading the rows are read back from that run (references written
// before runs were named: from the dataset registered under the name) and their
// fingerprint (SHA-256 of the numbers) checked. Otherwise the numbers stay in the
// record.
inline const char* const DATASET_ROWS = "__tarsic_dataset_rows__";

inline std::string fingerprint(py::handle contiguous) {
  return py::str(tk::lookup("hashlib.sha256")(py::memoryview(py::reinterpret_borrow<py::object>(contiguous).attr("data")))
                     .attr("hexdigest")());
}

// A registered dataset loaded: the dataset (None: not found), its version (the
// time of its registration) and the id of the run that holds it.
struct Registered {
  py::object ds = py::none();
  std::string version;
  py::object run_id = py::none();
};

// Whether the registry `experiment` exists; looking must not make it where there is none.
inline bool registry_exists(py::handle experiment) {
  py::object found = tk::lookup("mlflow.tracking.MlflowClient")().attr("get_experiment_by_name")(experiment);
  return !found.is_none() && py::str(found.attr("lifecycle_stage")).cast<std::string>() != "deleted";
}

inline py::object registry_dataset(py::handle name, py::handle experiment) {
  return tk::lookup("tarsic.data.studio_data_set.StudioDataSet")(py::arg("name") = name,
                                                                 py::arg("experiment_name") = experiment);
}

// The dataset registered as `name` in the registry `experiment`, loaded.
inline Registered registered_dataset(py::handle name, py::handle experiment) {
  Registered out;
  if (!registry_exists(experiment)) return out;
  py::object ds = registry_dataset(name, experiment);
  py::object listed = ds.attr("list_registered_data")(py::arg("name") = name);
  py::object run_id = ds.attr("_registered_run_id")(name);
  if (py::len(listed) == 0 || run_id.is_none()) return out;
  out.version = py::str(listed.attr("__getitem__")("Updated Time").attr("iloc")[py::int_(0)]);
  ds.attr("_load_registered_run")(run_id);
  out.ds = ds;
  out.run_id = run_id;
  return out;
}

// The registered version held in the run `run_id`, loaded, superseded or not; no
// dataset when the registry holds no such run.
inline Registered registered_run(py::handle name, py::handle experiment, py::handle run_id) {
  Registered out;
  if (!registry_exists(experiment)) return out;
  py::object ds = registry_dataset(name, experiment);
  try {
    ds.attr("_load_registered_run")(run_id);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError) || py::str(e.value()).cast<std::string>().rfind("No registered dataset run", 0) != 0)
      throw;
    return out;
  }
  out.ds = ds;
  out.run_id = py::reinterpret_borrow<py::object>(run_id);
  return out;
}

// Marks the dataset run `run_id` kept for records; whether it still holds its
// files afterwards (a registration running meanwhile may have removed it).
inline bool keep_for_records(py::handle run_id) {
  py::object client = tk::lookup("mlflow.tracking.MlflowClient")();
  try {
    client.attr("set_tag")(run_id, tk::lookup("tarsic.utils.constants.TARSIC_KEPT_FOR_RECORDS_TAG"), "True");
    py::object run = client.attr("get_run")(run_id);
    if (py::str(run.attr("info").attr("lifecycle_stage")).cast<std::string>() != "active") return false;
    return tk::store::artifacts(run).attr("is_dir")().cast<bool>();
  } catch (py::error_already_set& e) {
    if (!e.matches(tk::lookup("mlflow.exceptions.MlflowException"))) throw;
    return false;
  }
}

// A split's features as float64 rows, or None where they are not all numbers.
inline py::object split_features(py::handle ds, py::handle split) {
  py::module_ np = tk::import("numpy");
  py::object X = np.attr("asarray")(ds.attr("get_X_y_data")(py::arg("dataset") = split)[py::int_(0)]);
  if (py::str(X.attr("dtype").attr("str")).cast<std::string>() != "<f8") return py::none();
  return np.attr("ascontiguousarray")(X);
}

// The registered dataset a record's blocks may refer to: the suite's dataset, when
// registered; looked up on the first block that could be its rows.
struct DatasetRows {
  py::object name = py::none(), experiment = py::none();
  py::object loaded = py::none(), run_id = py::none();
  std::string version;
  bool looked = false, kept = false;
  py::dict splits;  // split name -> its features (None: not all numbers), made on first need

  // The reference standing for `arr`, or None.
  py::object reference(py::handle arr) {
    if (name.is_none() || py::len(arr.attr("shape")) != 2 ||
        py::str(arr.attr("dtype").attr("str")).cast<std::string>() != "<f8")
      return py::none();
    if (!looked) {
      looked = true;
      try {
        Registered found = registered_dataset(name, experiment);
        loaded = found.ds;
        version = found.version;
        run_id = found.run_id;
      } catch (py::error_already_set& e) {
        // a registry that cannot be read: the numbers stay in the record
        if (!e.matches(PyExc_Exception)) throw;
        loaded = py::none();
      }
    }
    if (loaded.is_none()) return py::none();
    // a chart's points are no rows of features
    if (py::tuple(arr.attr("shape"))[1].cast<py::ssize_t>() != static_cast<py::ssize_t>(py::len(loaded.attr("feature_names"))))
      return py::none();
    py::module_ np = tk::import("numpy");
    py::object mine = np.attr("ascontiguousarray")(arr);
    for (auto split : loaded.attr("get_data_list")()) {
      if (!splits.contains(split)) splits[split] = split_features(loaded, split);
      py::object X = splits[split];
      if (X.is_none() || !X.attr("shape").equal(mine.attr("shape"))) continue;
      // the same bits, NaNs included
      if (!py::bytes(X.attr("tobytes")()).equal(py::bytes(mine.attr("tobytes")()))) continue;
      if (!kept) {
        // the rows stay readable only while the run stays: a run gone meanwhile keeps the numbers here
        if (!keep_for_records(run_id)) {
          loaded = py::none();
          return py::none();
        }
        kept = true;
      }
      py::dict ref;
      ref[DATASET_ROWS] = name;
      ref["experiment"] = experiment;
      ref["version"] = version;
      ref["run"] = run_id;
      ref["split"] = split;
      ref["columns"] = py::list(loaded.attr("feature_names"));
      ref["dtype"] = "<f8";
      ref["shape"] = tk::lookup("builtins.list")(mine.attr("shape"));
      ref["fingerprint"] = fingerprint(mine);
      return std::move(ref);
    }
    return py::none();
  }
};

// The binary part of a record being written: its blocks' bytes, in order.
struct Sidecar {
  std::string file;  // its name beside the JSON, new for every write
  py::list parts;
  py::ssize_t size = 0;
  DatasetRows rows;
};

// Appends the coded bytes of `array` to the sidecar; its place there.
inline py::dict append_part(py::handle array, Sidecar& side) {
  auto coded = encode(tk::import("numpy").attr("ascontiguousarray")(array));
  py::dict part;
  part["coding"] = coded.first;
  part["at"] = side.size;
  part["size"] = py::len(coded.second);
  side.size += static_cast<py::ssize_t>(py::len(coded.second));
  side.parts.append(coded.second);
  return part;
}

inline py::object packed(py::handle v, Sidecar& side) {
  // a sequence a result holds as arrays (prediction sets) is stored as its plain lists
  if (!py::isinstance<py::list>(v) && !py::isinstance<py::tuple>(v) && !py::isinstance<py::str>(v) &&
      !py::isinstance<py::dict>(v) && !py::hasattr(v, "__array__") && py::hasattr(v, "tolist") &&
      py::isinstance(v, tk::lookup("collections.abc.Sequence")))
    return packed(v.attr("tolist")(), side);
  Block b = numeric_block(v);
  if (!b.arr.is_none() && b.nulls.is_none() && b.lengths.is_none()) {
    py::object ref = side.rows.reference(b.arr);
    if (!ref.is_none()) return ref;
  }
  if (!b.arr.is_none()) {
    py::object flat = tk::import("numpy").attr("ascontiguousarray")(b.arr);
    py::dict block;
    block[PACKED] = flat.attr("dtype").attr("str");
    block["shape"] = tk::lookup("builtins.list")(flat.attr("shape"));
    block["file"] = side.file;
    for (auto kv : append_part(flat, side)) block[kv.first] = kv.second;
    if (!b.nulls.is_none()) block["nulls"] = append_part(b.nulls, side);
    if (!b.lengths.is_none()) {
      py::dict rows = append_part(b.lengths, side);
      rows["count"] = py::len(b.lengths);
      block["lengths"] = rows;
    }
    return std::move(block);
  }
  if (py::isinstance<py::dict>(v)) {
    py::dict out;
    for (auto kv : py::reinterpret_borrow<py::dict>(v)) out[kv.first] = packed(kv.second, side);
    return std::move(out);
  }
  if (py::isinstance<py::list>(v) || py::isinstance<py::tuple>(v)) {
    py::list out;
    for (auto x : v) out.append(packed(x, side));
    return std::move(out);
  }
  return py::reinterpret_borrow<py::object>(v);
}

// A record as its JSON text and the sidecar beside it (no parts: no sidecar).
struct PackedRecord {
  std::string text;
  Sidecar side;
  py::object sidecar_bytes() const { return py::bytes().attr("join")(side.parts); }
};

// `dataset`: the suite's dataset, whose registered rows the record may refer to (None: none).
inline PackedRecord pack_record(py::handle record, const std::string& register_name, py::handle dataset = py::none()) {
  PackedRecord out;
  if (!dataset.is_none()) {
    out.side.rows.name = py::getattr(dataset, "name", py::none());
    out.side.rows.experiment = py::getattr(dataset, "_experiment_name", py::none());
    if (!py::isinstance<py::str>(out.side.rows.name) || !py::isinstance<py::str>(out.side.rows.experiment))
      out.side.rows.name = py::none();
  }
  out.side.file = register_name + "." + py::str(tk::lookup("uuid.uuid4")().attr("hex")).cast<std::string>().substr(0, 12) +
                  SIDECAR_SUFFIX;
  out.text = dumps(packed(record, out.side)).cast<std::string>();
  return out;
}

// The sidecar files of `register_name` in `folder` other than `keep`: what a record
// written anew into the same run leaves behind once its JSON is in place.
inline std::vector<py::object> stale_sidecars(py::handle folder, const std::string& register_name,
                                              const std::string& keep) {
  std::vector<py::object> out;
  py::object dir = tk::lookup("pathlib.Path")(folder);
  if (!dir.attr("is_dir")().cast<bool>()) return out;
  const std::string prefix = register_name + ".";
  for (auto entry : dir.attr("iterdir")()) {
    const std::string file = py::str(entry.attr("name"));
    if (file == keep || file.size() <= prefix.size() + std::strlen(SIDECAR_SUFFIX) ||
        file.compare(0, prefix.size(), prefix) != 0 ||
        file.compare(file.size() - std::strlen(SIDECAR_SUFFIX), std::string::npos, SIDECAR_SUFFIX) != 0)
      continue;
    // only the names this writer makes: the register name, 12 hex digits, the suffix
    const std::string middle = file.substr(prefix.size(), file.size() - prefix.size() - std::strlen(SIDECAR_SUFFIX));
    if (middle.size() == 12 && middle.find_first_not_of("0123456789abcdef") == std::string::npos)
      out.push_back(py::reinterpret_borrow<py::object>(entry));
  }
  return out;
}

// json.load's object hook: a packed block back into its nested lists; the sidecars a
// record's blocks name are read from `folder` once each.
struct Unpacker {
  py::object folder;
  py::dict sidecars;
  py::dict datasets;  // (experiment, name) -> (dataset, version), loaded once each

  // The rows a record refers to, read from the registered dataset and checked.
  py::object dataset_rows(const py::dict& ref) {
    py::object name = ref[DATASET_ROWS], experiment = ref["experiment"];
    const std::string what = "The stored record refers to the split " + py::repr(ref["split"]).cast<std::string>() +
                             " of the registered dataset " + py::repr(name).cast<std::string>() + " (registered " +
                             py::str(ref["version"]).cast<std::string>() + ")";
    // a reference naming its run reads that run; one written before runs were named,
    // or whose run the store no longer holds, reads the dataset registered under the name
    py::object run_id = ref.contains("run") ? py::object(ref["run"]) : py::none();
    py::tuple key = py::make_tuple(experiment, name, run_id);
    if (!datasets.contains(key)) {
      Registered found;
      if (!run_id.is_none()) {
        tarsic::registry::check_registry_name(py::str(run_id), "run");
        found = registered_run(name, experiment, run_id);
        found.version = py::str(ref["version"]);
      }
      if (found.ds.is_none()) found = registered_dataset(name, experiment);
      datasets[key] = py::make_tuple(found.ds, py::str(found.version));
    }
    py::object ds = py::tuple(datasets[key])[0];
    if (ds.is_none())
      tk::raise(PyExc_ValueError, what + ", which is no longer registered: its numbers cannot be read back. "
                                         "Register that dataset again, or the result anew.");
    py::object X = py::none();
    if (py::list(ds.attr("get_data_list")()).contains(ref["split"]) &&
        py::list(ds.attr("feature_names")).equal(ref["columns"]))
      X = split_features(ds, ref["split"]);
    if (X.is_none() || !tk::lookup("builtins.list")(X.attr("shape")).equal(ref["shape"]) ||
        fingerprint(X) != py::str(ref["fingerprint"]).cast<std::string>())
      tk::raise(PyExc_ValueError, what + ", whose rows have changed since (registered " +
                                      py::str(py::tuple(datasets[key])[1]).cast<std::string>() +
                                      " now): its numbers cannot be read back. Register the result anew.");
    return X.attr("tolist")();
  }

  // The bytes of `part` (a block or one of its parts) in the sidecar `file`.
  py::object bytes_of(py::handle file_name, py::handle part) {
    const std::string file = py::str(file_name);
    // a block names a file beside its record, never one elsewhere
    if (file.find('/') != std::string::npos || file.find('\\') != std::string::npos || file.empty() ||
        file[0] == '.' || file.size() <= std::strlen(SIDECAR_SUFFIX) ||
        file.compare(file.size() - std::strlen(SIDECAR_SUFFIX), std::string::npos, SIDECAR_SUFFIX) != 0)
      tk::raise(PyExc_ValueError, "The stored record names a sidecar " + py::repr(file_name).cast<std::string>() +
                                      " outside its own folder.");
    if (!sidecars.contains(file.c_str())) {
      if (folder.is_none()) tk::raise(PyExc_FileNotFoundError, "The sidecar " + file + " of the record is missing.");
      py::object path = folder / py::str(file);
      sidecars[file.c_str()] = path.attr("read_bytes")();
    }
    py::object all = sidecars[file.c_str()];
    const py::ssize_t at = part["at"].cast<py::ssize_t>(), size = part["size"].cast<py::ssize_t>();
    if (at < 0 || size < 0 || at + size > static_cast<py::ssize_t>(py::len(all)))
      tk::raise(PyExc_ValueError,
                "The sidecar " + file + " of the record is shorter than its blocks: it is incomplete.");
    return py::memoryview(all)[py::slice(at, at + size, 1)];
  }

  py::object part_array(py::handle file, py::handle part, py::handle dtype, py::ssize_t count) {
    py::object arr = decode(py::str(part["coding"]), dtype, bytes_of(file, part), count);
    if (arr.attr("size").cast<py::ssize_t>() != count)
      tk::raise(PyExc_ValueError, "A block of the stored record does not hold its shape's numbers.");
    return arr;
  }

  py::object operator()(py::handle d) {
    py::dict obj = py::reinterpret_borrow<py::dict>(d);
    if (obj.contains(DATASET_ROWS) && (py::len(obj) == 8 || (py::len(obj) == 9 && obj.contains("run"))))
      return dataset_rows(obj);
    if (!obj.contains(PACKED)) return std::move(obj);
    py::module_ np = tk::import("numpy");
    py::object shape = tk::lookup("builtins.tuple")(obj["shape"]);
    if (py::len(obj) == 3 && obj.contains("data")) {
      py::object bytes = tk::lookup("zlib.decompress")(tk::lookup("base64.b64decode")(obj["data"]));
      return np.attr("frombuffer")(bytes, py::arg("dtype") = obj[PACKED]).attr("reshape")(shape).attr("tolist")();
    }
    for (const char* k : {"coding", "file", "at", "size"})
      if (!obj.contains(k)) return std::move(obj);
    py::ssize_t count = 1;
    for (auto k : shape) count *= k.cast<py::ssize_t>();
    py::object arr = part_array(obj["file"], obj, obj[PACKED], count).attr("reshape")(shape);
    if (obj.contains("nulls")) {
      py::object nulls = part_array(obj["file"], obj["nulls"], py::str("|b1"), count).attr("reshape")(shape);
      arr = arr.attr("astype")("O");
      arr.attr("__setitem__")(nulls, py::none());
    }
    if (obj.contains("lengths")) {
      py::object lengths_part = obj["lengths"];
      py::object lengths = part_array(obj["file"], lengths_part, py::str("<i8"), lengths_part["count"].cast<py::ssize_t>());
      if (py::int_(lengths.attr("sum")()).cast<py::ssize_t>() != count || py::bool_(lengths.attr("__lt__")(0).attr("any")()))
        tk::raise(PyExc_ValueError, "A block of the stored record does not hold its rows' numbers.");
      py::list flat = arr.attr("tolist")();
      py::list rows(py::len(lengths));
      py::ssize_t at = 0, i = 0;
      for (auto len : lengths.attr("tolist")()) {
        const py::ssize_t m = len.cast<py::ssize_t>();
        rows[i++] = py::reinterpret_steal<py::object>(PyList_GetSlice(flat.ptr(), at, at + m));
        at += m;
      }
      return std::move(rows);
    }
    return arr.attr("tolist")();
  }
};

// The record in the file `fh`; `folder` is where its sidecars lie.
inline py::object read_record(py::handle fh, py::object folder = py::none()) {
  auto state = std::make_shared<Unpacker>();
  state->folder = std::move(folder);
  py::object hook = tk::function("unpacked", {tk::arg("d")}, [state](tk::Call& c) { return (*state)(c["d"]); });
  py::dict kw;
  kw["object_hook"] = hook;
  return g("json").attr("load")(fh, **kw);
}

// The newest run of the name whose record is complete, with its record read:
// a finished run first; an unfinished one (a killed writer, or a store
// written before runs were finished) only when its record reads whole.
inline std::pair<py::object, py::object> newest_record_among(const py::list& runs, const std::string& name) {
  auto read = [&](py::handle run) -> py::object {
    py::object path = tk::store::artifacts(run) / py::str(name + ".json");
    try {
      return tk::with_file(path, "r", [&](py::object fh) { return read_record(fh, path.attr("parent")); });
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

// Every active run of the suite's experiment by its name, most recent first: one
// search in place of one a name when every result is read.
inline py::dict runs_by_name(py::handle self) {
  py::dict out;
  py::object token = py::none();
  while (true) {
    py::dict kw;
    kw["experiment_ids"] = py::make_tuple(self.attr("experiment_id"));
    kw["order_by"] = py::make_tuple("attributes.start_time DESC");
    kw["page_token"] = token;
    py::object page = py::reinterpret_borrow<py::object>(self).attr("mlflow_client").attr("search_runs")(**kw);
    for (auto run : page) {
      py::object name = run.attr("info").attr("run_name");
      if (!out.contains(name)) out[name] = py::list();
      py::reinterpret_borrow<py::list>(out[name]).append(run);
    }
    token = py::getattr(page, "token", py::none());
    if (token.is_none() || py::str(token).cast<std::string>().empty()) break;
  }
  return out;
}

// The loaded form of a record read from `run`: its tables rebuilt, its display name added.
inline py::object loaded_record(py::handle run, py::object record, const std::string& name) {
  if (record.contains("table")) record["table"] = rebuild_table(record["table"]);
  record["name"] = py::str(name + "-" + py::str(run.attr("info").attr("start_time")).cast<std::string>());
  return record;
}

inline void check_names(py::handle name, py::handle register_name, py::handle run_id) {
  if (!name.is_none()) tarsic::registry::check_registry_name(py::str(name), "name");
  if (!register_name.is_none()) tarsic::registry::check_registry_name(py::str(register_name), "register_name");
  if (!run_id.is_none()) tarsic::registry::check_registry_name(py::str(run_id), "run_id");
}

}  // namespace tarsic::testsuite::records
