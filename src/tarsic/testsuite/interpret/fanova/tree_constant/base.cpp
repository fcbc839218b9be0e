// The base of constant-leaf extractors: leaf records become bin tables per
// main effect and per pair (deeper leaves projected onto orders up to two),
// purified under the sample's marginals, and evaluated in the core.
#include "../fit_input.hpp"

#include <memory>

#include "core/fanova_tables.hpp"
#include "core/parallel.hpp"

namespace fa = tarsic::fanova;
namespace py = pybind11;
namespace tk = tarsic::tk;
namespace fc = tarsic::core::fanova;

namespace {

// The core's tables, held by the extractor between fit and prediction.
struct Holder {
  // Filled by fit or by unpickling, then read by the prediction calls through a const reference.
  fc::Tables tables;
};

// An extractor that was never fitted has no `_tables_`, which reads as None and raises
// AttributeError. The returned reference points into the Holder that `_tables_` keeps alive, so it
// is valid only while that attribute holds the same object.
const fc::Tables& tables_of(py::handle self) {
  py::object h = py::getattr(self, "_tables_", py::none());
  if (h.is_none()) throw py::attribute_error("the effects are not extracted yet: call fit(X) first");
  return h.cast<Holder&>().tables;
}

// Turns the names from `_missing_rules()` into the core's enum, one per feature in column order.
// None yields an empty vector, which build_tables receives as it is.
std::vector<fc::Missing> missing_rules(py::handle rules, std::size_t p) {
  std::vector<fc::Missing> out;
  if (rules.is_none()) return out;
  for (auto r : rules) {
    std::string s = py::str(r);
    if (s == "nan") out.push_back(fc::Missing::Nan);
    else if (s == "nan_as_zero") out.push_back(fc::Missing::NanAsZero);
    else if (s == "zero_as_missing") out.push_back(fc::Missing::ZeroMissing);
    else throw py::value_error("unknown missing-value rule '" + s + "'");
  }
  // Checked after the early return for None, so None passes for any p while an empty list is
  // refused for a model with features.
  if (out.size() != p) throw py::value_error("one missing-value rule per feature is needed");
  return out;
}

py::array_t<double> to_array(const std::vector<double>& v) { return tk::to_numpy(v); }

// Collects leaf records from the subclass, lets the core build the tables, then publishes them
// twice: as the Holder the predictions read and as the `effects_` dictionaries for callers.
// Editing `effects_` does not change predictions, which read the Holder.
py::object fit(tk::Call& call) {
  py::object self = call.self();
  // Has to come first: the steps below read n_features_in_ and sample_ from self, and __init__
  // sets neither.
  py::object X = fa::prepare_fit(self, call["X"]);
  // Dispatches to the subclass's extractor; the version in this class raises NotImplementedError.
  py::tuple flat = py::tuple(self.attr("_leaf_flatting")());
  if (py::len(flat) != 2) throw py::value_error("_leaf_flatting must return (leaf records, intercept)");
  py::object records = flat[0];
  double intercept = tk::to_float(flat[1]);
  auto p = py::int_(self.attr("n_features_in_")).cast<std::int64_t>();

  std::vector<fc::Leaf> leaves;
  for (auto rec : records) {
    fc::Leaf leaf;
    // A key such as "f3" becomes column 3. A record without a "missing" entry gets the default
    // that bounds_from derives from its bounds.
    leaf.bounds = fa::bounds_from(rec["splits"]);
    leaf.value = tk::to_float(rec["values"]);
    leaves.push_back(std::move(leaf));
  }
  // The settings are read through self, so class attributes overridden by an extractor take effect
  // here without any code of its own.
  fc::BuildOptions opt;
  opt.lookup.right_include = py::bool_(self.attr("RIGHT_INCLUDE")).cast<bool>();
  opt.lookup.round_inputs = py::bool_(self.attr("INPUT_FLOAT32")).cast<bool>();
  opt.float32_thresholds = py::bool_(self.attr("FLOAT32")).cast<bool>();
  opt.purify = py::bool_(self.attr("purification")).cast<bool>();
  opt.missing = missing_rules(self.attr("_missing_rules")(), static_cast<std::size_t>(p));
  auto sample = tk::view<double>(fa::marked_missing(self, self.attr("sample_")));

  // The new tables stay local until the setattr calls at the end. If building them throws, the
  // `_tables_` and `effects_` of an earlier fit are still in place.
  auto holder = std::make_unique<Holder>();
  {
    // Other Python threads may run during the build. Nothing inside this block may touch a Python
    // object, which is why the leaves, options and sample pointer were turned into C++ data
    // beforehand.
    py::gil_scoped_release nogil;
    holder->tables = fc::build_tables(p, leaves, intercept, sample.data, static_cast<std::size_t>(sample.rows), opt);
  }
  // Refers to the heap object and not to the unique_ptr, so moving the pointer later does not move
  // the tables.
  const fc::Tables& t = holder->tables;

  py::tuple keys = tk::lookup("tarsic.testsuite.interpret.fanova.constants.EFFECT_NAME");
  py::list names = py::list(self.attr("feature_names"));
  py::list types = py::list(self.attr("feature_types"));
  py::dict mains, pairs;
  // Entry f of edges, mains, names and types all describe column f; a list in another order would
  // label the wrong effect.
  for (std::int64_t f = 0; f < p; ++f) {
    py::dict e;
    py::list fidx;
    fidx.append(f);
    e["fidx"] = fidx;
    e["type"] = types[static_cast<std::size_t>(f)];
    e["splits"] = to_array(t.edges[static_cast<std::size_t>(f)]);
    e["values"] = to_array(t.mains[static_cast<std::size_t>(f)]);
    // Effects are keyed by feature name, so the names must be distinct: a repeated name would
    // replace the earlier feature's entry.
    mains[names[static_cast<std::size_t>(f)]] = e;
  }
  for (const fc::PairTable& pt : t.pairs) {
    py::dict e;
    py::list fidx;
    fidx.append(pt.a);
    fidx.append(pt.b);
    e["fidx"] = fidx;
    // A pair has no edges of its own. It uses those of its two features, so its cells line up with
    // the bins of the main effects.
    e["splits1"] = to_array(t.edges[static_cast<std::size_t>(pt.a)]);
    e["splits2"] = to_array(t.edges[static_cast<std::size_t>(pt.b)]);
    // pt.values is flat with feature a as the slow axis, which matches the C order of a new array,
    // so a straight copy fills it. If feature b has 4 bins, cell (2, 1) takes flat element 2 * 4 +
    // 1 = 9.
    py::array_t<double> v({static_cast<py::ssize_t>(t.bins(pt.a)), static_cast<py::ssize_t>(t.bins(pt.b))});
    std::copy(pt.values.begin(), pt.values.end(), v.mutable_data());
    e["values"] = v;
    // The name follows the order of pt.a and pt.b, the same order as "fidx" and the two axes of
    // "values".
    std::string name = py::str(names[static_cast<std::size_t>(pt.a)]).cast<std::string>() + " & " +
                       py::str(names[static_cast<std::size_t>(pt.b)]).cast<std::string>();
    pairs[py::str(name)] = e;
  }
  py::dict effects;
  effects[keys[1]] = mains;
  effects[keys[2]] = pairs;
  // Copied out while this function still owns the tables, so nothing after the move below has to
  // read through t.
  double icpt = t.intercept, trunc = t.truncation, gap = t.largest_gap;
  std::size_t deep = t.deep_leaves;
  // Ownership passes to the Python object here without copying the tables, and holder is empty
  // afterwards.
  py::setattr(self, "_tables_", py::cast(std::move(holder)));
  py::setattr(self, "effects_", effects);
  py::setattr(self, "intercept_", py::float_(icpt));
  py::setattr(self, "truncation_", py::float_(trunc));
  py::setattr(self, "deep_leaves_", py::int_(deep));
  py::setattr(self, "largest_gap_", py::float_(gap));
  return self;
}

// Evaluates one main effect or one pair for each row of X, reading the fitted tables and writing
// straight into the returned array.
py::object predict_effect(tk::Call& call) {
  py::object self = call.self();
  const fc::Tables& t = tables_of(self);
  auto X = fa::predict_input(self, call["X"]);
  std::vector<std::int64_t> f = fa::fidx_list(call["fidx"]);
  // Each index is checked before the core is called, so a negative index raises ValueError here
  // and does not count from the end as in Python.
  for (std::int64_t j : f)
    if (j < 0 || j >= t.n_features)
      throw py::value_error("fidx " + std::to_string(j) + " is outside the model's " +
                            std::to_string(t.n_features) + " features");
  // The array is allocated and its pointer taken while the GIL is held; the released block then
  // writes only through dst.
  py::array_t<double> out(X.rows);
  double* dst = out.mutable_data();
  {
    py::gil_scoped_release nogil;
    // A second index of -1 asks for a main effect. So [2] is passed as (2, -1) and [2, 5] as (2,
    // 5), while [4, 4] is passed as (4, -1) and its output is then overwritten with zeros.
    fc::predict_effect(t, f[0], f.size() == 2 && f[1] != f[0] ? f[1] : -1, X.data,
                       static_cast<std::size_t>(X.rows), static_cast<std::size_t>(X.cols), dst);
    // a feature paired with itself is no interaction
    if (f.size() == 2 && f[1] == f[0]) std::fill(dst, dst + X.rows, 0.0);
  }
  return py::object(std::move(out));
}

// Follows the same path as predict_effect but lets the core sum the whole record, with
// thread_budget() passed as its thread limit.
py::object predict_raw(tk::Call& call) {
  py::object self = call.self();
  const fc::Tables& t = tables_of(self);
  auto X = fa::predict_input(self, call["X"]);
  py::array_t<double> out(X.rows);
  double* dst = out.mutable_data();
  {
    py::gil_scoped_release nogil;
    fc::predict_raw(t, X.data, static_cast<std::size_t>(X.rows), static_cast<std::size_t>(X.cols), dst,
                    tarsic::core::thread_budget());
  }
  return py::object(std::move(out));
}

}  // namespace

// The extractor modules look up InterpretConstantTreeBase by its full dotted path when they are
// imported, so renaming this module or the class means changing those lookups too.
PYBIND11_MODULE(base, m) {
  m.doc() = "The base of constant-leaf tree extractors.";
  // pickled with the model that carries it (the registry stores models)
  py::class_<Holder>(m, "_Tables")
      .def(py::pickle(
          [](const Holder& h) {
            // The state is positional: the reading function below takes the same nine entries by
            // index, so both must change together. deep_leaves and largest_gap are not part of it;
            // fit stores them on the extractor as `deep_leaves_` and `largest_gap_`.
            const fc::Tables& t = h.tables;
            py::list edges, mains, pairs, missing;
            for (const auto& e : t.edges) edges.append(tk::to_numpy(e));
            for (const auto& v : t.mains) mains.append(tk::to_numpy(v));
            for (const auto& p : t.pairs) pairs.append(py::make_tuple(p.a, p.b, tk::to_numpy(p.values)));
            // Rules are stored as the enum's integers, so renumbering fc::Missing would change the
            // meaning of models already pickled.
            for (fc::Missing r : t.missing) missing.append(static_cast<int>(r));
            return py::make_tuple(t.n_features, t.lookup.right_include, t.lookup.round_inputs, missing, edges, mains,
                                  pairs, t.intercept, t.truncation);
          },
          [](py::tuple s) {
            // Adding an entry to the state changes this count, and pickles written with the old
            // count are then refused.
            if (py::len(s) != 9) throw py::value_error("invalid state of the effects tables");
            auto h = std::make_unique<Holder>();
            fc::Tables& t = h->tables;
            // Copies each array into a vector the tables own, so they do not depend on the
            // unpickled NumPy arrays staying alive.
            auto values = [](py::handle a) {
              auto v = fa::vec<double>(a, "float64");
              return std::vector<double>(v.data, v.data + v.size);
            };
            t.n_features = s[0].cast<std::int64_t>();
            t.lookup.right_include = s[1].cast<bool>();
            t.lookup.round_inputs = s[2].cast<bool>();
            for (auto r : s[3]) t.missing.push_back(static_cast<fc::Missing>(r.cast<int>()));
            for (auto e : s[4]) t.edges.push_back(values(e));
            for (auto v : s[5]) t.mains.push_back(values(v));
            for (auto p : s[6]) {
              py::tuple q = py::reinterpret_borrow<py::tuple>(p);
              t.pairs.push_back(fc::PairTable{q[0].cast<std::int64_t>(), q[1].cast<std::int64_t>(), values(q[2])});
            }
            t.intercept = s[7].cast<double>();
            t.truncation = s[8].cast<double>();
            return h;
          }));
  using tk::arg;
  tk::Class c(m, "InterpretConstantTreeBase");
  c.doc(
      "Functional-ANOVA effects of a constant-leaf tree ensemble.\n\n"
      "A subclass supplies `_leaf_flatting()`, which returns (constant leaf records, intercept).\n"
      "`fit(X)` turns the records into bins per feature (from every bound the records set), a\n"
      "table per main effect and per pair, and the intercept:\n\n"
      "- a record on one feature adds its value to the bins of that main effect it covers, one on\n"
      "  two features to the cells of that pair, one without features to the intercept;\n"
      "- a record on three or more features is projected onto orders up to two under the product\n"
      "  of the sample's marginals; `truncation_` is the share of the raw output's variance on\n"
      "  the sample that the record leaves out (0 when no leaf splits on more than two features);\n"
      "- with `purification`, each pair is made zero-mean along each axis and each main effect\n"
      "  zero-mean under the product of the sample's marginal shares, the means moving to the main\n"
      "  effects and the intercept. Under product weights one sweep is exact, so `tolerance` is kept\n"
      "  for the extractors' signature and does not enter. The sum of the record is unchanged.\n\n"
      "The sample is `sample_size` rows of X drawn with a generator of its own seeded with 0 (all\n"
      "rows when X has fewer).\n\n"
      "Class settings: `RIGHT_INCLUDE` True reads a record's bounds as lower < x <= upper (False:\n"
      "lower <= x < upper); `INPUT_FLOAT32` True rounds inputs to float32 before comparing them, as\n"
      "scikit-learn, xgboost and CatBoost do; `FLOAT32` True says the thresholds are float32 values\n"
      "too and rounds the bounds likewise. A bound's \"missing\" says whether a missing value\n"
      "reaches the record on that feature; without it a missing value reaches the records open\n"
      "above. `_missing_rules()` may give one rule per feature (\"nan\", \"nan_as_zero\",\n"
      "\"zero_as_missing\").\n\n"
      "Record entries: \"main_effect\"[name] = {\"fidx\": [j], \"type\", \"splits\" (the edges),\n"
      "\"values\"}; \"interaction\"[\"a & b\"] = {\"fidx\": [i, j], \"splits1\", \"splits2\", \"values\"}.\n"
      "A feature with edges e has len(e) + 2 values: bin k covers (e[k-1], e[k]] (or [e[k-1], e[k])\n"
      "when RIGHT_INCLUDE is False) and the last value is that of a missing value.");
  // Defaults for subclasses. An extractor that leaves one unset inherits it, as the CatBoost
  // extractor does with INPUT_FLOAT32.
  c.attr("RIGHT_INCLUDE", py::bool_(true));
  c.attr("FLOAT32", py::bool_(false));
  c.attr("INPUT_FLOAT32", py::bool_(true));
  // Only stores the arguments under their own names. fit reads `purification` from self later, so
  // changing that attribute takes effect at the next fit.
  c.def("__init__",
        {arg("model"), arg("feature_names"), arg("feature_types"), arg("purification", true),
         arg("tolerance", 0.001), arg("sample_size", 1000)},
        [](tk::Call& call) {
          py::object self = call.self();
          for (const char* k : {"model", "feature_names", "feature_types", "purification", "tolerance", "sample_size"})
            py::setattr(self, k, call[k]);
          return py::object(py::none());
        });
  c.def("_leaf_flatting", {},
        [](tk::Call& call) -> py::object {
          // Names the class of the actual object, so the message points to the subclass that lacks
          // the method.
          tk::raise(PyExc_NotImplementedError,
                    py::str(py::type::of(call.self()).attr("__name__")).cast<std::string>() +
                        " must implement _leaf_flatting().");
        },
        "(constant leaf records, intercept) of the model; supplied by each extractor.");
  // An extractor overrides this when features differ in how they treat missing values; the list
  // must then have one entry per column.
  c.def("_missing_rules", {}, [](tk::Call&) { return py::object(py::none()); },
        "One missing-value rule per feature, or None for \"nan\" everywhere.");
  c.def("_missing_value", {}, [](tk::Call&) { return py::object(py::none()); },
        "A number the model reads as a missing value besides NaN, or None.");
  c.def("fit", {arg("X")}, fit,
        "Extract the effects from the model's trees, with X's rows as the sample.\n\n"
        "Returns\n-------\nself");
  c.def("_predict_effect", {arg("fidx"), arg("X")}, predict_effect,
        "The effect of one feature (an int) or a pair ([i, j]) at every row of X; zeros for an\n"
        "effect the record does not hold.");
  c.def("_predict_raw_effects", {arg("X")}, predict_raw,
        "The intercept plus every main effect and pair at every row of X: the model's raw output.");
  c.finish();
}
