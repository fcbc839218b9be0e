// The trivariate view: three columns of a split as a 3-D scatter, coloured by
// a fourth when asked.
#include "tarsic/data/exploration/scatter3d.hpp"

namespace py = pybind11;
namespace tk = tarsic::tk;
namespace v = tarsic::data::views;

namespace {

// The `run` docstring, which states the draw-before-cleaning order that `run` has to keep.
const char* kDoc =
    "Draw three columns of a split as a 3-D scatter, one point per row.\n\n"
    "Parameters\n----------\n"
    "feature_x, feature_y, feature_z : str\n    The columns of the three axes; they name the axes.\n"
    "feature_color : str, optional\n    A column colouring the points: a colour scale over the charted points for a\n"
    "    numerical column, a legend for a categorical one (a mixed column is refused).\n"
    "dataset : str, default 'main'\n    The split.\n"
    "sample_method : str, default 'random'\n    How rows are drawn when the split is larger than `sample_size`.\n"
    "sample_size : int, default 1000\n    The most rows charted (drawn before rows with missing or infinite values\n"
    "    are dropped); None charts every row.\n"
    "random_state : int, default 0\n    Seed of numpy's process-wide generator for the row draw.\n\n"
    "Returns\n-------\nValidationResult with key 'data_triple_view' whose options hold the 3-D chart.";

py::object run(tk::Call& call) {
  py::object self = call.self(), dataset = self.attr("dataset");
  py::dict inputs = call.inputs();
  // The three axis names are resolved before any row is drawn, so an unknown one is refused while
  // numpy's generator is still untouched.
  const py::ssize_t f1 = v::position(dataset, call["feature_x"], "feature_x"), f2 = v::position(dataset, call["feature_y"], "feature_y"),
                    f3 = v::position(dataset, call["feature_z"], "feature_z");
  py::object data = v::split_data(dataset, call["dataset"]);
  // Rows are drawn from the whole split and cleaned later, so the chart can hold fewer than asked:
  // 1000 drawn with 30 incomplete leaves 970.
  v::Draw draw = v::draw_rows(py::len(data), call["sample_size"], call["sample_method"], call["random_state"]);
  std::vector<py::ssize_t> cols = {f1, f2, f3};
  // -1 stands for no colour column, which the test after cleaning relies on.
  py::ssize_t fc = -1;
  py::object ctype = py::none(), colours = py::none();
  if (!call.none("feature_color")) {
    fc = v::position(dataset, call["feature_color"], "feature_color");
    cols.push_back(fc);
    ctype = v::type_at(dataset, fc);
    if (!v::is_type(ctype, "NUMERICAL") && !v::is_type(ctype, "CATEGORICAL"))
      v::refuse_type(call["feature_color"], ctype, "a coloured 3-D scatter");
  }
  // The colour column is cleaned together with the axes, so a row lacking only its colour goes too
  // and colours stay level with points. A column used both as axis and as colour is copied once
  // and found by its dataset position.
  v::Cleaned c = v::clean(data, draw.rows, cols);
  if (fc >= 0) {
    // Only a numerical colour needs a row, since colour_scale takes a minimum and maximum, which
    // numpy refuses on an empty array.
    if (v::is_type(ctype, "NUMERICAL"))
      v::require_rows(c, {call["feature_x"], call["feature_y"], call["feature_z"], call["feature_color"]});
    colours = v::is_type(ctype, "CATEGORICAL") ? v::category_texts(dataset, call["feature_color"], c.column(fc))
                                               : c.column(fc);
  }
  // Without a colour the name is None, and scatter3d then ignores the type and colours. The false
  // leaves the `sampling` setting out of the chart call.
  py::object chart = v::scatter3d(c.column(f1), c.column(f2), c.column(f3), call["feature_color"], ctype, colours,
                                  false);
  // The None title makes finish3d skip set_title.
  v::finish3d(chart, call["feature_x"], call["feature_y"], call["feature_z"], py::none());
  return v::chart_result(self, inputs, chart);
}

}  // namespace

PYBIND11_MODULE(triple_view, m) {
  m.doc() = "The trivariate view of a dataset split.";
  using tk::arg;
  using tk::Type;
  tk::Class c(m, "TripleView");
  c.doc("Three columns of a dataset split as a 3-D scatter.");
  c.def("__init__", {arg("dataset")}, v::keep("data_triple_view"));
  c.def("run",
        {arg("feature_x").typed(Type::Str), arg("feature_y").typed(Type::Str), arg("feature_z").typed(Type::Str),
         arg("feature_color", py::none()).typed(Type::Str), arg("dataset", "main").typed(Type::Str),
         arg("sample_method", "random").typed(Type::Str), arg("sample_size", 1000).typed(Type::Int).nullable(),
         arg("random_state", 0).typed(Type::Int)},
        run, kDoc);
  c.finish();
}
