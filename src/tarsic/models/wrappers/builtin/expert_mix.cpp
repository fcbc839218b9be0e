// The mixture of experts: k-means clusters of the feature matrix, one
// logistic gate of membership per cluster and one shallow XGBoost expert per
// cluster, fitted on all rows weighted by its gate. The prediction is the
// gate-weighted mixture, gates normalised per row (in the core).
#include <tarsic_tk/toolkit.hpp>

#include "model_support.hpp"

#include "core/expert_mix.hpp"
#include "core/parallel.hpp"

namespace py = pybind11;
namespace tk = tarsic::tk;
namespace core = tarsic::core;
namespace mdl = tarsic::models;

namespace {

// The numpy expression a[:, j]. A j of -1 takes the last column, which is how the gates are read
// whatever their number of columns.
py::object column(py::object a, long j) {
  return a[py::make_tuple(py::slice(py::none(), py::none(), py::none()), j)];
}

// Each gate's membership probability (the last column), n by k.
py::array_t<double> gate_matrix(py::object self, py::array_t<double> A) {
  // Column order is the dict's insertion order. The fit inserts "0" to "k-1" into both the gates
  // and the experts, so column c here and column c of the expert outputs belong to the same
  // cluster.
  py::dict gates = self.attr("pr_estimators_");
  py::list cols;
  for (auto kv : gates) cols.append(column(kv.second.attr("predict_proba")(A), -1));
  py::dict kw;
  kw["axis"] = 1;
  // Forced to contiguous row-major float64 because the core receives a bare pointer: with k = 3,
  // the gate of row i and cluster c sits at position 3 * i + c.
  return py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(
      mdl::np().attr("stack")(cols, **kw).attr("astype")("float64"));
}

py::array_t<double> mixture(py::object self, py::object X, bool classifier) {
  mdl::require_fitted(self, "estimators_");
  py::array_t<double> A = mdl::checked_matrix(X, false);
  long p = self.attr("n_features_in_").cast<long>();
  // Checked here so that a wrong width gives one clear message instead of an error from inside
  // whichever gate or expert meets it first.
  if (A.shape(1) != p)
    tk::raise(PyExc_ValueError, "X has " + std::to_string(A.shape(1)) + " features, the model is fitted with " +
                                    std::to_string(p) + ".");
  py::array_t<double> G = gate_matrix(self, A);
  py::list outs;
  for (auto kv : py::dict(self.attr("estimators_"))) {
    py::object e = py::reinterpret_borrow<py::object>(kv.second);
    // For classification column 1 is the probability of the positive class, so probabilities are
    // mixed and not labels; a regressor's predictions are mixed as they are.
    outs.append(classifier ? column(e.attr("predict_proba")(A), 1) : e.attr("predict")(A));
  }
  py::dict kw;
  kw["axis"] = 1;
  py::array_t<double> O = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(
      mdl::np().attr("stack")(outs, **kw).attr("astype")("float64"));
  auto n = static_cast<std::size_t>(A.shape(0)), k = static_cast<std::size_t>(G.shape(1));
  py::array_t<double> out(n);
  double* d = out.mutable_data();
  {
    // The core works on plain buffers that the local arrays keep alive, so other Python threads
    // may run meanwhile. No Python object may be created or copied inside this block.
    py::gil_scoped_release nogil;
    core::gate_mixture(G.data(), O.data(), n, k, d);
  }
  return out;
}

// Parameters and data are checked first, then come k-means, the gates and the experts, in that
// order, as each step uses the one before. Results stay in locals until the end, so a step that
// raises leaves the attributes set at the end as they were.
py::object fit(py::module_ m, py::object self, py::object X, py::object y, py::object sw, bool classifier) {
  py::array_t<double> A = mdl::checked_matrix(X, false);
  long n = A.shape(0), p = A.shape(1);
  if (n < 1) tk::raise(PyExc_ValueError, "X has no rows to fit.");
  // The upper bound is the row count, since k-means cannot form more clusters than there are rows:
  // the default of 3 clusters is out of range for 2 rows.
  long k = mdl::int_param(self, "n_clusters", 1, n);
  long trees = mdl::int_param(self, "n_estimators", 1);
  long depth = mdl::int_param(self, "max_depth", 1);
  double lr = mdl::float_param(self, "learning_rate", 0.0, true);
  py::object rs = self.attr("random_state");
  // One entry per column, with 0 for an unconstrained feature; the loop below indexes it up to p.
  std::vector<int> mono = mdl::resolve_monotone(self.attr("monotone_constraints"), self.attr("mono_increasing_list"),
                                                self.attr("mono_decreasing_list"), mdl::column_names(X), p);
  py::object target = classifier ? py::object(mdl::binary_labels(self, y).attr("astype")("int64"))
                                 : py::object(mdl::target_of(y, n));
  py::array_t<double> w = mdl::weights_of(sw, n);

  py::dict kkw;
  kkw["n_clusters"] = py::int_(k);
  kkw["random_state"] = rs;
  // K-means runs from ten starts and keeps the one with the lowest inertia, which makes the
  // clusters depend less on a single draw.
  kkw["n_init"] = 10;
  py::object km = tk::lookup("sklearn.cluster.KMeans")(**kkw);
  py::dict fkw;
  fkw["sample_weight"] = w;
  km.attr("fit")(A, **fkw);
  py::object labels = km.attr("labels_");

  // Gates read only the unconstrained features: an expert monotone in a
  // feature, mixed by weights that do not move with it, stays monotone.
  bool any = false;
  // With constraints (1, 0, 0) the list becomes [1, 2] and `any` is true. With no constraint it
  // holds every column but goes unused, as the gates then read the whole matrix.
  py::list free;
  for (long j = 0; j < p; ++j) {
    any = any || mono[j] != 0;
    if (mono[j] == 0) free.append(j);
  }
  py::dict gates, experts;
  py::list gate_cols;
  for (long c = 0; c < k; ++c) {
    py::object gate;
    // Turns the cluster labels into a 0/1 target, one cluster against the rest. Class 1 sorts
    // last, so its probability is the last column of predict_proba.
    py::object member = labels.attr("__eq__")(c).attr("astype")("int64");
    if (k == 1) {
      // With one cluster every row is a member, and a logistic regression refuses a target with a
      // single class.
      gate = m.attr("ConstantGate")();
    } else if (any && py::len(free) == 0) {
      py::dict dkw;
      // With every feature constrained, a gate has nothing it may read. The prior strategy gives
      // each row the weighted share of the cluster: 30 of 100 equally weighted rows give 0.3
      // everywhere, so the mixing weights cannot move with a feature.
      dkw["strategy"] = "prior";
      gate = tk::lookup("sklearn.dummy.DummyClassifier")(**dkw);
      py::dict gkw;
      gkw["sample_weight"] = w;
      gate.attr("fit")(A, member, **gkw);
    } else {
      py::dict lkw;
      lkw["max_iter"] = 1000;
      py::object lr_model = tk::lookup("sklearn.linear_model.LogisticRegression")(**lkw);
      // The logistic regression is penalised, so columns are brought to one scale first; otherwise
      // the penalty would depend on the units of each feature.
      py::object scale = tk::lookup("sklearn.preprocessing.StandardScaler")();
      if (any) {
        py::list parts;
        // A ColumnTransformer drops the columns it is not told about, so the constrained features
        // never reach the gate, while callers can still pass the full matrix.
        parts.append(py::make_tuple("free", scale, free));
        scale = tk::lookup("sklearn.compose.ColumnTransformer")(parts);
      }
      gate = tk::lookup("sklearn.pipeline.make_pipeline")(scale, lr_model);
      py::dict gkw;
      // make_pipeline names each step after its class in lower case, and this prefix routes the
      // weights to that step. Swapping the estimator changes the key. The scaler itself is fitted
      // without weights.
      gkw["logisticregression__sample_weight"] = w;
      gate.attr("fit")(A, member, **gkw);
    }
    gates[py::str(std::to_string(c))] = gate;
    // Kept for the training rows as the raw gate probability, not normalised over the clusters;
    // the expert loop weights its rows with it.
    gate_cols.append(column(gate.attr("predict_proba")(A), -1));
  }
  for (long c = 0; c < k; ++c) {
    py::dict ekw;
    ekw["n_estimators"] = py::int_(trees);
    ekw["max_depth"] = py::int_(depth);
    ekw["learning_rate"] = py::float_(lr);
    // With random_state None, k-means draws freely but the experts still get the fixed seed 0.
    ekw["random_state"] = rs.is_none() ? py::object(py::int_(0)) : rs;
    if (any) ekw["monotone_constraints"] = mdl::monotone_tuple(mono);
    // the experts keep to the threads the core may use (TARSIC_NUM_THREADS)
    ekw["n_jobs"] = py::int_(core::thread_budget());
    py::object expert = m.attr(classifier ? "KvXGBClassifier" : "KvXGBRegressor")(**ekw);
    // A row with gate 0.8 and sample weight 2 counts 1.6 for this expert. Every expert sees all
    // rows, so a classifier expert meets the same classes as the whole target even if its own
    // cluster holds only one.
    py::object share = gate_cols[c].attr("__mul__")(w);
    expert.attr("fit")(A, target, share);
    experts[py::str(std::to_string(c))] = expert;
  }
  py::setattr(self, "n_features_in_", py::int_(p));
  py::setattr(self, "centroids", km.attr("cluster_centers_"));
  py::setattr(self, "cluster_model_", km);
  py::setattr(self, "pr_estimators_", gates);
  // Written after the gates and the feature count, because mixture tests only this attribute
  // before it reads the other two.
  py::setattr(self, "estimators_", experts);
  if (any) py::setattr(self, "monotone_constraints_", mdl::monotone_tuple(mono));
  return self;
}

void build(py::module_& m, const char* name, bool classifier, const char* doc) {
  using tk::arg;
  py::object none = py::none();
  tk::Class c(m, name, mdl::own_bases(classifier, false));
  c.doc(doc);
  mdl::def_own_params(c, c.ref(),
                      {{"n_clusters", py::int_(3)},
                       {"n_estimators", py::int_(100)},
                       {"max_depth", py::int_(2)},
                       {"learning_rate", py::float_(0.1)},
                       {"random_state", py::int_(0)},
                       {"mono_increasing_list", none},
                       {"mono_decreasing_list", none}},
                      {"monotone_constraints"});
  // The lambda holds the module itself, since fit finds ConstantGate and the two XGBoost wrappers
  // as its attributes.
  c.def("fit", {arg("X"), arg("y"), arg("sample_weight", none)},
        [m, classifier](tk::Call& call) {
          return fit(m, call.self(), call["X"], call["y"], call["sample_weight"], classifier);
        },
        "Cluster the rows, fit a gate per cluster and an expert per cluster on all rows\n"
        "weighted by its gate times the sample weight.\n\n"
        "Parameters\n----------\nX : array-like of shape (n_samples, n_features)\n    Numbers only, no missing "
        "values.\ny : array-like of shape (n_samples,)\nsample_weight : array-like of shape (n_samples,), optional\n\n"
        "Returns\n-------\nself");
  if (classifier) {
    // The classifier's mixture is already a probability, so it goes in as such; the regressor's
    // goes in as a raw output.
    mdl::def_proba_outputs(c, [](py::object self, py::object X) { return mixture(self, X, true); });
  } else {
    mdl::def_raw_outputs(c, false, [](py::object self, py::object X) { return mixture(self, X, false); });
  }
  c.finish();
}

}  // namespace

PYBIND11_MODULE(expert_mix, m) {
  m.doc() = "The built-in mixture of experts.";
  // Resolved at import, so the XGBoost wrapper module must load first. The fit picks between these
  // two by name, so the names here and there must agree.
  m.attr("KvXGBRegressor") = tk::lookup("tarsic.models.wrappers.builtin.xgboost.KvXGBRegressor");
  m.attr("KvXGBClassifier") = tk::lookup("tarsic.models.wrappers.builtin.xgboost.KvXGBClassifier");

  tk::Class g(m, "ConstantGate");
  g.doc("The gate of a single cluster: every row belongs to it with probability 1.");
  g.def("predict_proba", {tk::arg("X")},
        [](tk::Call& call) {
          // Only the length of X is read, and there is no fit and no state, so one instance suits
          // any matrix.
          long n = py::len(call["X"]);
          py::array_t<double> out({n, 2L});
          auto o = out.mutable_unchecked<2>();
          // Two columns, as a fitted binary classifier would give, so reading the last column
          // works here without a special case.
          for (long i = 0; i < n; ++i) o(i, 0) = 0, o(i, 1) = 1;
          return py::object(std::move(out));
        },
        "Probabilities [0, 1] for every row: the last column is the gate probability.");
  g.finish();

  const char* params =
      "\n\n``centroids`` holds the k-means centres (one row per cluster, in the space of X);\n"
      "``pr_estimators_`` the gates (scaled logistic regressions of membership; the last column of\n"
      "their probabilities is the gate probability) and ``estimators_`` the XGBoost experts of\n"
      "depth ``max_depth``, both keyed \"0\" to \"k-1\". Monotone constraints (``monotone_constraints``\n"
      "and the two lists) are passed on to every expert, and the gates then read only the\n"
      "unconstrained features, so the constraints hold for the mixture.\n\n"
      "Parameters\n----------\nname : str, default None\nmonotone_constraints : tuple of int, optional\n"
      "n_clusters : int, default 3\nn_estimators : int, default 100\nmax_depth : int, default 2\n"
      "learning_rate : float, default 0.1\nrandom_state : int, default 0\n"
      "mono_increasing_list, mono_decreasing_list : list, default []";
  // Static, so the character pointers handed to build stay valid after the module's initialisation
  // returns.
  static const std::string reg = std::string("A mixture of experts for regression.") + params;
  static const std::string cls =
      std::string("A mixture of experts for binary classification (a mixture of probabilities).") + params;
  build(m, "KvExpertMixRegressor", false, reg.c_str());
  build(m, "KvExpertMixClassifier", true, cls.c_str());
}
