// The extractor of neural trees: soft stumps with linear leaves, read into
// pairwise segments of each split feature with every other column, purified
// by two-feature spline fits (monotone where the model says so).
#include "linear_leaves.hpp"

#include "core/fanova_deep_tree.hpp"

namespace fa = tarsic::fanova;
namespace py = pybind11;
namespace tk = tarsic::tk;
namespace fc = tarsic::core::fanova;

namespace {

// The order matters: numpy() refuses a tensor that still tracks gradients or lives on another
// device, so it is detached and moved to the CPU first.
py::object host(py::handle tensor) {
  return fa::np().attr("asarray")(tensor.attr("detach")().attr("cpu")().attr("numpy")(), "float64");
}

// Each stump is rebuilt as a three-row tree, with the root in row 0 and its leaves in rows 1 and
// 2, so that the shared walk can read it. Slopes, intercepts and thresholds come from the
// network's parameters, and only the links come from the fitted estimator.
py::object flatting(tk::Call& call) {
  py::object self = call.self();
  py::object model = self.attr("model");
  py::object net = model.attr("net_");
  // The output layer holds one weight per stump, which plays the part that a learning rate plays
  // in a boosted ensemble.
  py::object rates = fa::np().attr("ravel")(host(net.attr("output_layer").attr("weight")));
  py::object w = host(net.attr("w"));
  py::object b = fa::np().attr("ravel")(host(net.attr("b")));
  py::object thr = fa::np().attr("ravel")(host(net.attr("split_threshold")));
  py::object feats = model.attr("split_feature_indice_list_");
  auto p = py::int_(self.attr("n_features_in_")).cast<std::int64_t>();
  std::vector<py::dict> trees;
  std::size_t t = 0;
  py::object all = py::slice(py::none(), py::none(), py::none());
  for (auto est : model.attr("estimator").attr("estimators_")) {
    py::object nodes = est.attr("tree_");
    py::dict d;
    // Stump t owns columns 2t and 2t + 1 of w, so stump 3 reads columns 6 and 7. A zero column for
    // the root goes in front, and the transpose turns the three columns into one row per node.
    py::list cols;
    cols.append(fa::np().attr("zeros")(p));
    cols.append(w[py::make_tuple(all, 2 * t)]);
    cols.append(w[py::make_tuple(all, 2 * t + 1)]);
    d["coef"] = fa::np().attr("column_stack")(cols).attr("T");
    py::list icpt;
    // The root's zero keeps the intercepts in step with the three coefficient rows.
    icpt.append(0.0);
    icpt.append(b[py::int_(2 * t)]);
    icpt.append(b[py::int_(2 * t + 1)]);
    d["intercept"] = fa::np().attr("asarray")(icpt, "float64");
    // Only the root splits; the two leaves carry -2 as threshold and feature.
    d["threshold"] = py::make_tuple(thr[py::int_(t)], -2, -2);
    d["feature"] = py::make_tuple(feats[py::int_(t)], -2, -2);
    py::list left, right;
    // Ids count from 1, so child id 2 becomes row 1. The links agree with the rows built above
    // only when the dictionary lists the root first and then the two leaves in the order of their
    // columns in w.
    for (auto node : nodes.attr("values")()) {
      bool leaf = py::bool_(node["is_leaf"]).cast<bool>();
      left.append(leaf ? py::int_(-2) : py::int_(node["left_child_id"]) - py::int_(1));
      right.append(leaf ? py::int_(-2) : py::int_(node["right_child_id"]) - py::int_(1));
    }
    d["children_left"] = left;
    d["children_right"] = right;
    trees.push_back(d);
    // One counter indexes w, b, the thresholds and the features, so all of them must follow the
    // order of estimators_.
    ++t;
  }
  py::list leaves = fa::walk_linear_trees(trees, rates);
  return py::make_tuple(leaves, 0);
}

py::object rearrangement(tk::Call& call) {
  py::object self = call.self();
  py::list records = self.attr("leaf_nodes_");
  // An empty record list ends the step before effects_ is written.
  if (py::len(records) == 0) return py::none();
  auto p = py::int_(self.attr("n_features_in_")).cast<std::int64_t>();
  py::list names = py::list(self.attr("feature_names"));
  py::object pd = tk::import("pandas");
  py::object temperature = self.attr("model").attr("temperature");
  // split groups by their split key, in text order
  std::map<std::string, std::vector<std::size_t>> groups;
  for (std::size_t i = 0; i < py::len(records); ++i) {
    py::dict splits = py::reinterpret_borrow<py::dict>(records[i]["splits"]);
    // The grouping below takes one key per leaf, so a leaf with no split or with several is
    // refused instead of being filed under one of its features.
    if (py::len(splits) != 1)
      throw py::value_error("a neural-tree leaf splits on " + std::to_string(py::len(splits)) +
                            " features; each of its trees is a single split");
    std::string key;
    for (auto kv : splits) key = py::str(kv.first);
    groups[key].push_back(i);
  }
  // All leaves that split on one feature. Row l of each of the three tables belongs to the same
  // leaf, because they are filled in one pass over the members.
  struct Group {
    std::int64_t feature;
    py::object split_all, coef_all, intercept_all;
  };
  std::vector<Group> raw;
  std::map<std::string, std::size_t> raw_at;
  for (auto& [key, members] : groups) {
    Group g;
    // The column index is recovered from the text of the split key.
    g.feature = fa::key_feature(key);
    py::list bounds, coefs, icpts;
    for (std::size_t m : members) {
      py::handle rec = records[m];
      py::handle b = rec["splits"][py::str(key)];
      bounds.append(py::make_tuple(tk::to_float(b["lower"]), tk::to_float(b["upper"])));
      coefs.append(fa::np().attr("ravel")(fa::np().attr("asarray")(rec["coef"], "float64")));
      icpts.append(fa::np().attr("ravel")(fa::np().attr("asarray")(rec["intercept"], "float64")));
    }
    py::dict kw;
    // The evaluation reads these columns by position, so lower has to come before upper.
    py::list lu;
    lu.append("lower");
    lu.append("upper");
    kw["columns"] = lu;
    g.split_all = pd.attr("DataFrame")(bounds, **kw);
    g.coef_all = pd.attr("DataFrame")(fa::np().attr("vstack")(coefs));
    g.intercept_all = pd.attr("DataFrame")(fa::np().attr("vstack")(icpts));
    std::string nm = py::str(names[static_cast<std::size_t>(g.feature)]);
    auto it = raw_at.find(nm);
    if (it == raw_at.end()) {
      raw_at[nm] = raw.size();
      raw.push_back(g);
    } else {
      // A later group with the same feature name takes over the earlier one's slot; the two are
      // not added together.
      raw[it->second] = g;
    }
  }
  py::dict interactions;
  for (const Group& g : raw)
    for (std::int64_t i = 0; i < p; ++i) {
      // A feature is not paired with itself, so a model with one column yields no interactions.
      if (i == g.feature) continue;
      std::int64_t a = std::min(i, g.feature), b = std::max(i, g.feature);
      // Divisors for the slope on a, the slope on b and the intercept, in that order. With p = 5,
      // split feature 3 and partner 1, the pair is (1, 3) and the list is 1, 4, 4: the partner's
      // slope stays whole, the rest is shared among four pairs.
      py::list den;
      den.append(g.feature == a ? p - 1 : 1);
      den.append(g.feature == b ? p - 1 : 1);
      den.append(p - 1);
      py::list pair;
      pair.append(a);
      pair.append(b);
      py::dict kw;
      // The keys repeat the argument names of _pred_func_deep_tree, because the dictionary is
      // later unpacked straight into that call once the inputs are added.
      kw["fidx"] = pair;
      kw["split_fidx"] = g.feature;
      // The tables are shared by all p - 1 pairs of the feature, so changing one in place would
      // change every one of those segments.
      kw["split_all"] = g.split_all;
      kw["coef_all"] = g.coef_all;
      kw["intercept_all"] = g.intercept_all;
      kw["temperature"] = temperature;
      kw["denominator_list"] = den;
      py::str name(py::str(names[static_cast<std::size_t>(a)]).cast<std::string>() + " & " +
                   py::str(names[static_cast<std::size_t>(b)]).cast<std::string>());
      // A pair comes up twice when both of its columns are split on. The second segment joins the
      // first, and evaluation adds them up.
      if (interactions.contains(name)) {
        interactions[name]["func_kwargs_list"].attr("append")(kw);
      } else {
        py::dict e;
        e["fidx"] = py::list(pair);
        py::list l;
        l.append(kw);
        e["func_kwargs_list"] = l;
        interactions[name] = e;
      }
    }
  // The main-effect map stays empty here; the purification fills it.
  fa::store_effects(self, py::dict(), interactions);
  return py::none();
}

py::object pred_func(tk::Call& call) {
  auto X = fa::matrix(call["inputs"], "inputs");
  std::vector<std::int64_t> f;
  // The index conversion accepts Python and NumPy integers and raises on floats, so 1.5 is not
  // silently cut to 1.
  for (auto v : call["fidx"]) f.push_back(py::int_(tk::lookup("operator.index")(v)).cast<std::int64_t>());
  if (f.size() != 2) throw py::value_error("fidx names the two features of the pair");
  auto split = py::int_(tk::lookup("operator.index")(call["split_fidx"])).cast<std::int64_t>();
  auto bounds = tk::view<double>(fa::np().attr("asarray")(call["split_all"], "float64"));
  auto coef = tk::view<double>(fa::np().attr("asarray")(call["coef_all"], "float64"));
  auto icpt = fa::vec<double>(call["intercept_all"], "float64");
  double temperature = tk::to_float(call["temperature"]);
  double den[3];
  // Three divisors are read in the order set by rearrangement: first column, second column,
  // intercept. A shorter list raises an index error.
  py::list dl = py::list(call["denominator_list"]);
  for (int k = 0; k < 3; ++k) den[k] = tk::to_float(dl[static_cast<std::size_t>(k)]);
  const auto leaves = static_cast<std::size_t>(bounds.rows);
  const auto p = static_cast<std::size_t>(coef.cols);
  // The segment routine works on raw pointers, so each column must be shown to lie within both the
  // inputs and the coefficients before it is called.
  for (std::int64_t j : {f[0], f[1], split})
    if (j < 0 || j >= X.cols || static_cast<std::size_t>(j) >= p)
      throw py::index_error("column " + std::to_string(j) + " is outside the inputs or the coefficients");
  // Without leaves the width of split_all is not tested, and the row counts of the other two must
  // be zero as well.
  if (static_cast<std::size_t>(coef.rows) != leaves || static_cast<std::size_t>(icpt.size) != leaves ||
      (leaves && bounds.cols != 2))
    throw py::value_error("split_all, coef_all and intercept_all differ in their rows");
  std::vector<double> lower(leaves), upper(leaves);
  // The bounds lie as lower, upper, lower, upper in memory, so leaf 3 sits at positions 6 and 7.
  // They are separated here because the routine takes two arrays.
  for (std::size_t l = 0; l < leaves; ++l) {
    lower[l] = bounds.data[2 * l];
    upper[l] = bounds.data[2 * l + 1];
  }
  py::array_t<double> out(X.rows);
  double* d = out.mutable_data();
  // A new array_t holds unset memory, so it is cleared before the routine gets it.
  std::fill(d, d + X.rows, 0.0);
  {
    py::gil_scoped_release nogil;
    fc::deep_tree_segment(X.data, static_cast<std::size_t>(X.rows), static_cast<std::size_t>(X.cols), f[0], f[1],
                          split, lower.data(), upper.data(), coef.data, p, icpt.data, leaves, temperature, den, d);
  }
  return py::object(std::move(out));
}

py::object column(py::handle inputs, py::handle j) {
  py::object a = fa::np().attr("asarray")(inputs, "float64");
  py::object all = py::slice(py::none(), py::none(), py::none());
  auto c = py::int_(tk::lookup("operator.index")(j)).cast<py::ssize_t>();
  // Slicing from c to c + 1 keeps the result two-dimensional with one column, where a plain index
  // would drop to a vector. The index must not be negative: -1 would give the empty slice from -1
  // to 0.
  return a[py::make_tuple(all, py::slice(c, c + 1, 1))];
}

py::object basis(py::handle x, py::handle degree, py::handle knots) {
  return tk::lookup("tarsic.testsuite.interpret.fanova.tree_linear.utils.create_basis")(x, degree, knots);
}

py::object gam_1d(tk::Call& call) {
  py::object B = basis(column(call["inputs"], call["fidx"]), call["degree"], call["knot_vector"]);
  // Subtracting the mean found on the purification sample centres the piece; that mean is carried
  // by intercept_ instead.
  return B.attr("__matmul__")(fa::np().attr("asarray")(call["coef"], "float64")) - call["mean"];
}

py::object gam_2d(tk::Call& call) {
  py::object self = call.self();
  py::object inputs = call["inputs"];
  // The sum starts as a plain number and takes the shape of the first segment added to it.
  py::object out = py::float_(0.0);
  for (auto kw : call["func_kwargs_deep_tree"]) {
    py::dict k = py::reinterpret_borrow<py::dict>(kw);
    py::dict args(k);
    args["inputs"] = inputs;
    out = out + self.attr("_pred_func_deep_tree")(**args);
  }
  py::object f = call["fidx"];
  py::object B1 = basis(column(inputs, f[py::int_(0)]), call["degree"], call["knot_vector1"]);
  py::object B2 = basis(column(inputs, f[py::int_(1)]), call["degree"], call["knot_vector2"]);
  // The basis columns must be joined in the order used for the fit, first feature and then second,
  // or the coefficients would meet the wrong functions.
  py::object H = fa::np().attr("hstack")(py::make_tuple(B1, B2));
  py::object fitted = H.attr("__matmul__")(fa::np().attr("asarray")(call["coef"], "float64")) + call["intercept"];
  return out - fitted;
}

// The value of one entry of the record in the layout `purified` says.
py::object entry_value(py::handle self, py::handle entry, py::object inputs, std::size_t n, bool purified) {
  py::object out = fa::np().attr("zeros")(n);
  std::size_t k = py::len(entry["fidx"]);
  auto sum_of = [&](const char* method) {
    for (auto kw : entry["func_kwargs_list"]) {
      py::dict args(py::reinterpret_borrow<py::dict>(kw));
      args["inputs"] = inputs;
      out = out + self.attr(method)(**args);
    }
  };
  // The caller's flag picks the layout, not the entry itself. With purification on, the record
  // must already have been purified, as a raw pair has no func_kwargs and would raise a key error.
  if (!purified) {
    sum_of("_pred_func_deep_tree");
  } else if (k == 1) {
    // A purified main effect is a list of spline pieces, one from each pair its feature belongs
    // to, and their sum is the effect.
    sum_of("_predict_func_1d_gam");
  } else if (k == 2) {
    py::dict args(py::reinterpret_borrow<py::dict>(entry["func_kwargs"]));
    args["inputs"] = inputs;
    out = out + self.attr("_predict_func_2d_gam")(**args);
  }
  return out;
}

py::object predict_effect(tk::Call& call) {
  py::object self = call.self();
  py::object fidx = call["fidx"];
  py::tuple want;
  // An integer becomes a one-item tuple. Booleans are kept out because Python counts them as
  // integers; they fall through to the tuple conversion, which raises for them.
  if (PyIndex_Check(fidx.ptr()) && !PyBool_Check(fidx.ptr())) want = py::make_tuple(fidx);
  else if (py::isinstance<py::list>(fidx)) want = py::tuple(fidx);
  else want = py::tuple(fidx);
  py::object X = fa::np().attr("asarray")(call["X"], "float64");
  auto n = py::int_(X.attr("shape")[py::int_(0)]).cast<std::size_t>();
  bool purified = py::bool_(self.attr("purification")).cast<bool>();
  // The comparison respects order, and pairs are recorded with the smaller column first. Asking
  // for (1, 3) finds the pair, while (3, 1) gets zeros.
  for (auto group : self.attr("effects_").attr("values")())
    for (auto entry : group.attr("values")())
      if (py::tuple(entry["fidx"]).equal(want)) return entry_value(self, entry, X, n, purified);
  return fa::np().attr("zeros")(n);
}

py::object predict_raw(tk::Call& call) {
  py::object self = call.self();
  py::object X = fa::np().attr("asarray")(call["X"], "float64");
  auto n = py::int_(X.attr("shape")[py::int_(0)]).cast<std::size_t>();
  bool purified = py::bool_(self.attr("purification")).cast<bool>();
  // Starting from a filled array gives one value per row even when the record has no entries.
  py::object out = fa::np().attr("full")(n, tk::to_float(self.attr("intercept_")));
  for (auto group : self.attr("effects_").attr("values")())
    for (auto entry : group.attr("values")()) out = out + entry_value(self, entry, X, n, purified);
  return out;
}

py::object constrained_fit(tk::Call& call) {
  auto B1 = fa::matrix(call["basis1"], "basis1");
  auto B2 = fa::matrix(call["basis2"], "basis2");
  auto y = fa::vec<double>(call["pseudo_response"], "float64");
  if (B1.rows != B2.rows || B1.rows != y.size)
    throw py::value_error("basis1, basis2 and pseudo_response differ in their rows (" + std::to_string(B1.rows) +
                          ", " + std::to_string(B2.rows) + ", " + std::to_string(y.size) + ")");
  // Exactly 1 and -1 count as directions; any other number, such as 0.5, means no constraint.
  auto flag = [](py::handle v) {
    double d = tk::to_float(v);
    return d == 1.0 ? 1 : d == -1.0 ? -1 : 0;
  };
  int d1 = flag(call["monotonic1"]), d2 = flag(call["monotonic2"]);
  double alpha = tk::to_float(call["alpha"]);
  fc::MonotoneFit fit;
  {
    py::gil_scoped_release nogil;
    fit = fc::monotone_spline_fit(B1.data, static_cast<std::size_t>(B1.cols), B2.data, static_cast<std::size_t>(B2.cols),
                                  y.data, static_cast<std::size_t>(y.size), d1, d2, alpha);
  }
  if (!fit.ok) {
    // The tuple becomes the exception's two arguments, so a caller can read the solver's message
    // as the second one.
    PyErr_SetObject(PyExc_RuntimeError, py::make_tuple("Optimization failed:", fit.message).ptr());
    throw py::error_already_set();
  }
  // The solution starts with the intercept, followed by the coefficients of basis1 and then of
  // basis2. With 13 columns in each basis, beta has 27 values and coef 26.
  std::vector<double> coef(fit.beta.begin() + 1, fit.beta.end());
  return py::make_tuple(py::float_(fit.beta[0]), tk::to_numpy(coef));
}

// Each end is repeated three times, one more than the degree of 2, so the basis reaches the ends
// of the range. The 16 knots give 16 - 2 - 1 = 13 B-spline functions.
py::object knots_of(double lo, double hi) {
  std::vector<double> k{lo, lo, lo};
  // Ten inner knots cut the range into eleven equal parts. From 0 to 11 they fall on 1, 2 and so
  // on up to 10.
  for (int m = 1; m <= 10; ++m) k.push_back(lo + m * (hi - lo) / 11.0);
  k.insert(k.end(), {hi, hi, hi});
  return tk::to_numpy(k);
}

py::object purification(tk::Call& call) {
  py::object self = call.self();
  py::module_ np = fa::np();
  py::object rnd = np.attr("random");
  // Every later draw depends on the seed and on the draws before it, so changing the order of the
  // columns or of the calls below changes the sample and the fitted splines.
  rnd.attr("seed")(0);
  auto p = py::int_(self.attr("n_features_in_")).cast<std::int64_t>();
  py::object size = self.attr("sample_size");
  py::list types = py::list(self.attr("feature_types"));
  py::list names = py::list(self.attr("feature_names"));
  py::object mins = self.attr("min_"), maxs = self.attr("max_"), uniq = self.attr("unique_");
  py::object categorical = tk::lookup("tarsic.utils.constants.CATEGORICAL");
  py::list cols;
  for (std::int64_t i = 0; i < p; ++i) {
    // Categories are drawn from the known values, with replacement because the sample may be
    // larger than their number. Other columns are drawn evenly between their minimum and maximum.
    if (py::object(types[static_cast<std::size_t>(i)]).equal(categorical)) {
      py::dict kw;
      kw["replace"] = true;
      cols.append(rnd.attr("choice")(uniq[py::int_(i)], size, **kw));
    } else {
      cols.append(rnd.attr("uniform")(mins[py::int_(i)], maxs[py::int_(i)], size));
    }
  }
  py::object sample = np.attr("ascontiguousarray")(np.attr("column_stack")(cols), "float64");
  if (p == 0) sample = np.attr("zeros")(py::make_tuple(size, 0));
  py::tuple keys = tk::lookup("tarsic.testsuite.interpret.fanova.constants.EFFECT_NAME");
  py::object effects = self.attr("effects_");
  py::object mains_obj = effects.attr("get")(keys[1], py::none());
  py::dict mains = mains_obj.is_none() ? py::dict() : py::reinterpret_borrow<py::dict>(mains_obj);
  // A newly made map has to be attached to effects_, or the pieces added to it below would be
  // lost.
  if (mains_obj.is_none()) effects[keys[1]] = mains;
  py::object inter_obj = effects.attr("get")(keys[2], py::none());
  py::dict inter = inter_obj.is_none() ? py::dict() : py::reinterpret_borrow<py::dict>(inter_obj);
  py::object model = self.attr("model");
  py::object inc = model.attr("mono_increasing_list_index_"), dec = model.attr("mono_decreasing_list_index_");
  auto in = [](py::handle seq, std::int64_t j) {
    for (auto v : seq)
      if (py::int_(tk::lookup("operator.index")(v)).cast<std::int64_t>() == j) return true;
    return false;
  };
  auto direction = [&](std::int64_t j) { return in(inc, j) ? 1 : in(dec, j) ? -1 : 0; };
  double acc = 0.0;
  py::object all = py::slice(py::none(), py::none(), py::none());
  // The loop runs over a list of the items because it replaces each entry in the map as it goes.
  py::list items = py::list(inter.attr("items")());
  for (auto item : items) {
    py::object name = item[py::int_(0)];
    py::object entry = item[py::int_(1)];
    auto j = py::int_(entry["fidx"][py::int_(0)]).cast<std::int64_t>();
    auto k = py::int_(entry["fidx"][py::int_(1)]).cast<std::int64_t>();
    // The knots span the same minimum and maximum as the uniform draws, so the sampled values stay
    // inside the range of the basis.
    py::object kv1 = knots_of(tk::to_float(mins[py::int_(j)]), tk::to_float(maxs[py::int_(j)]));
    py::object kv2 = knots_of(tk::to_float(mins[py::int_(k)]), tk::to_float(maxs[py::int_(k)]));
    // Only the pair's two columns keep their values. The array keeps its full width so that the
    // column indices stored in the segments still fit.
    py::object pair_only = np.attr("zeros_like")(sample);
    for (std::int64_t c : {j, k}) pair_only[py::make_tuple(all, c)] = sample[py::make_tuple(all, c)];
    py::object B1 = basis(column(sample, py::int_(j)), py::int_(2), kv1);
    py::object B2 = basis(column(sample, py::int_(k)), py::int_(2), kv2);
    py::object target = py::float_(0.0);
    for (auto kw : entry["func_kwargs_list"]) {
      py::dict args(py::reinterpret_borrow<py::dict>(kw));
      args["inputs"] = pair_only;
      target = target + self.attr("_pred_func_deep_tree")(**args);
    }
    double lr_intercept;
    py::object lr_coef;
    int m1 = direction(j), m2 = direction(k);
    // One marked feature is enough to send the whole pair to the constrained fit; the other block
    // then gets flag 0 and stays free.
    if (m1 != 0 || m2 != 0) {
      py::dict kw;
      kw["monotonic1"] = m1;
      kw["monotonic2"] = m2;
      kw["alpha"] = 0.01;
      py::tuple r = self.attr("_fit_bspline_with_constraint")(B1, B2, target, **kw);
      lr_intercept = tk::to_float(r[0]);
      lr_coef = np.attr("asarray")(r[1], "float64");
    } else {
      py::dict kw;
      kw["alpha"] = 0.01;
      py::object ridge = tk::lookup("sklearn.linear_model.Ridge")(**kw);
      // The response is the summed raw segments, and the joined bases give the same coefficient
      // order as the constrained fit, so the code below can treat both results alike.
      ridge.attr("fit")(np.attr("hstack")(py::make_tuple(B1, B2)), target);
      lr_intercept = tk::to_float(ridge.attr("intercept_"));
      lr_coef = np.attr("asarray")(ridge.attr("coef_"), "float64");
    }
    // The width of the first basis is where the joined coefficients divide between the two
    // features.
    auto p1 = py::int_(B1.attr("shape")[py::int_(1)]).cast<long>();
    py::object c11 = lr_coef[py::slice(py::int_(0), py::int_(p1), py::none())];
    py::object c22 = lr_coef[py::slice(py::int_(p1), py::none(), py::none())];
    // Each spline part is averaged over the sample, so that its constant can move from the main
    // effect to the intercept.
    double m1v = tk::to_float(B1.attr("__matmul__")(c11).attr("mean")());
    double m2v = tk::to_float(B2.attr("__matmul__")(c22).attr("mean")());
    // Both features get a piece in the same way. A feature in several pairs collects one piece per
    // pair under its name.
    for (auto [f, kv, c, mv] : {std::make_tuple(j, kv1, c11, m1v), std::make_tuple(k, kv2, c22, m2v)}) {
      py::dict piece;
      piece["fidx"] = f;
      piece["degree"] = 2;
      piece["knot_vector"] = kv;
      piece["coef"] = c;
      piece["mean"] = mv;
      py::object nm = names[static_cast<std::size_t>(f)];
      if (mains.contains(nm)) {
        mains[nm]["func_kwargs_list"].attr("append")(piece);
      } else {
        py::dict e;
        py::list fl;
        fl.append(f);
        e["fidx"] = fl;
        py::list pl;
        pl.append(piece);
        e["func_kwargs_list"] = pl;
        mains[nm] = e;
      }
    }
    py::dict fk;
    // The raw segments are kept with the fit, since the purified pair is evaluated as their sum
    // minus the spline fit.
    fk["func_kwargs_deep_tree"] = entry["func_kwargs_list"];
    fk["fidx"] = entry["fidx"];
    fk["degree"] = 2;
    fk["knot_vector1"] = kv1;
    fk["knot_vector2"] = kv2;
    fk["coef"] = lr_coef;
    fk["intercept"] = lr_intercept;
    py::dict pe;
    // The new entry has func_kwargs in place of func_kwargs_list. A second run would therefore
    // fail on it, and the raw record must be rebuilt first.
    pe["fidx"] = entry["fidx"];
    pe["func_kwargs"] = fk;
    inter[name] = pe;
    // This returns what the three parts gave up. With an intercept of 0.5 and means of 1.2 and
    // -0.3, the pair loses 0.5 plus both splines, the main effects give the splines back less 0.9,
    // and adding 1.4 here restores the raw sum.
    acc += lr_intercept + m1v + m2v;
  }
  // The total replaces any earlier intercept_ and is 0 when there are no pairs.
  py::setattr(self, "intercept_", py::float_(acc));
  return py::none();
}

}  // namespace

PYBIND11_MODULE(deep_tree, m) {
  m.doc() = "The functional-ANOVA extractor of neural trees.";
  using tk::arg;
  py::object base = tk::lookup("tarsic.testsuite.interpret.fanova.tree_linear.base.InterpretLinearTreeBase");
  tk::Class c(m, "InterpretDeepTree", py::make_tuple(base));
  c.doc(
      "Extractor of fitted neural trees: soft stumps whose two leaves hold linear models, weighted\n"
      "by the output layer.\n\n"
      "The leaves that split on feature j become one segment per pair (j, k): the whole slope on\n"
      "k, and shares 1/(p - 1) of j's own slope and of the intercept, mixed by each row's soft\n"
      "membership. With `purification`, each pair is fitted on a sample drawn after\n"
      "`numpy.random.seed(0)` (a process-wide effect) by one degree-2 B-spline per feature (ridge,\n"
      "alpha 0.01, or monotone where the model marks a feature; increasing wins when both); the\n"
      "spline parts, centred, become main effects, the constants the intercept, and the residual\n"
      "the purified pair. The record sums to the model's raw output in either layout.");
  // The argument names are part of the record's format: the stored dictionaries are unpacked into
  // these methods by name, so renaming an argument here means renaming its key where the record is
  // built.
  c.def_static("_pred_func_deep_tree",
               {arg("inputs"), arg("fidx"), arg("split_fidx"), arg("split_all"), arg("coef_all"),
                arg("intercept_all"), arg("temperature"), arg("denominator_list")},
               pred_func, "One soft-split segment of a pair at every row of `inputs`.");
  c.def_static("_predict_func_1d_gam",
               {arg("inputs"), arg("fidx"), arg("degree"), arg("knot_vector"), arg("coef"), arg("mean")}, gam_1d,
               "One centred spline piece of a purified main effect.");
  c.def("_predict_func_2d_gam",
        {arg("inputs"), arg("func_kwargs_deep_tree"), arg("fidx"), arg("degree"), arg("knot_vector1"),
         arg("knot_vector2"), arg("coef"), arg("intercept")},
        gam_2d, "A purified interaction: its raw segments minus the additive spline fit.");
  c.def("_predict_effect", {arg("fidx"), arg("X")}, predict_effect,
        "The first entry whose \"fidx\" equals `fidx` (an int, a list or a tuple) at every row of X;\n"
        "zeros when none does. The intercept is not included.");
  c.def("_predict_raw_effects", {arg("X")}, predict_raw, "`intercept_` plus every entry at every row of X.");
  c.def("_leaf_flatting", {}, flatting, "(linear leaf records of every stump, weighted by the output layer, 0).");
  c.def("_leaf_rearrangement", {}, rearrangement, "The raw record: one segment list per pair of a split feature.");
  c.def_static("_fit_bspline_with_constraint",
               {arg("basis1"), arg("basis2"), arg("pseudo_response"), arg("monotonic1"), arg("monotonic2"),
                arg("alpha", 0.01)},
               constrained_fit,
               "(intercept, coef) of the penalised least-squares fit on [1 | basis1 | basis2], a block\n"
               "kept non-decreasing (flag 1) or non-increasing (-1); RuntimeError(\"Optimization failed:\",\n"
               "message) when the solver does not converge.");
  c.def("_effects_purification", {}, purification, "Purify the raw record by the spline fits (see the class text).");
  c.finish();
}
