// Overall effects: the shape of one main effect or one pairwise interaction
// of the host's model, evaluated by the model on a grid over one split. The
// grid, the probe and the pair's mesh are built in the core; the model is
// asked once for the whole probe.
#include "../analysis.hpp"

namespace py = pybind11;
namespace tk = tarsic::tk;
namespace it = tarsic::interpret;
namespace fx = tarsic::core::effects;

namespace {

// Draws the shape of one main effect or one pairwise interaction by asking the model itself. A
// request is turned into sorted column indices, a grid is taken from the chosen split for each
// asked feature, and a probe matrix built from the grids goes to `predict_effect` in a single
// call. The effect must appear both in the model's `tarsic_effects_` record and among the names
// `calculate_ei` returns, since the first validates it and the second supplies its importance for
// the title. The answer then goes through one of two static chart methods and is packed with its
// table into the result.
const char* kRunDoc =
    "The shape of one main effect or one pairwise interaction of the model.\n\n"
    "The effect is evaluated by the model's own `predict_effect` on a grid that spans the\n"
    "split: `grid_size` evenly spaced values from the smallest to the largest value of a\n"
    "numerical feature, the distinct values of a categorical one.\n\n"
    "Parameters\n----------\n"
    "features : str or tuple of str\n    One feature name (a main effect) or two (their interaction, in any order).\n"
    "dataset : str, default \"test\"\n    The split whose values span the grid: \"main\", \"train\" or \"test\".\n"
    "grid_size : int, default 200\n    The number of grid values of a numerical feature.\n\n"
    "Returns\n-------\nValidationResult\n"
    "    key \"interpret_effect\"; value {\"Value\" (the grid, or the two grids of a pair),\n"
    "    \"Effect\" (the effect at each grid value, or the matrix of a pair: rows along the first\n"
    "    feature's grid, columns along the second's from its largest value down), \"Details\"\n"
    "    (the model's record of such effects)}; table the columns \"Value\" and \"Effect\" of one\n"
    "    feature, or the two-dimensional table of a pair with the features as row and column\n"
    "    axes; options a line chart (a numerical feature), a bar chart (a categorical one) or a\n"
    "    heatmap (a pair).";

// Names the effects the model knows: a model fitted on an array without
// feature_names calls its features X0, X1, ..., which the dataset's names miss.
[[noreturn]] void not_an_effect(py::handle name, const py::dict& known) {
  // Names are joined by their repr, so quotes show stray spaces or a number used as a name. The
  // separator is added only once something has been written, and an empty record is reported as
  // "none".
  std::string names;
  for (auto kv : known) names += (names.empty() ? "" : ", ") + py::repr(kv.first).cast<std::string>();
  tk::raise(PyExc_ValueError, "This effect does not exit. " + py::repr(name).cast<std::string>() +
                                  " is not an effect of the model, whose effects are " +
                                  (names.empty() ? std::string("none") : names) +
                                  "; a model fitted on an array takes its names from feature_names.");
}

// The importance is taken as a fraction and shown as a percentage with one decimal: 0.1234 becomes
// 12.34 and prints as "12.3 %".
py::object title(py::handle name, py::handle importance) {
  return py::str("{} ({:0.1f} %)").format(py::str(name), py::int_(100) * py::reinterpret_borrow<py::object>(importance));
}

// The grid of column `col` of X by the feature's type.
std::vector<double> grid_of(py::handle X, std::size_t col, py::handle type, py::handle grid_size) {
  // The slice keeps all rows and one column, so the grid reflects only the values of the split
  // being read.
  py::object column = X[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(col))];
  // A numerical grid depends on the column's two extremes alone: values from 2 to 10 with a grid
  // size of 5 give 2, 4, 6, 8, 10. One extreme outlier therefore stretches the spacing for the
  // whole curve.
  if (type.equal(it::constant("NUMERICAL"))) {
    const double lo = py::float_(it::np().attr("min")(column)), hi = py::float_(it::np().attr("max")(column));
    return fx::linspace(lo, hi, grid_size.cast<std::int64_t>());
  }
  // A categorical grid ignores the grid size and holds the distinct values in ascending order, so
  // 2, 0, 2, 1 gives 0, 1, 2. The values must convert to doubles, because the probe is a matrix of
  // doubles.
  if (type.equal(it::constant("CATEGORICAL"))) {
    auto v = tk::view<double>(it::as_doubles(column));
    return fx::sorted_unique(v.data, static_cast<std::size_t>(v.size));
  }
  tk::raise(PyExc_ValueError, "An effect is drawn for numerical and categorical features; the type of feature " +
                                  std::to_string(col) + " is " + py::repr(type).cast<std::string>() + ".");
}

// Copies a flat row-by-row vector into a new two-dimensional array. The copy runs over the whole
// vector without checking it against the shape, so the caller must pass exactly rows * cols
// values; a longer vector would write past the array.
py::array_t<double> matrix(const std::vector<double>& values, std::size_t rows, std::size_t cols) {
  py::array_t<double> out({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(cols)});
  std::copy(values.begin(), values.end(), out.mutable_data());
  return out;
}

// A model whose record lacks the key, such as one without interactions, yields an empty
// dictionary. The lookup that follows then ends in the message of `not_an_effect` instead of a
// bare KeyError.
py::dict group(py::handle model, const char* key) {
  py::object record = model.attr("tarsic_effects_");
  if (record.attr("__contains__")(key).cast<bool>()) return record[key];
  return py::dict();
}

// Resolves the request, gathers the importances once, then branches on the number of features.
// Both branches follow the same steps: check the record, find the importance, build grid and
// probe, predict, draw, and pack the result.
py::object run_effects(tk::Call& call) {
  py::object self = call.self();
  py::object ds = self.attr("dataset");
  py::object model = self.attr("model");
  py::object features = call["features"];
  py::list asked;
  // A string is tested first because it is itself iterable: looping over "age" would ask for three
  // features named "a", "g" and "e".
  if (py::isinstance<py::str>(features)) {
    asked.append(features);
  } else {
    // None entries are dropped, so ("age", None) is a request for one main effect. A repeated name
    // is kept and counts as a pair.
    for (auto f : features)
      if (!f.is_none()) asked.append(f);
  }
  py::list all_names = ds.attr("feature_names");
  std::vector<std::int64_t> idx;
  for (auto f : asked) idx.push_back(tk::feature_position(all_names, f, "features"));
  // Sorting puts a pair in column order, which the interaction key depends on. With "a" in column
  // 0 and "b" in column 1, a request for ("b", "a") becomes 0, 1 and looks up "a & b". The grids,
  // the axes and `fidx` follow the same order.
  std::sort(idx.begin(), idx.end());

  py::object X = it::read_split(self, call["dataset"])[0];
  py::tuple ei = it::unpack(self.attr("calculate_ei")(X), 2);
  py::list ei_names;
  // Names are converted to plain strings so that the `index` lookups below compare text with text;
  // the position found there also selects the entry of `importances`.
  for (auto n : ei[0]) ei_names.append(py::str(n));
  py::object importances = ei[1];
  py::list types = ds.attr("feature_types");
  const auto p = ds.attr("n_features").cast<std::size_t>();
  py::object grid_size = call["grid_size"];
  py::object frame = it::pandas_frame();

  if (idx.size() == 1) {
    const auto i = static_cast<std::size_t>(idx[0]);
    py::object name = all_names[i], type = types[i];
    py::dict mains = group(model, "main_effect");
    if (!mains.contains(name)) not_an_effect(name, mains);
    // The record can know an effect that `calculate_ei` did not name; `index` then raises a
    // ValueError of its own. This runs before any prediction is made.
    py::object importance = importances[ei_names.attr("index")(name)];
    std::vector<double> grid = grid_of(X, i, type, grid_size);
    // The probe has one row per grid value and the full p columns, because `predict_effect`
    // receives a whole X and picks its column through `fidx`.
    py::array_t<double> probe = matrix(fx::main_probe(grid, p, i), grid.size(), p);
    py::dict kw;
    kw["fidx"] = py::int_(i);
    kw["X"] = probe;
    py::object effect = it::np().attr("asarray")(model.attr("predict_effect")(**kw));
    py::object g = tk::to_numpy(grid);
    py::dict viz;
    viz["feature_name"] = name;
    viz["feature_type"] = type;
    viz["inputs"] = it::effect_ticks(ds, name, type, g);
    viz["outputs"] = effect;
    viz["importance"] = importance;
    py::object options = self.attr("_visualize_main_effects")(**viz);
    py::dict value;
    value["Value"] = g;
    value["Effect"] = effect;
    // Details carries the whole group of main effects from the record, not just the entry of the
    // feature asked for.
    value["Details"] = mains;
    py::dict cols;
    cols["Value"] = g;
    cols["Effect"] = effect;
    return it::result(self, call, "interpret_effect", value, frame(cols), options);
  }
  if (idx.size() == 2) {
    const auto i = static_cast<std::size_t>(idx[0]), j = static_cast<std::size_t>(idx[1]);
    py::object first = all_names[i], second = all_names[j];
    // The key must match the spelling used in both the record and the importance names, including
    // the spaces around the ampersand.
    py::str pair(py::str(first).cast<std::string>() + " & " + py::str(second).cast<std::string>());
    py::dict pairs = group(model, "interaction");
    if (!pairs.contains(pair)) not_an_effect(pair, pairs);
    py::object importance = importances[ei_names.attr("index")(pair)];
    std::vector<double> a = grid_of(X, i, types[i], grid_size);
    std::vector<double> b = grid_of(X, j, types[j], grid_size);
    const std::size_t na = a.size(), nb = b.size();
    // The probe crosses the two grids, so its size is their product: two numerical features at the
    // default grid size of 200 give 40000 rows, while 200 values against 3 categories give 600.
    py::array_t<double> probe = matrix(fx::pair_probe(a, b, p, i, j), na * nb, p);
    py::dict kw;
    py::list fidx;
    fidx.append(py::int_(i));
    fidx.append(py::int_(j));
    kw["fidx"] = fidx;
    kw["X"] = probe;
    // Flattening accepts a prediction shaped as a column or as a plain vector. The size check
    // after it matters because `pair_effect` gets only a pointer and the two grid lengths, and
    // cannot notice a short answer itself.
    auto out = tk::view<double>(it::np().attr("ravel")(it::as_doubles(model.attr("predict_effect")(**kw))));
    if (static_cast<std::size_t>(out.size) != na * nb)
      tk::raise(PyExc_ValueError, "predict_effect gave " + std::to_string(out.size) + " values for " +
                                      std::to_string(na * nb) + " probe rows.");
    py::array_t<double> M = matrix(fx::pair_effect(out.data, na, nb), na, nb);
    py::object ga = tk::to_numpy(a), gb = tk::to_numpy(b);
    py::list extent;
    // The extent is the flat list of lowest and highest value of the first grid, then of the
    // second. `item` turns numpy scalars into ordinary Python numbers.
    for (py::object g : {ga, gb}) {
      extent.append(it::np().attr("min")(g).attr("item")());
      extent.append(it::np().attr("max")(g).attr("item")());
    }
    py::list fnames;
    fnames.append(first);
    fnames.append(second);
    py::dict viz;
    viz["name"] = pair;
    viz["feature_names"] = fnames;
    viz["outputs"] = M;
    viz["extent"] = extent;
    viz["importance"] = importance;
    py::object options = self.attr("_visualize_interactions")(**viz);
    py::list grids;
    grids.append(ga);
    grids.append(gb);
    py::dict value;
    value["Value"] = grids;
    value["Effect"] = M;
    value["Details"] = pairs;
    py::object Index = tk::lookup("pandas.Index");
    py::dict rk, ck, tk_;
    rk["name"] = first;
    ck["name"] = second;
    // The axis names go onto the indexes, so the table shows which feature runs down and which
    // runs across.
    tk_["index"] = Index(ga, **rk);
    tk_["columns"] = Index(gb, **ck);
    // M holds the second feature from its largest value down, while `gb` ascends. Reversing the
    // columns lines them up with their labels: for `gb` of 1, 2, 3 the columns of M stand for 3,
    // 2, 1. Value and chart keep the unreversed M.
    py::object flipped = M[py::make_tuple(py::slice(py::none(), py::none(), py::none()),
                                          py::slice(py::none(), py::none(), py::int_(-1)))];
    py::object table = frame(flipped, **tk_);
    return it::result(self, call, "interpret_effect", value, table, options);
  }
  // Reached with no feature left after dropping None, or with three or more. The split has been
  // read and the importances computed by then.
  tk::raise(PyExc_ValueError, "An effect is drawn for one feature or a pair of features; " +
                                  std::to_string(idx.size()) + " were given.");
}

py::object visualize_main(tk::Call& call) {
  py::object type = call["feature_type"];
  py::object chart;
  py::dict kw;
  kw["y"] = call["outputs"];
  if (type.equal(it::constant("CATEGORICAL"))) {
    py::list x;
    // `tolist` gives Python values and `str` makes each one a text label, so the bars are placed
    // by category and not by numeric distance.
    for (auto v : it::np().attr("asarray")(call["inputs"]).attr("tolist")()) x.append(py::str(v));
    chart = it::vistrel("barplot")(x, **kw);
  } else if (type.equal(it::constant("NUMERICAL"))) {
    chart = it::vistrel("lineplot")(call["inputs"], **kw);
  } else {
    tk::raise(PyExc_ValueError, "A main effect is drawn for a numerical or a categorical feature, not " +
                                    py::repr(type).cast<std::string>() + ".");
  }
  // Title, axes and tooltip are set before `render`, whose return value is what the caller
  // receives as the options.
  chart.attr("set_title")(title(call["feature_name"], call["importance"]));
  chart.attr("set_xaxis")(py::arg("axis_name") = py::str(call["feature_name"]));
  chart.attr("set_yaxis")(py::arg("axis_name") = "Effect");
  it::tooltip4(chart);
  return chart.attr("render")();
}

py::object visualize_pair(tk::Call& call) {
  return it::heatmap_chart(call["outputs"], call["extent"], title(call["name"], call["importance"]), call["feature_names"]);
}

}  // namespace

PYBIND11_MODULE(overall_effects, m) {
  m.doc() = "Overall effects.";
  using tk::arg;
  tk::Class c(m, "OverallEffects");
  // The host class has to supply `calculate_ei`; `dataset`, `model` and the chart methods are also
  // reached through self, so a subclass can replace how an effect is drawn.
  it::abstract_hook(c, "OverallEffects", "calculate_ei");
  c.def_static("_visualize_main_effects",
               {arg("feature_name"), arg("feature_type"), arg("inputs"), arg("outputs"), arg("importance")},
               visualize_main,
               "The rendered line chart (numerical) or bar chart (categorical) of one main effect,\n"
               "titled \"name (12.3 %)\" by its importance, its axes named after the feature and\n"
               "\"Effect\".");
  c.def_static("_visualize_interactions",
               {arg("name"), arg("feature_names"), arg("outputs"), arg("extent"), arg("importance")},
               visualize_pair,
               "The rendered heatmap of one pairwise interaction, its axes named after the two features.");
  // The parameters come from the request "interpret_effects", in the plural, while the result
  // carries the singular key "interpret_effect"; the two are separate strings and must not be
  // merged.
  c.def("run_effects", it::request_params("interpret_effects"), run_effects, kRunDoc);
  c.finish();
}
