// The fitting input both tree bases share: counts checked against the names
// and types, column ranges, and the seeded sample of rows.
#pragma once

#include "records.hpp"

namespace tarsic::fanova {

// Checks the lengths of `feature_names` and `feature_types` against the
// columns of X, then sets n_features_in_, min_, max_, unique_ and sample_
// on `self`. Returns X as a float64 C-ordered matrix.
inline py::object prepare_fit(py::object self, py::object X) {
  py::object a = np().attr("asarray")(X, "float64");
  if (py::int_(a.attr("ndim")).cast<int>() != 2) throw py::value_error("X must be a 2-D matrix of rows by features");
  a = np().attr("ascontiguousarray")(a);
  auto rows = py::int_(a.attr("shape")[py::int_(0)]).cast<std::int64_t>();
  auto p = py::int_(a.attr("shape")[py::int_(1)]).cast<std::int64_t>();
  for (const char* name : {"feature_names", "feature_types"}) {
    auto k = static_cast<std::int64_t>(py::len(self.attr(name)));
    if (k != p)
      throw py::value_error(std::string(name) + " has " + std::to_string(k) + " entries but X has " +
                            std::to_string(p) + " columns");
  }
  if (rows == 0) throw py::value_error("X has no rows");
  py::setattr(self, "n_features_in_", py::int_(p));
  py::object finite = np().attr("where")(np().attr("isfinite")(a), a, np().attr("nan"));
  {
    // an all-missing column has no range: nanmin warns and gives NaN, which is what we keep
    py::object warnings = tk::import("warnings");
    py::object ctx = warnings.attr("catch_warnings")();
    ctx.attr("__enter__")();
    warnings.attr("simplefilter")("ignore");
    py::setattr(self, "min_", np().attr("nanmin")(finite, 0));
    py::setattr(self, "max_", np().attr("nanmax")(finite, 0));
    ctx.attr("__exit__")(py::none(), py::none(), py::none());
  }
  py::object categorical = tk::lookup("tarsic.utils.constants.CATEGORICAL");
  py::list unique;
  py::list types = py::list(self.attr("feature_types"));
  for (std::int64_t j = 0; j < p; ++j) {
    py::object col = a[py::make_tuple(py::slice(py::none(), py::none(), py::none()), j)];
    if (py::object(types[static_cast<std::size_t>(j)]).equal(categorical)) {
      py::object u = np().attr("unique")(col);
      unique.append(u[np().attr("logical_not")(np().attr("isnan")(u))]);
    } else {
      unique.append(py::none());
    }
  }
  py::setattr(self, "unique_", unique);
  // the sample: its own generator, so numpy's global one is left alone
  auto size = py::int_(tk::lookup("operator.index")(self.attr("sample_size"))).cast<std::int64_t>();
  if (size <= 0) throw py::value_error("sample_size must be positive, got " + std::to_string(size));
  py::object sample = a;
  if (rows > size) {
    py::object rng = np().attr("random").attr("default_rng")(0);
    py::dict kw;
    kw["replace"] = false;
    py::object idx = np().attr("sort")(rng.attr("choice")(rows, size, **kw));
    sample = np().attr("ascontiguousarray")(a[idx]);
  }
  py::setattr(self, "sample_", sample);
  return a;
}

// X with the extractor's own missing-value marker (`_missing_value()`, a number
// or None) replaced by NaN, as a model that takes such a marker reads it.
inline py::object marked_missing(py::handle self, py::object X) {
  py::object get = py::getattr(self, "_missing_value", py::none());
  py::object v = get.is_none() ? py::none() : get();
  if (v.is_none()) return X;
  py::object a = np().attr("array")(X, "float64");
  py::object hit = a.attr("__eq__")(v);
  a[hit] = np().attr("nan");
  return a;
}

// X of a prediction: a float64 matrix with the fitted number of columns.
inline tk::View<double> predict_input(py::handle self, py::handle X) {
  tk::View<double> v = matrix(marked_missing(self, matrix(X).array));
  auto p = py::int_(self.attr("n_features_in_")).cast<std::int64_t>();
  if (v.array.ndim() != 2 || v.cols != p)
    throw py::value_error("X has " + std::to_string(v.cols) + " columns but the effects were extracted from " +
                          std::to_string(p) + " features");
  return v;
}

// The features a `fidx` names: one column or a pair, in the order given.
inline std::vector<std::int64_t> fidx_list(py::handle fidx) {
  std::vector<std::int64_t> out;
  if (PyIndex_Check(fidx.ptr()) && !PyBool_Check(fidx.ptr())) {
    out.push_back(py::int_(tk::lookup("operator.index")(fidx)).cast<std::int64_t>());
  } else {
    for (auto f : fidx) out.push_back(py::int_(tk::lookup("operator.index")(f)).cast<std::int64_t>());
  }
  if (out.empty() || out.size() > 2) throw py::value_error("fidx names one feature or a pair of features");
  return out;
}

}  // namespace tarsic::fanova
