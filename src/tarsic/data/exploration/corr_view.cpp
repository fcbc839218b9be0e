// The correlation view: the association matrix of chosen columns of a split
// and its heatmap.
#include "tarsic/data/exploration/views.hpp"

namespace py = pybind11;
namespace tk = tarsic::tk;
namespace v = tarsic::data::views;

namespace {

const char* kDoc =
    "Measure the pairwise association of chosen columns of a split and draw the matrix.\n\n"
    "Two numerical columns are measured by `method`, two categorical ones by the\n"
    "symmetric uncertainty coefficient (Theil's U), a numerical and a categorical one by\n"
    "the correlation ratio (a mixed column counts as categorical). Every pair uses the\n"
    "same rows: those without a missing or infinite value in any chosen column.\n\n"
    "Parameters\n----------\n"
    "features : list or tuple of str, optional\n    The columns, in the order of the matrix; None takes every column of the\n"
    "    dataset, the target included.\n"
    "dataset : str, default 'main'\n    The split.\n"
    "method : str, default 'pearson'\n    'pearson', 'spearman', 'kendall' (tau-b) or 'xicor' (Chatterjee's xi, the\n"
    "    larger of its two directions).\n"
    "sample_size : int, optional\n    The most rows used, drawn before cleaning; None uses every row.\n"
    "random_state : int, default 0\n    Seed of numpy's process-wide generator for the row draw.\n\n"
    "Returns\n-------\nValidationResult with key 'data_corr_view': its table is the matrix (rows and\n"
    "columns in the order of `features`), its options the heatmap.";

py::object run(tk::Call& call) {
  py::object self = call.self(), dataset = self.attr("dataset");
  py::dict inputs = call.inputs();
  py::list features(call.none("features") ? dataset.attr("all_feature_names") : call["features"]);
  py::object data = v::split_data(dataset, call["dataset"]);
  std::vector<py::ssize_t> positions;
  for (auto name : features) positions.push_back(v::position(dataset, name));
  v::Draw draw = v::draw_rows(py::len(data), call["sample_size"], py::none(), call["random_state"]);
  v::Cleaned c = v::clean(data, draw.rows, positions);
  // the helper reads the used columns only, described by their own names and types
  py::list names, types, all_types(dataset.attr("all_feature_types")), all_names(dataset.attr("all_feature_names"));
  for (py::ssize_t p : c.used) {
    names.append(all_names[static_cast<std::size_t>(p)]);
    types.append(all_types[static_cast<std::size_t>(p)]);
  }
  py::dict kw;
  kw["data"] = c.data;
  kw["features"] = features;
  kw["feature_names"] = names;
  kw["feature_types"] = types;
  kw["method"] = call["method"];
  py::object table = tk::lookup("tarsic.data.utils.correlation.calculate_corr")(**kw);
  py::dict hk;
  hk["row_names"] = features;
  hk["col_names"] = features;
  py::object chart = v::mc().attr("heatmap")(table.attr("values"), **hk);
  py::dict xk;
  xk["axisLabel_rotate"] = 90;
  chart.attr("set_xaxis")(**xk);
  v::tooltip(chart);
  chart.attr("set_title")("Correlation Heatmap");
  py::dict fields;
  fields["table"] = table;
  return v::chart_result(self, inputs, chart, fields);
}

}  // namespace

PYBIND11_MODULE(corr_view, m) {
  m.doc() = "The correlation view of a dataset split.";
  using tk::arg;
  using tk::Type;
  tk::Class c(m, "CorrView");
  c.doc("The association matrix of chosen columns of a dataset split, drawn as a heatmap.");
  c.def("__init__", {arg("dataset")}, v::keep("data_corr_view"));
  c.def("run",
        {arg("features", py::none()), arg("dataset", "main").typed(Type::Str),
         arg("method", "pearson").typed(Type::Str), arg("sample_size", py::none()).typed(Type::Int),
         arg("random_state", 0).typed(Type::Int)},
        run, kDoc);
  c.finish();
}
