// Feature selection by the absolute association of each feature with the
// target.
#include "tarsic/data/feature_selection/selector.hpp"

#include <vector>

#include "core/association.hpp"
#include "core/parallel.hpp"

namespace py = pybind11;
namespace tk = tarsic::tk;
namespace core = tarsic::core;
namespace data = tarsic::data;

namespace {

// The split's model features and target as numbers straight from the
// dataset's buffers (the target the last column); None when the dataset
// cannot hand them over so, or a column is not held as plain numbers.
py::object numbers(py::handle ds, py::handle split, const py::list& names) {
  if (!py::hasattr(ds, "_numeric_data") || ds.attr("target_feature_name").is_none()) return py::none();
  py::list all(names.size());  // a new list: `names` names the result's rows
  for (std::size_t j = 0; j < names.size(); ++j) all[j] = names[j];
  all.append(ds.attr("target_feature_name"));
  py::dict kw;
  kw["dataset"] = split;
  kw["names"] = all;
  return ds.attr("_numeric_data")(**kw);
}

bool all_numerical(const py::list& types) {
  py::object numerical = tk::lookup("tarsic.utils.constants.NUMERICAL");
  for (auto t : types)
    if (!py::reinterpret_borrow<py::object>(t).equal(numerical)) return false;
  return true;
}

// Every feature and the target numerical: each worker gathers a column's
// split rows from the table's own buffer and measures it while it is in
// cache, so no matrix of the split is made. The same kernel as
// calculate_target_corr with Pearson's measure, so the same bits. None
// when the dataset cannot hand its columns over so.
py::object scores_in_place(py::handle ds, py::handle split, const py::list& names, const py::list& types,
                           py::handle target_type) {
  if (!py::hasattr(ds, "_numeric_columns") || ds.attr("target_feature_name").is_none()) return py::none();
  py::list all_types(types.size());
  for (std::size_t j = 0; j < types.size(); ++j) all_types[j] = types[j];
  all_types.append(target_type);
  if (!all_numerical(all_types)) return py::none();
  py::list all(names.size());
  for (std::size_t j = 0; j < names.size(); ++j) all[j] = names[j];
  all.append(ds.attr("target_feature_name"));
  py::dict kw;
  kw["dataset"] = split;
  kw["names"] = all;
  py::object got = ds.attr("_numeric_columns")(**kw);
  if (got.is_none()) return py::none();
  const py::list columns = got[py::int_(0)];
  const auto rows = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(got[py::int_(1)]);
  std::vector<core::AssocColumn> features;
  for (auto c : columns) {
    const py::array column = py::reinterpret_borrow<py::array>(c);
    // an equal dtype, not the same object: a dataset loaded from the store holds its own
    const py::dtype f8 = py::dtype::of<double>();
    if (!(column.dtype().is(f8) || column.dtype().equal(f8)) || column.ndim() != 1)
      throw std::logic_error("the dataset's numeric columns must be 1-D float64");
    core::AssocColumn a;
    a.values = static_cast<const double*>(column.data());
    a.stride = column.strides(0) / static_cast<py::ssize_t>(sizeof(double));
    a.rows = rows.data();
    features.push_back(a);
  }
  const core::AssocColumn target = features.back();
  features.pop_back();
  std::vector<double> scores;
  {
    py::gil_scoped_release nogil;
    scores = core::association_with(features, target, static_cast<std::size_t>(rows.size()),
                                    core::NumericMethod::Pearson, core::thread_budget());
  }
  return tk::to_numpy(scores);
}

py::object run_body(py::module_ m, tk::Call& call) {
  py::object ds = call.self().attr("dataset");
  py::list names = py::reinterpret_steal<py::list>(PySequence_List(ds.attr("feature_names").ptr()));
  py::list types = py::reinterpret_steal<py::list>(PySequence_List(ds.attr("feature_types").ptr()));
  py::object np = tk::import("numpy");
  py::object target_type = ds.attr("target_feature_name").is_none()
                               ? py::none()
                               : py::object(ds.attr("all_feature_types")[ds.attr("target_feature_index")]);
  py::object in_place = scores_in_place(ds, call["dataset"], names, types, target_type);
  if (!in_place.is_none())
    return data::selector::result(call, np.attr("abs")(in_place), "Feature Selection (Correlation)");
  py::dict kw;
  py::object direct = numbers(ds, call["dataset"], names);
  if (!direct.is_none()) {
    // column views of the one matrix: the target column is contiguous as well
    const py::ssize_t k = static_cast<py::ssize_t>(names.size());
    auto all = py::slice(py::none(), py::none(), py::none());
    kw["data"] = direct[py::make_tuple(all, py::slice(0, k, 1))];
    kw["target"] = direct[py::make_tuple(all, py::int_(k))];
  } else {
    const data::selector::Split s = data::selector::read(ds, call["dataset"]);
    kw["data"] = s.X;
    kw["target"] = s.y;
  }
  kw["features"] = names;
  kw["feature_names"] = names;
  kw["feature_types"] = types;
  kw["target_type"] = target_type;
  // the target's column of the association matrix only, in one pass
  py::object scores = np.attr("abs")(m.attr("calculate_target_corr")(**kw));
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
