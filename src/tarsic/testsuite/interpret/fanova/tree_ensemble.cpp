// The tree-ensemble interpreter: one dispatch table from fitted model kinds
// to their extractors, and our own extractors of xgboost and of LightGBM
// models with constant leaves.
#include "fit_input.hpp"
#include "lgbm_dump.hpp"

#include <cmath>
#include <functional>
#include <unordered_map>

#include "core/fanova_tables.hpp"

namespace fa = tarsic::fanova;
namespace py = pybind11;
namespace tk = tarsic::tk;
namespace fc = tarsic::core::fanova;

namespace {

// The import path of this very module, through which extractor_class reaches the two extractors
// defined at the bottom.
const char* const kHere = "tarsic.testsuite.interpret.fanova.tree_ensemble";

// Marked noreturn so that dispatch can end on this call without returning a value.
[[noreturn]] void not_supported(const std::string& message) {
  tk::raise(tk::lookup("tarsic.exceptions.ModelNotSupported"), message);
}

std::string class_name(py::handle obj) { return py::str(py::type::of(obj).attr("__name__")).cast<std::string>(); }

// Whether a class of `obj`'s hierarchy is `name` from a module under `prefix`.
bool mro_has(py::handle obj, const char* prefix, const char* name) {
  // Matching by module and class name needs no import of xgboost, lightgbm or catboost, and
  // walking the whole hierarchy lets a user's subclass match as well. A class from
  // sklearn.ensemble._forest is found under the prefix "sklearn.ensemble".
  for (auto k : py::type::of(obj).attr("__mro__")) {
    std::string mod = py::str(k.attr("__module__"));
    // A null name accepts whatever class comes from the module prefix; n_features_of uses that to
    // ask only which library an estimator belongs to.
    if (mod.compare(0, std::strlen(prefix), prefix) == 0 &&
        (!name || py::str(k.attr("__name__")).cast<std::string>() == name))
      return true;
  }
  return false;
}

// A property that raises while it is probed counts as absent, so the dispatch tests can be tried
// on arbitrary models without ending the search.
bool has(py::handle obj, const char* attr) {
  try {
    return py::hasattr(obj, attr);
  } catch (py::error_already_set&) {
    return false;
  }
}

// ------------------------------------------------------------------ records

py::list records_of(const std::vector<fc::Leaf>& leaves) {
  // The layout is the one search_nodes gives: "splits" holds the bounds per feature and "values"
  // the leaf's constant.
  py::list out;
  for (const fc::Leaf& leaf : leaves) {
    py::dict rec;
    rec["splits"] = fa::splits_dict(leaf.bounds);
    rec["values"] = leaf.value;
    out.append(rec);
  }
  return out;
}

// The intercept that makes the trees reproduce the model's margin: the margin
// at a sample row minus the trees' sum there, checked at a second row so a
// misread tree cannot pass unnoticed.
double intercept_from_margin(py::handle self, const std::vector<fc::Leaf>& leaves, const fc::Lookup& lookup,
                             const std::vector<fc::Missing>& missing, const std::function<py::object(py::object)>& margin) {
  // The sample must already be set on the extractor, since the margin is measured on its first and
  // last rows. The caller passes the margin as a function because each library asks for raw output
  // in its own way.
  py::object sample = self.attr("sample_");
  auto n = py::int_(sample.attr("shape")[py::int_(0)]).cast<std::int64_t>();
  py::list pick;
  pick.append(0);
  // With a sample of one row both picks are row 0, and the two offsets compared below are then
  // equal.
  pick.append(n - 1);
  py::object rows = fa::np().attr("ascontiguousarray")(sample[fa::np().attr("array")(pick)]);
  py::object warnings = tk::import("warnings");
  // The context manager is entered and left by hand because C++ has no with statement. Its
  // __exit__ puts the caller's warning filters back, so it has to run on the failing path as well
  // as on the normal one.
  py::object ctx = warnings.attr("catch_warnings")();
  ctx.attr("__enter__")();
  warnings.attr("simplefilter")("ignore");
  py::object m;
  try {
    m = fa::np().attr("asarray")(margin(rows), "float64").attr("ravel")();
  } catch (...) {
    ctx.attr("__exit__")(py::none(), py::none(), py::none());
    throw;
  }
  ctx.attr("__exit__")(py::none(), py::none(), py::none());
  auto mv = tk::view<double>(m);
  // The model receives the rows as they are and applies its own missing marker, while the leaf
  // sums are taken on the rows that marked_missing returns.
  auto rv = tk::view<double>(fa::marked_missing(self, rows));
  // Two rows were passed, so a single-output model gives exactly two numbers; a model with three
  // outputs would give six.
  if (mv.size != 2) throw py::value_error("the model's margin has more than one value per row");
  double s0 = fc::leaves_at(leaves, rv.data, lookup, missing);
  // Rows are stored one after the other, so the second begins rv.cols numbers after the first.
  double s1 = fc::leaves_at(leaves, rv.data + rv.cols, lookup, missing);
  double b0 = mv.data[0] - s0, b1 = mv.data[1] - s1;
  // The tolerance grows with the margin: at a second margin of 4 it is 0.001 * 5 = 0.005, so
  // offsets 0.500 and 0.504 pass while 0.500 and 0.510 raise. Writing the test as a negated "at
  // most" also makes a NaN offset fail, since comparisons with NaN are false.
  if (!(std::fabs(b0 - b1) <= 1e-3 * (1.0 + std::fabs(mv.data[1]))))
    throw std::runtime_error("the extracted trees do not reproduce the model's margin (offsets " +
                             std::to_string(b0) + " and " + std::to_string(b1) + " at two rows)");
  return b0;
}

// Both flags are read through the instance, so the class attributes set at the bottom, or a
// subclass's own, decide how a value is compared with a threshold. They must agree with the
// library's prediction, or the offsets at the two rows drift apart.
fc::Lookup lookup_of(py::handle self) {
  fc::Lookup l;
  l.right_include = py::bool_(self.attr("RIGHT_INCLUDE")).cast<bool>();
  l.round_inputs = py::bool_(self.attr("INPUT_FLOAT32")).cast<bool>();
  return l;
}

// ------------------------------------------------------------------ xgboost

py::object xgb_flatting(tk::Call& call) {
  py::object self = call.self();
  py::object model = self.attr("model");
  py::object booster = model.attr("get_booster")();
  // The saved config describes the booster as trained, so the output counts and the trees per
  // round are read from it and not from the estimator's parameters.
  py::object config = tk::import("json").attr("loads")(booster.attr("save_config")());
  py::object gb = config["learner"]["gradient_booster"];
  // some releases save a dart booster's config as "gbtree": the parameters say what was asked for
  py::object asked = model.attr("get_params")().attr("get")("booster");
  // A "booster" parameter that is text wins over the config: "dart" is refused even where the
  // config says "gbtree". When the parameter is None the config's name decides.
  std::string kind = py::str(py::isinstance<py::str>(asked) ? asked : gb["name"]);
  if (kind != "gbtree")
    not_supported("The xgboost booster '" + kind + "' is not supported: only 'gbtree' boosters have trees to decompose.");
  py::object lmp = config["learner"]["learner_model_param"];
  // The config holds its numbers as text, hence the call of Python's int. A num_class of 0 is
  // raised to 1 so that it reads as one output group.
  auto groups = std::max(py::int_(tk::lookup("builtins.int")(lmp["num_class"])).cast<long>(), 1L);
  // A config without num_target is taken as having one target.
  py::object nt = lmp.attr("get")("num_target", "1");
  auto targets = py::int_(tk::lookup("builtins.int")(nt)).cast<long>();
  if (groups > 1 || targets > 1)
    throw py::value_error("The xgboost model has " + std::to_string(std::max(groups, targets)) +
                          " output groups: effects are extracted for one output (a regressor or a binary classifier).");
  long per_round = py::int_(tk::lookup("builtins.int")(gb["gbtree_model_param"]["num_parallel_tree"])).cast<long>();
  py::dict kw;
  kw["dump_format"] = "json";
  py::list dump = booster.attr("get_dump")(**kw);
  std::size_t n_trees = py::len(dump);
  // the trees the model's own prediction uses: up to its best iteration
  py::object best = py::none();
  // xgboost raises AttributeError here when training did not stop early, which leaves best as None
  // and keeps all dumped trees. Other errors are passed on.
  try {
    best = model.attr("best_iteration");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_AttributeError)) throw;
  }
  // best_iteration counts rounds from zero and a round can hold several trees: a best iteration of
  // 9 with 4 parallel trees keeps (9 + 1) * 4 = 40 trees. The minimum keeps the count within the
  // dump. Reading later trees would give sums that the model's own margin does not contain.
  if (!best.is_none())
    n_trees = std::min(n_trees, static_cast<std::size_t>((best.cast<long>() + 1) * std::max(per_round, 1L)));
  // Maps a feature name to its column, in the booster's order, so the parser can turn a split's
  // name into an index. The map stays empty when the booster has no names.
  std::unordered_map<std::string, std::int64_t> names;
  py::object fnames = booster.attr("feature_names");
  if (!fnames.is_none()) {
    std::int64_t k = 0;
    for (auto nm : fnames) names[py::str(nm)] = k++;
  }
  // The dump is copied into C++ strings while the interpreter lock is held, because the parsing
  // below runs without it and must not touch Python objects.
  std::vector<std::string> texts;
  for (std::size_t t = 0; t < n_trees; ++t) texts.push_back(py::str(dump[t]));
  std::vector<fc::Leaf> leaves;
  {
    py::gil_scoped_release nogil;
    for (const std::string& text : texts) {
      fc::ParsedTree tree = fc::parse_xgb_tree(text, names);
      // box.node is a node number within this one tree, so the leaf's value is looked up here,
      // before the parsed tree goes out of scope.
      for (fc::Box& box : fc::walk_leaves(tree.arrays(), 0, {}))
        leaves.push_back(fc::Leaf{std::move(box.bounds), tree.value[static_cast<std::size_t>(box.node)]});
    }
  }
  fc::Lookup lookup = lookup_of(self);
  // two rows gain nothing from a thread team, whose start costs more than the
  // prediction on a busy machine: one thread for them, the model's own setting after
  py::object nthread = config["learner"]["generic_param"].attr("get")("nthread", "0");
  // No missing-value rules per feature are passed for xgboost, unlike LightGBM below; its dump
  // gives the missing branch at each node. The function runs inside intercept_from_margin, which
  // silences warnings around it.
  double intercept = intercept_from_margin(self, leaves, lookup, {}, [&](py::object rows) {
    py::dict k, one, back;
    // Asks for the margin and not the probability, since the leaf values add up on the margin's
    // scale.
    k["output_margin"] = true;
    one["nthread"] = 1;
    back["nthread"] = tk::lookup("builtins.int")(nthread);
    // This changes the user's own booster and not a copy, so the former thread count is put back
    // both after the prediction and when the prediction raises.
    booster.attr("set_param")(one);
    py::object out;
    try {
      out = model.attr("predict")(rows, **k);
    } catch (...) {
      booster.attr("set_param")(back);
      throw;
    }
    booster.attr("set_param")(back);
    return out;
  });
  // a tree that is a single leaf is a constant: it already sits in the margin's offset
  std::vector<fc::Leaf> split;
  for (fc::Leaf& l : leaves)
    if (!l.bounds.empty()) split.push_back(std::move(l));
  return py::make_tuple(records_of(split), intercept);
}

// ------------------------------------------------------------------ LightGBM

py::object lgbm_flatting(tk::Call& call) {
  py::object self = call.self();
  py::object model = self.attr("model");
  // Without arguments dump_model picks the iterations by LightGBM's own default, as the predict
  // call for the margin further down does, so the leaf sums and the margin cover the same trees.
  py::dict dump = model.attr("booster_").attr("dump_model")();
  auto per_iter = py::int_(dump.attr("get")("num_tree_per_iteration", 1)).cast<long>();
  auto classes = py::int_(dump.attr("get")("num_class", 1)).cast<long>();
  // Either count above one means several outputs, while a record holds one number per leaf. The
  // larger count is shown in the message.
  if (per_iter > 1 || classes > 1)
    throw py::value_error("The LightGBM model has " + std::to_string(std::max(per_iter, classes)) +
                          " classes: effects are extracted for one output (a regressor or a binary classifier).");
  py::list names = py::list(self.attr("feature_names"));
  auto p = py::int_(self.attr("n_features_in_")).cast<std::int64_t>();
  // An index outside the given names falls back to "f" and the number, for example "f7", so a name
  // can be formed before the range check below has run.
  auto name_of = [&](std::int64_t f) {
    return f >= 0 && f < static_cast<std::int64_t>(py::len(names)) ? py::str(names[static_cast<std::size_t>(f)]).cast<std::string>()
                                                                 : "f" + std::to_string(f);
  };
  // One entry per column, empty until a split on that column has been seen; the loop below fills
  // it across all trees.
  std::vector<std::string> rule(static_cast<std::size_t>(p), "");
  std::vector<fc::Leaf> leaves;
  for (auto info : dump["tree_info"]) {
    fa::LgbmTree t = fa::lgbm_tree(info["tree_structure"], name_of);
    for (std::size_t k = 0; k < t.feature.size(); ++k) {
      // A node with an empty missing type states no rule, so it is passed over before its feature
      // index is checked.
      if (t.missing_type[k].empty()) continue;
      std::int64_t f = t.feature[k];
      if (f < 0 || f >= p) throw py::value_error("the LightGBM model splits on feature " + std::to_string(f) + ", outside X's " + std::to_string(p) + " columns");
      // "None" becomes "nan_as_zero", "Zero" becomes "zero_as_missing", and other types become
      // "nan".
      std::string want = t.missing_type[k] == "None" ? "nan_as_zero" : t.missing_type[k] == "Zero" ? "zero_as_missing" : "nan";
      std::string& have = rule[static_cast<std::size_t>(f)];
      // The rule is kept per column and not per split, so a column whose splits say "None" in one
      // tree and "Zero" in another cannot be represented and is refused.
      if (!have.empty() && have != want)
        throw py::value_error("feature '" + name_of(f) + "' has splits with different missing-value rules");
      have = want;
    }
    std::vector<fc::Box> boxes;
    {
      // The lock is released only for the walk. The leaf dicts read after it are Python objects
      // and need it again, so the boxes are kept in a vector first.
      py::gil_scoped_release nogil;
      boxes = fc::walk_leaves(t.arrays(), 0, {});
    }
    for (fc::Box& box : boxes) {
      py::dict leaf = py::reinterpret_borrow<py::dict>(t.leaves[static_cast<std::size_t>(box.node)]);
      // The dispatch sends estimators with linear_tree set to another extractor. This catches
      // trees that carry slopes although the parameter does not say so; reading leaf_value alone
      // would drop the slope terms.
      if (leaf.contains("leaf_coeff") && py::len(leaf["leaf_coeff"]) > 0)
        throw py::value_error("the LightGBM model has linear leaves: they need the linear-tree extractor");
      leaves.push_back(fc::Leaf{std::move(box.bounds), tk::to_float(leaf["leaf_value"])});
    }
  }
  py::list rules;
  std::vector<fc::Missing> missing;
  for (std::string& r : rule) {
    // A column without any split gets "nan", so that both lists have one entry per column.
    if (r.empty()) r = "nan";
    rules.append(r);
    // The same rule in two forms: text for Python through _missing_rules, and the enum for the
    // core's leaf lookup.
    missing.push_back(r == "nan_as_zero" ? fc::Missing::NanAsZero : r == "zero_as_missing" ? fc::Missing::ZeroMissing : fc::Missing::Nan);
  }
  // Stored before the intercept is computed, so that _missing_rules already returns this fit's
  // rules while the sample rows are prepared there.
  py::setattr(self, "_lgbm_missing_rules_", rules);
  double intercept = intercept_from_margin(self, leaves, lookup_of(self), missing, [&](py::object rows) {
    py::dict k;
    k["raw_score"] = true;
    // The thread count is an argument of this one prediction, so nothing has to be restored
    // afterwards as it does for xgboost.
    k["num_threads"] = 1;
    return model.attr("predict")(rows, **k);
  });
  std::vector<fc::Leaf> split;
  for (fc::Leaf& l : leaves)
    if (!l.bounds.empty()) split.push_back(std::move(l));
  return py::make_tuple(records_of(split), intercept);
}

// ------------------------------------------------------------------ dispatch

enum class Base { Constant, Linear, GlmTree };

// One line of the dispatch table: match tests a fitted estimator, module and cls say where its
// extractor lives, and what names the model kind in error messages. Modules are named as text so
// that an extractor is imported only once a model needs it.
struct Row {
  const char* what;  // for messages
  std::function<bool(py::handle)> match;
  const char* module;  // under tarsic.testsuite.interpret.fanova
  const char* cls;
  // Read by ensemble_fit: GlmTree adds the is_boost argument, and any kind other than Constant
  // gets the linear-leaf wording in the warning about deep leaves.
  Base base;
};

// Reads the estimator's parameters and not its trees; a missing linear_tree entry counts as false.
bool lgbm_linear(py::handle est) {
  py::object params = est.attr("get_params")();
  py::object lt = py::reinterpret_borrow<py::dict>(params).attr("get")("linear_tree", false);
  return py::bool_(lt).cast<bool>();
}

// The model kinds, tested in order on the fitted estimator.
const std::vector<Row>& table() {
  // The first match wins, so the order matters: a LightGBM model with linear leaves also matches
  // the plain LightGBM row and must meet its own row first. The last two rows go by attributes,
  // one for boosted GLM trees and one for a single tree whose tree_ is a dict; scikit-learn's own
  // tree_ is not a dict. The table is built on the first call and lives until the program ends, so
  // pointers to its rows stay valid.
  static const std::vector<Row> rows = {
      {"xgboost", [](py::handle e) { return mro_has(e, "xgboost", "XGBModel"); }, "tree_ensemble", "InterpretXGB",
       Base::Constant},
      {"LightGBM with linear leaves",
       [](py::handle e) { return mro_has(e, "lightgbm", "LGBMModel") && lgbm_linear(e); },
       "tree_linear.extractor.lightgbm", "InterpretLGBMLinear", Base::Linear},
      {"LightGBM", [](py::handle e) { return mro_has(e, "lightgbm", "LGBMModel"); }, "tree_ensemble",
       "InterpretLGBMConstant", Base::Constant},
      {"CatBoost", [](py::handle e) { return mro_has(e, "catboost", "CatBoost"); },
       "tree_constant.extractor.catboost", "InterpretCATBoost", Base::Constant},
      {"gradient boosting", [](py::handle e) { return mro_has(e, "sklearn.ensemble", "GradientBoostingRegressor"); },
       "tree_constant.extractor.grad_boost", "InterpretGBDTRegressor", Base::Constant},
      {"gradient boosting", [](py::handle e) { return mro_has(e, "sklearn.ensemble", "GradientBoostingClassifier"); },
       "tree_constant.extractor.grad_boost", "InterpretGBDTClassifier", Base::Constant},
      {"random forest", [](py::handle e) { return mro_has(e, "sklearn.ensemble", "RandomForestRegressor"); },
       "tree_constant.extractor.rand_forest", "InterpretRFRegressor", Base::Constant},
      {"random forest", [](py::handle e) { return mro_has(e, "sklearn.ensemble", "RandomForestClassifier"); },
       "tree_constant.extractor.rand_forest", "InterpretRFClassifier", Base::Constant},
      {"GLM tree", [](py::handle e) { return has(e, "estimators_") && has(e, "learning_rates_"); },
       "tree_linear.extractor.boosted_glm_tree", "InterpretBGLMTree", Base::GlmTree},
      {"GLM tree",
       [](py::handle e) { return has(e, "tree_") && py::isinstance<py::dict>(e.attr("tree_")); },
       "tree_linear.extractor.boosted_glm_tree", "InterpretBGLMTree", Base::GlmTree},
  };
  return rows;
}

// The neural-tree model is recognised before any unwrapping: its own
// `estimator` is the GLM-stump ensemble it starts from.
const Row kDeepTree = {"neural tree",
                       [](py::handle m) { return has(m, "net_") && has(m, "split_feature_indice_list_"); },
                       "tree_linear.extractor.deep_tree", "InterpretDeepTree", Base::Linear};

py::object extractor_class(const Row& row) {
  std::string module = std::string("tarsic.testsuite.interpret.fanova.") + row.module;
  // The extractors of this module skip the translation below, so a failure to import it surfaces
  // unchanged.
  if (std::string(row.module) == "tree_ensemble") return tk::import(kHere).attr(row.cls);
  try {
    return tk::import(module.c_str()).attr(row.cls);
  } catch (py::error_already_set& e) {
    // Only a failed import is turned into "not available"; an extractor module that fails in
    // another way keeps its own error, which tells more about the cause.
    if (!e.matches(PyExc_ImportError)) throw;
    tk::raise(PyExc_NotImplementedError, std::string(row.cls) + " (" + module + "), the extractor of " + row.what +
                                             " models, is not available in this installation yet.");
  }
}

// Finds the table row and the estimator to read, which may be the model itself or the one it
// wraps. The returned row points into static storage, so the caller may keep it.
std::pair<const Row*, py::object> dispatch(py::object model) {
  if (kDeepTree.match(model)) return {&kDeepTree, model};
  std::vector<py::object> candidates{model};
  // The outer model is tried against the whole table before the inner one. This matters for
  // scikit-learn forests, whose own estimator attribute is just the template tree: they match as
  // forests first. The comparison with model itself avoids testing the same object twice.
  if (has(model, "estimator")) {
    py::object inner = model.attr("estimator");
    if (!inner.is_none() && !inner.is(model)) candidates.push_back(inner);
  }
  for (const py::object& est : candidates)
    for (const Row& row : table())
      if (row.match(est)) return {&row, est};
  // The message names the wrapped estimator if there is one, since that is the class that would
  // have to be supported.
  py::object shown = candidates.back();
  not_supported("Model " + class_name(shown) + " is not a tree ensemble the functional-ANOVA interpreter supports.");
}

// The model's number of features, raising the library's own error when it is not fitted.
py::object n_features_of(py::handle est) {
  // Tries the attribute first. If it is absent, a call that raises on unfitted models is made to
  // get the library's own message; should that pass, None is returned and ensemble_fit takes the
  // width from X.
  try {
    return est.attr("n_features_in_");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_AttributeError)) throw;
  }
  // get_booster is called for its error alone, and its result is dropped.
  if (mro_has(est, "xgboost", "XGBModel")) est.attr("get_booster")();
  else if (mro_has(est, "sklearn", nullptr) || mro_has(est, "lightgbm", nullptr))
    tk::lookup("sklearn.utils.validation.check_is_fitted")(est);
  return py::none();
}

// The record holds main effects and pairs only: leaves on more than two
// features (for linear leaves, also the features they split on times a slope
// on another column) fall outside it, and the effects then miss the model's
// output. Said once per extraction, never silently.
void warn_of_deep_leaves(py::handle model, py::handle extractor, bool linear_leaves) {
  // An extractor without deep_leaves_ counts as having none. largest_gap_ and sample_ are read
  // only after the early return, so an extractor that reports deep leaves has to provide both.
  const long deep = py::int_(py::getattr(extractor, "deep_leaves_", py::int_(0))).cast<long>();
  if (deep == 0) return;
  py::object name = py::getattr(model, "name", py::none());
  std::string shown = name.is_none() ? py::str(py::type::of(model).attr("__name__")).cast<std::string>()
                                     : py::str(name).cast<std::string>();
  // Six significant digits keep small gaps visible: 0.000000012 is shown as 1.2e-08, where
  // std::to_string would print 0.000000.
  const std::string gap = py::str(tk::lookup("builtins.format")(extractor.attr("largest_gap_"), ".6g"));
  const std::string rows = std::to_string(py::len(extractor.attr("sample_")));
  const std::string what =
      linear_leaves ? (deep == 1 ? " leaf has" : " leaves have") +
                          std::string(" terms of more than two features (the features a leaf splits on, with its "
                                      "slope on another column, or more than two splits)")
                    : (deep == 1 ? " leaf splits" : " leaves split") + std::string(" on more than two features");
  tk::lookup("warnings.warn")("The effects of model '" + shown + "' do not add up to its output: " +
                                  std::to_string(deep) + what +
                                  ", which main effects and pairs cannot hold; on the " +
                                  rows + " rows interpreted, the prediction and the intercept plus the effects "
                                  "differ by up to " + gap + " (on the raw output).",
                              tk::lookup("builtins.UserWarning"), 3);
}

// Control runs from dispatch through the shape and length checks to the extractor, which does the
// actual work; its results are then copied onto this object. The checks come before the extractor
// is imported or built, so a wrong X or name list fails early and with a plain message.
py::object ensemble_fit(tk::Call& call) {
  py::object self = call.self();
  py::object model = self.attr("model");
  auto [row, est] = dispatch(model);
  py::object n_in = n_features_of(est);
  py::object X = fa::np().attr("asarray")(call["X"]);
  if (py::int_(X.attr("ndim")).cast<int>() != 2) throw py::value_error("X must be a 2-D matrix of rows by features");
  auto cols = py::int_(X.attr("shape")[py::int_(1)]).cast<long>();
  // When the model does not report its width, X sets it, and the later comparison of columns then
  // holds by itself.
  long p = n_in.is_none() ? cols : py::int_(n_in).cast<long>();
  py::object names = self.attr("feature_names"), types = self.attr("feature_types");
  // The defaults X0, X1 and so on are handed to the extractor but not stored on self, so
  // feature_names stays None and a later fit with another width builds a fresh list.
  if (names.is_none()) {
    py::list d;
    for (long j = 0; j < p; ++j) d.append("X" + std::to_string(j));
    names = d;
  }
  if (types.is_none()) {
    py::list d;
    for (long j = 0; j < p; ++j) d.append(tk::lookup("tarsic.utils.constants.NUMERICAL"));
    types = d;
  }
  // Given and default lists go through the same test; three names for a model of four features
  // raise here.
  for (auto [label, seq] : {std::pair<const char*, py::object>{"feature_names", names}, {"feature_types", types}}) {
    auto k = static_cast<long>(py::len(seq));
    if (k != p)
      throw py::value_error(std::string(label) + " has " + std::to_string(k) + " entries but the model has " +
                            std::to_string(p) + " features");
  }
  if (cols != p)
    throw py::value_error("X has " + std::to_string(cols) + " columns but the model has " + std::to_string(p) +
                          " features");
  py::object cls = extractor_class(*row);
  py::dict kw;
  // The extractor gets the matched estimator and not the wrapper around it; the wrapper is used
  // again only to name the model in the warning.
  kw["model"] = est;
  kw["feature_names"] = names;
  kw["feature_types"] = types;
  kw["purification"] = self.attr("purification");
  // Boosted and single GLM trees share one extractor class, and this flag tells it which of the
  // two it has. The test repeats the one in the first GLM row of the table.
  if (row->base == Base::GlmTree) kw["is_boost"] = py::bool_(has(est, "estimators_") && has(est, "learning_rates_"));
  py::object extractor = cls(**kw);
  extractor.attr("fit")(X);
  // Written only after the extractor's fit has returned, so a fit that raises leaves the results
  // of an earlier one in place. The extractor itself is kept because delegate sends predictions to
  // it.
  py::setattr(self, "extractor_", extractor);
  py::setattr(self, "effects_", extractor.attr("effects_"));
  py::setattr(self, "intercept_", extractor.attr("intercept_"));
  // An extractor that does not measure the truncated share is reported with 0.0.
  py::setattr(self, "truncation_", py::getattr(extractor, "truncation_", py::float_(0.0)));
  warn_of_deep_leaves(model, extractor, row->base != Base::Constant);
  return self;
}

// Both prediction methods forward to the extractor with keyword arguments; with_fidx is false for
// the raw effects, which take no feature index. Before the first fit there is no extractor_, and
// the error says so.
py::object delegate(tk::Call& call, const char* method, bool with_fidx) {
  py::object self = call.self();
  py::object ex = py::getattr(self, "extractor_", py::none());
  if (ex.is_none()) throw py::attribute_error("the effects are not extracted yet: call fit(X) first");
  py::dict kw;
  if (with_fidx) kw["fidx"] = call["fidx"];
  kw["X"] = call["X"];
  return ex.attr(method)(**kw);
}

}  // namespace

PYBIND11_MODULE(tree_ensemble, m) {
  m.doc() = "Functional-ANOVA effects of tree ensembles.";
  using tk::arg;
  // Looked up while this module is being imported, so the module of the base class has to be
  // importable at that point.
  py::object base = tk::lookup("tarsic.testsuite.interpret.fanova.tree_constant.base.InterpretConstantTreeBase");

  tk::Class xgb(m, "InterpretXGB", py::make_tuple(base));
  xgb.doc(
      "Extractor of xgboost models with the 'gbtree' booster.\n\n"
      "The booster's JSON dump is read in the core; a split sends x < threshold to its 'yes'\n"
      "branch, inputs and thresholds compared as float32, a missing value down each node's\n"
      "'missing' branch. Only the trees the model's own prediction uses are read (up to its best\n"
      "iteration after early stopping). The intercept is the model's margin at a row minus the\n"
      "trees' sum there, checked at a second row.");
  // A value equal to the threshold does not go to the "yes" branch: x = 0.5 at threshold 0.5 lies
  // in the right interval.
  xgb.attr("RIGHT_INCLUDE", py::bool_(false));
  xgb.attr("FLOAT32", py::bool_(true));
  // Rounding can change the branch. The double 0.1 is about 0.1000000015 as float32, so against
  // that threshold the unrounded value is smaller and goes left, while the rounded one is equal
  // and goes right, as in xgboost.
  xgb.attr("INPUT_FLOAT32", py::bool_(true));
  xgb.def("_leaf_flatting", {}, xgb_flatting, "(constant leaf records, intercept) of the booster's trees.");
  xgb.def("_missing_value", {},
          [](tk::Call& call) -> py::object {
            // A marker such as -999 is returned as -999.0. None and NaN both give None, because
            // NaN needs no replacement to be recognised as missing.
            py::object v = py::getattr(call.self().attr("model"), "missing", py::none());
            if (v.is_none() || std::isnan(tk::to_float(v))) return py::none();
            return py::float_(tk::to_float(v));
          },
          "The model's `missing` marker when it is a number other than NaN.");
  xgb.finish();

  tk::Class lgb(m, "InterpretLGBMConstant", py::make_tuple(base));
  lgb.doc(
      "Extractor of LightGBM models with constant leaves.\n\n"
      "`booster_.dump_model()` with LightGBM's defaults choosing the iterations; a split sends\n"
      "x <= threshold left, compared in double precision; a missing value follows each split's\n"
      "missing type and default direction as LightGBM's prediction does. Trees that are a single\n"
      "leaf go into the intercept. Models of more than two classes and categorical splits are refused.");
  // Here equality goes left: x = 0.5 at threshold 0.5 lies in the left interval, the opposite of
  // xgboost.
  lgb.attr("RIGHT_INCLUDE", py::bool_(true));
  lgb.attr("FLOAT32", py::bool_(false));
  lgb.attr("INPUT_FLOAT32", py::bool_(false));
  lgb.def("_leaf_flatting", {}, lgbm_flatting, "(constant leaf records, intercept) of the model's dump.");
  // Gives None until lgbm_flatting has stored the rules, since they are known only after the trees
  // have been read.
  lgb.def("_missing_rules", {},
          [](tk::Call& call) { return py::getattr(call.self(), "_lgbm_missing_rules_", py::none()); },
          "The missing-value rule of each feature, read from its splits.");
  lgb.finish();

  tk::Class c(m, "InterpretEnsembleTree");
  c.doc(
      "Functional-ANOVA effects of a fitted tree ensemble, read off its trees.\n\n"
      "The model (or the fitted estimator behind a wrapper, `model.estimator`) chooses the\n"
      "extractor: xgboost, LightGBM (constant or linear leaves), CatBoost, scikit-learn gradient\n"
      "boosting and random forests, GLM trees and neural trees. After `fit(X)`: `effects_` (the\n"
      "\"main_effect\" and \"interaction\" maps), `intercept_`, `truncation_` (the share of the\n"
      "output's variance that orders above two leave out) and `_predict_effect(fidx=, X=)`.\n"
      "Effects are on the model's raw output: the margin (log-odds) of a classifier.");
  // Stores the arguments as they are and does not look at the model, so an unsupported or unfitted
  // model is reported by fit and not here.
  c.def("__init__",
        {arg("model"), arg("purification", true), arg("feature_names", py::none()), arg("feature_types", py::none())},
        [](tk::Call& call) {
          py::object self = call.self();
          for (const char* k : {"model", "purification", "feature_names", "feature_types"})
            py::setattr(self, k, call[k]);
          return py::object(py::none());
        });
  c.def("fit", {arg("X")}, ensemble_fit,
        "Extract the effects of the model's trees; X is the sample the purification weighs.\n\n"
        "Returns\n-------\nself");
  c.def("_predict_effect", {arg("fidx"), arg("X")},
        [](tk::Call& call) { return delegate(call, "_predict_effect", true); },
        "The effect of one feature (an int) or a pair ([i, j]) at every row of X.");
  c.def("_predict_raw_effects", {arg("X")},
        [](tk::Call& call) { return delegate(call, "_predict_raw_effects", false); },
        "The intercept plus every effect at every row of X.");
  c.finish();
}
