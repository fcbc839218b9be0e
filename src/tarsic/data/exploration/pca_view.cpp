// The PCA view: chosen features of a split projected on their principal
// components, with the loadings chart and the component scatter.
#include "tarsic/data/exploration/projection.hpp"

namespace py = pybind11;
namespace tk = tarsic::tk;
namespace v = tarsic::data::views;

namespace {

const char* kDoc =
    "Project chosen features of a split onto their principal components.\n\n"
    "Categorical features are encoded (not scaled) and numerical ones standardised; the\n"
    "combined matrix (categorical block first) goes to scikit-learn's PCA. Rows with a\n"
    "missing or infinite value in a chosen feature are left out; mixed features take no\n"
    "part in the PCA. The raw values of the projected rows are kept as `original_data`\n"
    "for the colours of `visualize_pca_scatter`.\n\n"
    "Parameters\n----------\n"
    "features : list or tuple of str, optional\n    The features; None takes every column of the dataset.\n"
    "n_components : int, optional\n    Components to keep (at most the combined columns); None takes one per\n"
    "    chosen feature.\n"
    "dataset : str, default 'main'\n    The split.\n"
    "sample_size : int, optional\n    The most rows used, drawn before cleaning; None uses every row.\n"
    "categorical_encoding : str, default 'ordinal'\n    'ordinal' (one code column per feature) or 'onehot' (first category dropped).\n"
    "random_state : int, default 0\n    Seed of the row draw (numpy's process-wide generator) and of the PCA.\n\n"
    "Returns\n-------\nValidationResult with key 'data_pca_view': its table holds the scores (columns\n"
    "'PC1', 'PC2', ...), its options the loadings heatmap and the explained-variance bars.";

// `components` has a row per component and a column per input name, so n_components must equal its
// row count and feature_names its column count. run passes the values of the fitted PCA, which
// agree.
py::object loadings(tk::Call& call) {
  py::object mc = v::mc();
  py::object comp_names = v::names("PC", call["n_components"].cast<py::ssize_t>());
  py::dict hk;
  hk["col_names"] = call["feature_names"];
  hk["row_names"] = comp_names;
  py::object heat = mc.attr("heatmap")(call["components"], **hk);
  heat.attr("set_title")("PCA Loadings");
  v::tooltip(heat);
  py::dict bk;
  bk["x"] = comp_names;
  // The ratios are fractions of the total variance; 0.62 becomes a bar of 62.
  bk["y"] = v::as_float(call["explained_variance"]).attr("__mul__")(100);
  py::object bars = mc.attr("barplot")(**bk);
  v::name_axes(bars, py::str("Components"), py::str("Explained Variance (%)"));
  v::tooltip(bars);
  // Charts and the entries of subplots_position are matched by order: the first entry places the
  // bars, the second the heatmap. Reordering one list means reordering the other.
  py::list charts;
  charts.append(bars);
  charts.append(heat);
  py::dict sk;
  sk["subplots_grid"] = tk::lookup("builtins.list")(py::make_tuple(10, 10));
  sk["subplots_position"] = tk::lookup("json.loads")("[[[1, 10], [7, 10]], [[1, 10], [0, 6]]]");
  py::object fig = mc.attr("SubPlots")(charts, **sk);
  fig.attr("set_title")("PCA Loadings");
  py::dict tb;
  tb["tool_list"] = tk::lookup("json.loads")("[\"saveAsImage\"]");
  fig.attr("set_toolbox")(**tb);
  py::dict vm;
  vm["calculable"] = true;
  fig.attr("set_visualmap")(**vm);
  return fig.attr("render")();
}

// Projects the cleaned rows, stores their raw values for later colouring, then builds the table
// and the loadings chart from the fitted PCA.
py::object run(tk::Call& call) {
  py::object self = call.self(), dataset = self.attr("dataset");
  py::dict inputs = call.inputs();
  // Kept apart from `inputs`, so resolving None to a number does not alter the recorded arguments.
  py::object requested = call["n_components"];
  if (requested.is_none()) {
    // one component per chosen feature, mixed ones counted
    py::object features = call.none("features") ? dataset.attr("all_feature_names") : call["features"];
    requested = py::int_(py::len(py::list(features)));
  }
  v::Projection pr = v::project_input(dataset, call);
  const py::ssize_t width = pr.combined.attr("shape")[py::int_(1)].cast<py::ssize_t>();
  py::dict pk;
  // The combined matrix can be narrower than the request, and PCA refuses more components than
  // columns. Five features with one mixed, under ordinal encoding, ask for 5 but give 4 columns,
  // so 4 are kept. One-hot encoding changes the width too: a feature with three categories yields
  // two columns.
  pk["n_components"] = std::min(requested.cast<py::ssize_t>(), width);
  pk["random_state"] = call["random_state"];
  py::object pca = tk::lookup("sklearn.decomposition.PCA")(**pk);
  py::object scores = pca.attr("fit_transform")(pr.combined);
  // Stored only once the fit has succeeded, so a failing fit leaves the previous run's values in
  // place. Scores and raw values both have one row per cleaned row, in the same order, and the
  // scatter picks colours by row number on that basis.
  v::keep_original(self, pr);
  // The column names are counted from the scores themselves, since pandas raises when labels and
  // columns differ in number.
  const py::ssize_t k = scores.attr("shape")[py::int_(1)].cast<py::ssize_t>();
  py::dict tk_;
  tk_["columns"] = v::names("PC", k);
  py::object table = tk::lookup("pandas.DataFrame")(scores, **tk_);
  py::dict lk;
  // The names are those of the combined columns, not the chosen features: the categorical block
  // comes first, one-hot columns are named one by one, and mixed features are absent.
  lk["components"] = pca.attr("components_");
  lk["feature_names"] = pr.names_out;
  lk["n_components"] = pca.attr("n_components_");
  lk["explained_variance"] = pca.attr("explained_variance_ratio_");
  py::dict fields;
  fields["inputs"] = inputs;
  fields["table"] = table;
  // Looked up on the instance, so a Python subclass that overrides the static method gets its own
  // chart here.
  fields["options"] = self.attr("_visualize_pca_loadings")(**lk);
  return v::result(self, fields);
}

}  // namespace

PYBIND11_MODULE(pca_view, m) {
  m.doc() = "The PCA view of a dataset split.";
  using tk::arg;
  using tk::Type;
  tk::Class c(m, "PcaView");
  c.doc("Chosen features of a dataset split projected on their principal components.");
  c.def("__init__", {arg("dataset")}, v::keep("data_pca_view"));
  c.def("run",
        {arg("features", py::none()), arg("n_components", py::none()).typed(Type::Int),
         arg("dataset", "main").typed(Type::Str), arg("sample_size", py::none()).typed(Type::Int),
         arg("categorical_encoding", "ordinal").typed(Type::Str), arg("random_state", 0).typed(Type::Int)},
        run, kDoc);
  // The four names are both the keywords run passes and the keys that loadings reads.
  c.def_static("_visualize_pca_loadings",
               {arg("components"), arg("feature_names"), arg("n_components"), arg("explained_variance")}, loadings,
               "The loadings heatmap (a row per component, a column per input name) beside the\n"
               "explained-variance bars (percent), as one rendered chart.");
  // The prefix must match the one run gives the table columns, so that component index 0 is called
  // PC1 in both. A run is needed beforehand only when feature_color is given, because only then is
  // original_data read.
  c.def("visualize_pca_scatter", v::scatter_params(),
        [](tk::Call& call) -> py::object { return v::component_scatter(call, {"PC", "PC Scatter Plot"}); },
        v::scatter_doc());
  c.finish();
}
