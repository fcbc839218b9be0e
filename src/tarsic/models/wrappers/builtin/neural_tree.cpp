// Neural trees: a boosted ensemble of GLM stumps, every split then softened
// by the temperature and all parameters fine-tuned by gradient descent in the
// core (Adam, stopping early on a held-out share). The network's arrays sit
// in holders with detach(), cpu() and numpy(), the access the soft-tree
// effect extractor uses; no deep-learning library is needed.
#include <tarsic_tk/toolkit.hpp>

#include "glm_tree.hpp"
#include "model_support.hpp"

#include "core/neural_tree.hpp"

namespace py = pybind11;
namespace tk = tarsic::tk;
namespace core = tarsic::core;
namespace mdl = tarsic::models;

namespace {

// Fitting boosts depth-one GLM trees, copies each stump's split, two leaf models and rate into one
// flat net, lets the core train that net in place and stores the result on the Python object as
// arrays in holders. Prediction runs the other way: the holders are read back into a net, the
// input is checked against it and the core fills one raw score per row. The regressor and the
// classifier share all of this, a flag choosing the loss, the target coding and the booster. The
// booster classes and the holder class are looked up on the module when fit runs, so module setup
// has to put them there first.
py::object holder(py::module_ m, py::array a) { return m.attr("ArrayHolder")(a); }

// Converts only where the type or the layout differs; the result is C-ordered, so callers can read
// it as one contiguous run from data().
py::array_t<double> as_doubles(py::handle v) {
  return py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(v);
}

// The net is rebuilt from the Python attributes on each call and owns copies of the values.
// Flattening is row by row, which keeps w in the layout fit wrote: one row per feature, two
// columns per tree. The number of trees is not stored; it is the number of output weights.
core::NeuralTreeNet net_from(py::object self) {
  mdl::require_fitted(self, "net_");
  py::object net = self.attr("net_");
  core::NeuralTreeNet out;
  auto flat = [](py::object h) {
    py::array_t<double> a = as_doubles(tk::import("numpy").attr("ravel")(h.attr("numpy")()));
    return std::vector<double>(a.data(), a.data() + a.size());
  };
  out.weight = flat(net.attr("output_layer").attr("weight"));
  out.W = flat(net.attr("w"));
  out.b = flat(net.attr("b"));
  out.threshold = flat(net.attr("split_threshold"));
  for (auto f : self.attr("split_feature_indice_list_")) out.feature.push_back(f.cast<int>());
  out.trees = out.weight.size();
  out.p = self.attr("n_features_in_").cast<std::size_t>();
  return out;
}

// Read from the parameter at each call, in fit and in prediction alike, and not kept with the net:
// changing temperature on a fitted model changes its predictions without a new fit.
double temperature_of(py::object self) { return mdl::float_param(self, "temperature", 0.0, true); }

// One unbounded score per row; for the classifier it is the log-odds, which def_raw_outputs
// receives as a function to build the public outputs on.
py::array_t<double> raw_output(py::object self, py::object X) {
  core::NeuralTreeNet net = net_from(self);
  py::array_t<double> A = mdl::checked_matrix(X, false);
  // The core gets a bare pointer and a row count and knows the row width only from net.p, so
  // another column count would make it read rows at the wrong offsets.
  if (static_cast<std::size_t>(A.shape(1)) != net.p)
    tk::raise(PyExc_ValueError, "X has " + std::to_string(A.shape(1)) + " features, the model is fitted with " +
                                    std::to_string(net.p) + ".");
  double T = temperature_of(self);
  auto n = static_cast<std::size_t>(A.shape(0));
  py::array_t<double> out(n);
  double* d = out.mutable_data();
  {
    // The core touches plain buffers only, so other Python threads may run. Everything that needs
    // Python, the temperature included, is read before this point, and A and out keep their
    // buffers alive.
    py::gil_scoped_release nogil;
    core::predict_neural_tree(net, T, A.data(), n, d);
  }
  return out;
}

// Parameters, matrix, monotone lists, target and weights are all checked before the boosting
// starts, so bad input fails early. The fitted attributes are set at the very end, so an error in
// boosting or training leaves those of an earlier fit in place.
py::object fit(py::module_ m, py::object self, py::object X, py::object y, py::object sw, bool classifier) {
  core::NeuralTreeSettings s;
  long n_trees = mdl::int_param(self, "n_estimators", 1);
  double boost_lr = mdl::float_param(self, "learning_rate", 0.0, true);
  // This value and reg_lambda are only checked here; the booster is given the original attributes
  // further down.
  mdl::int_param(self, "min_samples_leaf", 1);
  mdl::float_param(self, "reg_lambda", 0.0);
  s.temperature = temperature_of(self);
  s.learning_rate = mdl::float_param(self, "nn_learning_rate", 0.0);
  s.max_epochs = static_cast<int>(mdl::int_param(self, "max_epochs", 0));
  s.batch_size = static_cast<std::size_t>(mdl::int_param(self, "batch_size", 1));
  s.validation_fraction = mdl::float_param(self, "validation_fraction", 0.0);
  // A share of 1 would hold out every row and leave none to train on.
  if (s.validation_fraction >= 1)
    tk::raise(PyExc_ValueError, "validation_fraction must be below 1, got " +
                                    py::repr(self.attr("validation_fraction")).cast<std::string>() + ".");
  s.patience = static_cast<int>(mdl::int_param(self, "n_iter_no_change", 1));
  py::object rs = self.attr("random_state");
  // None becomes seed 0, so leaving random_state unset repeats the same run instead of drawing a
  // new one.
  s.seed = rs.is_none() ? 0 : static_cast<std::uint64_t>(mdl::int_param(self, "random_state", 0));
  s.loss = classifier ? core::GlmLoss::Logistic : core::GlmLoss::Squared;

  py::array_t<double> A = mdl::checked_matrix(X, false);
  long n = A.shape(0), p = A.shape(1);
  if (n < 1) tk::raise(PyExc_ValueError, "X has no rows to fit.");
  // Column names come from X itself, because the checked matrix A no longer carries them.
  std::vector<int> mono = mdl::resolve_monotone(py::none(), self.attr("mono_increasing_list"),
                                                self.attr("mono_decreasing_list"), mdl::column_names(X), p);
  py::array_t<double> target = classifier ? mdl::binary_labels(self, y) : mdl::target_of(y, n);
  py::array_t<double> w = mdl::weights_of(sw, n);

  py::dict kw;
  kw["n_estimators"] = py::int_(n_trees);
  // Depth 1 is what the copying below relies on: a tree is either a single leaf or a root with two
  // leaves.
  kw["max_depth"] = py::int_(1);
  kw["learning_rate"] = py::float_(boost_lr);
  kw["min_samples_leaf"] = self.attr("min_samples_leaf");
  kw["reg_lambda"] = self.attr("reg_lambda");
  py::object boost = m.attr(classifier ? "KvGLMTreeBoostClassifier" : "KvGLMTreeBoostRegressor")(**kw);
  // The classifier boosts on the same coded labels the core trains on later; the regressor passes
  // y on as it was given.
  boost.attr("fit")(A, classifier ? py::object(target) : py::object(y), w);

  core::NeuralTreeNet net;
  net.trees = static_cast<std::size_t>(n_trees);
  net.p = static_cast<std::size_t>(p);
  // Two leaves per tree: column 2t is tree t's left leaf and 2t + 1 its right one. With 3 trees
  // and 4 features K is 6 and W has 24 entries; feature 2's coefficient in the right leaf of tree
  // 1 sits at 2 * 6 + 3 = 15.
  const std::size_t K = 2 * net.trees;
  net.W.assign(net.p * K, 0.0);
  net.b.assign(K, 0.0);
  py::list estimators = boost.attr("estimators_");
  py::list rates = boost.attr("learning_rates_");
  for (std::size_t t = 0; t < net.trees; ++t) {
    py::object tree = estimators[t];
    std::vector<core::GlmNode> nodes = mdl::nodes_of(tree.attr("tree_"));
    if (nodes.size() == 1) {
      // a stump that found no split: the same leaf on both sides, so softening changes nothing
      core::GlmNode split;
      split.is_leaf = false;
      // Feature and threshold are arbitrary here: with equal leaves a share of 0.3 gives 0.3v +
      // 0.7v = v wherever the split lies.
      split.feature = 0;
      split.threshold = 0;
      split.left = 1;
      split.right = 2;
      core::GlmNode leaf = nodes[0];
      nodes = {split, leaf, leaf};
      // Written back so that the stored booster shows the same three-node tree as the net.
      py::setattr(tree, "tree_", mdl::tree_dict(nodes));
    }
    // These references point into nodes, so they must be taken after the replacement above, which
    // would leave earlier ones dangling.
    const core::GlmNode &root = nodes[0], &left = nodes[root.left], &right = nodes[root.right];
    net.feature.push_back(root.feature);
    net.threshold.push_back(root.threshold);
    // The tree's boosting rate becomes its starting output weight, which training may then change.
    net.weight.push_back(tk::to_float(rates[t]));
    for (std::size_t j = 0; j < net.p; ++j) {
      net.W[j * K + 2 * t] = left.coef[j];
      net.W[j * K + 2 * t + 1] = right.coef[j];
    }
    net.b[2 * t] = left.intercept;
    net.b[2 * t + 1] = right.intercept;
  }
  int epochs = 0;
  {
    py::gil_scoped_release nogil;
    // Trains net in place and returns the epoch count; the arrays below are therefore built from
    // net only after this call.
    epochs = core::train_neural_tree(net, A.data(), n, target.data(), w.data(), s);
  }

  py::object ns = tk::lookup("types.SimpleNamespace");
  // The output weights form a matrix of one row, and W one of p rows and K columns; both are
  // filled straight from the flat vectors, which are already in row order.
  py::array_t<double> weight({static_cast<py::ssize_t>(1), static_cast<py::ssize_t>(net.trees)});
  std::copy(net.weight.begin(), net.weight.end(), weight.mutable_data());
  py::array_t<double> W({static_cast<py::ssize_t>(net.p), static_cast<py::ssize_t>(K)});
  std::copy(net.W.begin(), net.W.end(), W.mutable_data());
  py::dict okw;
  okw["weight"] = holder(m, weight);
  py::dict nkw;
  nkw["output_layer"] = ns(**okw);
  nkw["w"] = holder(m, W);
  nkw["b"] = holder(m, tk::to_numpy(net.b));
  nkw["split_threshold"] = holder(m, tk::to_numpy(net.threshold));
  py::list feats, inc, dec;
  for (int f : net.feature) feats.append(f);
  // Signs become position lists: mono of {1, 0, -1} gives inc [0] and dec [2], and a zero goes in
  // neither.
  for (long j = 0; j < p; ++j) {
    if (mono[j] > 0) inc.append(j);
    if (mono[j] < 0) dec.append(j);
  }
  py::setattr(self, "n_features_in_", py::int_(p));
  py::setattr(self, "estimator", boost);
  py::setattr(self, "split_feature_indice_list_", feats);
  py::setattr(self, "mono_increasing_list_index_", inc);
  py::setattr(self, "mono_decreasing_list_index_", dec);
  py::setattr(self, "n_epochs_", py::int_(epochs));
  // Set last because net_ is what prediction checks for: on a first fit, the model counts as
  // fitted only once the other attributes exist.
  py::setattr(self, "net_", ns(**nkw));
  return self;
}

void build(py::module_& m, const char* name, bool classifier, const char* doc) {
  using tk::arg;
  py::object none = py::none();
  tk::Class c(m, name, mdl::own_bases(classifier, true));
  c.doc(doc);
  mdl::def_own_params(c, c.ref(),
                      {{"n_estimators", py::int_(50)},
                       {"learning_rate", py::float_(0.1)},
                       {"min_samples_leaf", py::int_(20)},
                       {"reg_lambda", py::float_(1.0)},
                       {"temperature", py::float_(0.1)},
                       {"nn_learning_rate", py::float_(0.001)},
                       {"max_epochs", py::int_(100)},
                       {"batch_size", py::int_(256)},
                       {"validation_fraction", py::float_(0.1)},
                       {"n_iter_no_change", py::int_(10)},
                       {"random_state", py::int_(0)},
                       {"mono_increasing_list", none},
                       {"mono_decreasing_list", none}});
  // The function keeps its own handle to the module, through which fit finds the booster and
  // holder classes.
  c.def("fit", {arg("X"), arg("y"), arg("sample_weight", none)},
        [m, classifier](tk::Call& call) {
          return fit(m, call.self(), call["X"], call["y"], call["sample_weight"], classifier);
        },
        "Boost GLM stumps, soften their splits and fine-tune the network.\n\n"
        "Parameters\n----------\nX : array-like of shape (n_samples, n_features)\n    Numbers only, no missing "
        "values.\ny : array-like of shape (n_samples,)\nsample_weight : array-like of shape (n_samples,), optional\n\n"
        "Returns\n-------\nself");
  mdl::def_raw_outputs(c, classifier, raw_output);
  c.finish();
}

}  // namespace

PYBIND11_MODULE(neural_tree, m) {
  m.doc() = "Built-in neural trees: soft GLM stumps fine-tuned together.";
  // Both boosters are fetched at import, so loading this module also loads glm_tree.
  m.attr("KvGLMTreeBoostRegressor") = tk::lookup("tarsic.models.wrappers.builtin.glm_tree.KvGLMTreeBoostRegressor");
  m.attr("KvGLMTreeBoostClassifier") = tk::lookup("tarsic.models.wrappers.builtin.glm_tree.KvGLMTreeBoostClassifier");

  tk::Class h(m, "ArrayHolder");
  h.doc("One array of a fitted network, read as detach().cpu().numpy().");
  h.def("__init__", {tk::arg("array")}, [](tk::Call& call) {
    py::setattr(call.self(), "array", call["array"]);
    return py::object(py::none());
  });
  h.def("detach", {}, [](tk::Call& call) { return call.self(); }, "The holder itself (nothing to detach).");
  h.def("cpu", {}, [](tk::Call& call) { return call.self(); }, "The holder itself (the array is in host memory).");
  // Handing out a copy means that writing to the result can't change the fitted net.
  h.def("numpy", {}, [](tk::Call& call) { return py::object(call.self().attr("array").attr("copy")()); },
        "A copy of the array.");
  h.finish();

  const char* params =
      "\n\nTree t routes a row to its right leaf with share sigma((x_f - threshold_t) / temperature)\n"
      "and to its left leaf with the rest; each leaf is a linear model over all features, and\n"
      "the output is the sum of the trees' outputs times their output weights (no bias). The\n"
      "network starts from ``estimator``, boosted GLM stumps, and is fine-tuned by Adam\n"
      "(``nn_learning_rate``, ``batch_size``) up to ``max_epochs``, stopping after\n"
      "``n_iter_no_change`` epochs without gain on the held-out ``validation_fraction``. The\n"
      "temperature is in the units of the features. The monotone lists (positions or the\n"
      "fitted table's column names) are kept as ``mono_increasing_list_index_`` and\n"
      "``mono_decreasing_list_index_`` for the effects extraction.\n\n"
      "Parameters\n----------\nname : str, default None\nn_estimators : int, default 50\n"
      "learning_rate : float, default 0.1\nmin_samples_leaf : int, default 20\nreg_lambda : float, default 1.0\n"
      "temperature : float, default 0.1\nnn_learning_rate : float, default 0.001\nmax_epochs : int, default 100\n"
      "batch_size : int, default 256\nvalidation_fraction : float, default 0.1\nn_iter_no_change : int, default 10\n"
      "random_state : int, default 0\nmono_increasing_list, mono_decreasing_list : list, default []";
  // Static, so the pointers from c_str() stay valid after the module's setup returns.
  static const std::string reg = std::string("A neural tree for regression.") + params;
  static const std::string cls = std::string("A neural tree for binary classification (its sum is the log-odds).") +
                                 params;
  build(m, "KvNeuralTreeRegressor", false, reg.c_str());
  build(m, "KvNeuralTreeClassifier", true, cls.c_str());
}
