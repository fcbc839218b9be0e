// The dataset's drift-test component: feature-by-feature distances between
// two splits, or between row subsets of them.
#include "tarsic/data/component.hpp"

#include <tarsic_tk/categories.hpp>

namespace py = pybind11;
namespace tk = tarsic::tk;

namespace {

bool all_numerical(py::handle dataset) {
  py::object categorical = tk::import("tarsic.utils.constants").attr("CATEGORICAL");
  for (auto t : dataset.attr("feature_types"))
    if (py::reinterpret_borrow<py::object>(t).equal(categorical)) return false;
  return true;
}

// The model features of one split, restricted to the given row positions.
// Numerical features are read straight from the table's buffers into one
// matrix of contiguous columns: the distances and charts read column by
// column, and a row-major copy would be scattered and gathered again.
py::object sample(py::handle dataset, py::handle split, py::handle rows, const char* argument) {
  py::object positions = py::none();
  if (py::hasattr(dataset, "_numeric_data") && all_numerical(dataset)) {
    py::dict kw;
    kw["dataset"] = split;
    if (!rows.is_none()) {
      // positions count from the split's first row; a negative one is no position
      const long long n = dataset.attr("_split_length")(**kw).cast<long long>();
      positions = tk::check_positions(rows, argument, n);
    }
    kw["names"] = py::list(dataset.attr("feature_names"));
    kw["rows"] = positions;
    py::object X = dataset.attr("_numeric_data")(**kw);
    if (!X.is_none()) return X;
  }
  py::dict kw;
  kw["dataset"] = split;
  py::tuple xyw = dataset.attr("get_X_y_data")(**kw);
  py::object X = tk::import("numpy").attr("asarray")(xyw[0]);
  if (rows.is_none()) return X;
  if (positions.is_none()) positions = tk::check_positions(rows, argument, py::len(X));
  return X[positions];
}

// A column without one value in a sample has no distribution to compare.
void refuse_empty_columns(py::handle X, py::handle names, py::handle split, const char* argument) {
  py::object empty = tk::lookup("pandas.isna")(X).attr("all")(0);
  py::list flags = tk::import("numpy").attr("atleast_1d")(empty).attr("tolist")();
  py::list all(py::reinterpret_borrow<py::object>(names));
  if (py::len(X.attr("shape")) == 2 && X.attr("shape")[py::int_(0)].cast<long>() == 0)
    throw py::value_error("Argument '" + std::string(argument) + "': the sample of " +
                          py::repr(split).cast<std::string>() + " has no rows.");
  for (std::size_t j = 0; j < flags.size() && j < all.size(); ++j)
    if (py::bool_(flags[j]))
      throw py::value_error("Feature " + py::repr(all[j]).cast<std::string>() + " has only missing values in " +
                            py::repr(split).cast<std::string>() + " (argument '" + argument +
                            "'): there is no distribution to compare; impute or drop it first.");
}

}  // namespace

PYBIND11_MODULE(drift, m) {
  m.doc() = "The data drift test between two splits of a dataset.";
  const auto& a = tarsic::data::find(tarsic::data::analyses(), "data_drift_test");
  tk::Class c(m, a.cls);
  c.doc("Distances between the feature distributions of two samples of a dataset.");
  c.def("__init__", {tk::arg("dataset")}, tarsic::data::keep_dataset);
  c.def(
      "run", a.params(),
      [](tk::Call& call) -> py::object {
        py::object dataset = call.self().attr("dataset");
        py::object X = sample(dataset, call["dataset1"], call["sample_idx1"], "sample_idx1");
        py::object Y = sample(dataset, call["dataset2"], call["sample_idx2"], "sample_idx2");
        py::object features = dataset.attr("feature_names");
        refuse_empty_columns(X, features, call["dataset1"], "dataset1");
        refuse_empty_columns(Y, features, call["dataset2"], "dataset2");
        py::object name1 = call.none("name1") ? call["dataset1"] : call["name1"];
        py::object name2 = call.none("name2") ? call["dataset2"] : call["name2"];
        py::dict kw;
        kw["x_name"] = name1;
        kw["y_name"] = name2;
        kw["feature_names"] = py::list(dataset.attr("feature_names"));
        kw["feature_types"] = py::list(dataset.attr("feature_types"));
        for (const char* k : {"distance_metric", "psi_method", "psi_bins"}) kw[k] = call[k];
        py::tuple out = tk::lookup("tarsic.utils.gap_metrics.get_data_distance")(X, Y, **kw);
        // the density charts of categorical features name the categories their codes stand for
        py::object density = out[1].attr("get")("density");
        py::list types(dataset.attr("feature_types"));
        py::object categorical = tk::import("tarsic.utils.constants").attr("CATEGORICAL");
        if (py::isinstance<py::dict>(density))
          for (py::ssize_t j = 0; j < py::len(features) && j < static_cast<py::ssize_t>(types.size()); ++j)
            if (py::object(types[j]).equal(categorical) && density.contains(features[py::int_(j)]))
              tk::name_category_axis(dataset, features[py::int_(j)], density[features[py::int_(j)]]);
        py::object scores = out[0];
        py::dict value;
        value["Distance_Scores"] = scores;
        py::dict columns;
        columns["Feature"] = py::list(scores.attr("keys")());
        columns[call["distance_metric"]] = py::list(scores.attr("values")());
        py::object table = tk::lookup("pandas.DataFrame")(columns);
        py::dict res;
        res["data"] = dataset.attr("name");
        res["inputs"] = call.inputs();
        res["value"] = value;
        res["table"] = table;
        res["options"] = out[1];
        return tk::lookup("tarsic.utils.results.ValidationResult")("data_drift_test", **res);
      },
      "Compare the feature distributions of two splits (or of row subsets of them).\n\n"
      "Missing values are left out of each feature's distance and chart; so are infinite\n"
      "values, with a warning that names the features and counts them.\n\n"
      "Parameters\n----------\n"
      "dataset1, dataset2 : str, default 'train', 'test'\n    The two splits.\n"
      "sample_idx1, sample_idx2 : array of int, optional\n    Row positions within each split, from 0.\n"
      "name1, name2 : str, optional\n    Names of the two samples in the charts (default: the split names).\n"
      "distance_metric : str, default 'PSI'\n"
      "    The distance between the two distributions of each feature: 'PSI', 'WD1' or 'KS'.\n"
      "psi_method : str, default 'uniform'\n    How the PSI bins are cut: 'uniform' (equal widths) or 'quantile'.\n"
      "psi_bins : int, default 10\n    Number of PSI bins.\n\n"
      "Returns\n-------\nValidationResult with key 'data_drift_test'; value['Distance_Scores'] maps each\n"
      "feature to its distance, largest first; the table lists the same; the options hold\n"
      "the ranking chart under 'summary' and one density chart per feature under 'density'.");
  c.finish();
}
