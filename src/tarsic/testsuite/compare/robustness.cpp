// Robustness comparison: every model's robustness test with one set of
// arguments, the mean perturbed score of all models against the level.
#include "../diagnose/robustness_run.hpp"
#include "frame.hpp"

namespace c = tarsic::testsuite::compare;
namespace h = tarsic::testsuite::held;
namespace py = pybind11;
namespace tk = tarsic::tk;
namespace robust = tarsic::testsuite::held::robust;

namespace {

const char* kRunDoc =
    "Compares the robustness of several models: their scores on perturbed copies of a split.\n\n"
    "Every model sees the same perturbed rows (the noise of a repeat is fixed by the seed\n"
    "and the repeat): each copy is made once and predicted by every model, and each\n"
    "model's figures are those of its own robustness test.\n\n"
    "Parameters\n----------\n"
    "dataset : str, default 'test'\n    The split perturbed.\n"
    "metric : str, default None\n    None gives the task's default ('AUC' or 'MSE').\n"
    "n_repeats : int, default 10\n    Perturbed copies per level.\n"
    "perturb_features : str or tuple, default None\n    None or 'All Features' perturbs every feature.\n"
    "perturb_method : str, default 'normal'\n    'normal' or 'quantile'.\n"
    "noise_levels : float or tuple of float, default 0.1\n"
    "random_state : int, default 0\n\n"
    "Returns\n-------\nValidationResult with key 'compare_robustness'\n"
    "    data : the dataset's name; model : the list of model names.\n"
    "    value : dict\n        {model name: that model's robustness value}.\n"
    "    table : DataFrame\n        The models' robustness tables side by side.\n"
    "    options : dict\n"
    "        One line chart: the noise levels on x (level 0 the unperturbed score), the\n"
    "        mean score on y, one line per model.";

// Unlike a loop of separate runs, this builds all the tests first and hands them to run_many
// together, so the perturbed copies can be shared. The loop afterwards only unpacks the outcomes
// into the result's parts and the chart's three parallel lists.
py::object run(tk::Call& call) {
  py::object self = call.self();
  c::Models ms = c::models_of(self);
  py::dict values;
  py::list tables, x, y, label;
  // each perturbed copy made once, predicted by every model: the numbers
  // of each model's own robustness test (worst share 0.1)
  std::vector<py::object> tests;
  // The tests are built in list order, because an outcome is later matched to its name by index
  // alone.
  for (const py::object& model : ms.models)
    tests.push_back(c::single(self, "tarsic.testsuite.diagnose.robustness.RobustnessTest", model));
  std::vector<robust::Outcome> outcomes = robust::run_many(tests, robust::args_of(py::float_(0.1), call));
  py::object metric;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    py::object table = outcomes[i].table;
    values[ms.names[i]] = outcomes[i].value;
    tables.append(table);
    // the table: "Noise Level", the metric, "Std"; level 0 first
    py::list cols(table.attr("columns"));
    // The metric's name is taken from the table and not from the call, where it may be None. With
    // columns "Noise Level", "AUC", "Std" this gives "AUC", which also labels the y axis after the
    // loop. The column order of the table therefore matters here.
    metric = cols[1];
    // Tables with rows for levels 0 and 0.1 from two models give x as 0, 0.1, 0, 0.1, with y and
    // label growing in the same row order.
    for (auto v : table["Noise Level"].attr("tolist")()) x.append(v);
    for (auto v : table[metric].attr("tolist")()) y.append(v);
    // One label per table row keeps this list as long as x and y, whatever the number of levels.
    for (py::ssize_t k = 0; k < py::len(table); ++k) label.append(ms.names[i]);
  }
  py::object line = h::mc().attr("lineplot")(py::arg("x") = x, py::arg("y") = y, py::arg("label") = label);
  line.attr("set_xaxis")(py::arg("axis_name") = "Noise Level");
  line.attr("set_yaxis")(py::arg("axis_name") = metric);
  line.attr("set_tooltip")(py::arg("precision") = 4);
  line.attr("set_title")(py::str("Robustness Comparison"));
  line.attr("set_legend")();
  return c::result(self, call, ms, values, c::joined(ms.names, tables), line.attr("render")());
}

}  // namespace

PYBIND11_MODULE(robustness, m) {
  m.doc() = "Robustness comparison.";
  tk::Class cls = c::compare_class(m, "CompareRobustness", "compare_robustness", "Robustness Comparison",
                                   "CompareRobustness: several models' scores on perturbed copies of a split.", false);
  // The run's signature comes from the declared request, while the worst share is fixed inside run
  // and cannot be set by the caller.
  cls.def("run", h::run_params("compare_robustness"), run, kRunDoc);
  cls.finish();
}
