// GLM trees: one tree, or a boosted ensemble, whose splits test one feature
// against a threshold (x <= threshold going left) and whose leaves hold
// ridge-fitted linear models over all features. The classifiers work on
// the log-odds. Fitted in the core; the node dictionaries are the layout
// the linear-tree effect extractor reads.
#include <tarsic_tk/toolkit.hpp>

#include "glm_tree.hpp"
#include "model_support.hpp"

#include "core/glm_tree.hpp"
#include "core/parallel.hpp"

namespace py = pybind11;
namespace tk = tarsic::tk;
namespace core = tarsic::core;
namespace mdl = tarsic::models;

namespace {

// Holds the fit's arrays and their sizes. The arrays are kept as members so that the bare pointers
// given to the core stay valid while it runs with the GIL released.
struct Inputs {
  py::array_t<double> X, y, w;
  long n = 0, p = 0;
};

// X is converted first because its row count is what the target and the weights are measured
// against.
Inputs inputs(py::object self, py::object X, py::object y, py::object sample_weight, bool classifier) {
  Inputs in;
  in.X = mdl::checked_matrix(X, false);
  in.n = in.X.shape(0);
  in.p = in.X.shape(1);
  if (in.n < 1) tk::raise(PyExc_ValueError, "X has no rows to fit.");
  in.y = classifier ? mdl::binary_labels(self, y) : mdl::target_of(y, in.n);
  // binary_labels is not handed n, so this check ties a classifier's labels to the rows. The core
  // gets y as a bare pointer without a length.
  if (in.y.size() != in.n)
    tk::raise(PyExc_ValueError, "y has " + std::to_string(in.y.size()) + " values, X has " + std::to_string(in.n) +
                                    " rows.");
  in.w = mdl::weights_of(sample_weight, in.n);
  return in;
}

// Reads the hyperparameters from the Python object when fit is called, so a value set on it after
// construction counts. It needs the GIL, so both fits call it before releasing it. n_candidates is
// not set here and keeps the default of the settings struct.
core::GlmTreeSettings settings(py::object self, bool classifier) {
  core::GlmTreeSettings s;
  s.max_depth = static_cast<int>(mdl::int_param(self, "max_depth", 0, 30));
  s.min_samples_leaf = static_cast<std::size_t>(mdl::int_param(self, "min_samples_leaf", 1));
  s.reg_lambda = mdl::float_param(self, "reg_lambda", 0.0);
  s.loss = classifier ? core::GlmLoss::Logistic : core::GlmLoss::Squared;
  s.threads = core::thread_budget();
  return s;
}

// Input check for prediction. It reads n_features_in_, so the callers test for a fitted model
// first.
py::array_t<double> rows_for(py::object self, py::object X) {
  py::array_t<double> A = mdl::checked_matrix(X, false);
  long p = self.attr("n_features_in_").cast<long>();
  // Split indices and leaf coefficients are positions among the fitted columns, so a matrix of
  // another width cannot be matched to them.
  if (A.shape(1) != p)
    tk::raise(PyExc_ValueError, "X has " + std::to_string(A.shape(1)) + " features, the model is fitted with " +
                                    std::to_string(p) + ".");
  return A;
}

// The sum of the trees' outputs, each times its rate.
py::array_t<double> ensemble_output(py::object self, py::object X, py::list trees, py::list rates) {
  py::array_t<double> A = rows_for(self, X);
  auto n = static_cast<std::size_t>(A.shape(0)), p = static_cast<std::size_t>(A.shape(1));
  // The node dictionaries are turned into core nodes while the GIL is held, so the summing loop
  // below touches no Python object. This happens on every call, so an edited tree_ takes effect at
  // the next prediction.
  std::vector<std::vector<core::GlmNode>> nodes;
  std::vector<double> lr;
  for (std::size_t t = 0; t < py::len(trees); ++t) {
    nodes.push_back(mdl::nodes_of(trees[t]));
    lr.push_back(tk::to_float(rates[t]));
  }
  py::array_t<double> out(n);
  double* d = out.mutable_data();
  // The new array starts with undefined contents and add_glm_tree adds to it. With tree outputs
  // 2.0 and 0.5 at rates 1.0 and 0.1, a row goes 0, 2.0, 2.05.
  std::fill(d, d + n, 0.0);
  {
    py::gil_scoped_release nogil;
    for (std::size_t t = 0; t < nodes.size(); ++t) core::add_glm_tree(nodes[t], A.data(), n, p, lr[t], d);
  }
  return out;
}

// Treats the single tree as an ensemble of one at rate 1.0, so both kinds of model share one
// prediction path.
py::array_t<double> tree_output(py::object self, py::object X) {
  mdl::require_fitted(self, "tree_");
  py::list trees, rates;
  trees.append(self.attr("tree_"));
  rates.append(1.0);
  return ensemble_output(self, X, trees, rates);
}

// Takes the rates recorded by the fit, not the learning_rate parameter, so changing that parameter
// afterwards leaves the predictions as they were.
py::array_t<double> boost_output(py::object self, py::object X) {
  mdl::require_fitted(self, "estimators_");
  py::list trees;
  for (auto e : self.attr("estimators_")) trees.append(e.attr("tree_"));
  return ensemble_output(self, X, trees, py::list(self.attr("learning_rates_")));
}

// Parameters are read before the data, so a bad one is reported before X is converted. The fitted
// attributes are set only after the core returns, so a failure in it leaves an earlier fit in
// place.
py::object fit_tree(py::object self, py::object X, py::object y, py::object sw, bool classifier) {
  core::GlmTreeSettings s = settings(self, classifier);
  Inputs in = inputs(self, X, y, sw, classifier);
  std::vector<core::GlmNode> nodes;
  {
    py::gil_scoped_release nogil;
    core::GlmBins bins = core::glm_bins(in.X.data(), in.n, in.p, s.n_candidates);
    // The null pointer stands where fit_boost passes its margins: a single tree has no earlier
    // output to build on.
    nodes = core::fit_glm_tree(in.X.data(), in.n, in.p, bins, in.y.data(), in.w.data(), nullptr, s);
  }
  py::setattr(self, "n_features_in_", py::int_(in.p));
  py::setattr(self, "tree_", mdl::tree_dict(nodes));
  return self;
}

// Fits the trees one after another in the core, then wraps each as a single-tree model for Python.
py::object fit_boost(py::object self, py::object X, py::object y, py::object sw, bool classifier, py::object tree_cls) {
  core::GlmTreeSettings s = settings(self, classifier);
  long T = mdl::int_param(self, "n_estimators", 1);
  double lr = mdl::float_param(self, "learning_rate", 0.0, true);
  Inputs in = inputs(self, X, y, sw, classifier);
  std::vector<std::vector<core::GlmNode>> trees;
  std::vector<double> rates;
  {
    py::gil_scoped_release nogil;
    // X does not change between rounds, so one set of bins serves all the trees.
    core::GlmBins bins = core::glm_bins(in.X.data(), in.n, in.p, s.n_candidates);
    // The running ensemble output for each training row. It starts at zero, as ensemble_output
    // does, so training and prediction sum the same terms.
    std::vector<double> margin(in.n, 0.0);
    for (long t = 0; t < T; ++t) {
      // no separate starting constant: the first tree, at full rate, carries it
      double rate = t == 0 ? 1.0 : lr;
      // The tree is fitted against the margins of the trees before it, so its own output may be
      // added only afterwards.
      trees.push_back(core::fit_glm_tree(in.X.data(), in.n, in.p, bins, in.y.data(), in.w.data(), margin.data(), s));
      core::add_glm_tree(trees.back(), in.X.data(), in.n, in.p, rate, margin.data());
      // The rate saved is the one just applied to the margins. With three trees and a learning
      // rate of 0.1 the list is 1.0, 0.1, 0.1.
      rates.push_back(rate);
    }
  }
  py::list estimators, lrs;
  for (std::size_t t = 0; t < trees.size(); ++t) {
    // The stages of a classifier are regressor trees too, since each one outputs a step on the
    // log-odds and not a label.
    py::dict kw;
    kw["max_depth"] = self.attr("max_depth");
    kw["min_samples_leaf"] = self.attr("min_samples_leaf");
    kw["reg_lambda"] = self.attr("reg_lambda");
    py::object tree = tree_cls(**kw);
    // These two attributes are what tree_output reads, so a stage can predict without its own fit.
    // Its tree_ is stored unscaled; the rate is kept apart in learning_rates_.
    py::setattr(tree, "n_features_in_", py::int_(in.p));
    py::setattr(tree, "tree_", mdl::tree_dict(trees[t]));
    estimators.append(tree);
    lrs.append(rates[t]);
  }
  py::setattr(self, "n_features_in_", py::int_(in.p));
  py::setattr(self, "estimators_", estimators);
  py::setattr(self, "learning_rates_", lrs);
  return self;
}

const char* kFitDoc =
    "Fit in the core: numbers only (categorical columns encoded), no missing values.\n\n"
    "Parameters\n----------\nX : array-like of shape (n_samples, n_features)\n"
    "y : array-like of shape (n_samples,)\nsample_weight : array-like of shape (n_samples,), optional\n\n"
    "Returns\n-------\nself";

void build(py::module_& m, const char* name, bool classifier, bool boosted, const char* doc) {
  using tk::arg;
  py::object none = py::none();
  tk::Class c(m, name, mdl::own_bases(classifier, true));
  c.doc(doc);
  std::vector<mdl::ParamSpec> specs;
  if (boosted) {
    specs = {{"n_estimators", py::int_(100)}, {"max_depth", py::int_(1)}, {"learning_rate", py::float_(0.1)},
             {"min_samples_leaf", py::int_(20)}, {"reg_lambda", py::float_(1.0)}, {"random_state", py::int_(0)}};
  } else {
    specs = {{"max_depth", py::int_(2)}, {"min_samples_leaf", py::int_(20)}, {"reg_lambda", py::float_(1.0)},
             {"random_state", py::int_(0)}};
  }
  mdl::def_own_params(c, c.ref(), specs);
  if (boosted) {
    // The class is looked up while the module is being built, so KvGLMTreeRegressor must already
    // be registered when a boosted model is defined.
    py::object tree_cls = m.attr("KvGLMTreeRegressor");
    c.def("fit", {arg("X"), arg("y"), arg("sample_weight", none)},
          [classifier, tree_cls](tk::Call& call) {
            return fit_boost(call.self(), call["X"], call["y"], call["sample_weight"], classifier, tree_cls);
          },
          kFitDoc);
    mdl::def_raw_outputs(c, classifier, boost_output);
  } else {
    c.def("fit", {arg("X"), arg("y"), arg("sample_weight", none)},
          [classifier](tk::Call& call) {
            return fit_tree(call.self(), call["X"], call["y"], call["sample_weight"], classifier);
          },
          kFitDoc);
    mdl::def_raw_outputs(c, classifier, tree_output);
  }
  c.finish();
}

}  // namespace

PYBIND11_MODULE(glm_tree, m) {
  m.doc() = "Built-in GLM trees: trees with linear models in their leaves, single and boosted.";
  const char* tree_doc =
      "\n\nSplits test one feature against one of its quantile thresholds (x <= threshold goes left),\n"
      "chosen by the gain on what the node's own linear model leaves; every leaf holds a ridge\n"
      "fit (``reg_lambda``) over all features. ``tree_`` maps node ids from 1 (root first) to\n"
      "{\"is_leaf\", \"estimator\"} or {\"is_leaf\", \"feature\", \"threshold\", \"left_child_id\",\n"
      "\"right_child_id\"}.\n\n"
      "Parameters\n----------\nname : str, default None\nmax_depth : int, default 2\n"
      "min_samples_leaf : int, default 20\nreg_lambda : float, default 1.0\nrandom_state : int, default 0";
  const char* boost_doc =
      "\n\nEach tree is a GLM tree fitted to what the trees before it leave (the classifier: Newton\n"
      "steps on the log-odds); ``estimators_`` holds them and ``learning_rates_`` their rates,\n"
      "1.0 for the first tree, which carries the starting level, then ``learning_rate``.\n\n"
      "Parameters\n----------\nname : str, default None\nn_estimators : int, default 100\n"
      "max_depth : int, default 1\nlearning_rate : float, default 0.1\nmin_samples_leaf : int, default 20\n"
      "reg_lambda : float, default 1.0\nrandom_state : int, default 0";
  // Static, so the text behind the pointer given to the class outlives module initialisation.
  static const std::string d1 = std::string("A GLM tree for regression.") + tree_doc;
  static const std::string d2 = std::string("A GLM tree for binary classification (on the log-odds).") + tree_doc;
  static const std::string d3 = std::string("Boosted GLM trees for regression.") + boost_doc;
  static const std::string d4 = std::string("Boosted GLM trees for binary classification.") + boost_doc;
  // The single regressor comes first because both boosted builds fetch it from the module.
  build(m, "KvGLMTreeRegressor", false, false, d1.c_str());
  build(m, "KvGLMTreeClassifier", true, false, d2.c_str());
  build(m, "KvGLMTreeBoostRegressor", false, true, d3.c_str());
  build(m, "KvGLMTreeBoostClassifier", true, true, d4.c_str());
}
