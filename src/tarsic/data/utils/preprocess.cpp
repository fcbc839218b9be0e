// Encode-and-scale of a feature matrix (one-hot categories, standardised
// columns) with its replayable transform, and removal of rows holding
// missing or infinite values.
#include <tarsic_tk/toolkit.hpp>

#include <cstdint>
#include <vector>

#include "core/table.hpp"

namespace py = pybind11;
namespace tk = tarsic::tk;
namespace core = tarsic::core;

namespace {

py::object np(const char* name) { return tk::import("numpy").attr(name); }

// X[:, idx] in Python terms. The list makes numpy copy the columns out in the order of `idx`; an
// empty list gives a matrix with the same rows and no columns, which hstack still accepts.
py::object columns(py::handle X, const py::list& idx) {
  return X[py::make_tuple(py::slice(py::none(), py::none(), py::none()), idx)];
}

// OneHotEncoder returns a sparse matrix by default, which numpy's hstack cannot join; an ordinary
// array has no `toarray` and passes through.
py::object dense(py::object m) { return py::hasattr(m, "toarray") ? m.attr("toarray")() : m; }

// Puts the numerical columns first and the indicators after them. With types categorical,
// numerical, categorical, `num` is [1] and `cat` is [0, 2], so column 1 of X becomes column 0 of
// the result. Fitting and replaying both go through here, which keeps their layouts alike.
py::object encode(py::handle X, const py::list& num, const py::list& cat, py::handle encoder) {
  // With no categorical column X goes through whole, in its own order, and `encoder`, which is
  // None then, is not touched.
  if (cat.empty()) return py::reinterpret_borrow<py::object>(X);
  py::list parts;
  parts.append(columns(X, num));
  parts.append(dense(encoder.attr("transform")(columns(X, cat))));
  return np("hstack")(parts);
}

}  // namespace

PYBIND11_MODULE(preprocess, m) {
  m.doc() = "Encode-and-scale and NaN cleaning shared by outlier detection and exploration.";
  py::module_ constants = tk::import("tarsic.utils.constants");
  m.attr("NUMERICAL") = constants.attr("NUMERICAL");
  m.attr("CATEGORICAL") = constants.attr("CATEGORICAL");
  m.attr("OneHotEncoder") = tk::lookup("sklearn.preprocessing.OneHotEncoder");
  m.attr("StandardScaler") = tk::lookup("sklearn.preprocessing.StandardScaler");
  using tk::arg;
  const std::string mod = "tarsic.data.utils.preprocess";

  py::object pre = tk::function(
      "preprocess_data", {arg("X"), arg("feature_types")},
      [m, mod](tk::Call& c) -> py::object {
        py::object X = np("array")(c["X"]);
        py::object numerical = m.attr("NUMERICAL"), categorical = m.attr("CATEGORICAL");
        py::list num, cat;
        int i = 0;
        for (auto t : c["feature_types"]) {
          if (py::reinterpret_borrow<py::object>(t).equal(numerical)) num.append(i);
          else if (py::reinterpret_borrow<py::object>(t).equal(categorical)) cat.append(i);
          // Advances for columns of other types too, so that `i` stays the column's position in X.
          ++i;
        }
        py::object encoder = py::none();
        if (!cat.empty()) {
          py::dict kw;
          // A column with categories a, b, c yields two indicators: a is 0 0, b is 1 0 and c is 0
          // 1.
          kw["drop"] = "first";
          encoder = m.attr("OneHotEncoder")(**kw);
          encoder.attr("fit")(columns(X, cat));
        }
        py::object encoded = encode(X, num, cat, encoder);
        py::object scaler = m.attr("StandardScaler")();
        scaler.attr("fit")(encoded);
        py::object scaled = scaler.attr("transform")(encoded);
        // The closure shares the fitted objects and the position lists of this call. Columns are
        // picked by position, so new rows need the column order of the X fitted on; a category not
        // seen in fitting makes the encoder raise.
        py::object transform = tk::function(
            "transform", {arg("X")},
            [num, cat, encoder, scaler](tk::Call& t) -> py::object {
              py::object Xn = np("array")(t["X"]);
              return scaler.attr("transform")(encode(Xn, num, cat, encoder));
            },
            "Encode and scale new rows of the same column layout with the fitted encoder\n"
            "and scaler (nothing is fitted again).");
        tk::place(transform, mod, "preprocess_data.<locals>.transform");
        return py::object(py::make_tuple(scaled, transform));
      },
      "Standardise a feature matrix: numerical columns as they are, then the one-hot\n"
      "indicators (first category dropped) of the categorical columns; other columns are\n"
      "left out when a categorical column exists.\n\n"
      "Returns\n-------\n(scaled_X, transform): the scaled matrix and a function applying the same\n"
      "encoding and scaling to new rows.");
  tk::place(pre, mod, "preprocess_data");
  m.attr("preprocess_data") = pre;

  py::object clean = tk::function(
      "clean_nan_inf", {arg("data"), arg("clean_features", py::none())},
      [](tk::Call& c) -> py::object {
        py::object df = tk::lookup("pandas.DataFrame")(c["data"]);
        py::object labels = df.attr("columns");
        // Kept apart from `check`, because an empty `check` can also come from an empty choice,
        // where no column is to be examined.
        bool all_cols = c.none("clean_features");
        std::vector<std::int64_t> check;
        if (!all_cols) {
          // Indexing positions instead of labels also resolves negative picks: of four columns,
          // [-1] gives 3.
          py::object where = np("arange")(py::len(labels));
          // positions of the chosen columns, also when labels repeat
          py::object picked = tk::lookup("pandas.Index")(where)[c["clean_features"]];
          for (auto p : picked) check.push_back(p.cast<std::int64_t>());
        }
        // Only plain numeric columns go through the float kernel: casting an
        // object column would turn texts such as "01" into the number 1.
        bool numeric = true;
        // One column that is not plain float or integer sends the whole table down the pandas
        // path, even when it is not among the chosen ones; booleans and pandas' extension types
        // count as such.
        for (auto dt : df.attr("dtypes")) {
          py::object dtype = py::reinterpret_borrow<py::object>(dt);
          char kind = py::isinstance(dtype, tk::lookup("numpy.dtype"))
                          ? py::str(dtype.attr("kind")).cast<std::string>()[0]
                          : 'O';
          numeric = numeric && (kind == 'f' || kind == 'i' || kind == 'u');
        }
        if (!numeric) {
          // cells that are no plain numbers: let pandas find the missing ones
          py::list both;
          both.append(np("inf"));
          both.append(py::float_(-HUGE_VAL));
          // Infinities become NaN first, so that dropna removes them in the chosen columns while
          // the other columns of kept rows show NaN.
          py::object f = df.attr("mask")(df.attr("isin")(both));  // no dtype guessing, unlike replace
          py::dict kw;
          if (!all_cols) kw["subset"] = labels[c["clean_features"]];
          return f.attr("dropna")(**kw).attr("values");
        }
        py::object values = df.attr("to_numpy")("float64");
        auto v = tk::view<double>(values);
        std::size_t rows = py::len(df), cols = py::len(labels);
        // Sized for the case that no row is dropped; the kept rows are packed at the front. With 5
        // rows, 3 columns and 4 rows kept, the first 12 of the 15 values are copied to the result.
        std::vector<double> out(rows * cols);
        std::size_t kept;
        {
          py::gil_scoped_release nogil;
          kept = core::clean_rows(v.data, rows, cols, check.data(), check.size(), all_cols, out.data());
        }
        py::array_t<double> result({static_cast<py::ssize_t>(kept), static_cast<py::ssize_t>(cols)});
        std::copy(out.begin(), out.begin() + kept * cols, result.mutable_data());
        return std::move(result);
      },
      "Drop the rows holding NaN, None or an infinity in the chosen columns (positions;\n"
      "None: every column). Columns keep their places; infinities of kept rows become NaN.");
  tk::place(clean, mod, "clean_nan_inf");
  m.attr("clean_nan_inf") = clean;
}
