// Robustness comparison: every model's robustness test with one set of
// arguments, the mean perturbed score of all models against the level.
#include "frame.hpp"

namespace c = tarsic::testsuite::compare;
namespace h = tarsic::testsuite::held;
namespace py = pybind11;
namespace tk = tarsic::tk;

namespace {

const char* kRunDoc =
    "Compares the robustness of several models: their scores on perturbed copies of a split.\n\n"
    "Every model sees the same perturbed rows: the noise of a repeat is fixed by the seed\n"
    "and the repeat.\n\n"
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

py::object run(tk::Call& call) {
  py::object self = call.self();
  c::Models ms = c::models_of(self);
  py::dict values;
  py::list tables, x, y, label;
  py::object metric;
  for (std::size_t i = 0; i < ms.models.size(); ++i) {
    py::object r = c::single(self, "tarsic.testsuite.diagnose.robustness.RobustnessTest", ms.models[i])
                       .attr("run")(py::arg("dataset") = call["dataset"], py::arg("threshold") = 0.1,
                                    py::arg("metric") = call["metric"], py::arg("n_repeats") = call["n_repeats"],
                                    py::arg("perturb_features") = call["perturb_features"],
                                    py::arg("perturb_method") = call["perturb_method"],
                                    py::arg("noise_levels") = call["noise_levels"],
                                    py::arg("random_state") = call["random_state"]);
    py::object table = r.attr("table");
    values[ms.names[i]] = r.attr("value");
    tables.append(table);
    // the table: "Noise Level", the metric, "Std"; level 0 first
    py::list cols(table.attr("columns"));
    metric = cols[1];
    for (auto v : table["Noise Level"].attr("tolist")()) x.append(v);
    for (auto v : table[metric].attr("tolist")()) y.append(v);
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
  cls.def("run", h::run_params("compare_robustness"), run, kRunDoc);
  cls.finish();
}
