// The functional-ANOVA interpreter: the host of the effect and importance
// analyses, for every model that carries an effects record. Its hooks
// evaluate every effect on X once (rows by effects) and score in the core.
#include "records.hpp"

#include "core/fanova_scores.hpp"

namespace fa = tarsic::fanova;
namespace py = pybind11;
namespace tk = tarsic::tk;
namespace fc = tarsic::core::fanova;

namespace {

// Prefix of the modules from which the base classes are imported.
const char* const kPkg = "tarsic.testsuite.interpret.fanova.";

// One map of the model's effects record. A key that is absent or None gives an empty dictionary,
// so callers simply loop zero times; a model without the record itself raises AttributeError.
py::dict group(py::handle model, const char* key) {
  py::object record = model.attr("tarsic_effects_");
  py::object g = record.attr("get")(key, py::none());
  return g.is_none() ? py::dict() : py::dict(g);
}

// The names in the record's own order. `evaluate` walks the same maps, so its effects follow this
// order too, main effects before interactions.
py::list names_of(py::handle model, const char* key) {
  py::list out;
  for (auto kv : group(model, key)) out.append(kv.first);
  return out;
}

// Every effect of the record at every row of X.
struct Evaluated {
  py::list names;
  // Feature positions of each effect, parallel to `names`; `second` is -1 for a main effect.
  std::vector<std::int64_t> first, second;
  std::vector<double> values;  // effect-major: n values per effect
  std::size_t rows = 0;
  // The input as a two-dimensional float64 matrix, kept so that the feature values of a sample can
  // be read back.
  py::object X;
  // Hands the core pointers into this object's vectors without copying. The Evaluated has to
  // outlive the result, and its vectors must not grow in the meantime.
  fc::EffectColumns columns() const {
    return fc::EffectColumns{values.data(), rows, first.size(), first.data(), second.data()};
  }
};

// Calls the model's `predict_effect` once per effect over all rows and stacks the answers. The
// scores, contributions and predictions below are computed from this record without asking for an
// effect again.
Evaluated evaluate(py::handle self, py::handle Xin) {
  Evaluated ev;
  py::object model = self.attr("model");
  py::object X = fa::np().attr("asarray")(Xin, "float64");
  // A flat vector counts as one sample: three values become a 1 by 3 matrix. A scalar or an array
  // of three or more dimensions is rejected by the next check.
  if (py::int_(X.attr("ndim")).cast<int>() == 1) X = X.attr("reshape")(1, -1);
  if (py::int_(X.attr("ndim")).cast<int>() != 2) throw py::value_error("X must be a 2-D matrix of rows by features");
  ev.X = X;
  ev.rows = py::int_(X.attr("shape")[py::int_(0)]).cast<std::size_t>();
  py::object predict = model.attr("predict_effect");
  auto add = [&](py::handle name, std::int64_t a, std::int64_t b, py::object fidx) {
    py::dict kw;
    kw["fidx"] = fidx;
    kw["X"] = X;
    py::object out = fa::np().attr("ravel")(fa::np().attr("asarray")(predict(**kw), "float64"));
    auto v = tk::view<double>(out);
    // Later code finds effect k at offset k * rows, so an answer of another length would shift all
    // effects after it.
    if (static_cast<std::size_t>(v.size) != ev.rows)
      throw py::value_error("predict_effect gave " + std::to_string(v.size) + " values for " +
                            std::to_string(ev.rows) + " rows (effect " + py::str(name).cast<std::string>() + ")");
    ev.names.append(name);
    ev.first.push_back(a);
    ev.second.push_back(b);
    ev.values.insert(ev.values.end(), v.data, v.data + v.size);
  };
  for (auto kv : group(model, "main_effect")) {
    auto j = py::int_(kv.second["fidx"][py::int_(0)]).cast<std::int64_t>();
    // A main effect is requested with a plain integer, a pair with a list of two.
    add(kv.first, j, -1, py::int_(j));
  }
  for (auto kv : group(model, "interaction")) {
    py::object fidx = kv.second["fidx"];
    auto a = py::int_(fidx[py::int_(0)]).cast<std::int64_t>();
    auto b = py::int_(fidx[py::int_(1)]).cast<std::int64_t>();
    // Pairs are put in ascending order: a record with (4, 1) is requested as [1, 4] and stored
    // with first = 1, second = 4. The text of pair values in `calculate_pointwise_ei` follows this
    // order.
    if (a > b) std::swap(a, b);
    py::list asc;
    asc.append(a);
    asc.append(b);
    add(kv.first, a, b, asc);
  }
  return ev;
}

double intercept_of(py::handle self) {
  py::object model = self.attr("model");
  py::object icpt = py::none();
  try {
    icpt = model.attr("tarsic_intercept_");
  } catch (py::error_already_set& e) {
    // Only an absent attribute counts as "no intercept" and gives 0, as does None. Any other error
    // raised while reading it is passed on.
    if (!e.matches(PyExc_AttributeError)) throw;
  }
  return icpt.is_none() ? 0.0 : tk::to_float(icpt);
}

std::size_t n_features(py::handle self) { return py::len(self.attr("dataset").attr("feature_names")); }

// Goes through an object array so that each name is turned into text one by one, including names
// that aren't strings.
py::object text_array(const py::list& names) {
  return fa::np().attr("array")(names, "object").attr("astype")("str");
}

// Importance as a share of variance: two effects with variances 3 and 1 score 0.75 and 0.25. Names
// and scores are both in the order of `evaluate`.
py::object calculate_ei(tk::Call& call) {
  Evaluated ev = evaluate(call.self(), call["X"]);
  std::vector<double> v;
  {
    // The lock can be dropped because the core reads only the plain vectors, not the Python
    // members of `ev`.
    py::gil_scoped_release nogil;
    v = fc::normalised(fc::effect_variances(ev.columns()));
  }
  return py::make_tuple(text_array(ev.names), tk::to_numpy(v));
}

// Scores per feature instead of per effect. With main variances 4 and 1 and a pair variance of 2,
// the two features get 4 + 1 = 5 and 1 + 1 = 2, as shares 5/7 and 2/7.
py::object calculate_fi(tk::Call& call) {
  py::object self = call.self();
  Evaluated ev = evaluate(self, call["X"]);
  std::size_t p = n_features(self);
  std::vector<double> s;
  {
    py::gil_scoped_release nogil;
    s = fc::feature_scores(ev.columns(), p);
  }
  return py::make_tuple(text_array(py::list(self.attr("dataset").attr("feature_names"))), tk::to_numpy(s));
}

// Rows by features, with each pair's effect split in half between its two features. The halves add
// up again, so a row's contributions plus the intercept give its prediction, up to rounding.
py::array_t<double> contributions(py::handle self, const Evaluated& ev) {
  std::size_t p = n_features(self);
  std::vector<double> c;
  {
    py::gil_scoped_release nogil;
    c = fc::feature_contributions(ev.columns(), p);
  }
  py::array_t<double> out({static_cast<py::ssize_t>(ev.rows), static_cast<py::ssize_t>(p)});
  std::copy(c.begin(), c.end(), out.mutable_data());
  return out;
}

// Starts each row at the intercept and adds the effects one by one. With 3 rows, effect 2 at row 1
// is entry 2 * 3 + 1 = 7. Without effects the prediction is the intercept alone.
py::array_t<double> predictions(py::handle self, const Evaluated& ev) {
  py::array_t<double> out(static_cast<py::ssize_t>(ev.rows));
  double* d = out.mutable_data();
  std::fill(d, d + ev.rows, intercept_of(self));
  for (std::size_t k = 0; k < ev.first.size(); ++k)
    for (std::size_t i = 0; i < ev.rows; ++i) d[i] += ev.values[k * ev.rows + i];
  return out;
}

py::object predict_main_effect(tk::Call& call) {
  py::object self = call.self();
  return contributions(self, evaluate(self, call["X"]));
}

py::object calculate_pointwise_fi(tk::Call& call) {
  py::object self = call.self();
  Evaluated ev = evaluate(self, call["X"]);
  // Checked after `evaluate`, which has already turned a flat vector into one row, so both forms
  // of a single sample are accepted.
  if (ev.rows != 1) throw py::value_error("X must be one sample, got " + std::to_string(ev.rows) + " rows");
  py::object c = contributions(self, ev).attr("reshape")(-1);
  return py::make_tuple(text_array(py::list(self.attr("dataset").attr("feature_names"))), c, predictions(self, ev));
}

// Explains one sample effect by effect, pairing each effect's score with the feature values behind
// it.
py::object calculate_pointwise_ei(tk::Call& call) {
  py::object self = call.self();
  Evaluated ev = evaluate(self, call["X"]);
  if (ev.rows != 1) throw py::value_error("X must be one sample, got " + std::to_string(ev.rows) + " rows");
  py::object row = ev.X[py::int_(0)];
  py::list values;
  for (std::size_t k = 0; k < ev.first.size(); ++k) {
    // `item()` gives a plain Python float. X is float64, so whole numbers keep their decimal: 17
    // and 0.5 appear as "17.0, 0.5" for a pair.
    py::object a = row[py::int_(ev.first[k])].attr("item")();
    if (ev.second[k] < 0) {
      values.append(a);
    } else {
      py::object b = row[py::int_(ev.second[k])].attr("item")();
      values.append(py::str(a).cast<std::string>() + ", " + py::str(b).cast<std::string>());
    }
  }
  // Filled element by element because the list can mix floats and text; np.array would convert
  // such a mix to strings.
  py::object vals = fa::np().attr("empty")(py::len(values), "object");
  for (std::size_t k = 0; k < py::len(values); ++k) vals[py::int_(k)] = values[k];
  // With one row, the effect-major store holds exactly one value per effect, already in the order
  // of the names.
  std::vector<double> scores(ev.values.begin(), ev.values.end());
  return py::make_tuple(text_array(ev.names), vals, tk::to_numpy(scores), predictions(self, ev));
}

}  // namespace

PYBIND11_MODULE(base, m) {
  m.doc() = "Functional-ANOVA interpretation.";
  using tk::arg;
  py::list bases;
  // The base classes are imported while this module loads, so a failing import there makes this
  // one fail too. Their order is the order in which Python searches them for a method.
  for (auto [mod, cls] : {std::pair<const char*, const char*>{"overall_effects", "OverallEffects"},
                          {"overall_ei", "GlobalEffectImportance"},
                          {"overall_fi", "GlobalFeatureImportance"},
                          {"pointwise_fi", "LocalFeatureImportance"},
                          {"pointwise_ei", "LocalEffectImportance"}})
    bases.append(tk::import((std::string(kPkg) + mod).c_str()).attr(cls));
  tk::Class c(m, "InterpretFANOVA", py::tuple(bases));
  c.doc(
      "The functional-ANOVA interpreter of a model that carries an effects record.\n\n"
      "Built with (model=, dataset=). It reads the model's `tarsic_effects_` (its \"main_effect\"\n"
      "and \"interaction\" maps, either missing = empty), the optional `tarsic_intercept_` (else 0)\n"
      "and `predict_effect(fidx=, X=)`, and the dataset's feature names. Effects and predictions\n"
      "are on the model's raw output (the log-odds of a classifier of the tree extractors, the\n"
      "linear predictor of a linear model). An effect's importance is its variance over the rows\n"
      "as a share of the effects' total; a feature's is its main effect's variance plus half of\n"
      "each of its pairs', as a share.");
  // Only stores the two references; effects are evaluated on each calculate call. The positional
  // order is model, dataset, the reverse of InterpretExpertMixFANOVA.
  c.def("__init__", {arg("model"), arg("dataset")}, [](tk::Call& call) {
    py::object self = call.self();
    py::setattr(self, "model", call["model"]);
    py::setattr(self, "dataset", call["dataset"]);
    return py::object(py::none());
  });
  // Read from the model's record on each call, not cached, so a changed record shows at once. The
  // expert-mix interpreter joins this list with the one from `get_interactions` to find out
  // whether an expert has an effect.
  c.def("get_main_effects", {},
        [](tk::Call& call) { return py::object(names_of(call.self().attr("model"), "main_effect")); },
        "The names of the model's main effects, in the record's order.\n\n"
        "Returns\n-------\nlist of str\n    One name per main effect: the feature's name.");
  c.def("get_interactions", {},
        [](tk::Call& call) { return py::object(names_of(call.self().attr("model"), "interaction")); },
        "The names of the model's pairwise interactions, in the record's order.\n\n"
        "Returns\n-------\nlist of str\n    One name per pair: the two feature names joined by \" & \".");
  c.def("calculate_ei", {arg("X")}, calculate_ei,
        "(effect names, importances): each effect's variance over the rows of X as a share of the\n"
        "total (all zeros when every effect is constant). Main effects first, then pairs.");
  c.def("calculate_fi", {arg("X")}, calculate_fi,
        "(feature names in dataset order, importances): a feature's main-effect variance plus half\n"
        "of the variance of each pair that holds it, as shares summing to 1.");
  c.def("calculate_pointwise_fi", {arg("X")}, calculate_pointwise_fi,
        "(feature names, contributions, prediction) of one sample: a feature's main effect plus half\n"
        "of each of its pairs at the sample; the prediction is the intercept plus every effect.");
  c.def("predict_main_effect", {arg("X")}, predict_main_effect,
        "The per-feature contributions of every row of X (rows by features), as\n"
        "calculate_pointwise_fi computes them for one sample.");
  c.def("calculate_pointwise_ei", {arg("X")}, calculate_pointwise_ei,
        "(effect names, effect values, effect scores, prediction) of the one-row matrix X: the\n"
        "feature's value for a main effect, the text \"v1, v2\" for a pair, and each effect at the\n"
        "sample.");
  c.finish();
}
