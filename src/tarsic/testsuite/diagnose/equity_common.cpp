/*
 * Shared steps of the fairness tests, from the request to the packed result. A split is read with
 * its protected columns, check_request refuses a malformed request, and parse_groups turns
 * group_config into protected and reference weights per group, refusing a side that no row
 * matches. The parser expects what check_request has established, a mapping whose features are
 * protected ones, so the check belongs first. Scoring goes to the Python metrics module, and
 * result wraps the outcome using the key that test_class stored on the test. Nothing is kept
 * between calls.
 */
#include "equity_common.hpp"

#include "tarsic/utils/model_output.hpp"

#include <algorithm>
#include <vector>

namespace tarsic::testsuite::equity {

// Fetches an attribute of the Python metrics module by name at each call, so a misspelt name
// surfaces as an AttributeError at run time and not when compiling.
py::object metrics(const char* name) {
  return tk::import("tarsic.testsuite.utils.equity_metrics").attr(name);
}

bool is_classification(py::handle ds) {
  return py::object(ds.attr("task_type")).equal(constant("CLASSIFICATION"));
}

// Makes a one-dimensional float64 array, so a column of shape (n, 1) becomes (n,). Neither asarray
// nor ravel copies when it need not, so the result may share memory with the input and should not
// be written to.
py::object flat(py::handle v) {
  return np().attr("asarray")(v, py::arg("dtype") = "float64").attr("ravel")();
}

py::object proba1(py::handle model, py::handle X) {
  return tarsic::utils::positive_probability(model, X).attr("astype")("float64");
}

py::object predictions(py::handle model, py::handle X, bool classification) {
  return flat(tarsic::utils::model_predict(model, X, classification));
}

// A metric that was given is returned as it is, without a check. The defaults are read from the
// test object, so a subclass can override them, but the class must have them, for instance through
// default_fairness_metrics. A task that is neither regression nor classification yields None.
py::object fairness_metric(py::handle self, py::handle metric) {
  if (!metric.is_none()) return py::reinterpret_borrow<py::object>(metric);
  py::object test = py::reinterpret_borrow<py::object>(self);
  py::object ds = test.attr("dataset");
  if (is_regression(ds)) return test.attr("FAIRNESS_METRIC_REGRESSION");
  if (is_classification(ds)) return test.attr("FAIRNESS_METRIC_CLASSIFICATION");
  return py::none();
}

// The size is checked before indexing, so a dataset object that returns another shape of tuple
// fails with a clear message.
Split read_split(py::handle ds, py::handle split) {
  py::tuple t = py::reinterpret_borrow<py::object>(ds).attr("get_X_y_data")(py::arg("dataset") = split);
  if (t.size() != 3) tk::raise(PyExc_ValueError, "get_X_y_data must give (X, y, sample_weight)");
  return {t[0], t[1], t[2]};
}

py::object protected_data(py::handle ds, py::handle split) {
  return py::reinterpret_borrow<py::object>(ds).attr("get_protected_data")(py::arg("dataset") = split);
}

// Prefers the dataset's combined method, which delivers the split and its protected data in one
// call. A dataset without that method is read in two calls, with the same result type.
std::pair<Split, py::object> read_split_and_protected(py::handle ds, py::handle split) {
  if (!py::hasattr(ds, "_model_and_protected_data")) return {read_split(ds, split), protected_data(ds, split)};
  py::tuple t = ds.attr("_model_and_protected_data")(py::arg("dataset") = split);
  if (t.size() != 4) tk::raise(PyExc_ValueError, "_model_and_protected_data must give (X, y, sample_weight, protected)");
  return {Split{t[0], t[1], t[2]}, t[3]};
}

// Lists at most ten values for an error message. With more, the total is inserted before the
// closing bracket of the repr: the numbers 0 to 11 end in "8, 9, ... (12 in all)]". tolist gives
// plain Python values, so their repr carries no numpy types.
std::string shown_values(py::handle values) {
  py::object v = np().attr("asarray")(values)[py::slice(0, 10, 1)].attr("tolist")();
  std::string text = py::repr(v).cast<std::string>();
  if (py::len(values) > 10) text.insert(text.size() - 1, ", ... (" + std::to_string(py::len(values)) + " in all)");
  return text;
}

// A mapping stands for a numeric range with optional "lower" and "upper" keys; a string or number
// stands for one category.
bool is_range(py::handle selector) {
  return py::isinstance(selector, tk::lookup("collections.abc.Mapping"));
}

// Missing values are skipped by nanmin and nanmax. item() turns the results into Python floats,
// which recorded_config needs in order to store plain numbers. A column that cannot be converted
// to float64 raises.
std::pair<py::object, py::object> column_span(py::handle table, py::handle feature) {
  py::object values = np().attr("asarray")(py::reinterpret_borrow<py::object>(table)[feature],
                                           py::arg("dtype") = "float64");
  return {np().attr("nanmin")(values).attr("item")(), np().attr("nanmax")(values).attr("item")()};
}

// For an array the names label the columns in order; for a DataFrame pandas selects the columns
// with those names.
py::object protected_table(py::handle ds, py::handle data) {
  return tk::lookup("pandas.DataFrame")(data, py::arg("columns") = py::reinterpret_borrow<py::object>(ds).attr(
                                                  "protected_feature_names"));
}

// Parses first, then checks that each side of each group matches at least one row, since a group
// with an empty side has nothing to compare. The returned weights are the parser's own; the checks
// only read them.
py::dict parse_groups(py::handle ds, py::handle split, py::handle data, py::handle group_config) {
  py::object d = py::reinterpret_borrow<py::object>(ds);
  py::dict groups = metrics("parse_group_config")(py::arg("data") = data,
                                                  py::arg("feature_names") = d.attr("protected_feature_names"),
                                                  py::arg("group_config") = group_config);
  for (auto item : group_config.attr("items")()) {
    py::object group = item[py::int_(0)], entry = item[py::int_(1)];
    // Groups given by weights have no range or category that could fail to match.
    if (py::bool_(entry.attr("get")("by_weights"))) continue;
    // whether each side holds a member, both in one pass
    const Members m = equity::members(groups[group]["protected"], groups[group]["reference"]);
    // The reference side comes first, so when both sides are empty the error names the reference.
    for (const char* side : {"reference", "protected"}) {
      py::object def = entry[side];
      const bool range = is_range(def);
      // Only ranges, strings and numbers are checked here; a definition of another kind passes
      // without a test for empty sides.
      if (!range && !py::isinstance<py::str>(def) && !py::isinstance(def, tk::lookup("numbers.Number"))) continue;
      if (std::string(side) == "reference" ? m.any_reference : m.any_protected) continue;
      py::object table = protected_table(ds, data);  // only to name what the split holds
      py::object feature = entry.attr("get")("feature");
      std::string holds;
      if (range) {
        // A range that misses is answered with the column's real span, six significant digits
        // each, so 0.1234567 reads as 0.123457.
        auto [lo, hi] = column_span(table, feature);
        holds = "whose values of " + py::repr(feature).cast<std::string>() + " run from " +
                py::str(py::str("{:.6g}").attr("format")(lo)).cast<std::string>() + " to " +
                py::str(py::str("{:.6g}").attr("format")(hi)).cast<std::string>();
      } else {
        // Missing values are dropped, so the message lists only categories that a definition could
        // name.
        holds = "which holds " + shown_values(tk::lookup("pandas.unique")(table[feature].attr("dropna")()));
      }
      // A missing category "x" of feature "f" in group "A" reads: group_config 'A': the protected
      // category 'x' of 'f' occurs in no row of the test split, which holds ['a', 'b'].
      tk::raise(PyExc_ValueError, "group_config " + py::repr(group).cast<std::string>() + ": the " + side +
                                      (range ? " range " : " category ") + py::repr(def).cast<std::string>() +
                                      " of " + py::repr(feature).cast<std::string>() + " " +
                                      (range ? "matches" : "occurs in") + " no row of the " +
                                      py::str(split).cast<std::string>() + " split, " + holds + ".");
    }
  }
  return groups;
}

namespace {

// The span of `feature` in the protected table of `data`, from the frame's
// own column where it holds the feature once among the protected columns.
std::pair<py::object, py::object> frame_column_span(py::handle ds, py::handle data, py::handle feature,
                                                    py::object& table) {
  // Reading the one column directly avoids building the whole protected table. The column names
  // must be unique, because with duplicates data[feature] would return several columns.
  if (py::isinstance(data, tk::lookup("pandas.DataFrame"))) {
    py::object columns = data.attr("columns");
    py::list names(py::reinterpret_borrow<py::object>(ds).attr("protected_feature_names"));
    if (names.contains(feature) && py::bool_(columns.attr("__contains__")(feature)) &&
        py::bool_(columns.attr("is_unique")))
      return column_span(data, feature);
  }
  // The table belongs to the caller and starts out null, so it is built on the first need and
  // reused for later features.
  if (!table) table = protected_table(ds, data);
  return column_span(table, feature);
}

}  // namespace

// Returns a copy of group_config in which each open range has both ends filled in from the data,
// so the record states the limits that were in effect. Categories, closed ranges and groups given
// by weights are copied unchanged.
py::object recorded_config(py::handle ds, py::handle data, py::handle group_config) {
  // The bounds are written into the nested definitions, so a shallow copy would alter the caller's
  // configuration.
  py::object copy = tk::lookup("copy.deepcopy")(group_config);
  py::object table;
  // each feature's span read once, however many open ranges it has
  std::vector<std::pair<py::object, std::pair<py::object, py::object>>> spans;
  for (auto item : copy.attr("items")()) {
    py::object entry = item[py::int_(1)];
    if (py::bool_(entry.attr("get")("by_weights"))) continue;
    for (const char* side : {"protected", "reference"}) {
      py::object def = entry[side];
      if (!is_range(def) || (def.contains("lower") && def.contains("upper"))) continue;
      py::object feature = entry["feature"];
      // The type is compared as well as the value because Python holds 1, 1.0 and True equal;
      // without it, such names would share one span.
      auto known = std::find_if(spans.begin(), spans.end(), [&](const auto& s) {
        return py::type::of(s.first).is(py::type::of(feature)) && s.first.equal(feature);
      });
      // Inserting may move the vector's storage, so the iterator is taken anew from insert.
      if (known == spans.end())
        known = spans.insert(spans.end(), {feature, frame_column_span(ds, data, feature, table)});
      auto [lo, hi] = known->second;
      // the parser's own margins, so that the recorded range selects the same rows
      if (!def.contains("lower")) def["lower"] = lo.attr("__sub__")(1e-07);
      // For a column running from 18 to 90, a range with only a lower end of 40 is recorded with
      // an upper end of 90.0000001.
      if (!def.contains("upper")) def["upper"] = hi.attr("__add__")(1e-07);
    }
  }
  return copy;
}

// Tells whether any element equals the value, without listing the distinct ones. A comparison that
// fails counts as false, so false means "not found this way" and not a certain absence.
bool holds_value(py::handle values, py::handle value) {
  PyObject* eq = PyObject_RichCompare(values.ptr(), value.ptr(), Py_EQ);
  if (!eq) {
    // The pending Python error must be cleared here; left set, it would surface in a later,
    // unrelated Python call.
    PyErr_Clear();
    return false;
  }
  try {
    return py::bool_(np().attr("any")(py::reinterpret_steal<py::object>(eq)));
  } catch (py::error_already_set&) {
    return false;
  }
}

// Entries that are not mappings, and groups given by weights, are passed over. An entry without a
// feature key yields None from get, and is then reported as feature None not being protected.
void check_features(py::handle group_config, const py::list& names) {
  for (auto item : group_config.attr("items")()) {
    py::object group = item[py::int_(0)], entry = item[py::int_(1)];
    if (!py::isinstance(entry, tk::lookup("collections.abc.Mapping")) || py::bool_(entry.attr("get")("by_weights")))
      continue;
    py::object feature = entry.attr("get")("feature");
    if (!names.contains(feature))
      tk::raise(PyExc_ValueError, "group_config " + py::repr(group).cast<std::string>() + ": feature " +
                                      py::repr(feature).cast<std::string>() +
                                      " is not a protected feature; group features must be set with "
                                      "set_protected_features (the protected features are " +
                                      shown_values(names) + ").");
  }
}

// Goes from the general to the particular: the type of group_config, the presence of protected
// features, the favorable label, then each group's feature. The first failure raises, so one call
// reports one problem.
void check_request(py::handle ds, py::handle split, py::handle y, py::handle group_config,
                   py::handle favorable) {
  py::object d = py::reinterpret_borrow<py::object>(ds);
  if (!py::isinstance(group_config, tk::lookup("collections.abc.Mapping")))
    tk::raise(PyExc_TypeError, "group_config must be a mapping from each group's name to its definition, got " +
                                   py::str(py::type::of(group_config).attr("__name__")).cast<std::string>() + ".");
  py::list names(d.attr("protected_feature_names"));
  // An empty group_config passes even when the dataset has no protected features, since no group
  // would need one.
  if (py::len(group_config) > 0 && names.empty())
    tk::raise(PyExc_ValueError,
              "The dataset has no protected features: a fairness test needs them; set them with "
              "set_protected_features.");
  // Python's bool is a subclass of int, so True would pass the integer test and has to be excluded
  // by its own.
  if (!py::isinstance<py::int_>(favorable) || py::isinstance<py::bool_>(favorable)) return;  // the type check's
  const long label = favorable.cast<long>();
  if (is_classification(ds)) {
    // one comparison finds a label the target holds; its labels only name a missing one
    py::object values = np().attr("asarray")(y).attr("ravel")();
    // Ends the label check early in the usual case. When it is false, the label is looked up with
    // isin among the distinct values before anything is refused.
    if (holds_value(values, favorable)) return check_features(group_config, names);
    py::object labels = tk::lookup("pandas.unique")(values);
    if (!py::bool_(np().attr("isin")(label, labels)))
      tk::raise(PyExc_ValueError, "favorable_label " + std::to_string(label) +
                                      " is not a label of the target; the target of the " +
                                      py::str(split).cast<std::string>() + " split holds " +
                                      shown_values(np().attr("sort")(labels)) + ".");
  } else if (label != 0 && label != 1) {
    // Without classes the label only gives a direction, so 2 is refused here although it could be
    // a valid class label above.
    tk::raise(PyExc_ValueError, "favorable_label " + std::to_string(label) +
                                    " must be 1 (higher predictions are favourable) or 0 (lower ones).");
  }
  check_features(group_config, names);
}

// Passes the two weight arrays on as "protected" and "reference". Using keywords throughout keeps
// the call independent of the Python function's parameter order.
py::object score(py::handle metric, py::handle y, py::handle prediction, py::handle protected_w,
                 py::handle reference_w, py::handle favorable_label) {
  return metrics("calculate_metric")(py::arg("metric") = metric, py::arg("y") = y,
                                     py::arg("prediction") = prediction, py::arg("protected") = protected_w,
                                     py::arg("reference") = reference_w,
                                     py::arg("favorable_label") = favorable_label);
}

py::object frame(py::handle data, py::handle index) {
  return tk::lookup("pandas.DataFrame")(data, py::arg("index") = index);
}

// Reads key, dataset and model from the test object, so it works only on a test whose constructor
// has run; the key is set there by test_class.
py::object result(py::handle self, py::handle inputs, py::handle value, py::handle table,
                  py::handle options) {
  py::object test = py::reinterpret_borrow<py::object>(self);
  return tk::lookup("tarsic.utils.results.ValidationResult")(
      py::arg("key") = test.attr("key"), py::arg("data") = test.attr("dataset").attr("name"),
      py::arg("model") = py::str(tarsic::utils::model_name(test.attr("model"))), py::arg("inputs") = inputs, py::arg("value") = value,
      py::arg("table") = table, py::arg("options") = options);
}

// Creates a Python class derived from the one at the dotted path base, with a constructor that
// sets the key and, if given, the name. The class is returned before finish() is called, which
// leaves the caller room to add methods.
tk::Class test_class(py::module_ m, const char* cls, const char* base, const char* key, const char* name,
                     const char* doc) {
  tk::Class c(m, cls, py::make_tuple(tk::lookup(base)));
  c.doc(doc);
  tk::ClassRef ref = c.ref();
  // Copied into strings because the constructor lambda outlives this call. A null name becomes
  // empty, which means that the base class's name stays.
  std::string k = key, n = name ? name : "";
  c.def("__init__", {tk::arg("dataset"), tk::arg("model")}, [ref, k, n](tk::Call& call) {
    py::object self = call.self();
    // The base constructor runs first, so that the key and name set below replace whatever it
    // assigned. It is given the reference to this class, not the type of self, which would lead a
    // subclass back into this same constructor.
    tk::super(ref, self, "__init__")(call["dataset"], call["model"]);
    py::setattr(self, "key", py::str(k));
    if (!n.empty()) py::setattr(self, "name", py::str(n));
    return py::object(py::none());
  });
  return c;
}

// Stored as class attributes, where fairness_metric looks them up through the test when the caller
// names no metric.
void default_fairness_metrics(tk::Class& c) {
  c.attr("FAIRNESS_METRIC_REGRESSION", py::str("SMD"));
  c.attr("FAIRNESS_METRIC_CLASSIFICATION", py::str("AIR"));
}

std::vector<tk::Param> request_params(const char* request) {
  return make_params(find_request(request), true);
}

}  // namespace tarsic::testsuite::equity
