// The expert-mix interpreter: one functional-ANOVA interpreter per expert,
// built once, the importance analyses fanned out over them, each expert's
// effects side by side, their gate-weighted average, one sample's gate
// weights and the cluster analysis of a split.
#include "analysis.hpp"

#include "core/gate_average.hpp"

namespace py = pybind11;
namespace tk = tarsic::tk;
namespace it = tarsic::interpret;
namespace fx = tarsic::core::effects;
namespace gt = tarsic::core::gates;

namespace {

// Python's mangled spelling of `__interpreter` inside the class InterpretExpertMixFANOVA.
// Attribute access from C++ isn't mangled, so the full string is used both by the constructor that
// sets it and by `interpreters` that reads it. Renaming the class doesn't change this string.
const char* kPrivate = "_InterpretExpertMixFANOVA__interpreter";

// The dictionary the constructor stored, from expert id to interpreter, in the order of the
// model's `estimators_`. It isn't a copy, and `run_average` relies on its order to pair experts
// with gates.
py::dict interpreters(py::handle self) { return self.attr(kPrivate); }

// Builds the ValidationResult around a method's own fields. They are merged last, so a field
// called "key", "data", "model" or "inputs" would replace the entry set here.
py::object result(py::handle self, const tk::Call& call, const char* key, py::dict fields) {
  py::dict kw;
  kw["key"] = key;
  kw["data"] = self.attr("dataset").attr("name");
  kw["model"] = self.attr("model").attr("name");
  kw["inputs"] = call.inputs();
  for (auto item : fields) kw[item.first] = item.second;
  return tk::lookup("tarsic.utils.results.ValidationResult")(**kw);
}

// Runs one analysis on each expert and regroups the answers by field: experts 0 and 1 give value
// {0: .., 1: ..}, and the same for table and options. `method` is looked up on the expert's
// interpreter, while `key` only labels the combined result. An exception from one expert ends the
// whole call.
py::object fan_out(tk::Call& call, const char* method, const char* key) {
  py::object self = call.self();
  py::dict inputs = call.inputs();
  py::dict values, tables, options;
  for (auto kv : interpreters(self)) {
    // The request is forwarded under its own parameter names, so the experts' method has to accept
    // the keywords declared for this class. Each expert gets a fresh copy of the dictionary.
    py::dict kw = inputs.attr("copy")();
    py::object res = kv.second.attr(method)(**kw);
    values[kv.first] = res.attr("value");
    tables[kv.first] = res.attr("table");
    options[kv.first] = res.attr("options");
  }
  py::dict f;
  f["value"] = values;
  f["table"] = tables;
  f["options"] = options;
  return result(self, call, key, f);
}

// The request in dataset order: (positions, names, effect name).
struct Request {
  // Positions in the dataset's feature_names, ascending; `names` runs parallel to it.
  std::vector<std::int64_t> idx;
  py::list names;
  // The feature's name, or both names joined by " & " with the lower position first. `holds`
  // searches for exactly this text.
  std::string effect;
};

// Turns a name or a sequence of names into a Request. None entries are dropped, so ("hr", None)
// asks for one feature. With feature_names [season, hr, temp], the request ("temp", "hr") gives
// positions 2, 1, sorted to 1, 2, and the effect "hr & temp". Repeated names aren't merged, and
// any count other than one or two raises ValueError.
Request normalise(py::handle self, py::object features) {
  py::list all = self.attr("dataset").attr("feature_names");
  py::list asked;
  // A string is itself iterable, so it has to be caught before the loop, which would otherwise
  // take "hr" as the features "h" and "r".
  if (py::isinstance<py::str>(features)) asked.append(features);
  else
    for (auto f : features)
      if (!f.is_none()) asked.append(f);
  Request r;
  for (auto f : asked) r.idx.push_back(tk::feature_position(all, f, "features"));
  // Sorting makes the order of the request irrelevant. It also fixes which feature is the first
  // axis of a pair, which the grids and tables below depend on.
  std::sort(r.idx.begin(), r.idx.end());
  for (auto i : r.idx) r.names.append(all[static_cast<std::size_t>(i)]);
  if (r.idx.size() == 1) r.effect = py::str(r.names[0]).cast<std::string>();
  else if (r.idx.size() == 2)
    r.effect = py::str(r.names[0]).cast<std::string>() + " & " + py::str(r.names[1]).cast<std::string>();
  else
    tk::raise(PyExc_ValueError, "An effect is asked for one feature or a pair of features; " +
                                    std::to_string(r.idx.size()) + " were given.");
  return r;
}

// Exact text match against the expert's main effects and interactions, two lists joined by
// Python's `+`. A pair is found only if the expert names it in dataset order, as `normalise` does.
// Callers test this first, so an expert without the effect is skipped instead of asked for it.
bool holds(py::handle interp, const std::string& effect) {
  py::object names = interp.attr("get_main_effects")() + interp.attr("get_interactions")();
  return names.attr("__contains__")(py::str(effect)).cast<bool>();
}

// Raised after the loop over the experts, when none of them has the effect; a single expert that
// has it is enough to go on.
[[noreturn]] void no_effect() { tk::raise(PyExc_ValueError, "This effect does not exist."); }

// Asks each expert that has the effect for it and files the answers by expert id. For one feature
// it also collects scores, ticks and labels, which `visualize_multi` joins into the chart stored
// under options["all"].
py::object run_effects(tk::Call& call) {
  py::object self = call.self();
  Request r = normalise(self, call["features"]);
  py::dict value, table, options, labels, scores, ticks;
  bool found = false;
  for (auto kv : interpreters(self)) {
    if (!holds(kv.second, r.effect)) {
      // The loop copies are handles to the same Python dictionaries, so this writes into the outer
      // ones. `ticks` gets no entry here; `visualize_multi` skips an expert whose scores are None
      // before it looks up the ticks.
      for (py::dict d : {value, table, options, scores, labels}) d[kv.first] = py::none();
      continue;
    }
    py::dict kw;
    // The names go out in dataset order, whatever order the caller used, so both features of a
    // pair mean the same axis for each expert.
    kw["features"] = r.names;
    kw["dataset"] = call["dataset"];
    kw["grid_size"] = call["grid_size"];
    py::object res = kv.second.attr("run_effects")(**kw);
    value[kv.first] = res.attr("value");
    table[kv.first] = res.attr("table");
    options[kv.first] = res.attr("options");
    py::object v = res.attr("value");
    ticks[kv.first] = v["Value"];
    scores[kv.first] = v["Effect"];
    // One label per point of the flattened effect: expert 2 with three points gives [2, 2, 2]. The
    // chart receives all experts' points in one long array and can tell the series apart only by
    // these labels.
    labels[kv.first] = it::np().attr("repeat")(py::reinterpret_borrow<py::object>(kv.first),
                                               py::len(it::np().attr("ravel")(v["Effect"])));
    found = true;
  }
  if (!found) no_effect();
  // Only a main effect gets the combined chart. For a pair, options holds just the experts' own
  // charts.
  if (r.idx.size() == 1) {
    py::dict viz;
    viz["scores"] = scores;
    viz["ticks"] = ticks;
    viz["labels"] = labels;
    viz["feature_name"] = r.names[0];
    viz["feature_type"] = py::list(self.attr("dataset").attr("feature_types"))[static_cast<std::size_t>(r.idx[0])];
    // The ticks prepared for the chart go into a new dictionary that replaces viz["ticks"], so
    // `ticks` isn't changed while it is iterated and the returned value keeps the experts' own
    // grid.
    py::dict named;
    for (auto kv : ticks) named[kv.first] = it::effect_ticks(self.attr("dataset"), r.names[0], viz["feature_type"], kv.second);
    viz["ticks"] = named;
    // Called through the Python object, so an override in a subclass takes effect. The keys of
    // `viz` have to match the parameter names declared for the static method in the module block.
    // "all" sits beside the expert ids in the same dictionary.
    options["all"] = self.attr("_visualize_main_effects_multi")(**viz);
  }
  py::dict f;
  f["value"] = value;
  f["table"] = table;
  f["options"] = options;
  return result(self, call, "interpret_effects", f);
}

// A main effect by expert (with `label`, one series per expert) or averaged:
// vertical bars for a categorical feature, a line for a numerical one.
py::object effect_chart(py::object x, py::object y, py::object label, py::handle type, py::handle name) {
  py::dict kw;
  // The label keyword is left out altogether when there is none, so an averaged effect is drawn as
  // a single series without a legend.
  if (!label.is_none()) kw["label"] = label;
  py::object chart;
  // The type is compared by Python equality with the package's constants. A type that is neither
  // categorical nor numerical raises instead of falling back to a line.
  if (type.equal(it::constant("CATEGORICAL"))) {
    kw["x"] = x;
    kw["y"] = y;
    kw["orient"] = "vertical";
    chart = it::vistrel("barplot")(**kw);
  } else if (type.equal(it::constant("NUMERICAL"))) {
    chart = it::vistrel("lineplot")(x, y, **kw);
  } else {
    tk::raise(PyExc_ValueError, "A main effect is drawn for a numerical or a categorical feature.");
  }
  // These edits go straight into the chart's axis settings, so they have to come before
  // `render()`, whose result is what the caller stores as options.
  py::setattr(chart.attr("xAxis")[py::int_(0)], "show", py::bool_(false));
  py::dict off;
  off["show"] = false;
  py::setattr(chart.attr("yAxis")[py::int_(0)], "axisLine", off);
  it::tooltip4(chart);
  py::dict ax;
  ax["axis_name"] = name;
  chart.attr("set_xaxis")(**ax);
  chart.attr("set_title")(name);
  if (!label.is_none()) chart.attr("set_legend")();
  return chart.attr("render")();
}

// Flattens each expert's series and lays them end to end. Expert 0 with ticks [1, 2] and expert 2
// with ticks [1, 3] give x = [1, 2, 1, 3] and labels [0, 0, 2, 2]. Ticks, scores and labels of an
// expert must have equal lengths for the points to stay aligned.
py::object visualize_multi(tk::Call& call) {
  py::list xs, ys, ls;
  py::dict scores = call["scores"];
  for (auto kv : scores) {
    if (kv.second.is_none()) continue;
    xs.append(it::np().attr("ravel")(call["ticks"][kv.first]));
    ys.append(it::np().attr("ravel")(kv.second));
    ls.append(it::np().attr("ravel")(call["labels"][kv.first]));
  }
  // np.concatenate raises on an empty list, so when all scores are None an empty array is used
  // instead.
  auto joined = [](const py::list& parts) {
    return py::len(parts) ? it::np().attr("concatenate")(parts) : it::np().attr("array")(py::list());
  };
  return effect_chart(joined(xs), joined(ys), joined(ls), call["feature_type"], call["feature_name"]);
}

// The chart of one averaged effect. `asarray` and `ravel` let lists and column-shaped arrays
// through alike, and passing None as the label leaves out the legend.
py::object visualize_main(tk::Call& call) {
  py::object x = it::np().attr("ravel")(it::np().attr("asarray")(call["ticks"]));
  py::object y = it::np().attr("ravel")(it::np().attr("asarray")(call["scores"]));
  return effect_chart(x, y, py::none(), call["feature_type"], call["feature_name"]);
}

// Forwards a pair's matrix to the shared heat map. `run_average` supplies `outputs` with the first
// feature along the rows, and `extent` as the first feature's minimum and maximum followed by the
// second's.
py::object visualize_pair(tk::Call& call) {
  return it::heatmap_chart(call["outputs"], call["extent"], call["name"], call["feature_names"]);
}

// The gates' bound `predict_proba`, looked up once per analysis.
std::vector<py::object> gate_calls(py::handle self) {
  std::vector<py::object> out;
  // The position of a gate in this vector becomes its column k in `weights_of`, so the order of
  // `pr_estimators_` has to follow the order of the experts.
  for (auto kv : py::dict(self.attr("model").attr("pr_estimators_"))) out.push_back(kv.second.attr("predict_proba"));
  return out;
}

// Expert weights of the working sample XX: one predict_proba per gate.
std::vector<double> weights_of(const std::vector<py::object>& gates, const py::array_t<double>& XX,
                               std::vector<double>& P) {
  // P is the caller's buffer, reused between grid points. It is laid out row by row with one entry
  // per gate: row i, gate k is at i * g + k, so with 3 gates row 2, gate 1 is entry 7.
  const std::size_t n = static_cast<std::size_t>(XX.shape(0)), g = gates.size();
  P.assign(n * g, 0.0);
  for (std::size_t k = 0; k < g; ++k) {
    // read in place through its strides: a binary classifier's probabilities
    // are often a transposed (column-ordered) array, and a C-ordered copy per
    // call is a heap allocation between the gates' own
    py::array a = it::as_doubles(gates[k](XX));
    // Strides are in bytes, and dividing them by 8 gives steps in doubles; strides that aren't
    // multiples of 8 go to the slower path below. A one-dimensional result or one without columns
    // goes there too.
    if (a.ndim() == 2 && a.shape(1) > 0 && a.strides(0) % 8 == 0 && a.strides(1) % 8 == 0) {
      if (static_cast<std::size_t>(a.shape(0)) != n)
        tk::raise(PyExc_ValueError, "A gate gave probabilities for other rows.");
      const py::ssize_t rs = a.strides(0) / 8, cs = a.strides(1) / 8;
      // Points at the last column, the one taken as the gate's probability. For 3 rows by 2
      // columns in C order, rs = 2 and cs = 1, so entries 1, 3, 5 are read; in column order, rs =
      // 1 and cs = 3, so entries 3, 4, 5 are read.
      const double* last = static_cast<const double*>(a.data()) + (a.shape(1) - 1) * cs;
      for (std::size_t i = 0; i < n; ++i) P[i * g + k] = last[static_cast<py::ssize_t>(i) * rs];
      continue;
    }
    // The general path reads through a row-major view and takes the last entry of each row. An
    // array without columns raises here, because cols - 1 would not be a valid column.
    auto v = tk::view<double>(a);
    const std::size_t cols = static_cast<std::size_t>(v.cols);
    if (static_cast<std::size_t>(v.rows) != n) tk::raise(PyExc_ValueError, "A gate gave probabilities for other rows.");
    if (cols == 0) tk::raise(PyExc_ValueError, "A gate gave no probabilities.");
    for (std::size_t i = 0; i < n; ++i) P[i * g + k] = v.data[i * cols + cols - 1];
  }
  // The gates are Python calls and need the lock, so it is dropped only now, when just the plain
  // doubles in P are left to work on.
  py::gil_scoped_release nogil;
  return gt::expert_weights(P.data(), n, g);
}

// Collects the experts' curves or surfaces on the grid, draws a sample of rows, then visits each
// grid point: write the grid value into the sample, ask the gates again, average the experts'
// effects at that point. Cost grows with the grid: a 20 by 20 pair grid with 3 gates makes 1200
// predict_proba calls.
py::object run_average(tk::Call& call) {
  py::object self = call.self();
  Request r = normalise(self, call["features"]);
  std::vector<py::object> effects;  // None for an expert without the effect
  py::object grid = py::none();
  bool found = false;
  for (auto kv : interpreters(self)) {
    if (!holds(kv.second, r.effect)) {
      // The empty slot keeps `effects` aligned with the order of the experts, and so with the
      // gates.
      effects.push_back(py::none());
      continue;
    }
    py::dict kw;
    kw["features"] = r.names;
    kw["dataset"] = call["dataset"];
    kw["grid_size"] = call["grid_size"];
    py::object v = kv.second.attr("run_effects")(**kw).attr("value");
    // The grid of the last expert that has the effect stands for all of them. The averages below
    // index each expert's effect by this grid, so the experts have to return the same grid for the
    // same dataset and grid_size.
    grid = v["Value"];
    effects.push_back(it::as_doubles(v["Effect"]));
    found = true;
  }
  if (!found) no_effect();
  py::object X = it::read_split(self, call["dataset"])[0];
  const auto n = py::len(X);
  const auto sample_size = call["sample_size"].cast<long long>();
  py::object subidx;
  // With 8000 rows and a sample_size of 5000, 5000 distinct rows are drawn; with 5000 rows or
  // fewer, all are used in their own order. Seeding resets numpy's global generator, so the
  // caller's later np.random draws change too, but only when a draw is needed.
  if (static_cast<long long>(n) > sample_size) {
    py::object rnd = it::np().attr("random");
    rnd.attr("seed")(call["random_state"]);
    py::dict ck;
    ck["replace"] = false;
    subidx = rnd.attr("choice")(n, sample_size, **ck);
  } else {
    subidx = it::np().attr("arange")(n);
  }
  // fancy indexing already gives a new array: made float64 and C-ordered without a second copy
  py::array_t<double> XX = it::np().attr("ascontiguousarray")(it::np().attr("asarray")(X)[subidx], "float64");
  const std::size_t rows = static_cast<std::size_t>(XX.shape(0)), p = static_cast<std::size_t>(XX.shape(1));
  // The grid values are written through this pointer into the array the gates are given. XX
  // therefore has to be a copy of its own, which the fancy indexing provides; a view would
  // overwrite the dataset.
  double* xx = XX.mutable_data();
  std::vector<py::object> gates = gate_calls(self);
  // Gates and experts are paired by position, not by id, and this checks only that their numbers
  // agree.
  if (gates.size() != effects.size())
    tk::raise(PyExc_ValueError, "The model must hold one gate per expert.");
  std::vector<double> P, e(effects.size());
  // Overwrites one feature in every sampled row and leaves the others as drawn. Nothing is
  // restored, since each grid point writes the same columns again before the gates are called.
  auto set_column = [&](std::size_t col, double value) {
    for (std::size_t i = 0; i < rows; ++i) xx[i * p + col] = value;
  };
  py::dict value, fields;
  if (r.idx.size() == 1) {
    auto g = tk::view<double>(it::np().attr("ravel")(it::as_doubles(grid)));
    std::vector<double> avg(static_cast<std::size_t>(g.size), 0.0);
    std::vector<tk::View<double>> ev;
    // An expert without the effect gets an empty view. It is never indexed, because the loop below
    // tests the effect for None first.
    for (auto& obj : effects) ev.push_back(obj.is_none() ? tk::View<double>{} : tk::view<double>(it::np().attr("ravel")(obj)));
    for (std::size_t i = 0; i < avg.size(); ++i) {
      set_column(static_cast<std::size_t>(r.idx[0]), g.data[i]);
      // The weights are computed again after each write, because the gates may depend on the very
      // feature being varied.
      std::vector<double> w = weights_of(gates, XX, P);
      // An expert without the effect adds 0 but keeps its weight. Weights 0.5, 0.3, 0.2 with
      // effects 2, 1 and none give 1.0 + 0.3 + 0 = 1.3; the other weights aren't scaled up.
      for (std::size_t k = 0; k < effects.size(); ++k) e[k] = effects[k].is_none() ? 0.0 : ev[k].data[i];
      avg[i] = gt::weighted_average(e.data(), w);
    }
    py::object a = tk::to_numpy(avg);
    py::dict viz;
    viz["scores"] = a;
    viz["feature_name"] = r.names[0];
    viz["feature_type"] = py::list(self.attr("dataset").attr("feature_types"))[static_cast<std::size_t>(r.idx[0])];
    // Only the chart sees these prepared ticks; the value and the table keep the grid itself.
    viz["ticks"] = it::effect_ticks(self.attr("dataset"), r.names[0], viz["feature_type"], grid);
    py::object options = self.attr("_visualize_main_effects")(**viz);
    value["Value"] = grid;
    value["Effect"] = a;
    py::dict cols;
    cols["Value"] = grid;
    cols["Effect"] = a;
    fields["value"] = value;
    fields["table"] = it::pandas_frame()(cols);
    fields["options"] = options;
  } else {
    // For a pair the grid holds two arrays: first the values of the feature with the lower
    // position, then those of the other.
    auto ga = tk::view<double>(it::as_doubles(grid[py::int_(0)])), gb = tk::view<double>(it::as_doubles(grid[py::int_(1)]));
    const std::size_t na = static_cast<std::size_t>(ga.size), nb = static_cast<std::size_t>(gb.size);
    std::vector<tk::View<double>> ev;
    for (auto& obj : effects) ev.push_back(obj.is_none() ? tk::View<double>{} : tk::view<double>(obj));
    std::vector<double> avg(na * nb, 0.0);
    for (std::size_t i = 0; i < na; ++i)
      for (std::size_t j = 0; j < nb; ++j) {
        // Both columns have to hold the current grid point before the gates are called, or the
        // weights would belong to another point.
        set_column(static_cast<std::size_t>(r.idx[0]), ga.data[i]);
        set_column(static_cast<std::size_t>(r.idx[1]), gb.data[j]);
        std::vector<double> w = weights_of(gates, XX, P);
        for (std::size_t k = 0; k < effects.size(); ++k)
          e[k] = effects[k].is_none() ? 0.0 : ev[k].data[i * static_cast<std::size_t>(ev[k].cols) + j];
        // Row-major, with the first feature along the rows: on a 2 by 3 grid, point (1, 2) is
        // entry 1 * 3 + 2 = 5. This is the layout M takes over below.
        avg[i * nb + j] = gt::weighted_average(e.data(), w);
      }
    py::array_t<double> M({static_cast<py::ssize_t>(na), static_cast<py::ssize_t>(nb)});
    std::copy(avg.begin(), avg.end(), M.mutable_data());
    py::list extent;
    for (auto* g : {&ga, &gb}) {
      // Gives [min first, max first, min second, max second]. If either grid is empty all four are
      // NaN, since the minimum of an empty range can't be dereferenced.
      extent.append(na && nb ? *std::min_element(g->data, g->data + g->size) : std::nan(""));
      extent.append(na && nb ? *std::max_element(g->data, g->data + g->size) : std::nan(""));
    }
    py::dict viz;
    viz["name"] = r.effect;
    viz["feature_names"] = r.names;
    viz["outputs"] = M;
    viz["extent"] = extent;
    py::object options = self.attr("_visualize_interactions")(**viz);
    value["Value"] = grid;
    value["Effect"] = M;
    py::object Index = tk::lookup("pandas.Index");
    py::dict rk, ck, tkw;
    rk["name"] = r.names[0];
    ck["name"] = r.names[1];
    // Rows are labelled with the first feature's grid and columns with the second's, matching the
    // shape of M.
    tkw["index"] = Index(grid[py::int_(0)], **rk);
    tkw["columns"] = Index(grid[py::int_(1)], **ck);
    fields["value"] = value;
    fields["table"] = it::pandas_frame()(M, **tkw);
    fields["options"] = options;
  }
  return result(self, call, "interpret_effects_expert_mix_average", fields);
}

// Asks each gate about one row and scales the answers to shares. It uses the model's gates only,
// not the experts' interpreters, and its result has no table.
py::object run_local_weights(tk::Call& call) {
  py::object self = call.self();
  py::object X = it::read_split(self, call["dataset"])[0];
  // Indexing with a one-element list keeps the sample two-dimensional (1 by features), the shape
  // predict_proba expects.
  py::list rows;
  rows.append(call["sample_index"]);
  py::object sample = it::np().attr("asarray")(X)[rows];
  py::dict gates = self.attr("model").attr("pr_estimators_");
  py::list ids;
  std::vector<double> w;
  for (auto kv : gates) {
    ids.append(kv.first);
    py::object proba = it::np().attr("asarray")(kv.second.attr("predict_proba")(sample));
    // The last column of the single row, the same choice as in `weights_of`.
    w.push_back(py::float_(proba[py::make_tuple(py::int_(0), py::int_(-1))]));
  }
  double total = 0;
  for (double v : w) total += v;
  // Gate outputs 0.6, 0.3, 0.3 sum to 1.2 and become 0.5, 0.25, 0.25. If all are 0 they stay 0,
  // which avoids a division by zero.
  if (total > 0)
    for (double& v : w) v /= total;
  // The chart gets the weights as a column, one row per gate; the returned value gets them
  // flattened, parallel to the ids.
  py::array_t<double> W({static_cast<py::ssize_t>(w.size()), static_cast<py::ssize_t>(1)});
  std::copy(w.begin(), w.end(), W.mutable_data());
  py::object names = it::np().attr("array")(ids);
  py::dict value;
  value["name"] = names;
  value["weight"] = W.attr("ravel")();
  value["feature_name"] = self.attr("dataset").attr("feature_names");
  value["feature_value"] = sample.attr("ravel")();
  py::dict bk;
  bk["x"] = names;
  bk["y"] = W;
  py::object chart = it::vistrel("barplot")(**bk);
  chart.attr("set_title")("Weights for " + py::str(call["dataset"]).cast<std::string>() + " Data with Index " +
                          py::str(call["sample_index"]).cast<std::string>());
  py::dict xa, ya;
  xa["axis_name"] = "Cluster ID";
  chart.attr("set_xaxis")(**xa);
  ya["axis_name"] = "Weights";
  chart.attr("set_yaxis")(**ya);
  it::tooltip4(chart);
  py::dict f;
  f["value"] = value;
  f["options"] = chart.attr("render")();
  return result(self, call, "interpret_local_expert_mix_weights", f);
}

// Assigns each row of the split to its nearest centroid by Euclidean distance and describes each
// cluster against the rest. The centroids must have the same feature columns, in the same order,
// as the split.
py::object run_clusters(tk::Call& call) {
  py::object self = call.self();
  py::object X = it::read_split(self, call["dataset"])[0];
  py::object centroids = self.attr("model").attr("centroids");
  py::dict dk;
  dk["metric"] = "euclidean";
  py::object D = tk::lookup("sklearn.metrics.pairwise.pairwise_distances")(X, centroids, **dk);
  py::dict ak;
  ak["axis"] = 1;
  py::object labels = it::np().attr("argmin")(D, **ak);  // the lower index on ties
  py::dict uk;
  uk["return_counts"] = true;
  // np.unique returns the ids in ascending order with their counts in parallel. A centroid to
  // which no row is assigned doesn't appear, so it gets no entry in the result.
  py::tuple uc = it::np().attr("unique")(labels, **uk);
  py::object counts = uc[1], ids = uc[0];
  // Fractions of all rows, not percent: counts 30, 50, 20 give 0.3, 0.5, 0.2.
  py::object share = counts.attr("__truediv__")(it::np().attr("sum")(counts));
  py::dict value;
  const std::size_t m = py::len(ids);
  for (std::size_t i = 0; i < m; ++i) {
    // `c` is the cluster id and `i` its place among the ids found. With ids [0, 2], the second
    // pass has i = 1 and c = 2: the center is centroid 2, but the size is counts[1].
    py::object c = ids[py::int_(i)];
    py::object inside = labels.attr("__eq__")(c);
    py::dict info;
    info["dataset1"] = call["dataset"];
    info["dataset2"] = call["dataset"];
    // Row positions inside and outside the cluster. Both lists refer to the same split and
    // together cover each row once; the second is empty when one cluster holds all rows.
    info["sample_idx1"] = it::np().attr("flatnonzero")(inside).attr("tolist")();
    info["sample_idx2"] = it::np().attr("flatnonzero")(it::np().attr("logical_not")(inside)).attr("tolist")();
    info["name1"] = "Cluster " + std::to_string(c.cast<long long>());
    info["name2"] = "Remaining";
    py::dict entry;
    entry["center"] = it::np().attr("asarray")(centroids)[c];
    entry["size"] = counts[py::int_(i)];
    entry["percentage"] = share[py::int_(i)];
    entry["data_info"] = info;
    // The key is a numpy integer, which hashes and compares like a Python int, so value[2] finds
    // it.
    value[c] = entry;
  }
  py::dict f;
  f["value"] = value;
  return result(self, call, "interpret_cluster_analysis", f);
}

// These texts are attached to the methods in the module block. Their examples use `interpret_...`
// names, while the class itself defines `run_...` methods, so a changed key or field has to be
// updated here as well.
const char* kFiDoc =
    "Calculate global feature importance metrics.\n\n"
    "Parameters\n----------\ndataset : str, default \"test\"\n    The split to score: \"main\", \"train\" or \"test\".\n\n"
    "Returns\n-------\nValidationResult\n"
    "    key \"interpret_fi\"; value, table and options each a dictionary from expert id to that\n"
    "    expert's feature importance ({\"Name\", \"Score\"}, its table, its bar chart).\n\n"
    "Examples\n--------\n>>> ts.interpret_fi(dataset=\"test\")";
const char* kEiDoc =
    "Calculate effect importance metrics for the model.\n\n"
    "Parameters\n----------\ndataset : str, default \"test\"\n    The split to score: \"main\", \"train\" or \"test\".\n\n"
    "Returns\n-------\nValidationResult\n"
    "    key \"interpret_ei\"; value, table and options each a dictionary from expert id to that\n"
    "    expert's effect importance ({\"Name\", \"Importance\"}, its table, its bar chart).\n\n"
    "Examples\n--------\n>>> ts.interpret_ei(dataset=\"test\")";
const char* kPfiDoc =
    "Calculate feature importance metrics for a specific sample.\n\n"
    "Parameters\n----------\ndataset : str, default \"test\"\n    The split holding the sample.\n"
    "sample_index : int, default 0\n    The sample's position in the split.\n"
    "centered : bool, default True\n    Whether contributions are centred by the split's mean main effects.\n\n"
    "Returns\n-------\nValidationResult\n"
    "    key \"interpret_pointwise_fi\"; value, table and options each a dictionary from expert id\n"
    "    to that expert's result ({\"Name\", \"Importance\", \"Values\"}, its table, its chart).\n\n"
    "Examples\n--------\n>>> ts.interpret_pointwise_fi(sample_index=0)";
const char* kPeiDoc =
    "Calculate local effect importance for a specific sample.\n\n"
    "Parameters\n----------\ndataset : str, default \"test\"\n    The split holding the sample.\n"
    "sample_index : int, default 0\n    The sample's position in the split.\n\n"
    "Returns\n-------\nValidationResult\n"
    "    key \"interpret_pointwise_ei\"; value, table and options each a dictionary from expert id\n"
    "    to that expert's result ({\"Name\", \"Importance\", \"Values\"}, its table, its chart).\n\n"
    "Examples\n--------\n>>> ts.interpret_pointwise_ei(sample_index=0)";
const char* kEffectsDoc =
    "The relationship between one or two features and the model output, for each expert.\n\n"
    "Parameters\n----------\nfeatures : str or tuple\n    One feature name, or two.\n"
    "dataset : str, default \"test\"\n    One of \"main\", \"train\", \"test\".\n"
    "grid_size : int, default 100\n    The number of points of the visualisation grid.\n\n"
    "Returns\n-------\nValidationResult\n"
    "    key \"interpret_effects\"; value, table and options dictionaries from expert id to that\n"
    "    expert's effect (None for an expert without it); for one feature options also holds\n"
    "    \"all\", every expert's effect in one chart.\n\n"
    "Examples\n--------\n>>> ts.interpret_effects(features=\"hr\")";
const char* kAverageDoc =
    "One effect of the model averaged over the experts with the gates' weights.\n\n"
    "At every grid point the feature (or both features) of a seeded sample of the split is set\n"
    "to the grid value; each row's gate probabilities, normalised, give the experts' weights\n"
    "(their means over the rows); experts without the effect count as 0.\n\n"
    "Parameters\n----------\nfeatures : str or tuple\n    One feature name, or two.\n"
    "dataset : str, default \"test\"\n    One of \"main\", \"train\", \"test\".\n"
    "grid_size : int, default 100\n    The number of grid points of a numerical feature.\n"
    "sample_size : int, default 5000\n    The most rows used for the gate weights.\n"
    "random_state : int, default 0\n    The seed of the row draw (numpy's process-wide generator).\n\n"
    "Returns\n-------\nValidationResult\n"
    "    key \"interpret_effects_expert_mix_average\"; value {\"Value\", \"Effect\"}; table; options a\n"
    "    line, bar or heat-map chart.\n\n"
    "Examples\n--------\n>>> ts.interpret_effects_expert_mix_average(features=\"hr\")";
const char* kWeightsDoc =
    "Calculate and visualize expert weights for a specific sample.\n\n"
    "Parameters\n----------\ndataset : str, default \"test\"\n    The split holding the sample.\n"
    "sample_index : int, default 0\n    The sample's position in the split.\n\n"
    "Returns\n-------\nValidationResult\n"
    "    key \"interpret_local_expert_mix_weights\"; value {\"name\" (expert ids), \"weight\",\n"
    "    \"feature_name\", \"feature_value\"}; options a bar plot with the expert id on the x axis\n"
    "    and the expert weights on the y axis.\n\n"
    "Examples\n--------\n>>> ts.interpret_local_expert_mix_weights(sample_index=0)";
const char* kClusterDoc =
    "Analyze and summarize characteristics of mixture-of-experts clusters.\n\n"
    "Parameters\n----------\ndataset : str, default \"test\"\n    The split whose samples are assigned.\n\n"
    "Returns\n-------\nValidationResult\n"
    "    key \"interpret_cluster_analysis\"; value per cluster id (an integer) its \"center\",\n"
    "    \"size\", \"percentage\" and \"data_info\" (the keywords of the dataset's drift test).\n\n"
    "Examples\n--------\n>>> ts.interpret_expert_mix_cluster_analysis()";

}  // namespace

PYBIND11_MODULE(expert_mix, m) {
  m.doc() = "Expert-mix interpretation.";
  using tk::arg;
  tk::Class c(m, "InterpretExpertMixFANOVA");
  // Builds the interpreters at once by calling each expert's `interpret` with the dataset. They
  // stay bound to that dataset: assigning another one to self.dataset later doesn't rebuild them.
  c.def("__init__", {arg("dataset"), arg("model")}, [](tk::Call& call) {
    py::object self = call.self();
    py::setattr(self, "dataset", call["dataset"]);
    py::setattr(self, "model", call["model"]);
    py::dict experts;
    // Insertion keeps the order of `estimators_`, which becomes the expert order everywhere else
    // in the class.
    for (auto kv : call["model"].attr("estimators_").attr("items")())
      experts[kv[py::int_(0)]] = kv[py::int_(1)].attr("interpret")(call["dataset"]);
    py::setattr(self, kPrivate, experts);
    return py::object(py::none());
  });
  // The drawing helpers are static and are called with keywords, so these parameter names are a
  // contract with the `viz` dictionaries filled above.
  c.def_static("_visualize_main_effects", {arg("scores"), arg("ticks"), arg("feature_name"), arg("feature_type")},
               visualize_main, "The rendered line (numerical) or bar (categorical) chart of an averaged effect.");
  c.def_static("_visualize_interactions", {arg("name"), arg("feature_names"), arg("outputs"), arg("extent")},
               visualize_pair, "The rendered heat map of an averaged interaction.");
  c.def_static("_visualize_main_effects_multi",
               {arg("scores"), arg("ticks"), arg("labels"), arg("feature_name"), arg("feature_type")},
               visualize_multi, "Every expert's main effect in one chart, one series per expert id.");
  // The four importance methods differ only in the name called on the experts and the key of the
  // result; `fan_out` does the rest.
  c.def("run_ei", it::request_params("interpret_ei"),
        [](tk::Call& call) { return fan_out(call, "run_ei", "interpret_ei"); }, kEiDoc);
  c.def("run_fi", it::request_params("interpret_fi"),
        [](tk::Call& call) { return fan_out(call, "run_fi", "interpret_fi"); }, kFiDoc);
  c.def("run_pointwise_fi", it::request_params("interpret_pointwise_fi"),
        [](tk::Call& call) { return fan_out(call, "run_pointwise_fi", "interpret_pointwise_fi"); }, kPfiDoc);
  c.def("run_pointwise_ei", it::request_params("interpret_pointwise_ei"),
        [](tk::Call& call) { return fan_out(call, "run_pointwise_ei", "interpret_pointwise_ei"); }, kPeiDoc);
  c.def("run_effects",
        {arg("features").annot("Union[str, Tuple]"), arg("dataset", py::str("test")).typed(tk::Type::Str),
         tk::with_limits(arg("grid_size", py::int_(100)).typed(tk::Type::Int))},
        run_effects, kEffectsDoc);
  c.def("run_effects_expert_mix_average", it::request_params("interpret_effects_expert_mix_average"), run_average,
        kAverageDoc);
  c.def("run_local_expert_mix_weights", it::request_params("interpret_local_expert_mix_weights"), run_local_weights,
        kWeightsDoc);
  c.def("run_cluster_analysis", it::request_params("interpret_expert_mix_cluster_analysis"), run_clusters,
        kClusterDoc);
  c.finish();
}
