/*
 * Runs an outlier detector from raw arguments to result. The body made by runner handles the
 * types, checks the threshold, applies the optional check, reads and encodes the split, lets the
 * detector's fit return a score function and passes that to finish. Cheap refusals thus come
 * before any data is read or model fitted. finish scores the raw rows through the very function it
 * puts in the result, so the flags and later scores follow one path.
 */
#include "frame.hpp"

namespace tarsic::data::outlier {

// Works on a copy, because the caller still needs the declared types and ranges for handle_types.
std::vector<tk::Param> untyped(const std::vector<tk::Param>& params) {
  std::vector<tk::Param> out = params;
  for (auto& p : out) {
    p.type = tk::Type::Any;
    p.ranged = false;  // bounds too are checked by handle_types, after every type
  }
  return out;
}

// Three separate passes fix which error is reported when several arguments are wrong: float
// conversion first, then exact types, then ranges. Converted floats are written back to call.args,
// from which the returned inputs are taken; the other arguments are only checked. None skips the
// range check where the parameter allows it.
py::dict handle_types(tk::Call& call, const std::vector<tk::Param>& declared) {
  for (const auto& p : declared)
    if (p.type == tk::Type::Float) call.args[p.name.c_str()] = py::float_(tk::to_float(call.raw[p.name.c_str()]));
  for (const auto& p : declared)
    if (p.type != tk::Type::Float && p.type != tk::Type::Any)
      tk::check_type(call.raw[p.name.c_str()], p.name.c_str(), p.type, p.allow_none);
  for (const auto& p : declared)
    if (p.ranged && !(p.allow_none && call.raw[p.name.c_str()].is_none()))
      tk::check_count(call.raw[p.name.c_str()], p.name, p.lo, p.hi);
  std::vector<std::string> names;
  for (const auto& p : declared) names.push_back(p.name);
  std::sort(names.begin(), names.end());
  py::dict inputs;
  for (const auto& n : names) inputs[n.c_str()] = call.args[n.c_str()];
  return inputs;
}

Split read_split(py::handle ds, py::handle dataset) {
  py::dict kw;
  kw["dataset"] = dataset;
  Split s;
  // Only the first item, the features, is taken; the detectors work without the target.
  s.X = ds.attr("get_X_y_data")(**kw)[py::int_(0)];
  py::dict pkw;
  pkw["feature_types"] = ds.attr("feature_types");
  py::object pair = tk::lookup("tarsic.data.utils.preprocess.preprocess_data")(s.X, **pkw);
  s.scaled = pair[py::int_(0)];
  s.transform = pair[py::int_(1)];
  return s;
}

py::object score_function(py::object transform, std::function<py::object(py::object)> score,
                          const char* module) {
  py::object f = tk::function(
      "decision_function", {tk::arg("data")},
      [transform, score](tk::Call& call) -> py::object {
        // Any later data passes through the captured transform first, so callers hand in raw rows,
        // never encoded ones. The score is flattened afterwards because finish masks rows with one
        // flag each.
        py::object Z = np("asarray")(transform(call["data"]), py::arg("dtype") = "float64");
        return np("asarray")(score(Z), py::arg("dtype") = "float64").attr("ravel")();
      },
      "Outlier scores of raw rows in the layout of the split's model features (higher is\n"
      "more unusual), with the encoder, scaler and model fitted in the run.");
  tk::place(f, module, "decision_function");
  return f;
}

py::object finish(py::handle self, py::handle ds, py::dict inputs, const Split& s, py::object func,
                  double threshold) {
  py::object scores = func(s.X);
  py::dict qkw;
  qkw["q"] = threshold;
  double cut = np("quantile")(scores, **qkw).cast<double>();
  // Strictly above the cut: scores 1, 2, 3, 4, 5 at level 0.75 give the cut 4 and flag only the 5.
  // At level 1 the cut is the maximum and nothing is flagged. A NaN score makes the quantile NaN,
  // which flags nothing either.
  py::object flags = scores.attr("__gt__")(py::float_(cut));
  // Being the exact complement, this mask puts each row in one of the two tables and in no other.
  py::object keep = np("logical_not")(flags);
  py::object positions = np("arange")(py::len(scores));
  py::object X = np("asarray")(s.X);
  py::list names = ds.attr("feature_names");
  auto table = [&](py::object mask) {
    py::dict kw;
    kw["columns"] = names;
    // The same mask picks rows and positions, so flags false, true, false, true give a table
    // indexed 1, 3.
    kw["index"] = positions[mask];
    return tk::lookup("pandas.DataFrame")(X[mask], **kw);
  };
  py::dict tables;
  tables["outliers"] = table(flags);
  tables["non-outliers"] = table(keep);

  py::object chart = tk::lookup("vistrel.histplot")(scores);
  py::dict kw;
  kw["axis_name"] = "Outlier Scores";
  chart.attr("set_xaxis")(**kw);
  kw["axis_name"] = "Counts";
  chart.attr("set_yaxis")(**kw);
  py::dict line;
  line["line_type"] = "dashed";
  line["color"] = "red";
  chart.attr("add_vline")(py::float_(cut), **line);
  chart.attr("set_title")("Score Distribution");
  py::dict tip;
  tip["precision"] = 4;
  chart.attr("set_tooltip")(**tip);
  py::dict hidden;
  hidden["show"] = false;
  py::setattr(chart.attr("yAxis")[py::int_(0)], "axisLine", hidden);
  py::object options = chart.attr("render")();

  py::dict rkw;
  rkw["key"] = self.attr("key");
  rkw["data"] = ds.attr("name");
  rkw["inputs"] = inputs;
  rkw["table"] = tables;
  rkw["func"] = func;
  rkw["options"] = options;
  return tk::lookup("tarsic.utils.results.ValidationResult")(**rkw);
}

tk::Body runner(std::vector<tk::Param> declared, Fit fit, Check check) {
  return [declared, fit, check](tk::Call& call) -> py::object {
    py::object self = call.self();
    py::dict inputs = handle_types(call, declared);
    // a quantile level; numpy's own refusal came only after the fit, without the argument's name
    const double threshold = call.as<double>("threshold");
    if (!(threshold >= 0.0 && threshold <= 1.0))
      tk::raise(PyExc_ValueError, "Argument 'threshold' must be a quantile level in [0, 1], got " +
                                      py::repr(call["threshold"]).cast<std::string>() + ".");
    // The check defaults to an empty function, which must not be called.
    if (check) check(call);
    py::object ds = self.attr("dataset");
    Split s = read_split(ds, call["dataset"]);
    // The detector gets self so that it can build its score function through its own
    // _wrapper_func.
    py::object func = fit(call, self, s);
    return finish(self, ds, inputs, s, func, call.as<double>("threshold"));
  };
}

void define_init(tk::Class& c, const char* key) {
  std::string k = key;
  c.def("__init__", {tk::arg("dataset")}, [k](tk::Call& call) -> py::object {
    py::object self = call.self();
    py::setattr(self, "dataset", call["dataset"]);
    py::setattr(self, "key", py::str(k));
    return py::none();
  });
}

}  // namespace tarsic::data::outlier
