// Reliability comparison: every model's reliability test with one set of
// arguments, their average widths and coverages side by side.
#include "frame.hpp"

namespace c = tarsic::testsuite::compare;
namespace h = tarsic::testsuite::held;
namespace py = pybind11;
namespace tk = tarsic::tk;

namespace {

const char* kRunDoc =
    "Compares the reliability of several models under data shifts by evaluating their\n"
    "prediction intervals or sets, gathering each model's average width and coverage.\n\n"
    "Parameters\n----------\n"
    "train_dataset : str, default 'test'\n"
    "    Split used to train and calibrate, one of 'main', 'train', 'test'.\n"
    "test_dataset : str, default 'test'\n    Split used for the evaluation, one of 'main', 'train', 'test'.\n"
    "test_size : float, default 0.5\n"
    "    Share of the data used as test set when train_dataset equals test_dataset; between 0 and 1.\n"
    "alpha : float, default 0.1\n    Target miscoverage rate of the intervals or sets; between 0 and 1.\n"
    "max_depth : int, default 5\n"
    "    Maximum depth of the boosted trees used for quantile regression; regression tasks only.\n"
    "random_state : int, default 0\n    Random seed for reproducible results.\n\n"
    "Returns\n-------\nValidationResult with key 'compare_reliability'\n"
    "    data : the dataset's name; model : the list of model names.\n"
    "    value : dict\n        {model name: that model's value (\"interval\", \"data_info\")}.\n"
    "    table : DataFrame\n"
    "        The reliability metrics, average width and coverage included, side by side per model.\n"
    "    options : dict\n"
    "        \"width\": bar chart of the empirical widths across models; \"coverage\": bar chart\n"
    "        of the empirical coverage across models.";

// ravel flattens whatever shape the selection has, so each model contributes a one-dimensional
// array with one value per table row.
py::object column(py::handle table, const char* name) {
  return h::np().attr("asarray")(py::reinterpret_borrow<py::object>(table)[name]).attr("ravel")();
}

// Walks `names` and not the dict, so the bars follow the model list; every name must be a key of
// `scores`. Each entry of y is itself an array, as built by column.
py::object bars(const py::list& names, const py::dict& scores, const char* axis, const char* title) {
  py::list y;
  for (auto n : names) y.append(scores[n]);
  py::object bar = h::mc().attr("barplot")(py::arg("x") = names, py::arg("y") = y, py::arg("orient") = "vertical");
  bar.attr("set_yaxis")(py::arg("axis_name") = axis);
  py::dict line;
  line["show"] = false;
  // Only the line of the first y axis is switched off; the axis name set above is a separate
  // option and stays.
  py::setattr(bar.attr("yAxis")[py::int_(0)], "axisLine", line);
  bar.attr("set_tooltip")(py::arg("precision") = 4);
  bar.attr("set_title")(py::str(title));
  bar.attr("set_legend")();
  // Rendered last, so that the settings made above are all in the returned options.
  return bar.attr("render")();
}

// Builds one ReliabilityTest per model and runs it to the end before the next. Values, widths and
// coverages are filed under the model name, which models_of has already made sure is unique, while
// the tables stay in list order for joined. A failure in any model leaves the loop at once, and no
// result is returned for the models already done.
py::object run(tk::Call& call) {
  py::object self = call.self();
  c::Models ms = c::models_of(self);
  py::dict values, widths, coverages;
  py::list tables;
  for (std::size_t i = 0; i < ms.models.size(); ++i) {
    py::object name = ms.names[i];
    // Every model gets the same split names, test_size and random_state, so differences between
    // the columns come from the models and not from differing arguments.
    py::object r = c::single(self, "tarsic.testsuite.diagnose.reliability.ReliabilityTest", ms.models[i])
                       .attr("run")(py::arg("train_dataset") = call["train_dataset"],
                                    py::arg("test_dataset") = call["test_dataset"],
                                    py::arg("test_size") = call["test_size"], py::arg("alpha") = call["alpha"],
                                    py::arg("max_depth") = call["max_depth"],
                                    py::arg("random_state") = call["random_state"]);
    py::object table = r.attr("table");
    values[name] = r.attr("value");
    tables.append(table);
    // These two column names must match the ones in the single test's table; a missing column
    // raises a KeyError here, after that model has run.
    widths[name] = column(table, "Avg.Width");
    coverages[name] = column(table, "Avg.Coverage");
  }
  py::dict options;
  // The options are a dict of two rendered charts here, not a single chart, so a reader has to
  // pick "width" or "coverage" first.
  options["width"] = bars(ms.names, widths, "Width", "Empirical Width");
  options["coverage"] = bars(ms.names, coverages, "Coverage", "Empirical Coverage");
  return c::result(self, call, ms, values, c::joined(ms.names, tables), options);
}

// Bars of several models over shared categories: the first top_n of each,
// model after model, reversed so the last model's last category comes first.
py::object visualize_1d_categorical_multi(tk::Call& call) {
  // Used as the end of Python slices: with 10, a model with 4 categories keeps all 4 and one with
  // 25 keeps the first 10. Nothing is sorted here, so "first" means the order in which the caller
  // passed the categories.
  const long top_n = call.as<long>("top_n");
  // The object dtype keeps ticks of mixed kinds, such as numbers and text, from being converted to
  // one common type.
  py::object labels = call["labels"], ticks = h::np().attr("asarray")(call["ticks"], py::arg("dtype") = "object");
  py::list xs, ys, ls;
  // an object, not an accessor: the accessor would keep only a borrowed
  // handle to the temporary array, gone before it is read
  auto head = [&](py::handle seq) -> py::object {
    py::object all = h::np().attr("asarray")(seq);
    return all[py::slice(py::int_(0), py::int_(top_n), py::none())];
  };
  // The models come in the insertion order of `scores`, and `labels` must hold each of its keys.
  // The ticks are shared, so they are added again for every model; scores, labels and ticks need
  // equal lengths, or the flattened arrays no longer line up.
  for (auto kv : call["scores"].attr("items")()) {
    py::object model = kv[py::int_(0)];
    py::object model_labels = labels[model];
    xs.append(ticks[py::slice(py::int_(0), py::int_(top_n), py::none())]);
    ys.append(head(kv[py::int_(1)]));
    ls.append(h::np().attr("asarray")(model_labels, py::arg("dtype") = "object")[py::slice(
        py::int_(0), py::int_(top_n), py::none())]);
  }
  // With models A and B, ticks p, q, r and top_n 2, the joined x is p, q, p, q and the labels A,
  // A, B, B; reversed they become q, p, q, p and B, B, A, A. All three arrays go through the same
  // reversal, so each bar keeps its score and label.
  auto flat_reversed = [&](const py::list& parts, const char* dtype) {
    // numpy refuses to concatenate an empty list, so without any model an empty array of the
    // wanted dtype is used instead.
    py::object all = parts.empty() ? h::np().attr("array")(py::list(), py::arg("dtype") = dtype)
                                   : h::np().attr("concatenate")(parts).attr("astype")(dtype);
    // The conversion to an object evaluates the slice while the raveled temporary still exists;
    // returning the accessor itself would leave it pointing at a freed array.
    return py::object(all.attr("ravel")()[py::slice(py::none(), py::none(), py::int_(-1))]);
  };
  py::object bar = h::mc().attr("barplot")(py::arg("x") = flat_reversed(xs, "object"),
                                           py::arg("y") = flat_reversed(ys, "float64"),
                                           py::arg("label") = flat_reversed(ls, "object"),
                                           py::arg("orient") = call["orient"]);
  bar.attr("set_yaxis")(py::arg("axis_name") = call["metric"]);
  // The whole x axis is hidden, whereas the y axis below loses only its line.
  py::setattr(bar.attr("xAxis")[py::int_(0)], "show", py::bool_(false));
  py::dict line;
  line["show"] = false;
  py::setattr(bar.attr("yAxis")[py::int_(0)], "axisLine", line);
  bar.attr("set_tooltip")(py::arg("precision") = 4);
  bar.attr("set_title")(call["name"]);
  bar.attr("set_legend")();
  return bar.attr("render")();
}

}  // namespace

PYBIND11_MODULE(reliability, m) {
  m.doc() = "Reliability comparison.";
  tk::Class cls = c::compare_class(m, "CompareReliability", "compare_reliability", "Reliability Comparison",
                                   "CompareReliability: several models' interval widths and coverages.", false);
  using tk::arg;
  // The first five arguments have no default and so must come before orient and top_n. Being
  // static, the method takes its data from the arguments alone and needs no model list or dataset.
  cls.def_static("_visualize_1D_categorical_multi",
                 {arg("scores"), arg("ticks"), arg("labels"), arg("name"), arg("metric"),
                  arg("orient", "vertical").typed(tk::Type::Str), arg("top_n", 10).typed(tk::Type::Int)},
                 visualize_1d_categorical_multi,
                 "Bars of several models' scores over shared categories (the first top_n of each),\n"
                 "model after model and reversed. Returns the chart options.");
  // The parameters keep their declared order here; no reordering through params_in_order takes
  // place.
  cls.def("run", h::run_params("compare_reliability"), run, kRunDoc);
  cls.finish();
}
