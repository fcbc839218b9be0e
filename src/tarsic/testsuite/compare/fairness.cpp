// Fairness comparison: every model's group fairness test on its own copy of
// the configuration; the fairness panel reads "fairness" and "distance".
#include "frame.hpp"

namespace c = tarsic::testsuite::compare;
namespace h = tarsic::testsuite::held;
namespace py = pybind11;
namespace tk = tarsic::tk;

namespace {

const char* kRunDoc =
    "Compares the fairness of several models between the protected and reference groups.\n\n"
    "Parameters\n----------\n"
    "group_config : dict\n"
    "    Group name -> definition, as for the fairness test; every model works on its own copy.\n"
    "favorable_label : int, default 1\n    The favourable outcome, 1 or 0.\n"
    "dataset : str, default 'test'\n"
    "metric : str, default None\n    'AIR', 'SMD', 'PR' or 'RR'; None gives 'AIR' for classification, 'SMD' otherwise.\n"
    "threshold : float or int, default None\n"
    "    Drawn dashed on the fairness chart; None draws the metric's neutral value (1 for\n"
    "    the ratios, 0 for 'SMD').\n\n"
    "Returns\n-------\nValidationResult with key 'compare_fairness'\n"
    "    data : the dataset's name; model : the list of model names.\n"
    "    value : dict\n        {model name: that model's fairness value}.\n"
    "    table : DataFrame\n        The models' fairness tables side by side.\n"
    "    options : dict\n"
    "        \"fairness\": grouped bars of the metric (groups on x, one series per model);\n"
    "        \"distance\": grouped bars of each group's KS distance per model.";

// Builds one grouped bar chart from parallel lists, where entry i of x, y and label describes one
// bar. The chart is returned unrendered so that the caller can still add to it, as run does with
// the threshold line.
py::object grouped(const py::list& x, const py::list& y, const py::list& label, py::handle axis,
                   const std::string& title) {
  py::object bar = h::mc().attr("barplot")(py::arg("x") = x, py::arg("y") = y, py::arg("label") = label,
                                           py::arg("orient") = "vertical");
  bar.attr("set_yaxis")(py::arg("axis_name") = axis);
  bar.attr("set_tooltip")(py::arg("precision") = 4);
  bar.attr("set_title")(py::str(title));
  bar.attr("set_legend")();
  return bar;
}

// Runs the single-model fairness test for each model and flattens the results into two sets of
// parallel lists, one for the metric chart and one for the distance chart. The value dicts and
// tables are kept per model for the combined result.
py::object run(tk::Call& call) {
  py::object self = call.self();
  c::Models ms = c::models_of(self);
  py::object metric = call["metric"];
  // The default is settled once, from the first model, and passed to every test. All models are
  // thus scored by the same metric, which also names the chart's axis and picks the neutral line.
  if (metric.is_none())
    metric = py::str(h::is_classification(ms.models.front()) ? "AIR" : "SMD");
  py::object deepcopy = tk::lookup("copy.deepcopy");
  py::dict values;
  py::list tables, fx, fy, dx, dy, flabel, dlabel;
  for (std::size_t i = 0; i < ms.models.size(); ++i) {
    py::object name = ms.names[i];
    // The configuration is copied anew inside the loop, so changes one test makes to it cannot
    // reach the next model or the caller's dict. The threshold goes through as given, None
    // included.
    py::object r = c::single(self, "tarsic.testsuite.diagnose.fairness.FairnessTest", ms.models[i])
                       .attr("run")(py::arg("group_config") = deepcopy(call["group_config"]),
                                    py::arg("favorable_label") = call["favorable_label"],
                                    py::arg("dataset") = call["dataset"], py::arg("metric") = metric,
                                    py::arg("threshold") = call["threshold"]);
    py::object table = r.attr("table");
    py::dict value = r.attr("value");
    values[name] = value;
    tables.append(table);
    // The metric scores come from the table's first row, looked up by group name, so each key of
    // value must also be a column there. The distances come from value instead.
    py::object row = table.attr("iloc")[py::int_(0)];
    // Groups vary fastest: models A and B with groups g1 and g2 give fx = g1, g2, g1, g2 and
    // flabel = A, A, B, B.
    for (auto kv : value) {
      fx.append(kv.first);
      fy.append(row[kv.first]);
      flabel.append(name);
      dx.append(kv.first);
      dy.append(kv.second["distance"]);
      dlabel.append(name);
    }
  }
  py::object threshold = call["threshold"];
  // This default serves only the dashed line, as the tests have already run: 0.0 for SMD, 1.0 for
  // any other metric.
  if (threshold.is_none()) threshold = py::float_(metric.equal(py::str("SMD")) ? 0.0 : 1.0);
  py::object fair = grouped(fx, fy, flabel, metric, "Fairness Comparison");
  // The line must be added before render is called below, or the rendered options would lack it.
  fair.attr("add_hline")(threshold, py::arg("line_type") = "dashed", py::arg("color") = "red");
  py::object dist = grouped(dx, dy, dlabel, py::str("KS Distance"), "Distance Comparison");
  py::dict options;
  options["fairness"] = fair.attr("render")();
  options["distance"] = dist.attr("render")();
  // The tables were appended in model order, so they line up with ms.names by position.
  return c::result(self, call, ms, values, c::joined(ms.names, tables), options);
}

}  // namespace

PYBIND11_MODULE(fairness, m) {
  m.doc() = "Fairness comparison.";
  tk::Class cls = c::compare_class(m, "CompareFairness", "compare_fairness", "Fairness Comparison",
                                   "CompareFairness: several models' fairness between protected and reference "
                                   "groups.",
                                   false);
  cls.def("run", h::run_params("compare_fairness"), run, kRunDoc);
  cls.finish();
}
