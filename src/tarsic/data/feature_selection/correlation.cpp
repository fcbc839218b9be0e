// Feature selection by the absolute association of each feature with the
// target.
#include "tarsic/data/feature_selection/selector.hpp"

namespace py = pybind11;
namespace tk = tarsic::tk;
namespace data = tarsic::data;

namespace {

py::object run_body(py::module_ m, tk::Call& call) {
  py::object ds = call.self().attr("dataset");
  const data::selector::Split s = data::selector::read(ds, call["dataset"]);
  py::list names = py::reinterpret_steal<py::list>(PySequence_List(ds.attr("feature_names").ptr()));
  py::dict kw;
  kw["data"] = s.X;
  kw["features"] = names;
  kw["target"] = s.y;
  kw["feature_names"] = names;
  kw["feature_types"] = py::reinterpret_steal<py::list>(PySequence_List(ds.attr("feature_types").ptr()));
  kw["target_type"] = ds.attr("all_feature_types")[ds.attr("target_feature_index")];
  // the target's column of the association matrix only, in one pass
  py::object scores = tk::import("numpy").attr("abs")(m.attr("calculate_target_corr")(**kw));
  return data::selector::result(call, scores, "Feature Selection (Correlation)");
}

const char* kRunDoc =
    "Select the model features whose absolute association with the target exceeds the\n"
    "threshold.\n\n"
    "Parameters\n----------\n"
    "dataset : str, default 'train'\n    The split: 'main', 'train', 'test' or an extra dataset.\n"
    "threshold : float, default 0.2\n    A feature is selected when its score is strictly above it.\n"
    "random_state : int, default 0\n    Recorded only: the selection draws nothing.\n\n"
    "Method\n------\n"
    "Each feature is measured against the target over all rows of the split, as\n"
    "calculate_corr measures the pair (feature, target), by calculate_target_corr in\n"
    "one pass: Pearson's correlation for two numerical columns, the correlation\n"
    "ratio for a numerical and a categorical one, the symmetric uncertainty coefficient\n"
    "for two categorical ones. The score is its absolute value; a feature without a\n"
    "number (a constant column) is never selected and ranks last.\n\n"
    "Returns\n-------\n"
    "ValidationResult with key 'data_fs_corr':\n"
    "value : {'selected': the names above the threshold, in feature order}\n"
    "table : 'Name', 'Importance' (the score), 'Selected', ranked by descending score (NaN\n"
    "    last), row labels the feature positions\n"
    "options : horizontal bars of the scores with the threshold as a dashed line.";

}  // namespace

PYBIND11_MODULE(correlation, m) {
  m.doc() = "Feature selection by correlation with the target.";
  m.attr("calculate_corr") = tk::lookup("tarsic.data.utils.correlation.calculate_corr");
  m.attr("calculate_target_corr") = tk::lookup("tarsic.data.utils.correlation.calculate_target_corr");
  data::selector::define_module(m, "feature_select_corr", "FeatureSelectCORR",
                                "Selects features by their absolute association with the target.", "data_fs_corr",
                                run_body, kRunDoc);
}
