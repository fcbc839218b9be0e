// The dataset's preprocessing component: records the plan of steps, fits it
// on the raw main table, replays it on other tables and saves it.
#include <tarsic_tk/files.hpp>

#include "tarsic/data/component.hpp"

namespace py = pybind11;
namespace tk = tarsic::tk;
namespace data = tarsic::data;

namespace {

py::object none() { return py::none(); }

// A step's transform answers a table, or per-feature frames that replace
// their column (columns without an entry pass through).
py::object rebuild(py::handle current, py::handle out) {
  if (py::isinstance(out, tk::lookup("pandas.DataFrame"))) return py::reinterpret_borrow<py::object>(out);
  if (!py::isinstance<py::dict>(out)) throw py::type_error("A preprocessing step returned neither a table nor frames.");
  py::dict frames = py::reinterpret_borrow<py::dict>(out);
  py::list parts;
  for (auto col : current.attr("columns")) {
    if (frames.contains(col))
      parts.append(frames[col]);
    else
      parts.append(current[col]);
  }
  py::dict kw;
  kw["axis"] = 1;
  py::object table = tk::lookup("pandas.concat")(parts, **kw);
  table.attr("index") = current.attr("index");
  return table;
}

py::list steps_of(py::handle self) { return self.attr("steps"); }

void require_fitted(py::handle self) {
  for (auto entry : steps_of(self))
    if (entry[py::int_(2)].is_none())
      tk::raise(PyExc_RuntimeError, "The preprocessing steps are not fitted yet; call preprocess first.");
}

}  // namespace

PYBIND11_MODULE(base, m) {
  m.doc() = "The preprocessing component of a dataset.";
  using tk::arg;
  tk::Class c(m, "Preprocessing");
  c.doc(
      "Records preprocessing steps (imputation, scaling, binning, encoding), fits them\n"
      "on the raw main table with `preprocess`, replays them with `transform` and saves\n"
      "them with pickle (`load` must only be given trusted files).");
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
          py::object before = ds.attr("data");
          py::object current = call["data"];
          std::vector<py::object> fitted;
          try {
            for (auto entry : steps) {
              const data::Analysis& a = data::find(data::steps(), entry[py::int_(0)].cast<std::string>());
              py::object step = data::analysis_class(a)(ds);
              ds.attr("_set_data")(current);
              step.attr("run")(**py::reinterpret_borrow<py::dict>(entry[py::int_(1)]));
              current = rebuild(current, step.attr("transform")(current));
              fitted.push_back(step);
            }
            ds.attr("_set_data")(current);
          } catch (...) {
            // a failed plan leaves the working table as it was
            ds.attr("_set_data")(before);
            throw;
          }
          for (std::size_t i = 0; i < fitted.size(); ++i) steps[i][py::int_(2)] = fitted[i];
          return none();
        },
        "Fit the recorded steps in order on the raw main table `data` and make the result\n"
        "the dataset's working table.");
  c.def("transform", {arg("data")},
        [](tk::Call& call) -> py::object {
          py::object self = call.self();
          require_fitted(self);
          py::object current = call["data"].attr("copy")();
          for (auto entry : steps_of(self))
            current = rebuild(current, entry[py::int_(2)].attr("transform")(current));
          return current;
        },
        "The table the fitted steps make of a raw table.");
  c.def("inverse_transform", {arg("data")},
        [](tk::Call& call) -> py::object {
          py::object self = call.self();
          require_fitted(self);
          py::object current = call["data"].attr("copy")();
          py::list steps = steps_of(self);
          for (std::size_t i = steps.size(); i-- > 0;) {
            py::object step = steps[i][py::int_(2)];
            if (py::hasattr(step, "inverse_transform"))
              current = rebuild(current, step.attr("inverse_transform")(current));
          }
          return current;
        },
        "Map a preprocessed table back to the raw columns, as far as the steps allow.");
  c.def("reset", {}, [](tk::Call& call) -> py::object {
    py::setattr(call.self(), "steps", py::list());
    return none();
  }, "Forget every recorded step.");
  c.def("save", {arg("path")},
        [](tk::Call& call) -> py::object {
          // the steps without their dataset: the file holds the plan only
          py::list plan;
          for (auto entry : steps_of(call.self())) {
            py::object step = entry[py::int_(2)];
            if (!step.is_none()) {
              step = tk::lookup("copy.copy")(step);
              if (py::hasattr(step, "dataset")) py::setattr(step, "dataset", none());
            }
            plan.append(py::make_tuple(entry[py::int_(0)], entry[py::int_(1)], step));
          }
          tk::with_file(call["path"], "wb",
                        [&](py::object f) { return py::object(tk::lookup("pickle.dump")(plan, f)); });
          return none();
        },
        "Write the recorded steps to exactly `path` (pickle).");
  c.def("load", {arg("path_or_buf")},
        [](tk::Call& call) -> py::object {
          py::object self = call.self();
          py::object src = call["path_or_buf"];
          py::object plan;
          if (py::hasattr(src, "read")) {
            plan = tk::lookup("pickle.load")(src);
          } else {
            plan = tk::with_file(src, "rb", [](py::object f) { return py::object(tk::lookup("pickle.load")(f)); });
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
          py::setattr(self, "steps", steps);
          return none();
        },
        "Replace the recorded steps by those of a saved file (pickle: trusted files only).");
  c.finish();
}
