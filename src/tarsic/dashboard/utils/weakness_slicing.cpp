// The weak-spot panel's engine: the weakest segments of a target model, every
// feature sliced alone, beside comparison models scored on the same segments.
//
// A diagnosis runs the work of the held segment test of the weakness type
// once for all features and models: each model predicts once, each feature
// is binned once (from the target's residuals, as the held test bins) and cut
// and named by the segment tests' own cut, and the segment scores of every
// model come from one pass of the numeric core with the held test's own score
// functions, so the segments, labels and numbers are the test's.
#include <tarsic_tk/categories.hpp>
#include <tarsic_tk/columns.hpp>
#include <tarsic_tk/toolkit.hpp>

#include "core/parallel.hpp"
#include "core/segment_scores.hpp"
#include "tarsic/testsuite/diagnose/held.hpp"

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace py = pybind11;
namespace tk = tarsic::tk;
namespace core = tarsic::core;
namespace h = tarsic::testsuite::held;

namespace {

// Dotted Python paths that tk::lookup resolves at run time. Each is used twice: held_test builds
// an instance to pick split, metric and bins, and slicing_diagnose stores the class itself as
// _test. The plot code then calls the _visualize_1D_* builders on that class without an instance,
// so a path put here must name a class whose builders can be called that way.
constexpr const char* kAccuracy = "tarsic.testsuite.diagnose.segment_accuracy.SegmentAccuracy";
constexpr const char* kOverfit = "tarsic.testsuite.diagnose.slicing_overfit.SlicingOverfit";
constexpr const char* kReliability = "tarsic.testsuite.diagnose.slicing_reliability.SlicingReliability";
constexpr const char* kRobustness = "tarsic.testsuite.diagnose.segment_robustness.SegmentRobustness";
constexpr const char* kHighlight = "#ff6f61";

// Builds an unrun test object for one model. The helpers in h read the split, the metric and the
// feature names from it, which is why each model gets its own.
py::object held_test(const char* cls, py::handle dataset, py::handle model) {
  return tk::lookup(cls)(py::arg("dataset") = dataset, py::arg("model") = model);
}

// None stands for a model or dataset without a name. The target may have no name; slicing_diagnose
// refuses a comparison model without one, because its name becomes a column.
py::object name_of(py::handle model) {
  if (!py::hasattr(model, "name")) return py::none();
  return py::reinterpret_borrow<py::object>(model).attr("name");
}

// ------------------------------------------------------------------ the models' outputs

// A classifier's probabilities, checked on the first rows of the split before
// any is scored (the scores read column 1 only, which would hide a third
// column): two class probabilities per row, in [0, 1], summing to 1.
void check_probabilities(const std::vector<py::object>& models, py::handle X) {
  // A sample keeps the extra predict_proba call cheap: a split of 10,000 rows is checked on its
  // first 64, a split of 40 rows on all 40.
  constexpr py::ssize_t kRows = 64;
  py::object np = h::np();
  py::object head = np.attr("asarray")(X)[py::slice(0, kRows, 1)];
  const py::ssize_t n = py::len(head);
  // With no rows there is nothing to check, and predict_proba is not called on an empty array.
  if (n == 0) return;
  for (const py::object& model : models) {
    if (!h::is_classification(model)) continue;
    const std::string who = "Model " + h::text(py::repr(name_of(model)));
    py::object P = np.attr("asarray")(model.attr("predict_proba")(head), py::arg("dtype") = "float64");
    py::tuple shape = P.attr("shape");
    // The number of dimensions is tested first, since reading shape[1] of a one-dimensional result
    // would raise an index error instead of the message below.
    if (py::len(shape) != 2 || shape[0].cast<py::ssize_t>() != n || shape[1].cast<py::ssize_t>() != 2)
      h::value_error(who + " gave probabilities of shape " + h::text(shape) + " for " + std::to_string(n) +
                     " rows: a binary classifier gives two columns, the probabilities of classes 0 and 1.");
    // The finite check comes first, so NaN and infinity are refused before the range is looked at.
    // The row sums use numpy's default relative tolerance on top of atol, so a sum may differ from
    // 1 by about 1.1e-5: 1.000005 passes and 1.001 does not.
    const bool ok = py::bool_(np.attr("isfinite")(P).attr("all")()) &&
                    py::bool_(np.attr("greater_equal")(P, 0.0).attr("all")()) &&
                    py::bool_(np.attr("less_equal")(P, 1.0).attr("all")()) &&
                    py::bool_(np.attr("allclose")(P.attr("sum")(py::arg("axis") = 1), 1.0, py::arg("atol") = 1e-6));
    if (!ok) h::value_error(who + " gave probabilities outside [0, 1] or rows that do not sum to 1.");
  }
}

// A model's predictions of the rows X, checked where they are received: one finite number per row.
py::array_t<double> predicted(const h::MetricChoice& m, py::handle model, py::handle X) {
  py::object np = h::np();
  py::object raw = np.attr("asarray")(m.predict_func(X), py::arg("dtype") = "float64");
  const py::ssize_t n = py::len(X);
  const std::string who = "Model " + h::text(py::repr(name_of(model)));
  if (py::len(raw.attr("shape")) != 1 || py::len(raw) != n)
    h::value_error(who + " gave predictions of shape " + h::text(raw.attr("shape")) + " for " + std::to_string(n) +
                   " rows: one prediction per row is needed.");
  if (!py::bool_(np.attr("isfinite")(raw).attr("all")()))
    h::value_error(who + " gave predictions that are not finite numbers.");
  return h::doubles(raw);
}

// ------------------------------------------------------------------ the weakness type's rows and scores

// What a weakness type scores: the rows cut (X), the rows and values the
// bins are drawn from, and one score function per model, target first.
struct Plan {
  const char* test = kAccuracy;
  py::object probe;  // the held test on the target
  // X is the table the segments cut; the bin_ members may come from other rows. For overfit the
  // bins are drawn from the train split alone, while X stacks train and judged rows.
  py::object X, bin_X, bin_residuals, bin_w;
  std::string split_name;
  py::object metric;
  // 1 when a higher score is better, -1 when a lower one is. The weak flag and the sort order both
  // depend on it.
  int sign = 1;
  py::ssize_t n_train = 0;  // overfit: rows of the train split stacked first
  std::vector<std::shared_ptr<h::SegmentData>> data;
};

// Plain scores on one split. Each model predicts the split once, and the target's prediction
// serves both its score and the residuals from which the bins are drawn.
void performance(Plan& p, py::handle ds, const std::vector<py::object>& models, py::handle split_name,
                 py::handle metric) {
  p.probe = held_test(kAccuracy, ds, models.front());
  h::Split s = h::split(p.probe, split_name);
  check_probabilities(models, s.X);
  p.split_name = s.name;
  p.X = s.X;
  for (std::size_t i = 0; i < models.size(); ++i) {
    py::object probe = i == 0 ? p.probe : held_test(kAccuracy, ds, models[i]);
    // The target goes first because its choice settles the metric: given None, choose_metric picks
    // one for the target, and the comparison models are then asked for that metric by name.
    // Without this, models could be scored by different metrics in one table.
    h::MetricChoice m = h::choose_metric(probe, i == 0 ? py::reinterpret_borrow<py::object>(metric) : p.metric);
    py::array_t<double> pred = predicted(m, models[i], s.X);
    if (i == 0) {
      p.metric = m.name;
      p.sign = m.sign;
      p.bin_X = s.X;
      p.bin_residuals = s.yf - h::residual_prediction(probe, m, s.X, pred);
      p.bin_w = s.w;
    }
    auto d = h::segment_data(m.kind, s.yf, s.w);
    d->preds.push_back(pred);
    p.data.push_back(d);
  }
}

// Scores the gap between train and judged split. Both splits are stacked into one table, train
// rows first, so that a single cut assigns both to the same segments and n_train alone tells them
// apart: with 100 train rows, row 99 is the last train row and row 100 is row 0 of the judged
// split.
void overfit(Plan& p, py::handle ds, const std::vector<py::object>& models, py::handle split_name, py::handle metric) {
  p.test = kOverfit;
  p.probe = held_test(kOverfit, ds, models.front());
  h::Split tr = h::split(p.probe, py::str("train"));
  h::Split te = h::split(p.probe, split_name);
  check_probabilities(models, te.X);
  py::object np = h::np();
  p.split_name = te.name;
  p.n_train = tr.n;
  p.X = np.attr("concatenate")(py::make_tuple(np.attr("asarray")(tr.X), np.attr("asarray")(te.X)));
  py::object w = py::none();
  // The stacked weights must cover both splits or be absent. If just one split has weights, the
  // rows of the other count 1 each; if neither has, w stays None.
  if (!tr.w.is_none() || !te.w.is_none())
    w = np.attr("concatenate")(py::make_tuple(tr.w.is_none() ? np.attr("ones")(tr.n) : tr.w,
                                              te.w.is_none() ? np.attr("ones")(te.n) : te.w));
  py::object y = np.attr("concatenate")(py::make_tuple(tr.yf, te.yf));
  // The score is a gap, where larger is worse whatever the metric, so the sign is fixed here and
  // the metric's own sign is not used.
  p.sign = -1;
  for (std::size_t i = 0; i < models.size(); ++i) {
    py::object probe = i == 0 ? p.probe : held_test(kOverfit, ds, models[i]);
    h::MetricChoice m = h::choose_metric(probe, i == 0 ? py::reinterpret_borrow<py::object>(metric) : p.metric);
    py::array_t<double> ptr = predicted(m, models[i], tr.X);
    py::array_t<double> pte = predicted(m, models[i], te.X);
    if (i == 0) {
      p.metric = m.name;
      // Bins are drawn from the train rows and the target's train residuals; the judged rows are
      // then cut by those same edges.
      p.bin_X = tr.X;
      p.bin_residuals = tr.yf - h::residual_prediction(probe, m, tr.X, ptr);
      p.bin_w = tr.w;
    }
    auto d = h::segment_data(m.kind, y, w);
    d->gap = true;
    d->n_train = static_cast<std::size_t>(tr.n);
    // The order must match the stacking of y, w and p.X above: train first, then the judged split.
    d->preds.push_back(np.attr("concatenate")(py::make_tuple(ptr, pte)));
    p.data.push_back(d);
  }
}

// Scores the width of the prediction intervals. There is no metric to choose, so the
// performance_metric argument is not passed on to this function, and wider counts as worse.
void reliability(Plan& p, py::handle ds, const std::vector<py::object>& models, py::handle split_name) {
  p.test = kReliability;
  p.probe = held_test(kReliability, ds, models.front());
  h::Split s = h::split(p.probe, split_name);
  check_probabilities(models, s.X);
  p.split_name = s.name;
  p.metric = py::str("width");
  p.sign = -1;
  for (std::size_t i = 0; i < models.size(); ++i) {
    // the held test's defaults, both splits the one judged
    py::object rel = held_test("tarsic.testsuite.diagnose.reliability.ReliabilityTest", ds, models[i])
                         .attr("run")(py::arg("train_dataset") = split_name, py::arg("test_dataset") = split_name,
                                      py::arg("test_size") = 0.5, py::arg("alpha") = 0.1, py::arg("max_depth") = 5,
                                      py::arg("random_state") = 0);
    py::dict interval = rel.attr("value")["interval"];
    // The rows cut are those the interval run returns, not the whole split. Only the target's rows
    // are kept, and the widths of the other models are matched to them by position, so each run
    // must return the same rows in the same order. That is why the splits, the test size and the
    // seed are the same for each model.
    if (i == 0) {
      p.X = interval["X"];
      p.bin_X = p.X;
      p.bin_residuals = interval["Width"];
      p.bin_w = s.w;
    }
    // The widths take the place of the true values, without predictions or weights. mean_only
    // makes the score the average width of a segment rather than an error against a prediction.
    auto d = h::segment_data(core::Metric::MAE, interval["Width"], py::none());
    d->mean_only = true;
    p.data.push_back(d);
  }
}

// Scores predictions on perturbed inputs, while the bins still come from the target's residuals on
// the unperturbed rows. Only the target therefore makes a clean prediction here; the comparison
// models are run on perturbed rows alone.
void robustness(Plan& p, py::handle ds, const std::vector<py::object>& models, py::handle split_name,
                py::handle metric) {
  p.test = kRobustness;
  p.probe = held_test(kRobustness, ds, models.front());
  h::Split s = h::split(p.probe, split_name);
  check_probabilities(models, s.X);
  p.split_name = s.name;
  p.X = s.X;
  constexpr long kRepeats = 10;
  py::object all = py::slice(py::none(), py::none(), py::none());
  for (std::size_t i = 0; i < models.size(); ++i) {
    py::object probe = i == 0 ? p.probe : held_test(kRobustness, ds, models[i]);
    h::MetricChoice m = h::choose_metric(probe, i == 0 ? py::reinterpret_borrow<py::object>(metric) : p.metric);
    if (i == 0) {
      py::array_t<double> pred = predicted(m, models[i], s.X);
      p.metric = m.name;
      p.sign = m.sign;
      p.bin_X = s.X;
      p.bin_residuals = s.yf - h::residual_prediction(probe, m, s.X, pred);
      p.bin_w = s.w;
    }
    // the held test's perturbations: the same noise for every model
    py::object P = held_test("tarsic.testsuite.diagnose.robustness.RobustnessTest", ds, models[i])
                       .attr("_repeat_perturb_pred")(
                           py::arg("X") = s.X, py::arg("predict_func") = m.predict_func,
                           py::arg("n_repeats") = kRepeats, py::arg("perturb_features") = py::none(),
                           py::arg("perturb_method") = "normal", py::arg("noise_level") = 0.1,
                           py::arg("random_state") = 0);
    auto d = h::segment_data(m.kind, s.yf, s.w);
    // P has one row per sample and one column per repeat. Each column becomes a prediction vector
    // of its own, so a model carries ten of them here against one in the performance case, which
    // also rules out the fused pass in score_codes.
    for (long r = 0; r < kRepeats; ++r) d->preds.push_back(h::doubles(P[py::make_tuple(all, r)]));
    p.data.push_back(d);
  }
}

// ------------------------------------------------------------------ cutting

// One sliced feature: its position, its segments as the segment tests cut and
// name them, and the labels the panel shows.
struct Sliced {
  py::object name;
  // The column in the full table X, not the position in the list of requested features: asking for
  // the third column alone gives 2.
  py::ssize_t at = 0;
  bool categorical = false;
  py::object entry;            // the bin edges or the categories
  py::array_t<int32_t> codes;  // every row's segment, -1 for none
  py::list segments;           // "Segment" of every segment
  py::list ticks;              // the chart's labels
  py::list shown;              // the table's "Segment": a category's name where the dataset's encoding made it a code
  std::vector<double> edges;   // numerical: the edges and their cut
  core::Cutter cutter;
};

// Used for categorical features. The Python helper returns the code of each row together with the
// segment names, so the codes and names cannot drift apart. The ticks are the names as text, since
// the names themselves may be numbers.
void cut(Sliced& f, const py::array& X) {
  py::tuple made = tk::lookup("tarsic.testsuite.utils.segment_base._segment_codes")(
      py::arg("X") = X, py::arg("feature_idx") = f.at, py::arg("bins") = f.entry,
      py::arg("categorical") = f.categorical);
  f.codes = made[0].cast<py::array_t<int32_t>>();
  f.segments = made[1].cast<py::list>();
  for (auto s : f.segments) f.ticks.append(py::str(s));
}

// A numerical feature's segments and labels as the segment tests name them;
// its rows are cut by score_cuts.
void numerical_segments(Sliced& f) {
  tk::Column e = tk::vector(f.entry);
  f.edges.assign(e.data, e.data + e.size);
  f.cutter = core::Cutter::numeric(f.edges);  // unordered edges are refused here, as the tests' cut refuses them
  const int k = f.cutter.segments();
  // k segments need k + 1 edges. With edges 0, 10, 20 the labels are made from the pairs (0, 10)
  // and (10, 20), and the second call is told that it is the last segment, which interval_label
  // words differently from the others.
  for (int s = 0; s < k; ++s) {
    py::str label(tarsic::testsuite::interval_label(f.edges[s], f.edges[s + 1], s == k - 1));
    f.segments.append(label);
    f.ticks.append(label);
  }
}

// Python bools pass here because bool is a kind of int in Python, so a caller that must refuse
// True has to test for it, as figsize_dict does. numpy scalars of integer and float types pass,
// complex ones do not.
bool real_number(py::handle v) {
  if (py::isinstance<py::bool_>(v) || py::isinstance<py::int_>(v) || py::isinstance<py::float_>(v)) return true;
  return py::isinstance(v, h::np().attr("number")) && !py::isinstance(v, h::np().attr("complexfloating"));
}

// Every model's score on every segment of cuts already made (codes[c]: n codes
// in [0, ks[c])), cuts spread over the workers; NaN for a segment without rows.
std::vector<core::ScoredSegments> score_codes(const std::vector<const int32_t*>& codes, const std::vector<int>& ks,
                                              std::size_t n, const Plan& p) {
  // One model that cannot be scored in a batch sends all of them down the general path, where the
  // score function is called with the row numbers of one segment at a time.
  bool batched = true;
  for (const auto& d : p.data) batched = batched && d->batched();
  if (!batched)
    return core::score_cuts(
        codes, n, ks, p.data.size(),
        [&p](std::size_t model, const int64_t* rows, std::size_t m) { return (*p.data[model])(rows, m); },
        core::thread_budget());
  // every segment of a cut scored from one pass over its codes, the same bits
  // as each segment scored alone
  const std::size_t models = p.data.size();
  std::vector<core::ScoredSegments> out(codes.size());
  // the target's mean metric of one prediction is gathered as the rows are counted
  const h::SegmentData& target = *p.data.front();
  // The shortcut holds only when the target's score is a plain mean of one term per row: a single
  // prediction, no ranking data and exactly n terms. The last test matters for an empty table,
  // where an empty terms vector would otherwise match n = 0.
  const bool fused = target.preds.size() == 1 && target.ranked.empty() && target.terms.size() == n && n > 0;
  // Each worker writes only to out[c] of its own cut and the vector is already at full size, so no
  // lock is needed.
  core::parallel_for(codes.size(), core::thread_budget(), [&](std::size_t c) {
    const std::size_t k = static_cast<std::size_t>(std::max(ks[c], 0));
    std::vector<double> means(k);
    out[c].groups = fused ? core::group_rows(codes[c], n, ks[c], target.terms.data(), target.w, means.data())
                          : core::group_rows(codes[c], n, ks[c]);
    // NaN is the starting value and is overwritten only for segments that have rows, so an empty
    // segment keeps NaN for each model. slicing_diagnose then never marks it weak and sorts it
    // last.
    out[c].scores.assign(k * models, std::nan(""));
    for (std::size_t m = 0; m < models; ++m) {
      const std::vector<double> v = m == 0 && fused ? means : p.data[m]->segments(codes[c], ks[c]);
      for (std::size_t g = 0; g < k; ++g)
        if (out[c].groups.counts[g] > 0) out[c].scores[g * models + m] = v[g];
    }
  });
  return out;
}

// Every feature's segments scored. The categorical features bring their codes;
// the numerical ones are cut here a few at a time into one array of codes that
// each few reuse, reading X once for all of them, so the codes of every
// feature never live at once.
std::vector<core::ScoredSegments> score_cuts(std::vector<Sliced>& sliced, const py::array& X, const Plan& p) {
  const std::size_t n = static_cast<std::size_t>(X.shape(0));
  std::vector<core::ScoredSegments> out(sliced.size());
  std::vector<std::size_t> numerical, categorical;
  for (std::size_t i = 0; i < sliced.size(); ++i) (sliced[i].categorical ? categorical : numerical).push_back(i);
  if (!categorical.empty()) {
    std::vector<const int32_t*> codes;
    std::vector<int> ks;
    for (std::size_t i : categorical) {
      // The codes are read through raw pointers up to n, so a shorter array has to be refused
      // before the GIL is released.
      if (static_cast<std::size_t>(sliced[i].codes.size()) != n) h::value_error("The cut of a feature misses rows.");
      codes.push_back(sliced[i].codes.data());
      ks.push_back(static_cast<int>(py::len(sliced[i].segments)));
    }
    // Lasts to the end of this block, so the GIL is back before the Python-side columns are read
    // below.
    py::gil_scoped_release nogil;
    std::vector<core::ScoredSegments> scored = score_codes(codes, ks, n, p);
    for (std::size_t c = 0; c < categorical.size(); ++c) out[categorical[c]] = std::move(scored[c]);
  }
  if (numerical.empty()) return out;
  // The strided views in columns are bare pointers into these columns, so kept must live as long
  // as they do. It is declared before the GIL release below, and so is destroyed after the GIL has
  // been taken back.
  std::vector<tk::Column> kept;
  std::vector<core::Strided> columns;
  for (std::size_t i : numerical) {
    kept.push_back(tk::column(X, sliced[i].at));
    const tk::Column& c = kept.back();
    columns.push_back(core::Strided{c.data, static_cast<std::ptrdiff_t>(c.stride), static_cast<std::size_t>(c.size)});
  }
  py::gil_scoped_release nogil;
  // At least eight features per round, and at least one per worker so that none stands idle. With
  // 4 workers and 20 features the rounds take 8, 8 and 4, and the code buffer holds 8 * n entries
  // instead of 20 * n.
  const std::size_t workers = core::thread_budget(), chunk = std::max<std::size_t>(workers, 8);
  std::vector<int32_t, core::LargeAllocator<int32_t>> codes;  // every code is written by the cut
  for (std::size_t f0 = 0; f0 < numerical.size(); f0 += chunk) {
    const std::size_t f1 = std::min(numerical.size(), f0 + chunk);
    // The buffer may move when it grows, so the pointers below are taken afresh in each round,
    // after the resize. Feature f of the round starting at f0 owns the n entries from (f - f0) *
    // n.
    codes.resize((f1 - f0) * n);
    std::vector<core::Strided> cols(columns.begin() + f0, columns.begin() + f1);
    std::vector<core::Cutter> cuts;
    std::vector<int32_t*> into;
    std::vector<const int32_t*> from;
    std::vector<int> ks;
    for (std::size_t f = f0; f < f1; ++f) {
      cuts.push_back(sliced[numerical[f]].cutter);
      into.push_back(codes.data() + (f - f0) * n);
      from.push_back(into.back());
      ks.push_back(cuts.back().segments());
    }
    core::cut_columns(cols, cuts, into, workers);
    std::vector<core::ScoredSegments> scored = score_codes(from, ks, n, p);
    for (std::size_t f = f0; f < f1; ++f) out[numerical[f]] = std::move(scored[f - f0]);
  }
  return out;
}

// ------------------------------------------------------------------ arguments

std::vector<py::object> comparison_models(py::handle given) {
  if (!py::isinstance<py::list>(given) && !py::isinstance<py::tuple>(given))
    tk::raise_type("compared_models", "list", given);
  std::vector<py::object> out;
  for (auto m : given) {
    if (m.is_none() || !py::hasattr(m, "predict"))
      h::value_error("Argument 'compared_models' holds " + h::text(py::repr(m)) + ", which is not a model.");
    out.push_back(py::reinterpret_borrow<py::object>(m));
  }
  return out;
}

// Returns the features in the caller's order, which then fixes the order of the segment ids. A
// single string counts as a list of one, repeats are dropped (["a", "b", "a"] gives a, b) because
// results are keyed by feature name, and an empty list is an error rather than a request for all
// features.
py::list sliced_features(py::handle given, const py::list& names) {
  py::list out;
  if (given.is_none()) return names;
  py::list wanted;
  if (py::isinstance<py::str>(given)) wanted.append(given);
  else if (py::isinstance<py::list>(given) || py::isinstance<py::tuple>(given))
    for (auto f : given) wanted.append(f);
  else
    tk::raise_type("features", "str, list or None", given);
  for (auto f : wanted) {
    h::known_feature(f, names, "features");
    if (!out.contains(f)) out.append(f);
  }
  if (out.empty()) h::value_error("Argument 'features' names no feature.");
  return out;
}

py::object figsize_dict(py::handle figsize) {
  bool ok = (py::isinstance<py::tuple>(figsize) || py::isinstance<py::list>(figsize)) && py::len(figsize) == 2;
  // The chain stops at the first failed test, so to_float sees only real numbers. NaN is refused
  // too, since NaN > 0 is false.
  if (ok)
    for (auto v : figsize) ok = ok && !py::isinstance<py::bool_>(v) && real_number(v) && tk::to_float(v) > 0;
  if (!ok)
    h::value_error("Argument 'figsize' must be a pair (width, height) of positive pixel sizes, got " +
                   h::text(py::repr(figsize)) + ".");
  py::dict d;
  d["width"] = figsize[py::int_(0)];
  d["height"] = figsize[py::int_(1)];
  return d;
}

// ------------------------------------------------------------------ diagnosis

py::object init(tk::Call& call) {
  py::object self = call.self();
  if (call["dataset"].is_none() || !py::hasattr(call["dataset"], "get_X_y_data"))
    tk::raise_type("dataset", "StudioDataSet", call["dataset"]);
  if (call["model"].is_none() || !py::hasattr(call["model"], "predict"))
    tk::raise_type("model", "ModelBase", call["model"]);
  self.attr("dataset") = call["dataset"];
  self.attr("model") = call["model"];
  self.attr("result") = py::none();
  self.attr("_segments") = py::dict();
  self.attr("_features") = py::dict();
  return py::none();
}

// Checks the arguments, fills a Plan for the weakness type, draws bins for the wanted features,
// scores each segment for each model, then builds records, table and chart inputs in one loop. The
// object is written to only at the end, so a bad argument or a failing model leaves the previous
// diagnosis in place.
py::object slicing_diagnose(tk::Call& call) {
  py::object self = call.self();
  py::object ds = self.attr("dataset"), target = self.attr("model");
  std::vector<py::object> models{target};
  for (py::object m : comparison_models(call["compared_models"])) models.push_back(m);
  const std::string weakness =
      h::one_of(call["metric"], "metric", {"performance", "overfit", "reliability", "robustness"});
  h::one_of(call["method"], "method", {"uniform", "quantile", "auto-xgb1"});
  if (call.as<long>("bins") < 1)
    h::value_error("Argument 'bins' must be at least 1, got " + h::text(call["bins"]) + ".");
  if (weakness == "overfit" && h::text(call["dataset"]) == "train")
    h::value_error("Overfit does not support data \"train\": the gap is between the train split and another one.");

  // one score column per comparison model, named after it
  py::list names;
  names.append(name_of(target));
  // The fixed column names of the table. Comparison scores are stored under the model's name in
  // the same record and table, so a model called "Size" would overwrite the segment sizes.
  py::list fixed = py::list(py::make_tuple("Feature", "Segment", "Size", "Threshold", "Weak"));
  for (std::size_t i = 1; i < models.size(); ++i) {
    py::object n = name_of(models[i]);
    if (!py::isinstance<py::str>(n) || names.contains(n) || fixed.contains(n))
      h::value_error("Argument 'compared_models': model name " + h::text(py::repr(n)) +
                     " is not a name of its own (each model needs a distinct name, not a column name of the table).");
    names.append(n);
  }

  Plan p;
  if (weakness == "performance") performance(p, ds, models, call["dataset"], call["performance_metric"]);
  else if (weakness == "overfit") overfit(p, ds, models, call["dataset"], call["performance_metric"]);
  else if (weakness == "reliability") reliability(p, ds, models, call["dataset"]);
  else robustness(p, ds, models, call["dataset"], call["performance_metric"]);
  // This has to wait until the plan is made: when no metric is given, its name is known only once
  // the target has chosen one.
  if (names.contains(p.metric))
    h::value_error("Argument 'compared_models': a model is named " + h::text(py::repr(p.metric)) +
                   ", the name of the score column.");

  // bins of the sliced features only, drawn once from the target's residuals
  py::list all_names = h::feature_names(p.probe), all_types = h::feature_types(p.probe);
  py::list features = sliced_features(call["features"], all_names);
  // Positions and types of the wanted features, in the caller's order. They are looked up in the
  // full lists because the columns of X stay in dataset order.
  py::list idx, types;
  for (auto f : features) {
    py::object j = all_names.attr("index")(f);
    idx.append(j);
    types.append(all_types[j]);
  }
  py::object np = h::np();
  py::object cols = np.attr("asarray")(idx, py::arg("dtype") = "int64");
  py::object every = py::slice(py::none(), py::none(), py::none());
  py::object bin_X = np.attr("asarray")(p.bin_X);
  // Indexing with a list of columns copies the table in numpy, which is avoidable when all columns
  // are wanted in their own order. Features at positions 0, 1, 2 of a three-column table pass; 0,
  // 2 or 2, 0, 1 do not and get a copy whose columns line up with features.
  bool in_order = py::len(bin_X.attr("shape")) == 2 && bin_X.attr("shape")[py::int_(1)].cast<std::size_t>() == idx.size();
  for (std::size_t i = 0; in_order && i < idx.size(); ++i) in_order = idx[i].cast<std::size_t>() == i;
  // every feature in order: the columns themselves, not a copy of the table
  if (!in_order) bin_X = bin_X[py::make_tuple(every, cols)];
  // the edges alone: no pass counts the rows of the segments the cut counts anyway
  py::dict bins = tk::lookup("tarsic.utils.slicing_utils._slicing_edges")(
      py::arg("X") = bin_X, py::arg("residuals") = p.bin_residuals, py::arg("sample_weight") = p.bin_w,
      py::arg("feature_names") = features, py::arg("feature_types") = types, py::arg("method") = call["method"],
      py::arg("bins") = call["bins"], py::arg("n_estimators") = 1000);

  // The whole table, not the reduced bin_X: Sliced::at refers to the dataset's column positions.
  py::array X = tk::as_matrix(p.X);
  py::object categorical = h::constant("CATEGORICAL"), numerical = h::constant("NUMERICAL");
  std::vector<Sliced> sliced(features.size());
  for (std::size_t i = 0; i < features.size(); ++i) {
    Sliced& f = sliced[i];
    f.name = features[i];
    f.at = idx[i].cast<py::ssize_t>();
    f.entry = bins[f.name];
    py::object type = types[i];
    f.categorical = type.equal(categorical);
    if (!f.categorical && !type.equal(numerical))
      h::value_error("Feature " + h::text(f.name) + " has the type " + h::text(type) +
                     "; segments are cut by numerical and categorical features only.");
    if (f.categorical) cut(f, X);
    else numerical_segments(f);
    // named over a copy: the labels are written into the list they are given
    f.shown = f.categorical ? tk::level_labels(ds, f.name, f.segments, py::list(f.segments.attr("copy")()))
                            : f.segments;
  }

  // Done once per model before the first score, so that the workers later share finished score
  // data. The call with no row list asks for the score over all rows, which makes the target's
  // overall score the threshold.
  for (auto& d : p.data) d->prepare();
  const double threshold = (*p.data.front())(nullptr, 0);
  const std::size_t n_models = p.data.size();
  std::vector<core::ScoredSegments> scored = score_cuts(sliced, X, p);

  // records, table columns and chart inputs, segment ids in feature order
  py::list col_feature, col_segment, ids;
  std::vector<int64_t> sizes;
  std::vector<double> target_scores;
  std::vector<std::vector<double>> other(n_models - 1);
  std::vector<bool> weak;
  py::dict segments, charts;
  int64_t next = 0;
  for (std::size_t i = 0; i < sliced.size(); ++i) {
    const Sliced& f = sliced[i];
    core::ScoredSegments& s = scored[i];
    const std::size_t k = s.groups.counts.size();
    // the segments' rows are views of one array of the feature's row positions
    using Order = decltype(s.groups.order);
    // Stays empty for overfit, where the row numbers must be filtered and shifted and so cannot be
    // views.
    py::array_t<int64_t> order;
    if (p.n_train == 0) {
      // Moves the row order to the heap and hands it to a capsule, so numpy can use the memory
      // without a copy and frees it when the last view is gone. After the move s.groups.order must
      // not be read in this branch; the offsets remain valid.
      auto* held = new Order(std::move(s.groups.order));
      py::capsule owner(held, [](void* o) { delete static_cast<Order*>(o); });
      order = py::array_t<int64_t>(static_cast<py::ssize_t>(held->size()), held->data(), owner);
    }
    std::vector<int64_t> counts(s.groups.counts.begin(), s.groups.counts.end());
    py::dict model_scores;
    for (std::size_t m = 0; m < n_models; ++m) {
      std::vector<double> v(k);
      // Picks one model's column out of the interleaved scores, since the charts take one array
      // per model.
      for (std::size_t g = 0; g < k; ++g) v[g] = s.scores[g * n_models + m];
      model_scores[names[m]] = tk::to_numpy(v);
    }
    py::list seg_ids;
    for (std::size_t g = 0; g < k; ++g) {
      const double score = s.scores[g * n_models];
      // Multiplying by the sign makes lower mean worse for both kinds of metric. An accuracy of
      // 0.80 against 0.85 is weak, and so is an error of 3 against 2, because -3 <= -2. A score
      // equal to the threshold counts as weak; NaN compares false and does not.
      const bool is_weak = score * p.sign <= threshold * p.sign;
      py::object sample_id;
      if (p.n_train > 0) {  // overfit: the record names the segment's rows of the judged split
        std::vector<int64_t> kept;
        for (auto r = s.groups.order.begin() + s.groups.offsets[g]; r != s.groups.order.begin() + s.groups.offsets[g + 1];
             ++r)
          if (*r >= p.n_train) kept.push_back(*r - p.n_train);
        sample_id = tk::to_numpy(kept);
      } else {
        const int64_t begin = s.groups.offsets[g], end = s.groups.offsets[g + 1];
        // A slice that shares memory with order and keeps it alive. With offsets 0, 3, 5 the
        // second segment is the entries 3 and 4. Holding on to one Sample_ID therefore holds the
        // row order of the whole feature.
        sample_id = py::array_t<int64_t>(static_cast<py::ssize_t>(end - begin), order.data() + begin, order);
      }
      py::dict info;
      if (f.categorical) {
        info[f.name] = f.segments[g];
      } else {
        py::dict bounds;
        bounds["type"] = numerical;
        // The raw edges from the bins, so the bounds keep the full precision that the text label
        // may not show.
        bounds["lower"] = f.entry[py::int_(g)];
        bounds["upper"] = f.entry[py::int_(g + 1)];
        info[f.name] = bounds;
      }
      py::dict record;
      record["Feature"] = f.name;
      record["Segment"] = f.segments[g];
      record["Size"] = py::int_(counts[g]);
      record[p.metric] = py::float_(score);
      record["Sample_ID"] = sample_id;
      record["Sample_Dataset"] = py::str(p.split_name);
      record["Segment_Info"] = info;
      record["Threshold"] = py::float_(threshold);
      record["Weak"] = py::bool_(is_weak);
      for (std::size_t m = 1; m < n_models; ++m) record[names[m]] = py::float_(s.scores[g * n_models + m]);
      segments[py::int_(next)] = record;
      seg_ids.append(py::int_(next));

      ids.append(py::int_(next));
      col_feature.append(f.name);
      // The table shows category names, while the record's Segment keeps the value the cut was
      // made on.
      col_segment.append(f.shown[g]);
      sizes.push_back(counts[g]);
      target_scores.push_back(score);
      weak.push_back(is_weak);
      for (std::size_t m = 1; m < n_models; ++m) other[m - 1].push_back(s.scores[g * n_models + m]);
      // Ids run on across features: after a feature with 5 segments has taken 0 to 4, the next one
      // starts at 5. An id therefore names one segment of the whole diagnosis, and the tables,
      // records and charts all meet through it.
      ++next;
    }
    py::dict chart;
    chart["categorical"] = py::bool_(f.categorical);
    chart["ticks"] = np.attr("array")(f.ticks, py::arg("dtype") = "str");
    chart["counts"] = tk::to_numpy(counts);
    chart["scores"] = model_scores;
    chart["segment_ids"] = seg_ids;
    charts[f.name] = chart;
  }

  py::dict columns_of;
  columns_of["Feature"] = np.attr("array")(col_feature, py::arg("dtype") = "object");
  columns_of["Segment"] = np.attr("array")(col_segment, py::arg("dtype") = "object");
  columns_of["Size"] = tk::to_numpy(sizes);
  columns_of[p.metric] = tk::to_numpy(target_scores);
  columns_of["Threshold"] = np.attr("full")(py::len(ids), threshold);
  // std::vector<bool> packs its bits and has no plain array to hand over, so the flags go through
  // bytes and are turned into numpy bools afterwards.
  std::vector<uint8_t> weak_bytes(weak.begin(), weak.end());
  columns_of["Weak"] = tk::to_numpy(weak_bytes).attr("astype")("bool");
  for (std::size_t m = 1; m < n_models; ++m) columns_of[names[m]] = tk::to_numpy(other[m - 1]);
  py::object index = np.attr("asarray")(ids, py::arg("dtype") = "int64");
  py::object table = h::pd().attr("DataFrame")(columns_of, py::arg("index") = index);
  // worst first across all features; ties keep feature order, NaN last
  table = table.attr("sort_values")(py::arg("by") = p.metric, py::arg("ascending") = py::bool_(p.sign > 0),
                                    py::arg("na_position") = "last", py::arg("kind") = "mergesort");
  py::list value;
  // The ids travel with their rows as the table's index, so the records can be listed in the
  // sorted order. tolist turns them into Python ints, like the keys of segments.
  for (auto id : table.attr("index").attr("tolist")()) value.append(segments[id]);

  py::dict inputs = call.inputs();
  py::list compared;
  for (std::size_t m = 1; m < n_models; ++m) compared.append(names[m]);
  // The result records the names of the comparison models in place of the model objects given by
  // the caller.
  inputs["compared_models"] = compared;

  // What the plot methods read later. They chart from these stored scores and do not run the
  // models again.
  self.attr("_segments") = segments;
  self.attr("_features") = charts;
  self.attr("_metric") = p.metric;
  self.attr("_threshold") = py::float_(threshold);
  self.attr("_title") = p.probe.attr("name");
  self.attr("_names") = names;
  self.attr("_test") = tk::lookup(p.test);
  self.attr("result") = tk::lookup("tarsic.utils.results.ValidationResult")(
      "weakness_slicing", py::arg("data") = name_of(ds), py::arg("model") = names[0], py::arg("inputs") = inputs,
      py::arg("value") = value, py::arg("table") = table, py::arg("options") = py::none());
  return py::none();
}

// ------------------------------------------------------------------ charts

// The segment's position among its feature's segments; the segment must be
// one of the feature's.
std::size_t segment_position(py::handle self, py::handle feature, py::handle segment_id, py::dict& chart) {
  py::object me = py::reinterpret_borrow<py::object>(self);
  if (me.attr("result").is_none()) h::value_error("No diagnosis yet: call slicing_diagnose first.");
  // Bools have __index__ too, so True would otherwise be taken for segment 1. Other integer types,
  // such as those of a table's numpy index, pass and are turned into a Python int below.
  if (py::isinstance<py::bool_>(segment_id) || !py::hasattr(segment_id, "__index__"))
    tk::raise_type("segment_id", "int", segment_id);
  py::dict charts = me.attr("_features");
  if (!py::isinstance<py::str>(feature) || !charts.contains(feature))
    h::value_error("Argument 'feature': " + h::text(py::repr(feature)) + " is not a feature of the diagnosis.");
  chart = charts[feature];
  py::int_ id(tk::lookup("operator.index")(segment_id));
  py::list ids = chart["segment_ids"];
  if (!ids.contains(id))
    h::value_error("Argument 'segment_id': segment " + h::text(id) + " is not a segment of feature " +
                   h::text(py::repr(feature)) + ".");
  return ids.attr("index")(id).cast<std::size_t>();
}

// A bar may be a bare number or a dict with its own style. A dict is returned as the same object
// and edited in place; a number is wrapped, as only a dict can carry a colour.
py::object bar_item(py::handle item) {
  if (py::isinstance<py::dict>(item)) return py::reinterpret_borrow<py::object>(item);
  py::dict d;
  d["value"] = item;
  return d;
}

// The chosen segment stands out: its bar in every bar series, and for the
// staircase of a numerical feature its share of the x range.
void highlight(py::dict options, std::size_t s, std::size_t k, bool categorical) {
  bool marked = false;
  for (auto series : py::list(options["series"])) {
    py::dict one = py::reinterpret_borrow<py::dict>(series);
    const std::string type = h::text(one["type"]);
    if (type == "bar") {
      py::list data = one["data"];
      // A series with fewer bars than there are segments has nothing to mark at this position.
      if (s >= data.size()) continue;
      py::object item = bar_item(data[s]);
      py::dict style;
      style["color"] = kHighlight;
      item["itemStyle"] = style;
      // Needed when the bar was a bare number, because the wrapped item is a new object and not
      // yet part of the series.
      data[s] = item;
    } else if (type == "line" && !categorical && !marked) {
      py::dict from, to, area_style, area;
      // The area assumes an x axis from 0 to 1 on which each segment takes an equal share,
      // whatever its real width. Segment 1 of 5 covers 0.2 to 0.4.
      from["xAxis"] = static_cast<double>(s) / static_cast<double>(k);
      to["xAxis"] = static_cast<double>(s + 1) / static_cast<double>(k);
      py::list span;
      span.append(from);
      span.append(to);
      py::list spans;
      spans.append(span);
      area_style["color"] = kHighlight;
      area_style["opacity"] = 0.25;
      area["silent"] = true;
      area["itemStyle"] = area_style;
      area["data"] = spans;
      one["markArea"] = area;
      // Only the first line is given the area. In a chart with one line per model, repeated areas
      // would lie on top of each other and darken the colour.
      marked = true;
    }
  }
}

py::object chart_result(py::handle self, const tk::Call& call, py::object options, py::handle segment) {
  py::object me = py::reinterpret_borrow<py::object>(self);
  return tk::lookup("tarsic.utils.results.ValidationResult")(
      "weakness_slicing", py::arg("data") = name_of(me.attr("dataset")), py::arg("model") = me.attr("_names")[py::int_(0)],
      py::arg("inputs") = call.inputs(), py::arg("value") = segment, py::arg("options") = options);
}

// Both plot methods end up here. It takes the stored scores, has the test class build the chart,
// then adds highlight and size. compare selects the _multi builders, which take the whole dict of
// scores instead of the target's array alone.
py::object plot(tk::Call& call, bool compare) {
  py::object self = call.self();
  py::dict chart;
  const std::size_t s = segment_position(self, call["feature"], call["segment_id"], chart);
  py::object size = figsize_dict(call["figsize"]);
  py::object test = self.attr("_test");
  py::dict scores = chart["scores"];
  py::list names = self.attr("_names");
  const bool categorical = chart["categorical"].cast<bool>();
  // a categorical feature's bars name the categories that the dataset's encoding made codes
  py::object ticks = chart["ticks"];
  if (categorical) ticks = tk::level_labels(self.attr("dataset"), call["feature"], ticks, ticks);
  py::object options;
  if (!compare) {
    const char* builder = categorical ? "_visualize_1D_categorical" : "_visualize_1D_numerical";
    options = test.attr(builder)(py::arg("scores") = scores[names[0]], py::arg("ticks") = ticks,
                                 py::arg("counts") = chart["counts"], py::arg("threshold") = self.attr("_threshold"),
                                 py::arg("feature_name") = call["feature"], py::arg("name") = self.attr("_title"),
                                 py::arg("metric") = self.attr("_metric"));
  } else {
    py::dict labels;
    const py::ssize_t k = py::len(chart["ticks"]);
    // The multi builders take a label per point, so each model's name is repeated once per
    // segment.
    for (auto n : names) labels[n] = h::np().attr("full")(k, n, py::arg("dtype") = "object");
    const char* builder = categorical ? "_visualize_1D_categorical_multi" : "_visualize_1D_numerical_multi";
    options = test.attr(builder)(py::arg("scores") = scores, py::arg("ticks") = ticks,
                                 py::arg("counts") = chart["counts"], py::arg("labels") = labels,
                                 py::arg("threshold") = self.attr("_threshold"),
                                 py::arg("feature_name") = call["feature"], py::arg("name") = self.attr("_title"),
                                 py::arg("metric") = self.attr("_metric"));
  }
  py::dict opts = options;
  highlight(opts, s, static_cast<std::size_t>(py::len(chart["ticks"])), categorical);
  opts["figsize"] = size;
  // Read back from the chart and not taken from the caller, so the key is a plain Python int like
  // those of _segments. The result's value is that segment's record.
  py::object id = py::list(chart["segment_ids"])[s];
  return chart_result(self, call, opts, py::dict(self.attr("_segments"))[id]);
}

const char* kClassDoc =
    "The weakest segments of a model, every feature sliced alone.\n\n"
    "Parameters\n----------\n"
    "dataset : StudioDataSet\n    The dataset whose splits are sliced.\n"
    "model : ModelBase\n    The target model.\n\n"
    "Attributes\n----------\n"
    "result : ValidationResult or None\n    The last diagnosis; None before the first.";

const char* kDiagnoseDoc =
    "Slice the split feature by feature and rank the segments of the target model, worst first.\n\n"
    "Each model predicts once; each feature is binned once from the target's residuals\n"
    "(its interval widths for 'reliability'), and the comparison models are scored on\n"
    "exactly those segments. The numbers are those of the segment test of the weakness\n"
    "type: 'performance' segment accuracy, 'overfit' slicing overfit (train split against\n"
    "`dataset`), 'reliability' slicing reliability (interval width, both splits\n"
    "`dataset`) and 'robustness' segment robustness (their defaults otherwise).\n\n"
    "Parameters\n----------\n"
    "compared_models : list of ModelBase, default []\n    Scored on the target's segments; names must differ.\n"
    "dataset : str, default 'test'\n    The split sliced.\n"
    "method : str, default 'uniform'\n    'uniform', 'quantile' or 'auto-xgb1'.\n"
    "features : str or list of str, default None\n    None slices every feature of the dataset.\n"
    "bins : int, default 5\n    The number of bins of a numerical feature.\n"
    "metric : str, default 'performance'\n"
    "    The weakness type: 'performance', 'overfit', 'reliability' or 'robustness'.\n"
    "performance_metric : str, default None\n    The score; None gives the task's default.\n\n"
    "Returns\n-------\nNone; `result` holds a ValidationResult with key 'weakness_slicing' whose\n"
    "table has one row per segment, labelled by its integer segment id: \"Feature\",\n"
    "\"Segment\", \"Size\", the score, \"Threshold\" (the target's score on the whole split),\n"
    "\"Weak\" and one score column per comparison model, named after it.";

const char* kMarginalDoc =
    "The segment chart of one feature of the last diagnosis, the chosen segment highlighted.\n\n"
    "Parameters\n----------\n"
    "feature : str\n    A feature of the diagnosis.\n"
    "segment_id : int\n    A segment id of that feature (a row label of the table).\n"
    "figsize : tuple\n    (width, height) in pixels.\n\n"
    "Returns\n-------\nValidationResult whose options are the chart and whose value is the segment's record.";

}  // namespace

PYBIND11_MODULE(weakness_slicing, m) {
  m.doc() = "The weak-spot engine of the dashboard.";
  using tk::arg;
  using tk::Type;
  py::object none = py::none();
  tk::Class c(m, "WeaknessSlicing");
  c.doc(kClassDoc);
  c.def("__init__", {arg("dataset").annot("StudioDataSet"), arg("model").annot("ModelBase")}, init);
  c.def("slicing_diagnose",
        {arg("compared_models", py::list()).annot("List[ModelBase]"), arg("dataset", "test").typed(Type::Str),
         arg("method", "uniform").typed(Type::Str), arg("features", none).annot("Union[str, List[str]]"),
         arg("bins", 5).typed(Type::Int), arg("metric", "performance").typed(Type::Str),
         arg("performance_metric", none).typed(Type::Str)},
        slicing_diagnose, kDiagnoseDoc);
  // segment_id carries no declared type because segment_position does its own check, which lets
  // numpy integers through. The two plot methods differ only in the flag they pass to plot.
  c.def("plot_marginal", {arg("feature").typed(Type::Str), arg("segment_id"), arg("figsize").annot("tuple")},
        [](tk::Call& call) { return plot(call, false); }, kMarginalDoc);
  c.def("plot_compare_marginal",
        {arg("feature").typed(Type::Str), arg("segment_id"), arg("figsize").annot("tuple")},
        [](tk::Call& call) { return plot(call, true); },
        "The segment chart of one feature with one series per model (target and comparison\n"
        "models), the chosen segment highlighted. Arguments and result as in plot_marginal.");
  c.finish();
}
