// What the four fairness tests share: reading a split with its protected
// columns, parsing the group configuration, the default fairness metric of
// the task and the model's outputs.
#pragma once

#include <tarsic_tk/toolkit.hpp>

#include <limits>
#include <string>

#include "../requests.hpp"

namespace tarsic::testsuite::equity {

namespace py = pybind11;
namespace tk = tarsic::tk;

inline py::module_ np() { return tk::import("numpy"); }
inline py::module_ mc() { return tk::import("vistrel"); }
inline py::object constant(const char* name) { return tk::import("tarsic.utils.constants").attr(name); }
inline py::object metrics(const char* name) {
  return tk::import("tarsic.testsuite.utils.equity_metrics").attr(name);
}
inline py::object nan() { return py::float_(std::numeric_limits<double>::quiet_NaN()); }
inline py::object all_rows() { return py::slice(py::none(), py::none(), py::none()); }

inline bool is_regression(py::handle ds) { return py::object(ds.attr("task_type")).equal(constant("REGRESSION")); }
inline bool is_classification(py::handle ds) {
  return py::object(ds.attr("task_type")).equal(constant("CLASSIFICATION"));
}

// A 1-D float copy of any prediction or target.
inline py::object flat(py::handle v) {
  return np().attr("asarray")(v, py::arg("dtype") = "float64").attr("ravel")();
}

// Column 1 of predict_proba: the probability of class 1.
inline py::object proba1(py::handle model, py::handle X) {
  py::object p = np().attr("asarray")(py::reinterpret_borrow<py::object>(model).attr("predict_proba")(X));
  return p[py::make_tuple(all_rows(), 1)].attr("astype")("float64");
}

// The fairness metric of `metric`, or the task's default read on the test
// (FAIRNESS_METRIC_REGRESSION / FAIRNESS_METRIC_CLASSIFICATION); None for a
// task that is neither.
inline py::object fairness_metric(py::handle self, py::handle metric) {
  if (!metric.is_none()) return py::reinterpret_borrow<py::object>(metric);
  py::object test = py::reinterpret_borrow<py::object>(self);
  py::object ds = test.attr("dataset");
  if (is_regression(ds)) return test.attr("FAIRNESS_METRIC_REGRESSION");
  if (is_classification(ds)) return test.attr("FAIRNESS_METRIC_CLASSIFICATION");
  return py::none();
}

struct Split {
  py::object X, y, weights;
};

inline Split read_split(py::handle ds, py::handle split) {
  py::tuple t = py::reinterpret_borrow<py::object>(ds).attr("get_X_y_data")(py::arg("dataset") = split);
  if (t.size() != 3) tk::raise(PyExc_ValueError, "get_X_y_data must give (X, y, sample_weight)");
  return {t[0], t[1], t[2]};
}

inline py::object protected_data(py::handle ds, py::handle split) {
  return py::reinterpret_borrow<py::object>(ds).attr("get_protected_data")(py::arg("dataset") = split);
}

inline std::string text_of(py::handle v) { return py::repr(v).cast<std::string>(); }

// A group on a column that is not protected: the parser only sees the
// protected columns, so say how a column becomes one.
inline void require_protected(py::handle group_config, py::handle protected_names) {
  py::object mapping = tk::lookup("collections.abc.Mapping");
  if (!py::isinstance(group_config, mapping)) return;
  py::list names = py::reinterpret_borrow<py::object>(protected_names);
  for (auto item : py::reinterpret_borrow<py::object>(group_config).attr("items")()) {
    py::object name = item[py::int_(0)], entry = item[py::int_(1)];
    if (!py::isinstance(entry, mapping)) continue;
    py::list used;
    if (py::bool_(entry.attr("get")("by_weights"))) {
      for (const char* k : {"protected", "reference"})
        if (entry.contains(k)) used.append(entry[py::str(k)]);
    } else if (entry.contains("feature")) {
      used.append(entry[py::str("feature")]);
    }
    for (auto column : used) {
      if (names.contains(column)) continue;
      std::string known;
      for (auto n : names) known += (known.empty() ? "" : ", ") + text_of(n);
      tk::raise(PyExc_KeyError, "Group " + text_of(name) + " uses " + text_of(column) +
                                    ", which is not a protected feature; group features must be set with "
                                    "set_protected_features (protected features: " +
                                    (known.empty() ? std::string("none") : known) + ").");
    }
  }
}

// What a protected column holds, for a message: its distinct values, or
// their range when there are many.
inline std::string column_holds(py::handle column) {
  py::object values =
      tk::lookup("pandas.Series")(column).attr("dropna")().attr("drop_duplicates")().attr("to_numpy")();
  const py::ssize_t n = py::len(values);
  if (n == 0) return "no values";
  try {
    values = np().attr("sort")(values);
  } catch (py::error_already_set&) {  // values of mixed types keep their order
  }
  py::list list = values.attr("tolist")();
  if (n > 10) return std::to_string(n) + " distinct values from " + text_of(list[0]) + " to " + text_of(list[n - 1]);
  std::string out;
  for (auto v : list) out += (out.empty() ? "" : ", ") + text_of(v);
  return out;
}

// A feature group whose `role` set ("reference" or "protected") is empty on
// the split scores NaN everywhere: refuse it, naming the group, its value
// and what the column holds.
inline void require_members(py::handle group_config, py::handle name, const char* role, py::handle positions,
                            py::handle data, py::handle split) {
  if (py::len(positions) > 0) return;
  py::object entry = py::reinterpret_borrow<py::object>(group_config)[name];
  py::object feature = entry[py::str("feature")];
  tk::raise(PyExc_ValueError, "Group " + text_of(name) + ": the " + role + " value " +
                                  text_of(entry[py::str(role)]) + " of " + text_of(feature) + " matches no row of the " +
                                  text_of(split) + " split, where " + text_of(feature) + " holds " +
                                  column_holds(py::reinterpret_borrow<py::object>(data)[feature]) + ".");
}

// Every feature group of `groups` has members on both sides.
inline void require_members(py::handle group_config, const py::dict& groups, py::handle data, py::handle split) {
  py::module_ numpy = np();
  for (auto kv : groups) {
    if (py::bool_(kv.second["by_weights"])) continue;
    for (const char* role : {"reference", "protected"})
      require_members(group_config, kv.first, role,
                      numpy.attr("flatnonzero")(numpy.attr("asarray")(kv.second[role]).attr("__eq__")(1.0)), data,
                      split);
  }
}

// The groups' membership weights. The parser works on its own copy, so the
// caller's configuration is never changed.
inline py::dict parse_groups(py::handle ds, py::handle data, py::handle group_config) {
  py::object d = py::reinterpret_borrow<py::object>(ds);
  require_protected(group_config, d.attr("protected_feature_names"));
  return metrics("parse_group_config")(py::arg("data") = data,
                                       py::arg("feature_names") = d.attr("protected_feature_names"),
                                       py::arg("group_config") = group_config);
}

// calculate_metric by keyword, as every fairness test calls it.
inline py::object score(py::handle metric, py::handle y, py::handle prediction, py::handle protected_w,
                        py::handle reference_w, py::handle favorable_label) {
  return metrics("calculate_metric")(py::arg("metric") = metric, py::arg("y") = y,
                                     py::arg("prediction") = prediction, py::arg("protected") = protected_w,
                                     py::arg("reference") = reference_w,
                                     py::arg("favorable_label") = favorable_label);
}

inline py::object frame(py::handle data, py::handle index) {
  return tk::lookup("pandas.DataFrame")(data, py::arg("index") = index);
}

// The result of a run: the test's key, the dataset's and the model's names.
inline py::object result(py::handle self, py::handle inputs, py::handle value, py::handle table,
                         py::handle options) {
  py::object test = py::reinterpret_borrow<py::object>(self);
  return tk::lookup("tarsic.utils.results.ValidationResult")(
      py::arg("key") = test.attr("key"), py::arg("data") = test.attr("dataset").attr("name"),
      py::arg("model") = test.attr("model").attr("name"), py::arg("inputs") = inputs, py::arg("value") = value,
      py::arg("table") = table, py::arg("options") = options);
}

// A test class on `base` whose constructor keeps (dataset, model) through
// the base and sets `key` (and `name` when given).
inline tk::Class test_class(py::module_ m, const char* cls, const char* base, const char* key, const char* name,
                            const char* doc) {
  tk::Class c(m, cls, py::make_tuple(tk::lookup(base)));
  c.doc(doc);
  tk::ClassRef ref = c.ref();
  std::string k = key, n = name ? name : "";
  c.def("__init__", {tk::arg("dataset"), tk::arg("model")}, [ref, k, n](tk::Call& call) {
    py::object self = call.self();
    tk::super(ref, self, "__init__")(call["dataset"], call["model"]);
    py::setattr(self, "key", py::str(k));
    if (!n.empty()) py::setattr(self, "name", py::str(n));
    return py::object(py::none());
  });
  return c;
}

// The default fairness metrics by task, class attributes read on the test.
inline void default_fairness_metrics(tk::Class& c) {
  c.attr("FAIRNESS_METRIC_REGRESSION", py::str("SMD"));
  c.attr("FAIRNESS_METRIC_CLASSIFICATION", py::str("AIR"));
}

// The run parameters of a request, as the front declares them.
inline std::vector<tk::Param> request_params(const char* request) {
  return make_params(find_request(request), true);
}

}  // namespace tarsic::testsuite::equity
