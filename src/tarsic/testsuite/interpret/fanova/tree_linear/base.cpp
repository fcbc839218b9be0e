// The base of linear-leaf extractors: it drives their hooks and evaluates
// and purifies the piecewise-linear entries they leave in `effects_`.
#include "../fit_input.hpp"

#include "core/fanova_linear.hpp"

namespace fa = tarsic::fanova;
namespace py = pybind11;
namespace tk = tarsic::tk;
namespace fc = tarsic::core::fanova;

namespace {

// Gives a copy, so the core can rewrite the numbers while the Python entry keeps its arrays until
// purify writes them back. An expected count of 0 means that any length is accepted, which is used
// for the splits themselves.
std::vector<double> flat(py::handle obj, const char* what, std::size_t expect) {
  auto v = fa::vec<double>(obj, "float64");
  if (expect && static_cast<std::size_t>(v.size) != expect)
    throw py::value_error(std::string("an effect's \"") + what + "\" has " + std::to_string(v.size) +
                          " values, its splits make " + std::to_string(expect));
  return std::vector<double>(v.data, v.data + v.size);
}

std::vector<std::int64_t> fidx_of(py::handle entry) {
  py::object f = entry["fidx"];
  return fa::fidx_list(f);
}

// The splits are interval edges, so n of them make n - 1 intervals: edges 0, 1, 3 need two coefs
// and two intercepts, and x = 2 uses the second of each.
fc::LinearMain main_of(py::handle entry) {
  fc::LinearMain m;
  m.feature = fidx_of(entry)[0];
  m.splits = flat(entry["splits"], "splits", 0);
  // Has to come before the lengths are derived: with no edges size() - 1 would wrap around to a
  // huge number, and with one edge it would be 0, which flat reads as "any length".
  if (m.splits.size() < 2) throw py::value_error("a main effect needs at least two splits");
  m.coef = flat(entry["coef"], "coef", m.splits.size() - 1);
  m.intercept = flat(entry["intercept"], "intercept", m.splits.size() - 1);
  return m;
}

// Both axes follow the edge rule of main_of, and the cells are their product: 4 and 3 edges make 3
// * 2 = 6 cells, so each of the three coefficient tables must hold 6 numbers.
fc::LinearPair pair_of(py::handle entry) {
  fc::LinearPair p;
  std::vector<std::int64_t> f = fidx_of(entry);
  if (f.size() != 2) throw py::value_error("an interaction's \"fidx\" names two features");
  p.first = f[0];
  p.second = f[1];
  p.splits1 = flat(entry["splits1"], "splits1", 0);
  p.splits2 = flat(entry["splits2"], "splits2", 0);
  if (p.splits1.size() < 2 || p.splits2.size() < 2) throw py::value_error("an interaction needs at least two splits per axis");
  std::size_t cells = (p.splits1.size() - 1) * (p.splits2.size() - 1);
  p.coef1 = flat(entry["coef1"], "coef1", cells);
  p.coef2 = flat(entry["coef2"], "coef2", cells);
  p.intercept = flat(entry["intercept"], "intercept", cells);
  return p;
}

// Item 1 of EFFECT_NAME is used for main effects and item 2 for pairs. When the key is absent the
// dict returned is new and not part of effects_, so writing into it does not reach the record.
py::dict group(py::handle self, int item) {
  py::tuple keys = tk::lookup("tarsic.testsuite.interpret.fanova.constants.EFFECT_NAME");
  py::object effects = self.attr("effects_");
  py::object g = effects.attr("get")(keys[static_cast<std::size_t>(item)], py::none());
  return g.is_none() ? py::dict() : py::reinterpret_borrow<py::dict>(g);
}

// The order is fixed by what each step reads. The sample is prepared first, effects_ is emptied
// before the hooks fill it, and intercept_ is set before purification, which adds its constant to
// it. The hooks are called through the instance so that an extractor's overrides are the ones that
// run.
py::object fit(tk::Call& call) {
  py::object self = call.self();
  fa::prepare_fit(self, call["X"]);
  py::setattr(self, "effects_", py::dict());
  py::tuple flat_out = py::tuple(self.attr("_leaf_flatting")());
  if (py::len(flat_out) != 2) throw py::value_error("_leaf_flatting must return (leaf records, intercept)");
  py::setattr(self, "leaf_nodes_", py::list(flat_out[0]));
  py::setattr(self, "intercept_", flat_out[1]);
  self.attr("_leaf_rearrangement")();
  if (py::bool_(self.attr("purification")).cast<bool>()) self.attr("_effects_purification")();
  return self;
}

py::object predict_effect(tk::Call& call) {
  py::object self = call.self();
  auto X = fa::predict_input(self, call["X"]);
  std::vector<std::int64_t> want = fa::fidx_list(call["fidx"]);
  auto p = py::int_(self.attr("n_features_in_")).cast<std::int64_t>();
  // A bad index raises instead of returning zeros, because zeros already mean that a valid effect
  // is not in the record.
  for (std::int64_t j : want)
    if (j < 0 || j >= p)
      throw py::value_error("fidx " + std::to_string(j) + " is outside the model's " + std::to_string(p) + " features");
  std::vector<fc::LinearMain> mains;
  std::vector<fc::LinearPair> pairs;
  if (want.size() == 1) {
    // The entry is found by its own "fidx" and not by its key, which is a feature name; the search
    // ends at the first match.
    for (auto kv : group(self, 1))
      if (fidx_of(kv.second)[0] == want[0]) {
        mains.push_back(main_of(kv.second));
        break;
      }
  } else {
    for (auto kv : group(self, 2)) {
      std::vector<std::int64_t> f = fidx_of(kv.second);
      // an entry's features may stand in either order
      if (f.size() == 2 && ((f[0] == want[0] && f[1] == want[1]) || (f[0] == want[1] && f[1] == want[0]))) {
        pairs.push_back(pair_of(kv.second));
        break;
      }
    }
  }
  py::array_t<double> out(X.rows);
  double* d = out.mutable_data();
  // If no entry was found both lists are empty, and these zeros are the result.
  std::fill(d, d + X.rows, 0.0);
  {
    py::gil_scoped_release nogil;
    fc::add_linear_effects(mains, pairs, X.data, static_cast<std::size_t>(X.rows), static_cast<std::size_t>(X.cols), d);
  }
  return py::object(std::move(out));
}

// Unlike predict_effect, this converts all entries of both groups and starts each row at
// intercept_, so the core adds the effects on top of it.
py::object predict_raw(tk::Call& call) {
  py::object self = call.self();
  auto X = fa::predict_input(self, call["X"]);
  std::vector<fc::LinearMain> mains;
  std::vector<fc::LinearPair> pairs;
  for (auto kv : group(self, 1)) mains.push_back(main_of(kv.second));
  for (auto kv : group(self, 2)) pairs.push_back(pair_of(kv.second));
  py::array_t<double> out(X.rows);
  double* d = out.mutable_data();
  std::fill(d, d + X.rows, tk::to_float(self.attr("intercept_")));
  {
    py::gil_scoped_release nogil;
    fc::add_linear_effects(mains, pairs, X.data, static_cast<std::size_t>(X.rows), static_cast<std::size_t>(X.cols), d);
  }
  return py::object(std::move(out));
}

// The core works on flat lists, while an entry may keep its cells as a table: six numbers return
// to shape (3, 2) if the old array had that shape.
py::array_t<double> shaped(const std::vector<double>& v, py::handle like) {
  py::array_t<double> a = tk::to_numpy(v);
  py::object shape = fa::np().attr("shape")(like);
  return a.attr("reshape")(shape);
}

// Copies the entries into C++ form, lets the core move mass between pairs, mains and constant,
// then writes all three back. They belong together: writing back just one of them would change the
// sum of the effects.
py::object purify(tk::Call& call) {
  py::object self = call.self();
  py::tuple keys = tk::lookup("tarsic.testsuite.interpret.fanova.constants.EFFECT_NAME");
  py::dict effects = self.attr("effects_");
  py::dict main_group = group(self, 1), pair_group = group(self, 2);
  std::vector<fc::LinearMain> mains;
  // Runs parallel to mains, so that mains[j] can be written back under the key it came from.
  std::vector<py::object> main_names;
  std::vector<fc::LinearPair> pairs;
  for (auto kv : main_group) {
    mains.push_back(main_of(kv.second));
    main_names.push_back(py::reinterpret_borrow<py::object>(kv.first));
  }
  for (auto kv : pair_group) pairs.push_back(pair_of(kv.second));
  auto sample = tk::view<double>(self.attr("sample_"));
  // The core may append mains for features that had none, so the count is taken before the call to
  // tell the old entries from the new.
  std::size_t known = mains.size();
  double constant;
  {
    py::gil_scoped_release nogil;
    constant = fc::purify_linear(mains, pairs, sample.data, static_cast<std::size_t>(sample.rows),
                                 static_cast<std::size_t>(sample.cols));
  }
  // write back in the record's own layouts: the pairs' cells, then the mains
  std::size_t k = 0;
  // Walks the same unchanged dict in the same order as when pairs was filled, so k matches each
  // entry with its pair. The entries are edited in place.
  for (auto kv : pair_group) {
    py::dict e = py::reinterpret_borrow<py::dict>(kv.second);
    const fc::LinearPair& p = pairs[k++];
    e["coef1"] = shaped(p.coef1, e["coef1"]);
    e["coef2"] = shaped(p.coef2, e["coef2"]);
    e["intercept"] = shaped(p.intercept, e["intercept"]);
  }
  py::list names = py::list(self.attr("feature_names"));
  py::dict new_mains;
  for (std::size_t j = 0; j < mains.size(); ++j) {
    const fc::LinearMain& mn = mains[j];
    if (j < known) {
      py::dict e = py::reinterpret_borrow<py::dict>(main_group[main_names[j]]);
      // The edges are written back along with the coefficients, since the three arrays must keep
      // fitting together if the core has changed the intervals.
      e["splits"] = tk::to_numpy(mn.splits);
      e["coef"] = tk::to_numpy(mn.coef);
      e["intercept"] = tk::to_numpy(mn.intercept);
      new_mains[main_names[j]] = e;
    }
  }
  // mains the pairs gave to features without one, in column order
  std::vector<std::size_t> added;
  for (std::size_t j = known; j < mains.size(); ++j) added.push_back(j);
  // Sorting makes the order independent of the order in which the pairs produced them: new mains
  // for columns 5 and 2 are stored as 2, then 5, after the existing ones.
  std::sort(added.begin(), added.end(), [&](std::size_t a, std::size_t b) { return mains[a].feature < mains[b].feature; });
  for (std::size_t j : added) {
    const fc::LinearMain& mn = mains[j];
    py::dict e;
    py::list fidx;
    fidx.append(mn.feature);
    e["fidx"] = fidx;
    e["splits"] = tk::to_numpy(mn.splits);
    e["coef"] = tk::to_numpy(mn.coef);
    e["intercept"] = tk::to_numpy(mn.intercept);
    // A new main has no key yet, so it takes the name of its column; feature_names must therefore
    // cover the columns the pairs use.
    new_mains[names[static_cast<std::size_t>(mn.feature)]] = e;
  }
  effects[keys[1]] = new_mains;
  // Without pairs, group gave a dict that is not in effects_, so it is put in here and both maps
  // exist after purification.
  if (!effects.contains(keys[2])) effects[keys[2]] = pair_group;
  // Centring took this constant out of the effects; adding it here keeps each row's total the
  // same.
  py::setattr(self, "intercept_", py::float_(tk::to_float(self.attr("intercept_")) + constant));
  return py::object(py::none());
}

}  // namespace

PYBIND11_MODULE(base, m) {
  m.doc() = "The base of linear-leaf tree extractors.";
  using tk::arg;
  tk::Class c(m, "InterpretLinearTreeBase");
  c.doc(
      "Functional-ANOVA effects of a linear-leaf tree ensemble.\n\n"
      "`fit(X)` sets `n_features_in_`, `min_`, `max_`, `unique_` and the sample (`sample_size` rows\n"
      "of X drawn with a generator of its own seeded with 0), sets `effects_` = {} and calls the\n"
      "hooks through the instance: `_leaf_flatting()` (its records kept as `leaf_nodes_`, its\n"
      "number as `intercept_`), `_leaf_rearrangement()`, and `_effects_purification()` only when\n"
      "`purification` is true.\n\n"
      "Entries it evaluates: a main effect {\"fidx\": [j], \"splits\", \"coef\", \"intercept\"} is\n"
      "coef[k] * x + intercept[k] on interval k; an interaction {\"fidx\": [i, j], \"splits1\",\n"
      "\"splits2\", \"coef1\", \"coef2\", \"intercept\"} is coef1 * x_i + coef2 * x_j + intercept on\n"
      "cell (r, c). Intervals are lower < x <= upper.\n\n"
      "Purification is exact: under the product of the sample's marginals the mean of a cell\n"
      "function along one axis is piecewise linear on the other axis's intervals, so removing it\n"
      "changes only the cells' coefficients and intercepts and adds a piecewise-linear main effect;\n"
      "the main effects are then centred into `intercept_`. The sum is unchanged at every row.");
  c.def("__init__",
        {arg("model"), arg("feature_names"), arg("feature_types"), arg("purification", true),
         arg("sample_size", 1000)},
        [](tk::Call& call) {
          py::object self = call.self();
          for (const char* k : {"model", "feature_names", "feature_types", "purification", "sample_size"})
            py::setattr(self, k, call[k]);
          return py::object(py::none());
        });
  for (const char* hook : {"_leaf_flatting", "_leaf_rearrangement"}) {
    // The closure takes its own copy of the name because it is called long after this loop has
    // ended.
    std::string h = hook;
    c.def(hook, {},
          [h](tk::Call& call) -> py::object {
            tk::raise(PyExc_NotImplementedError,
                      py::str(py::type::of(call.self()).attr("__name__")).cast<std::string>() + " must implement " +
                          h + "().");
          },
          "Supplied by each extractor.");
  }
  c.def("fit", {arg("X")}, fit, "Extract the effects, with X's rows as the sample.\n\nReturns\n-------\nself");
  c.def("_effects_purification", {}, purify,
        "Purify the piecewise-linear entries of `effects_` in closed form (see the class text).");
  c.def("_predict_effect", {arg("fidx"), arg("X")}, predict_effect,
        "The effect of one feature (an int) or a pair ([i, j], either order) at every row of X;\n"
        "zeros for an effect the record does not hold.");
  c.def("_predict_raw_effects", {arg("X")}, predict_raw, "`intercept_` plus every entry at every row of X.");
  c.finish();
}
