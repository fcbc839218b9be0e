// The GAM with interactions: spline main effects, the strongest pairs as
// tensor-product splines, fitted in the core. Its effects record is written
// at fit and adds up, with the intercept, to the model's output.
#include <tarsic_tk/handed.hpp>
#include <tarsic_tk/toolkit.hpp>

#include "model_support.hpp"

#include "core/gam.hpp"
#include "core/parallel.hpp"

namespace py = pybind11;
namespace tk = tarsic::tk;
namespace core = tarsic::core;
namespace mdl = tarsic::models;

namespace {

// Suited to the short knot and level vectors; the coefficient vectors are stored as numpy arrays
// instead.
template <class T>
py::list list_of(const std::vector<T>& v) {
  py::list out;
  for (const T& x : v) out.append(x);
  return out;
}

// Accepts a list or an array alike, so it reads back both forms that model_state writes. The
// values are copied, so the vector does not depend on the Python object afterwards.
std::vector<double> doubles(py::handle v) {
  auto a = tk::view<double>(mdl::np().attr("asarray")(v, "float64"));
  return std::vector<double>(a.data, a.data + a.size);
}

// The keys are a storage format shared with basis_from: a field added to one must be added to the
// other, or it is lost on the way from fit to prediction.
py::dict basis_state(const core::GamBasis& b) {
  py::dict d;
  d["categorical"] = b.categorical;
  d["degree"] = b.degree;
  d["knots"] = list_of(b.knots);
  d["levels"] = list_of(b.levels);
  d["centre"] = b.centre;
  d["scale"] = b.scale;
  return d;
}

// The inverse of basis_state. Every key is required, so a state without one raises instead of
// falling back to a default.
core::GamBasis basis_from(py::handle d) {
  core::GamBasis b;
  b.categorical = d["categorical"].cast<bool>();
  b.degree = d["degree"].cast<int>();
  b.knots = doubles(d["knots"]);
  b.levels = doubles(d["levels"]);
  b.centre = d["centre"].cast<double>();
  b.scale = d["scale"].cast<double>();
  return b;
}

// The fitted model as plain Python values, so copies and pickles need nothing of ours.
py::dict model_state(const core::GamModel& m) {
  // `main`, `coarse` and `main_coef` run in parallel, one entry per feature in column order. The
  // iteration count is left out because prediction does not need it; fit stores it separately as
  // `n_iter_`.
  py::dict s;
  s["p"] = m.p;
  s["intercept"] = m.intercept;
  py::list main, coarse, coef;
  for (std::size_t j = 0; j < m.p; ++j) {
    main.append(basis_state(m.main[j]));
    coarse.append(basis_state(m.coarse[j]));
    coef.append(tk::to_numpy(m.main_coef[j]));
  }
  s["main"] = main;
  s["coarse"] = coarse;
  s["main_coef"] = coef;
  s["main_offset"] = tk::to_numpy(m.main_offset);
  py::list pairs;
  for (auto& gp : m.pairs) {
    py::dict d;
    // Column positions, not names, so prediction depends on the column order seen at fit.
    d["fidx"] = py::make_tuple(gp.j, gp.k);
    d["coef"] = tk::to_numpy(gp.coef);
    // Two vectors, the first for feature j and the second for feature k; model_from reads them
    // back by these positions.
    d["adj"] = py::make_tuple(tk::to_numpy(gp.adj_j), tk::to_numpy(gp.adj_k));
    d["constant"] = gp.constant;
    pairs.append(d);
  }
  s["pairs"] = pairs;
  return s;
}

// Rebuilds the core model from the stored dict on every prediction, so a copied or unpickled
// estimator works with nothing more than its attributes. Whatever gam_predict or the effect
// functions read must therefore pass through model_state.
core::GamModel model_from(py::handle s) {
  core::GamModel m;
  m.p = s["p"].cast<std::size_t>();
  m.intercept = s["intercept"].cast<double>();
  // `p` drives the loop, so the three lists must each hold at least that many entries. Appending
  // in order keeps index j tied to column j.
  for (std::size_t j = 0; j < m.p; ++j) {
    m.main.push_back(basis_from(s["main"][py::int_(j)]));
    m.coarse.push_back(basis_from(s["coarse"][py::int_(j)]));
    m.main_coef.push_back(doubles(s["main_coef"][py::int_(j)]));
  }
  m.main_offset = doubles(s["main_offset"]);
  for (auto d : s["pairs"]) {
    core::GamPair gp;
    gp.j = d["fidx"][py::int_(0)].cast<std::size_t>();
    gp.k = d["fidx"][py::int_(1)].cast<std::size_t>();
    gp.coef = doubles(d["coef"]);
    gp.adj_j = doubles(d["adj"][py::int_(0)]);
    gp.adj_k = doubles(d["adj"][py::int_(1)]);
    gp.constant = d["constant"].cast<double>();
    m.pairs.push_back(gp);
  }
  return m;
}

// The shared gate for prediction input: it checks the matrix against the names stored at fit, and
// then its width.
py::array_t<double> rows_for(py::object self, py::object X, const core::GamModel& m) {
  py::array_t<double> A = mdl::checked_matrix(X, false, self.attr("feature_names_"));
  // The core gets a bare pointer and steps through it by the model's own feature count, so another
  // width would make it read values from the wrong rows or past the end.
  if (static_cast<std::size_t>(A.shape(1)) != m.p)
    tk::raise(PyExc_ValueError, "X has " + std::to_string(A.shape(1)) + " features, the model is fitted with " +
                                    std::to_string(m.p) + ".");
  return A;
}

// Gives the sum on the model's own scale: the prediction itself for regression, the log-odds for
// classification.
py::array_t<double> raw_output(py::object self, py::object X) {
  mdl::require_fitted(self, "gam_state_");
  core::GamModel m = model_from(self.attr("gam_state_"));
  py::array_t<double> A = rows_for(self, X, m);
  auto n = static_cast<std::size_t>(A.shape(0));
  py::array_t<double> out(n);
  double* d = out.mutable_data();
  {
    // Everything the core needs, the rebuilt model and both buffers, is ready before the lock is
    // released, so the block touches no Python state.
    py::gil_scoped_release nogil;
    core::gam_predict(m, A.data(), n, d);
  }
  return out;
}

py::object predict_effect(py::object self, py::object fidx, py::object X) {
  mdl::require_fitted(self, "gam_state_");
  core::GamModel m = model_from(self.attr("gam_state_"));
  std::vector<long> f;
  // Takes Python and numpy integers as a single position; anything else is iterated. So 3 and [3]
  // ask for the same main effect, and the `fidx` lists of the effects record can be passed
  // straight in.
  if (PyIndex_Check(fidx.ptr())) {
    f.push_back(py::int_(fidx).cast<long>());
  } else {
    for (auto v : fidx) f.push_back(py::int_(py::reinterpret_borrow<py::object>(v)).cast<long>());
  }
  py::array_t<double> A = rows_for(self, X, m);
  auto n = static_cast<std::size_t>(A.shape(0));
  py::array_t<double> out(n);
  double* d = out.mutable_data();
  // Negative positions do not wrap round as they do in Python: -1 fails this test and ends at the
  // error below.
  if (f.size() == 1 && f[0] >= 0 && static_cast<std::size_t>(f[0]) < m.p) {
    py::gil_scoped_release nogil;
    core::gam_main_effect(m, static_cast<std::size_t>(f[0]), A.data(), n, d);
    // The move matters: the returned object is built while the lock is still released, and a copy
    // would change a reference count without holding it.
    return std::move(out);
  }
  if (f.size() == 2) {
    // Makes the request independent of order: (5, 2) and (2, 5) both look for j = 2 and k = 5.
    // This relies on the stored pairs having j below k.
    long a = std::min(f[0], f[1]), b = std::max(f[0], f[1]);
    // A linear search over the fitted pairs; q, the position in that list, is what the core takes.
    // A pair that was not selected at fit matches nothing and falls through to the error.
    for (std::size_t q = 0; q < m.pairs.size(); ++q)
      if (static_cast<long>(m.pairs[q].j) == a && static_cast<long>(m.pairs[q].k) == b) {
        py::gil_scoped_release nogil;
        core::gam_pair_effect(m, q, A.data(), n, d);
        return std::move(out);
      }
  }
  tk::raise(PyExc_ValueError, "fidx " + py::repr(fidx).cast<std::string>() +
                                  " is no effect of the model: a feature position, or a pair it fitted.");
}

// The column roles: the constructor's, else a table's columns (or X0, X1,
// ...) and all numerical.
std::pair<py::list, std::vector<bool>> roles(py::object self, py::handle X, long p) {
  // Both constructor parameters are only read here. The resolved names and types go to separate
  // attributes with a trailing underscore, so the parameters stay as the caller gave them.
  py::object names = self.attr("feature_names"), types = self.attr("feature_types");
  py::list out_names;
  if (!names.is_none()) {
    // Names given by the caller win over a table's own columns and are kept as they are, without
    // conversion to text.
    out_names = py::list(names);
    if (static_cast<long>(py::len(out_names)) != p)
      tk::raise(PyExc_ValueError, "feature_names has " + std::to_string(py::len(out_names)) + " names, X has " +
                                      std::to_string(p) + " columns.");
  } else {
    py::object cols = mdl::column_names(X);
    if (!cols.is_none()) {
      // Column labels may be of another type, so they are made text: a column labelled 0 becomes
      // "0".
      for (auto c : cols) out_names.append(py::str(c));
    } else {
      for (long j = 0; j < p; ++j) out_names.append("X" + std::to_string(j));
    }
  }
  // False means numerical, so leaving out feature_types treats an encoded category as an ordinary
  // number.
  std::vector<bool> cat(p, false);
  py::object NUMERICAL = tk::lookup("tarsic.utils.constants.NUMERICAL");
  py::object CATEGORICAL = tk::lookup("tarsic.utils.constants.CATEGORICAL");
  if (!types.is_none()) {
    py::list t(types);
    if (static_cast<long>(py::len(t)) != p)
      tk::raise(PyExc_ValueError, "feature_types has " + std::to_string(py::len(t)) + " types, X has " +
                                      std::to_string(p) + " columns.");
    // Each entry must equal one of the two constants; a misspelt type raises instead of passing as
    // numerical.
    for (long j = 0; j < p; ++j) {
      py::object tj = t[j];
      if (tj.equal(CATEGORICAL))
        cat[j] = true;
      else if (!tj.equal(NUMERICAL))
        tk::raise(PyExc_ValueError, "feature_types must hold 'numerical' or 'categorical', got " +
                                        py::repr(tj).cast<std::string>() + ".");
    }
  }
  return {out_names, cat};
}

// Reads the settings and checks all input while holding the lock, runs the core fit without it,
// then builds the effects record from the result. An error in the core therefore leaves the
// earlier model state in place.
py::object fit(py::object self, py::object X, py::object y, py::object sample_weight, bool classifier) {
  core::GamSettings s;
  s.n_knots = static_cast<int>(mdl::int_param(self, "n_knots", 0, 1000));
  s.interact_num = static_cast<int>(mdl::int_param(self, "interact_num", 0));
  s.reg_alpha = mdl::float_param(self, "reg_alpha", 0.0);
  s.max_iter = static_cast<int>(mdl::int_param(self, "max_iter", 1));
  s.logistic = classifier;
  s.threads = core::thread_budget();
  // The names checked here are the constructor's, which may be None; prediction checks against the
  // resolved `feature_names_` instead.
  py::array_t<double> A = mdl::checked_matrix(X, false, self.attr("feature_names"));
  long n = A.shape(0), p = A.shape(1);
  if (n < 1) tk::raise(PyExc_ValueError, "X has no rows to fit.");
  auto [names, cat] = roles(self, X, p);
  // binary_labels is not told the row count, so the length is compared just below. The core reads
  // n targets through a bare pointer and could not notice a shorter array itself.
  py::array_t<double> target = classifier ? mdl::binary_labels(self, y) : mdl::target_of(y, n);
  if (target.size() != n)
    tk::raise(PyExc_ValueError, "y has " + std::to_string(target.size()) + " values, X has " + std::to_string(n) +
                                    " rows.");
  py::array_t<double> w = mdl::weights_of(sample_weight, n);
  core::GamModel m;
  {
    // The longest part of the fit. It uses only C++ values and buffers owned by the local arrays,
    // so other Python threads can go on.
    py::gil_scoped_release nogil;
    m = core::fit_gam(A.data(), n, p, cat, target.data(), w.data(), s);
  }
  py::list types;
  py::object NUMERICAL = tk::lookup("tarsic.utils.constants.NUMERICAL");
  py::object CATEGORICAL = tk::lookup("tarsic.utils.constants.CATEGORICAL");
  // Rebuilt from the flags, so `feature_types_` is a full list even when the caller gave no types.
  for (long j = 0; j < p; ++j) types.append(cat[j] ? CATEGORICAL : NUMERICAL);
  py::dict main, inter;
  for (long j = 0; j < p; ++j) {
    py::dict e;
    py::list f;
    f.append(j);
    e["fidx"] = f;
    e["type"] = types[j];
    // Entries are keyed by name while `fidx` carries the position, so names must be distinct for
    // every feature to keep its own entry.
    main[names[j]] = e;
  }
  // A pair of columns 0 and 3 named age and income gets the key "age & income" and `fidx` [0, 3].
  // Unlike the main effects, the entry has no type.
  for (auto& gp : m.pairs) {
    py::dict e;
    py::list f;
    f.append(gp.j);
    f.append(gp.k);
    e["fidx"] = f;
    // Names given to the constructor need not be text, so each is converted before joining.
    std::string key = py::str(names[gp.j]).cast<std::string>() + " & " + py::str(names[gp.k]).cast<std::string>();
    inter[py::str(key)] = e;
  }
  py::dict record;
  // The record holds positions and types but no effect values; those come from predict_effect,
  // which takes such a `fidx`.
  record["main_effect"] = main;
  record["interaction"] = inter;
  // the fitted state is written only once the fit succeeded
  py::setattr(self, "n_features_in_", py::int_(p));
  py::setattr(self, "feature_names_", names);
  py::setattr(self, "feature_types_", types);
  // Prediction tests for this attribute alone, so `feature_names_`, which rows_for also reads, is
  // written before it.
  py::setattr(self, "gam_state_", model_state(m));
  py::setattr(self, "n_iter_", py::int_(m.iterations));
  py::setattr(self, "tarsic_intercept_", py::float_(m.intercept));
  py::setattr(self, "tarsic_effects_", record);
  return self;
}

void build(py::module_& m, const char* name, bool classifier, const char* doc) {
  using tk::arg;
  py::object none = py::none();
  tk::Class c(m, name, mdl::own_bases(classifier, false));
  c.doc(doc);
  // the zoo hands this model the dataset's columns as a table: its effects are
  // named after the columns it is fitted on
  c.attr("_names_from_fit_table", py::bool_(true));
  mdl::def_own_params(c, c.ref(),
                      {{"n_knots", py::int_(8)},
                       {"interact_num", py::int_(10)},
                       {"reg_alpha", py::float_(1.0)},
                       {"max_iter", py::int_(100)},
                       {"random_state", py::int_(0)}},
                      {"feature_names", "feature_types"});
  // Only the classifier flag is captured; all other settings are read from the instance at fit
  // time, so parameters changed after construction take effect at the next fit.
  c.def("fit", {arg("X"), arg("y"), arg("sample_weight", none)},
        [classifier](tk::Call& call) {
          return fit(call.self(), call["X"], call["y"], call["sample_weight"], classifier);
        },
        "Fit the main effects, screen the pairs on their residuals and fit the strongest\n"
        "``interact_num`` of them; write the effects record.\n\n"
        "Parameters\n----------\nX : array-like of shape (n_samples, n_features)\n    Numbers only "
        "(categorical columns encoded), no missing values.\n"
        "y : array-like of shape (n_samples,)\nsample_weight : array-like of shape (n_samples,), optional\n\n"
        "Returns\n-------\nself");
  // One function serves both classes. The flag is passed along because the classifier's values are
  // log-odds and not yet probabilities.
  mdl::def_raw_outputs(c, classifier, raw_output);
  c.def("predict_effect", {arg("fidx"), arg("X")},
        [](tk::Call& call) { return predict_effect(call.self(), call["fidx"], call["X"]); },
        "One effect at the rows of X: ``fidx`` a feature position (its main effect) or the\n"
        "two positions of a fitted pair.\n\n"
        "Parameters\n----------\nfidx : int or list of two int\nX : array-like of shape (n_samples, n_features)\n\n"
        "Returns\n-------\nndarray of shape (n_samples,)");
  // Unlike the tree mixin, nothing is extracted here: the effects were written by fit, so the
  // model must be fitted before the interpreter can use them.
  c.def("interpret", {arg("dataset")},
        [](tk::Call& call) {
          py::dict kw;
          kw["model"] = call.self();
          kw["dataset"] = call["dataset"];
          // Looked up at the call, so fitting and predicting work even where the interpreter is
          // not installed.
          py::object fanova = tk::handed_or_raise(
              "fanova interpreter", "Interpreting this model needs InterpretFANOVA, which is not available in this installation.");
          return fanova(**kw);
        },
        "The functional-ANOVA interpreter of this model on the dataset (the record is the fit's).\n\n"
        "Parameters\n----------\ndataset : StudioDataSet\n\nReturns\n-------\nInterpretFANOVA");
  c.finish();
}

}  // namespace

PYBIND11_MODULE(gaminet, m) {
  m.doc() = "The built-in GAM with interactions.";
  const char* params =
      "\n\nMain effects are cubic B-splines with ``n_knots`` knots at quantiles (a straight line\n"
      "below two knots) for numerical features and one level per category for categorical ones;\n"
      "then the ``interact_num`` strongest pairs, screened on the main effects' residuals, as\n"
      "tensor-product splines on a coarser grid. All are fitted by penalised least squares\n"
      "(second differences times ``reg_alpha``) or penalised Newton steps on the log-loss,\n"
      "backfitted up to ``max_iter`` times. After fit ``tarsic_effects_`` holds a \"main_effect\"\n"
      "per feature and an \"interaction\" per pair (\"a & b\"), centred and purified on the\n"
      "training rows, and ``tarsic_intercept_`` plus every effect is the model's output.\n\n"
      "Parameters\n----------\n"
      "name : str, default None\n"
      "feature_names : list of str, optional\n    Default: a table's columns, else X0, X1, ...\n"
      "feature_types : list of str, optional\n    'numerical' or 'categorical' per feature; default all numerical.\n"
      "n_knots : int, default 8\ninteract_num : int, default 10\nreg_alpha : float, default 1.0\n"
      "max_iter : int, default 100\nrandom_state : int, default 0\n    Kept for the parameter table; the fit is "
      "deterministic.";
  // Static for the same reason as in any module that hands out c_str pointers: the text must
  // outlive this function.
  static const std::string reg = std::string("GAM with interactions, for regression.") + params;
  static const std::string cls = std::string("GAM with interactions, for binary classification (on the log-odds).") +
                                 params;
  build(m, "KvGAMINetRegressor", false, reg.c_str());
  build(m, "KvGAMINetClassifier", true, cls.c_str());
}
