// The coefficient table of a built-in linear model: every fitted coefficient
// of its encoded columns beside the column's name, as a table and a bar chart.
#include "../analysis.hpp"

#include <tarsic_tk/names.hpp>

namespace py = pybind11;
namespace tk = tarsic::tk;
namespace it = tarsic::interpret;

namespace {

const char* kRunDoc =
    "The fitted coefficients of the model's encoded columns.\n\n"
    "One coefficient per numerical feature and one per one-hot column of a categorical\n"
    "feature, in the model's coefficient order; the intercept is not shown.\n\n"
    "Parameters\n----------\n"
    "features : str or tuple of str, default None\n"
    "    The features whose coefficients are listed; None lists every feature.\n\n"
    "Returns\n-------\nValidationResult\n"
    "    key \"interpret_glm_coef\"; value {\"Name\" (the encoded column names), \"Coefficients\"};\n"
    "    table the same two columns in the model's order; options a horizontal bar chart\n"
    "    \"Model Coefficients\", from the smallest magnitude up.";

// Selection, lookup and layout all happen here, and the drawing is handed to the static
// _visualize_coef. The order of the main effects dictionary fixes the order of the table; the
// order of the names in the features argument has no influence on it.
py::object run(tk::Call& call) {
  py::object self = call.self();
  py::object features = call["features"];
  // A bare string must be wrapped, because a containment test on a str looks for substrings:
  // without the list, asking for "mileage" would also select a feature named "age".
  if (py::isinstance<py::str>(features)) {
    py::list one;
    one.append(features);
    features = one;
  }
  // Maps each feature to a record, from which "coefs" and "feature_names_out" are read below.
  py::dict mains = self.attr("model").attr("tarsic_effects_")["main_effect"];
  auto selected = [&](py::handle key) {
    if (features.is_none()) return true;
    int in = PySequence_Contains(features.ptr(), key.ptr());
    // A negative result means Python raised during the test. A TypeError, for instance from a
    // features value that is no container, is cleared and reported as a wrong argument type; other
    // errors travel on unchanged.
    if (in < 0) {
      if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
      PyErr_Clear();
      tk::raise_type("features", "str or tuple of str", features);
    }
    return in == 1;
  };
  // The two lists are filled by separate loops over the same dictionary with the same test, so
  // block i of names belongs to block i of coefs. Filter or reorder both loops alike, or names
  // will sit beside the wrong coefficients.
  py::list coefs, names;
  for (auto kv : mains)
    if (selected(kv.first)) coefs.append(kv.second["coefs"]);
  // names of no feature are passed over; with nothing left there is no table to show
  if (coefs.empty()) {
    py::list known;
    for (auto kv : mains) known.append(kv.first);
    tk::raise(PyExc_ValueError, "Argument 'features' names no feature of the model (" +
                                    py::repr(call["features"]).cast<std::string>() + "); its features are " +
                                    tk::names_text(known) + ".");
  }
  for (auto kv : mains)
    if (selected(kv.first)) names.append(kv.second["feature_names_out"]);
  py::object hstack = it::np().attr("hstack");
  // The blocks are joined end to end: one coefficient for a numerical feature followed by three
  // for a categorical one gives four rows.
  py::object coefficients = it::np().attr("asarray")(hstack(coefs), "float64");
  py::object column_names = hstack(names);
  py::dict value;
  value["Name"] = column_names;
  value["Coefficients"] = coefficients;
  py::object table = it::pandas_frame()(value);
  py::dict viz;
  viz["feature_names"] = column_names;
  viz["coefficients"] = coefficients;
  // The keys of viz must match the argument names declared for _visualize_coef in the module
  // block.
  py::object options = self.attr("_visualize_coef")(**viz);
  return it::result(self, call, "interpret_glm_coef", value, table, options);
}

py::object visualize(tk::Call& call) {
  // One permutation is applied to both names and coefficients, so each bar keeps its own name.
  // Sorting either one separately would break the pairing.
  py::object order = it::abs_order(call["coefficients"]);
  py::dict kw;
  kw["x"] = it::take(call["feature_names"], order);
  kw["y"] = it::take(call["coefficients"], order);
  kw["orient"] = "horizontal";
  py::object chart = it::vistrel("barplot")(**kw);
  chart.attr("set_title")("Model Coefficients");
  it::tooltip4(chart);
  py::dict x;
  x["axis_type"] = "value";
  chart.attr("set_xaxis")(**x);
  return chart.attr("render")();
}

}  // namespace

PYBIND11_MODULE(coef_table, m) {
  m.doc() = "Linear coefficient table.";
  using tk::arg;
  tk::Class c(m, "LinearCoefficients");
  c.def_static("_visualize_coef", {arg("feature_names"), arg("coefficients")}, visualize,
               "The rendered horizontal bar chart of the coefficients, from the smallest magnitude up.");
  c.def("run_coef", it::request_params("interpret_coef"), run, kRunDoc);
  c.finish();
}
