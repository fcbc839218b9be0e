// The dataset's drift-test component: feature-by-feature distances between
// two splits, or between row subsets of them.
#include "tarsic/data/component.hpp"

#include <tarsic_tk/categories.hpp>

#include "core/density.hpp"
#include "core/parallel.hpp"
#include "core/table.hpp"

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
py::object sample(py::handle dataset, py::handle split, py::handle rows, const char* argument) {
  py::dict kw;
  kw["dataset"] = split;
  py::tuple xyw = dataset.attr("get_X_y_data")(**kw);
  py::object X = tk::import("numpy").attr("asarray")(xyw[0]);
  if (rows.is_none()) return X;
  // positions count from the split's first row; a negative one is no position
  return X[tk::check_positions(rows, argument, py::len(X))];
}

// The table's float columns of a split and the row positions into them of
// the sample (the split's rows, or those picked by `rows`).
struct Source {
  std::vector<py::array> columns;
  py::array_t<std::int64_t> rows;
  py::object split;
};

// The feature columns of a split (or only those named).
bool numeric_source(py::handle dataset, py::handle split, py::handle rows, const char* argument, Source& out,
                    py::object names = py::none()) {
  py::dict kw;
  kw["dataset"] = split;
  kw["names"] = names.is_none() ? py::list(dataset.attr("feature_names")) : names;
  out.split = py::reinterpret_borrow<py::object>(split);
  py::object got = dataset.attr("_numeric_columns")(**kw);
  if (got.is_none()) return false;
  py::object positions = got[py::int_(1)];
  // positions count from the split's first row; a negative one is no position
  if (!rows.is_none()) positions = positions[tk::check_positions(rows, argument, py::len(positions))];
  out.rows = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(positions);
  for (auto c : got[py::int_(0)]) out.columns.push_back(py::reinterpret_borrow<py::array>(c));
  return true;
}

// The splits that read the dataset's own table (an extra dataset has its own).
bool reads_own_table(py::handle split) {
  const std::string name = py::str(split);
  return name == "main" || name == "train" || name == "test";
}

// The source of the second split, with the columns of the first when both
// read the same table: its column look-ups, through the table's index,
// cost more than the gather at a few thousand rows.
bool same_table_source(py::handle dataset, py::handle split2, py::handle rows2, const Source& a, Source& b) {
  if (reads_own_table(a.split) && reads_own_table(split2) && !a.columns.empty()) {
    py::list first;
    first.append(py::list(dataset.attr("feature_names"))[0]);
    if (!numeric_source(dataset, split2, rows2, "sample_idx2", b, first)) return false;
    // the same first column read in place (a float column of the table): the same table
    if (b.columns[0].data() == a.columns[0].data() && b.columns[0].ptr() != nullptr &&
        b.columns[0].strides(0) == a.columns[0].strides(0) && b.columns[0].size() == a.columns[0].size()) {
      b.columns = a.columns;
      return true;
    }
    b = Source{};
  }
  return numeric_source(dataset, split2, rows2, "sample_idx2", b);
}

// The two samples of a drift test and, per sample, whether each feature
// has only missing values.
struct Samples {
  py::object X, Y;
  std::vector<bool> empty_x, empty_y;
  // infinite values per feature, left out by the gather (counted: the samples hold no others)
  bool counted = false;
  std::vector<std::size_t> infinite_x, infinite_y;
};

// Whether each column of X has only missing values (through pandas: any values).
std::vector<bool> empty_columns(py::handle X) {
  std::vector<bool> out;
  py::object empty = tk::lookup("pandas.isna")(X).attr("all")(0);
  py::list flags = tk::import("numpy").attr("atleast_1d")(empty).attr("tolist")();
  for (auto f : flags) out.push_back(py::reinterpret_borrow<py::object>(f).cast<bool>());
  return out;
}

// Whether the positions are the run of rows first, first + 1, ..., within a column of `size` rows.
bool row_run(const py::array_t<std::int64_t>& rows, py::ssize_t size) {
  const std::int64_t* r = rows.data();
  const py::ssize_t n = rows.size();
  if (n == 0 || r[0] < 0 || r[0] > size - n) return false;
  for (py::ssize_t i = 1; i < n; ++i)
    if (r[i] != r[0] + i) return false;
  return true;
}

// Both samples read where the table holds them, as matrix views of its memory: each sample
// a run of consecutive rows of the same float columns, which lie evenly spaced in one
// buffer (a frame's block of floats). No copy is made: one read of each column finds
// whether it has a value and whether it holds an infinite one. False where the table is
// not laid out so, or holds infinite values in the samples, which the gather leaves out
// as it copies (a report would copy the samples to leave them out).
bool table_views(const Source& a, const Source& b, Samples& out) {
  const std::size_t k = a.columns.size();
  if (k == 0 || b.columns.size() != k) return false;
  constexpr auto item = static_cast<py::ssize_t>(sizeof(double));
  const py::ssize_t size = a.columns[0].size();
  const auto* base = static_cast<const char*>(a.columns[0].data());
  const py::ssize_t spacing = k > 1 ? static_cast<const char*>(a.columns[1].data()) - base : size * item;
  if (spacing <= 0 || spacing % item != 0) return false;
  // views of one array, which the sample views keep (evenly spaced arrays of their own
  // could be let go while the samples are read)
  const py::handle owner = a.columns[0].base();
  if (!owner || owner.is_none()) return false;
  for (std::size_t j = 0; j < k; ++j) {
    const py::array& c = a.columns[j];
    if (c.ndim() != 1 || c.strides(0) != item || c.size() != size || b.columns[j].data() != c.data() ||
        !c.base().is(owner) || static_cast<const char*>(c.data()) != base + static_cast<py::ssize_t>(j) * spacing)
      return false;
  }
  if (!row_run(a.rows, size) || !row_run(b.rows, size)) return false;
  const std::ptrdiff_t col_step = spacing / item;
  const auto* first = reinterpret_cast<const double*>(base);
  const double* at[2] = {first + a.rows.data()[0], first + b.rows.data()[0]};
  const std::size_t m[2] = {static_cast<std::size_t>(a.rows.size()), static_cast<std::size_t>(b.rows.size())};
  struct Read {
    bool empty = false, infinite = false;
  };
  std::vector<Read> reads(2 * k);
  {
    py::gil_scoped_release nogil;
    tarsic::core::parallel_for(reads.size(), tarsic::core::thread_budget(), [&](std::size_t t) {
      const std::size_t s = t % 2;
      const double* x = at[s] + static_cast<std::ptrdiff_t>(t / 2) * col_step;
      const tarsic::core::PointScan scan = tarsic::core::scan_points(x, m[s]);
      // infinite values are missing ones to a distribution
      reads[t].empty = !scan.any_finite;
      reads[t].infinite = scan.any_infinite;
    });
  }
  for (const Read& r : reads)
    if (r.infinite) return false;
  for (std::size_t j = 0; j < k; ++j) {
    out.empty_x.push_back(reads[2 * j].empty);
    out.empty_y.push_back(reads[2 * j + 1].empty);
  }
  out.infinite_x.assign(k, 0);
  out.infinite_y.assign(k, 0);
  out.counted = true;
  const auto view = [&](std::size_t s) {
    py::array v(py::dtype::of<double>(), {static_cast<py::ssize_t>(m[s]), static_cast<py::ssize_t>(k)},
                {item, spacing}, at[s], owner);
    v.attr("flags").attr("writeable") = false;  // the table's own memory
    return v;
  };
  out.X = view(0);
  out.Y = view(1);
  return true;
}

// Both samples of numerical features read in place where the table allows
// (above), else in one matrix of contiguous columns, the first sample's rows
// above the second's, gathered straight from the table's buffers with their
// missing values counted on the way: the distances read column by column,
// and each density chart pools a column of both samples, here already in
// place. The samples are views of it. False when a feature is not held as
// plain numbers.
bool stacked_samples(py::handle dataset, py::handle split1, py::handle rows1, py::handle split2, py::handle rows2,
                     Samples& out) {
  if (!py::hasattr(dataset, "_numeric_columns") || !all_numerical(dataset)) return false;
  Source a, b;
  if (!numeric_source(dataset, split1, rows1, "sample_idx1", a) || !same_table_source(dataset, split2, rows2, a, b))
    return false;
  if (table_views(a, b, out)) return true;
  const std::size_t n1 = static_cast<std::size_t>(a.rows.size()), n2 = static_cast<std::size_t>(b.rows.size());
  const std::size_t k = a.columns.size(), n = n1 + n2;
  py::array_t<double, py::array::f_style> Z({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(k)});
  double* z = Z.mutable_data();
  struct Job {
    const double* src;
    std::ptrdiff_t step;
    const std::int64_t* rows;
    std::size_t m;
    double* dst;
    tarsic::core::GatherCounts counts{};
  };
  std::vector<Job> jobs;
  const auto step = static_cast<py::ssize_t>(sizeof(double));
  for (std::size_t j = 0; j < k; ++j) {
    const auto add = [&](const py::array& c, const py::array_t<std::int64_t>& r, std::size_t m, double* dst) {
      jobs.push_back({static_cast<const double*>(c.data()), c.strides(0) / step, r.data(), m, dst});
    };
    add(a.columns[j], a.rows, n1, z + j * n);
    add(b.columns[j], b.rows, n2, z + j * n + n1);
  }
  {
    py::gil_scoped_release nogil;
    tarsic::core::parallel_for(jobs.size(), tarsic::core::thread_budget(), [&](std::size_t t) {
      Job& g = jobs[t];
      g.counts = tarsic::core::gather_infinite_as_missing(g.src, g.step, g.rows, g.m, g.dst);
    });
  }
  for (std::size_t j = 0; j < k; ++j) {
    const Job &x = jobs[2 * j], &y = jobs[2 * j + 1];
    out.empty_x.push_back(x.counts.missing == x.m);
    out.empty_y.push_back(y.counts.missing == y.m);
    out.infinite_x.push_back(x.counts.infinite);
    out.infinite_y.push_back(y.counts.infinite);
  }
  out.counted = true;
  const py::ssize_t m1 = static_cast<py::ssize_t>(n1), m = static_cast<py::ssize_t>(n);
  out.X = Z[py::slice(0, m1, 1)];
  out.Y = Z[py::slice(m1, m, 1)];
  return true;
}

// A column without one value in a sample has no distribution to compare.
void refuse_empty_columns(py::handle X, const std::vector<bool>& flags, py::handle names, py::handle split,
                          const char* argument) {
  py::list all(py::reinterpret_borrow<py::object>(names));
  if (py::len(X.attr("shape")) == 2 && X.attr("shape")[py::int_(0)].cast<long>() == 0)
    throw py::value_error("Argument '" + std::string(argument) + "': the sample of " +
                          py::repr(split).cast<std::string>() + " has no rows.");
  for (std::size_t j = 0; j < flags.size() && j < all.size(); ++j)
    if (flags[j])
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
        Samples both;
        if (!stacked_samples(dataset, call["dataset1"], call["sample_idx1"], call["dataset2"], call["sample_idx2"],
                             both)) {
          both.X = sample(dataset, call["dataset1"], call["sample_idx1"], "sample_idx1");
          both.Y = sample(dataset, call["dataset2"], call["sample_idx2"], "sample_idx2");
          both.empty_x = empty_columns(both.X);
          both.empty_y = empty_columns(both.Y);
        }
        py::object X = both.X, Y = both.Y;
        py::object features = dataset.attr("feature_names");
        refuse_empty_columns(X, both.empty_x, features, call["dataset1"], "dataset1");
        refuse_empty_columns(Y, both.empty_y, features, call["dataset2"], "dataset2");
        py::object name1 = call.none("name1") ? call["dataset1"] : call["name1"];
        py::object name2 = call.none("name2") ? call["dataset2"] : call["name2"];
        py::dict kw;
        kw["x_name"] = name1;
        kw["y_name"] = name2;
        kw["feature_names"] = py::list(dataset.attr("feature_names"));
        kw["feature_types"] = py::list(dataset.attr("feature_types"));
        for (const char* k : {"distance_metric", "psi_method", "psi_bins"}) kw[k] = call[k];
        if (both.counted) {
          // the gather left the infinite values out already: the report is told how many
          kw["infinite_x"] = py::cast(both.infinite_x);
          kw["infinite_y"] = py::cast(both.infinite_y);
        }
        py::tuple out = tk::lookup(both.counted ? "tarsic.utils.gap_metrics._data_distance_counted"
                                                : "tarsic.utils.gap_metrics.get_data_distance")(X, Y, **kw);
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
