// What the interpretation analyses share: reading a split or one sample of
// it, taking hook results apart as Python unpacking would, the result they
// return, the bar-stem chart of one sample and its "Predicted | Actual" title.
#pragma once

#include <tarsic_tk/categories.hpp>
#include <tarsic_tk/toolkit.hpp>

#include <string>
#include <vector>

#include "../requests.hpp"
#include "core/effect_grid.hpp"

namespace tarsic::interpret {

namespace py = pybind11;
namespace tk = tarsic::tk;
namespace fx = tarsic::core::effects;

inline py::module_ np() { return tk::import("numpy"); }
inline py::object pandas_frame() { return tk::lookup("pandas.DataFrame"); }
inline py::object vistrel(const char* name) { return tk::import("vistrel").attr(name); }

// The ticks of an effect chart over a grid of one feature: a categorical
// feature's codes named by their categories, every other value as text.
inline py::object effect_ticks(py::handle dataset, py::handle feature, py::handle type, py::handle grid) {
  if (!py::reinterpret_borrow<py::object>(type).equal(tk::import("tarsic.utils.constants").attr("CATEGORICAL")))
    return py::reinterpret_borrow<py::object>(grid);
  py::list shown;
  for (auto v : tk::import("numpy").attr("ravel")(grid).attr("tolist")()) shown.append(py::str(v));
  return tk::level_labels(dataset, feature, grid, shown);
}
inline py::object constant(const char* name) {
  return tk::lookup((std::string("tarsic.utils.constants.") + name).c_str());
}

// `obj` taken apart into exactly n items, with the interpreter's own message.
inline py::tuple unpack(py::handle obj, std::size_t n) {
  py::tuple t = py::tuple(py::reinterpret_borrow<py::object>(obj));
  if (py::len(t) > n)
    tk::raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(n) + ")");
  if (py::len(t) < n)
    tk::raise(PyExc_ValueError, "not enough values to unpack (expected " + std::to_string(n) + ", got " +
                                    std::to_string(py::len(t)) + ")");
  return t;
}

// (X, y, weights) of the split named `dataset`.
inline py::tuple read_split(py::handle self, py::handle dataset) {
  py::dict kw;
  kw["dataset"] = dataset;
  return unpack(self.attr("dataset").attr("get_X_y_data")(**kw), 3);
}

// One sample of a pointwise run: the split named by `dataset`, the row at
// `sample_index` with its target, and the host's `hook` asked of that row
// (its answer taken apart into n items).
struct Sample {
  py::object X, target, row;
  py::tuple got;
};

inline Sample read_sample(const tk::Call& call, const char* hook, std::size_t n) {
  py::object self = call.self();
  py::tuple split = read_split(self, call["dataset"]);
  py::object index = call["sample_index"];
  Sample s;
  s.X = split[0];
  s.target = split[1][index];
  s.row = s.X[index];
  py::dict kw;
  kw["X"] = s.row;
  s.got = unpack(self.attr(hook)(**kw), n);
  return s;
}

inline py::object result(py::handle self, const tk::Call& call, const char* key, py::object value, py::object table,
                         py::object options) {
  py::dict kw;
  kw["key"] = key;
  kw["data"] = self.attr("dataset").attr("name");
  kw["model"] = self.attr("model").attr("name");
  kw["inputs"] = call.inputs();
  kw["value"] = value;
  kw["table"] = table;
  kw["options"] = options;
  return tk::lookup("tarsic.utils.results.ValidationResult")(**kw);
}

inline py::array_t<double> as_doubles(py::handle v) {
  return np().attr("asarray")(v, "float64").cast<py::array_t<double>>();
}

// The mean of each column of a matrix, computed in the core.
inline py::array_t<double> column_means(py::handle matrix) {
  auto v = tk::view<double>(matrix);
  std::vector<double> m;
  {
    py::gil_scoped_release nogil;
    m = fx::column_means(v.data, static_cast<std::size_t>(v.rows), static_cast<std::size_t>(v.cols));
  }
  return tk::to_numpy(m);
}

// Positions ordering |v| ascending with NaN last, as a numpy index array.
inline py::object abs_order(py::handle v) {
  auto a = tk::view<double>(np().attr("ravel")(as_doubles(v)));
  std::vector<std::size_t> o = fx::abs_order(a.data, static_cast<std::size_t>(a.size));
  std::vector<std::int64_t> out(o.begin(), o.end());
  return tk::to_numpy(out);
}

inline py::object take(py::handle v, py::handle order) { return np().attr("asarray")(v)[order]; }

// A single number from an array scalar, a one-element array or a number.
inline py::object single(py::handle v) { return py::float_(np().attr("asarray")(v).attr("item")()); }

inline std::string predicted_actual(py::handle prediction, py::handle target) {
  return py::str("Predicted: {:0.4f} | Actual: {:0.4f}").format(single(prediction), single(target)).cast<std::string>();
}

inline void tooltip4(py::handle chart) {
  py::dict tip;
  tip["precision"] = 4;
  chart.attr("set_tooltip")(**tip);
}

// The heat map of a pair's effect, its axes named after the two features.
inline py::object heatmap_chart(py::handle outputs, py::handle extent, py::handle title, py::handle names) {
  py::dict kw;
  kw["extent"] = extent;
  py::object chart = vistrel("heatmap")(outputs, **kw);
  chart.attr("set_title")(title);
  py::dict x, y;
  x["axis_name"] = names[py::int_(0)];
  chart.attr("set_xaxis")(**x);
  y["axis_name"] = names[py::int_(1)];
  chart.attr("set_yaxis")(**y);
  tooltip4(chart);
  return chart.attr("render")();
}

// Each stem (a "line" series) names its category by the latest bar series'
// category value in place of a numeric position.
inline void readdress_stems(py::handle chart) {
  py::object current = py::none();
  for (auto s : chart.attr("series")) {
    py::object type = s.attr("type");
    if (type.equal(py::str("bar"))) current = s.attr("x_value");
    if (!type.equal(py::str("line"))) continue;
    if (current.is_none()) tk::raise(PyExc_ValueError, "A stem series comes before any bar series.");
    py::list data = s.attr("data");
    for (std::size_t k = 0; k < 2; ++k) {
      py::object point = data[k];
      point[py::int_(1)] = current[py::int_(point[py::int_(1)])];
    }
  }
}

// The bar-stem chart of one sample: bars from the smallest magnitude up.
inline py::object pointwise_chart(py::handle names, py::handle values, py::handle scores, py::handle target,
                                  py::handle prediction) {
  py::object order = abs_order(scores);
  py::dict kw;
  kw["x"] = take(names, order);
  kw["y"] = take(as_doubles(scores), order);
  kw["value"] = take(values, order);
  py::object chart = vistrel("barstemplot")(**kw);
  tooltip4(chart);
  chart.attr("set_title")(predicted_actual(prediction, target));
  return chart.attr("render")();
}

// The typed parameters of the request `name`, for the method routed to.
inline std::vector<tk::Param> request_params(const char* name) {
  return testsuite::make_params(testsuite::find_request(name), true);
}

// An abstract hook: declared by the mixin, implemented by the host.
inline void abstract_hook(tk::Class& c, const std::string& cls, const std::string& hook) {
  c.def(hook, {tk::arg("X")},
        [cls, hook](tk::Call&) -> py::object {
          tk::raise(PyExc_NotImplementedError, hook + " is a hook of " + cls + " that the interpreter implements.");
        },
        "A hook the interpreter that mixes this analysis in implements.");
}

// The overall importance mixins, one design: `run` reads the split, asks
// the host's `hook` for (names, importances) and draws them through `viz`,
// bars from the smallest magnitude up.
struct ImportanceMixin {
  const char* cls;
  const char* hook;
  const char* viz;
  const char* run;
  const char* request;
  const char* key;
  const char* column;
  const char* title;
  const char* run_doc;
};

inline py::object importance_mixin(py::module_ m, const ImportanceMixin& spec) {
  using tk::arg;
  tk::Class c(m, spec.cls);
  abstract_hook(c, spec.cls, spec.hook);
  std::string title = spec.title;
  c.def_static(spec.viz, {arg("feature_names"), arg("feature_importance")},
               [title](tk::Call& call) {
                 py::object order = abs_order(call["feature_importance"]);
                 py::dict kw;
                 kw["x"] = take(call["feature_names"], order);
                 kw["y"] = take(as_doubles(call["feature_importance"]), order);
                 kw["orient"] = "horizontal";
                 py::object chart = vistrel("barplot")(**kw);
                 chart.attr("set_title")(title);
                 py::dict x;
                 x["axis_name"] = "Importance";
                 chart.attr("set_xaxis")(**x);
                 tooltip4(chart);
                 return py::object(chart.attr("render")());
               },
               "The rendered horizontal bar chart of the importances, from the smallest magnitude up\n"
               "(NaN last), so that drawing the largest k keeps the last k bars.");
  ImportanceMixin s = spec;
  c.def(spec.run, request_params(spec.request),
        [s](tk::Call& call) {
          py::object self = call.self();
          py::object X = read_split(self, call["dataset"])[0];
          py::tuple pair = unpack(self.attr(s.hook)(X), 2);
          py::dict value;
          value["Name"] = pair[0];
          value[s.column] = pair[1];
          py::object table = pandas_frame()(value);
          py::object options = self.attr(s.viz)(pair[0], pair[1]);
          return result(self, call, s.key, value, table, options);
        },
        spec.run_doc);
  return c.finish();
}

}  // namespace tarsic::interpret
