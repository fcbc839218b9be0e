// The dataset's preprocessing component: records the plan of steps, fits it
// on the raw main table, replays it on other tables and saves it.
#include <tarsic_tk/files.hpp>

#include <cstdint>

#include "tarsic/data/component.hpp"

namespace py = pybind11;
namespace tk = tarsic::tk;
namespace data = tarsic::data;

namespace {

py::object none() { return py::none(); }
py::object pd(const char* name) { return tk::import("pandas").attr(name); }

// A table from columns: one frame per configured feature (its columns in
// place of the feature), the other columns of `current` passing through;
// rows keep the current table's labels, whatever the frames' own are.
// Columns are taken as their arrays (by position, dtypes kept).
py::object rebuild(py::handle current, py::handle out) {
  if (py::isinstance(out, pd("DataFrame"))) return py::reinterpret_borrow<py::object>(out);
  if (!py::isinstance<py::dict>(out)) throw py::type_error("A preprocessing step returned neither a table nor frames.");
  py::dict frames = py::reinterpret_borrow<py::dict>(out);
  py::dict columns;
  for (auto col : current.attr("columns")) {
    if (frames.contains(col)) {
      py::object f = frames[col];
      py::list names = f.attr("columns").attr("tolist")();
      for (std::size_t j = 0; j < names.size(); ++j)
        columns[names[j]] = f.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(j))]
                                .attr("array");
    } else {
      columns[col] = current[col].attr("array");
    }
  }
  py::dict kw;
  kw["index"] = current.attr("index");
  kw["copy"] = false;
  return pd("DataFrame")(columns, **kw);
}

bool is_step(py::handle step) {
  return py::hasattr(step, "config") && py::hasattr(step, "all_feature_names_in_") &&
         py::isinstance<py::dict>(step.attr("config"));
}

// The inverse of one step: its input layout rebuilt from the restored
// features and the columns that passed through it; the output columns of
// its entries (one-hot columns, imputation indicators) leave.
py::object restore(py::handle current, py::handle step, py::handle restored) {
  if (!is_step(step)) return rebuild(current, restored);
  py::dict config = step.attr("config");
  py::dict back = py::reinterpret_borrow<py::dict>(restored);
  py::set present(current.attr("columns"));
  py::set claimed;
  for (auto kv : config)
    for (auto n : kv.second["feature_names_out"]) claimed.add(n);
  py::dict columns;
  py::set layout;
  for (auto name : step.attr("all_feature_names_in_")) {
    layout.add(name);
    if (back.contains(name)) {
      columns[name] = back[name].attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(0))]
                          .attr("array");
    } else if (present.contains(name) && (config.contains(name) || !claimed.contains(name))) {
      columns[name] = current[name].attr("array");  // passed through, or not invertible (imputation)
    }
  }
  for (auto col : current.attr("columns"))
    if (!layout.contains(col) && !claimed.contains(col)) columns[col] = current[col].attr("array");
  py::dict kw;
  kw["index"] = current.attr("index");
  kw["copy"] = false;
  return pd("DataFrame")(columns, **kw);
}

py::list steps_of(py::handle self) { return self.attr("steps"); }

void require_fitted(py::handle self) {
  for (auto entry : steps_of(self))
    if (entry[py::int_(2)].is_none())
      tk::raise(PyExc_RuntimeError, "The preprocessing steps are not fitted yet; call preprocess first.");
}

// The fitted steps in order, each once (merged entries share one step).
std::vector<py::object> distinct_steps(py::handle self) {
  std::vector<py::object> out;
  for (auto entry : steps_of(self)) {
    py::object step = entry[py::int_(2)];
    if (out.empty() || !out.back().is(step)) out.push_back(step);
  }
  return out;
}

py::list feature_list(py::handle features) {
  py::list out;
  if (py::isinstance<py::str>(features)) {
    out.append(features);
  } else {
    for (auto f : features) {
      if (!py::isinstance<py::str>(f)) return py::list();
      out.append(f);
    }
  }
  return out;
}

// A step naming a column the dataset lacks is refused when it is recorded, not
// at preprocess(); only after a step that adds columns (indicators, one-hot
// columns) is the name left to the fit, which checks it against those.
void check_recorded_features(py::handle self, py::dict kw) {
  if (!kw.contains("features") || kw["features"].is_none()) return;
  py::object features = kw["features"];
  if (!py::isinstance<py::str>(features) && !py::isinstance<py::list>(features) && !py::isinstance<py::tuple>(features))
    return;  // the step's own type check names it
  for (auto entry : steps_of(self)) {
    std::string earlier = py::str(entry[py::int_(0)]);
    if (earlier == "impute_missing" || earlier == "encode_categorical") return;
  }
  py::object columns = self.attr("dataset").attr("schema").attr("all_feature_names");
  for (auto f : feature_list(features)) tk::feature_position(columns, f, "features");
}

bool same_settings(py::dict a, py::dict b) {
  if (a.size() != b.size()) return false;
  try {
    for (auto kv : a) {
      std::string k = py::str(kv.first).cast<std::string>();
      if (k == "features") continue;
      if (!b.contains(kv.first)) return false;
      int eq = PyObject_RichCompareBool(kv.second.ptr(), b[kv.first].ptr(), Py_EQ);
      if (eq != 1) {
        if (eq < 0) PyErr_Clear();
        return false;
      }
    }
  } catch (py::error_already_set&) {
    return false;
  }
  return true;
}

// Consecutive steps of one kind with equal settings and disjoint features
// that all stand in the table the group starts from fit as one run over the
// union of their features: the table is the same, the split is read once.
struct Group {
  std::size_t begin, end;
  py::dict keywords;
};

std::vector<Group> group_steps(const py::list& steps, py::handle table) {
  py::set columns(table.attr("columns"));
  std::vector<Group> out;
  std::size_t i = 0;
  while (i < steps.size()) {
    py::dict kw(steps[i][py::int_(1)]);
    py::object features = kw.contains("features") ? py::object(kw["features"]) : none();
    std::size_t j = i + 1;
    bool mergeable = !features.is_none() && (py::isinstance<py::str>(features) || py::isinstance<py::list>(features) ||
                                             py::isinstance<py::tuple>(features));
    py::list uni = mergeable ? feature_list(features) : py::list();
    mergeable = mergeable && !uni.empty();
    py::set seen;
    for (auto f : uni) {
      mergeable = mergeable && columns.contains(f) && !seen.contains(f);
      seen.add(f);
    }
    while (mergeable && j < steps.size()) {
      py::object next = steps[j];
      if (!next[py::int_(0)].equal(steps[i][py::int_(0)])) break;
      py::dict nkw(next[py::int_(1)]);
      if (!same_settings(kw, nkw) || !nkw.contains("features") || nkw["features"].is_none()) break;
      py::object nf = nkw["features"];
      if (!(py::isinstance<py::str>(nf) || py::isinstance<py::list>(nf) || py::isinstance<py::tuple>(nf))) break;
      py::list more = feature_list(nf);
      bool ok = !more.empty();
      for (auto f : more) ok = ok && columns.contains(f) && !seen.contains(f);
      if (!ok) break;
      for (auto f : more) {
        seen.add(f);
        uni.append(f);
      }
      ++j;
    }
    if (j > i + 1) kw["features"] = uni;
    out.push_back({i, j, kw});
    i = j;
  }
  return out;
}

// ------------------------------------------------------------------ the plan's header

constexpr const char* kHeaderFormat = "tarsic preprocessing plan";

std::string header_path(const std::string& path) { return path + ".json"; }

std::string sha256(const py::bytes& blob) {
  return py::str(tk::lookup("hashlib.sha256")(blob).attr("hexdigest")()).cast<std::string>();
}

// What the pickle holds, said in JSON so it can be read without unpickling.
std::string plan_header(const py::list& plan, const py::bytes& blob) {
  py::list kinds;
  for (auto item : plan) kinds.append(item[py::int_(0)]);
  py::dict header;
  header["format"] = kHeaderFormat;
  header["steps"] = kinds;
  header["sha256"] = sha256(blob);
  return py::str(tk::lookup("json.dumps")(header)).cast<std::string>();
}

// Written beside and moved in place: a failure never leaves a broken file.
void write_replacing(const std::string& path, const py::bytes& blob) {
  std::string tmp = path + ".tmp";
  tk::with_file(py::str(tmp), "wb", [&](py::object f) { return py::object(f.attr("write")(blob)); });
  tk::lookup("os.replace")(tmp, path);
}

[[noreturn]] void refuse_plan(const std::string& path, const std::string& why) {
  throw py::value_error("The preprocessing file " + py::repr(py::str(path)).cast<std::string>() +
                        " was not loaded: " + why + " (header " +
                        py::repr(py::str(header_path(path))).cast<std::string>() + "). Load only files you trust.");
}

// The plan file must be the one its header describes, checked before a byte
// of it is unpickled; a file saved without a header is read as before.
// Returns the steps the header lists (None without a header), for the plan
// read to be held against them.
py::object check_header(const std::string& path, const py::bytes& blob) {
  const std::string at = header_path(path);
  if (!tk::lookup("os.path.isfile")(at).cast<bool>()) return none();
  auto refuse = [&](const std::string& why) { refuse_plan(path, why); };
  py::object header;
  try {
    py::object text = tk::with_file(py::str(at), "rb", [](py::object f) { return py::object(f.attr("read")()); });
    header = tk::lookup("json.loads")(text);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    refuse("its header is not valid JSON");
  }
  if (!py::isinstance<py::dict>(header) || !header.attr("get")("format").equal(py::str(kHeaderFormat)))
    refuse("its header is not a preprocessing plan's");
  py::object kinds = header.attr("get")("steps");
  if (!py::isinstance<py::list>(kinds)) refuse("its header lists no steps");
  for (auto kind : kinds) {
    bool known = false;
    if (py::isinstance<py::str>(kind))
      for (const data::Analysis& a : data::steps()) known = known || kind.cast<std::string>() == a.method;
    if (!known) refuse("its header names an unknown step " + py::repr(kind).cast<std::string>());
  }
  if (!header.attr("get")("sha256").equal(py::str(sha256(blob))))
    refuse("the file differs from the one its header describes");
  return kinds;
}

// A column made from a protected column (an imputation indicator, say)
// carries that column into the model: it leaves the model features
// (set_active_features takes it back).
void keep_protected_indicators_out(py::handle ds, const std::vector<std::pair<Group, py::object>>& fitted) {
  py::list protected_(ds.attr("protected_feature_names"));
  if (protected_.empty()) return;
  py::object schema = ds.attr("schema");
  py::dict features = schema.attr("features");
  for (const auto& entry : fitted) {
    py::dict config = entry.second.attr("config");
    for (auto name : protected_) {
      if (!config.contains(name)) continue;
      for (auto column : config[name]["feature_names_out"])
        if (!column.equal(name) && features.contains(column)) schema.attr("get_feature")(column).attr("deactivate")();
    }
  }
}

}  // namespace

PYBIND11_MODULE(base, m) {
  m.doc() = "The preprocessing component of a dataset.";
  using tk::arg;
  tk::Class c(m, "Preprocessing");
  c.doc(
      "Records preprocessing steps (imputation, scaling, binning, encoding), fits them\n"
      "on the raw main table with `preprocess`, replays them with `transform` and saves\n"
      "them with pickle (load only stores and files you trust).");
  c.def("__init__", {arg("dataset")}, [](tk::Call& call) -> py::object {
    py::object self = call.self();
    py::setattr(self, "dataset", call["dataset"]);
    py::setattr(self, "steps", py::list());
    return none();
  });
  for (const data::Analysis& a : data::steps()) {
    std::string method = a.method;
    c.def(a.method, a.params(),
          [method](tk::Call& call) -> py::object {
            check_recorded_features(call.self(), call.kwargs());
            py::list entry;
            entry.append(py::str(method));
            entry.append(call.kwargs());
            entry.append(none());
            steps_of(call.self()).append(entry);
            return none();
          },
          "Record one step; it is fitted by `preprocess`.");
  }
  c.def("preprocess", {arg("data")},
        [](tk::Call& call) -> py::object {
          py::object self = call.self();
          py::object ds = self.attr("dataset");
          py::list steps = steps_of(self);
          if (steps.empty()) {
            ds.attr("_set_data")();
            return none();
          }
          // a failed plan gives back the very table and schema (types and
          // roles) the dataset had, not a re-typed copy of them
          py::object before_data = ds.attr("_data"), before_schema = ds.attr("schema");
          py::object current = call["data"];
          std::vector<std::pair<Group, py::object>> fitted;
          try {
            for (const Group& g : group_steps(steps, current)) {
              const data::Analysis& a = data::find(data::steps(), steps[g.begin][py::int_(0)].cast<std::string>());
              py::object step = data::analysis_class(a)(ds);
              ds.attr("_set_data")(current);
              step.attr("run")(**g.keywords);
              current = rebuild(current, step.attr("transform")(current));
              fitted.emplace_back(g, step);
            }
            ds.attr("_set_data")(current);
            keep_protected_indicators_out(ds, fitted);
          } catch (...) {
            py::setattr(ds, "_data", before_data);
            py::setattr(ds, "schema", before_schema);
            throw;
          }
          for (auto& [g, step] : fitted)
            for (std::size_t i = g.begin; i < g.end; ++i) steps[i][py::int_(2)] = step;
          return none();
        },
        "Fit the recorded steps in order on the raw main table `data` and make the result\n"
        "the dataset's working table. Consecutive steps of one kind with equal settings and\n"
        "disjoint features are fitted as one. When a step fails, the dataset keeps its\n"
        "working table and schema as they were and the error passes on.");
  c.def("transform", {arg("data")},
        [](tk::Call& call) -> py::object {
          py::object self = call.self();
          require_fitted(self);
          py::object current = call["data"];
          std::vector<py::object> steps = distinct_steps(self);
          if (steps.empty()) return current.attr("copy")();
          for (const py::object& step : steps) current = rebuild(current, step.attr("transform")(current));
          return current;
        },
        "The table the fitted steps make of a raw table.");
  c.def("inverse_transform", {arg("data")},
        [](tk::Call& call) -> py::object {
          py::object self = call.self();
          require_fitted(self);
          py::object current = call["data"];
          std::vector<py::object> steps = distinct_steps(self);
          if (steps.empty()) return current.attr("copy")();
          for (std::size_t i = steps.size(); i-- > 0;) {
            const py::object& step = steps[i];
            if (py::hasattr(step, "inverse_transform"))
              current = restore(current, step, step.attr("inverse_transform")(current));
          }
          return current;
        },
        "Map a preprocessed table back to the raw columns, as far as the steps allow: each\n"
        "restored feature takes the place of its output columns, the indicator columns of\n"
        "imputation leave, and imputed values stay filled.");
  c.def("reset", {}, [](tk::Call& call) -> py::object {
    py::setattr(call.self(), "steps", py::list());
    return none();
  }, "Forget every recorded step.");
  c.def("save", {arg("path")},
        [](tk::Call& call) -> py::object {
          // the steps without their dataset: the file holds the plan only;
          // merged entries keep sharing their one step
          py::list plan;
          py::dict copies;
          for (auto entry : steps_of(call.self())) {
            py::object step = entry[py::int_(2)];
            if (!step.is_none()) {
              py::int_ id(reinterpret_cast<std::uintptr_t>(step.ptr()));
              if (!copies.contains(id)) {
                py::object copy = tk::lookup("copy.copy")(step);
                if (py::hasattr(copy, "dataset")) py::setattr(copy, "dataset", none());
                copies[id] = copy;
              }
              step = copies[id];
            }
            plan.append(py::make_tuple(entry[py::int_(0)], entry[py::int_(1)], step));
          }
          // pickled whole before the file is touched, then written beside it
          // and moved in place: a failure never leaves a broken plan file
          py::bytes blob = tk::lookup("pickle.dumps")(plan);
          std::string path = py::str(tk::lookup("os.fspath")(call["path"])).cast<std::string>();
          // the header first: a plan file is never left without the header that vouches for it
          write_replacing(header_path(path), py::bytes(plan_header(plan, blob)));
          write_replacing(path, blob);
          return none();
        },
        "Write the recorded steps to exactly `path` (pickle), with a JSON header beside it\n"
        "(`path` + '.json': the step kinds and the pickle's SHA-256) that `load` checks\n"
        "before it unpickles.");
  c.def("load", {arg("path_or_buf")},
        [](tk::Call& call) -> py::object {
          py::object self = call.self();
          py::object src = call["path_or_buf"];
          py::object plan, listed = none();
          std::string path;
          if (py::hasattr(src, "read")) {
            plan = tk::lookup("pickle.load")(src);
          } else {
            py::bytes blob = tk::with_file(src, "rb", [](py::object f) { return py::object(f.attr("read")()); });
            path = py::str(tk::lookup("os.fspath")(src)).cast<std::string>();
            listed = check_header(path, blob);
            plan = tk::lookup("pickle.loads")(blob);
          }
          py::list steps;
          if (!py::isinstance<py::list>(plan)) throw py::value_error("The file holds no preprocessing plan.");
          for (auto item : plan) {
            if (!py::isinstance<py::tuple>(item) || py::len(item) != 3 || !py::isinstance<py::str>(item[py::int_(0)]) ||
                !py::isinstance<py::dict>(item[py::int_(1)]))
              throw py::value_error("The file holds no preprocessing plan.");
            std::string kind = item[py::int_(0)].cast<std::string>();
            bool known = false;
            for (const data::Analysis& a : data::steps()) known = known || kind == a.method;
            if (!known) throw py::value_error("The file holds no preprocessing plan.");
            py::object step = item[py::int_(2)];
            if (!step.is_none() && py::hasattr(step, "dataset")) py::setattr(step, "dataset", self.attr("dataset"));
            py::list entry;
            entry.append(item[py::int_(0)]);
            entry.append(item[py::int_(1)]);
            entry.append(step);
            steps.append(entry);
          }
          // the header says which steps, in which order: the plan must be those
          if (!listed.is_none()) {
            py::list held;
            for (auto entry : steps) held.append(entry[py::int_(0)]);
            if (!held.equal(listed))
              refuse_plan(path, "its header lists the steps " + py::repr(listed).cast<std::string>() +
                                    " but the file holds " + py::repr(held).cast<std::string>());
          }
          py::setattr(self, "steps", steps);
          return none();
        },
        "Replace the recorded steps by those of a saved file. The file is unpickled: load only\n"
        "stores and files you trust. A file given by path is first checked against the JSON\n"
        "header `save` wrote beside it (its step kinds and the pickle's SHA-256) and refused\n"
        "unread when they differ; files saved without a header (by earlier versions, or a\n"
        "file object) are read without that check.");
  c.finish();
}
