// The robustness test's work for one or several models on one split: the
// perturbed copies are made once and every model predicts on each, so a
// comparison pays for the perturbation once and every model sees exactly the
// rows its own test would perturb.
#pragma once

#include "held.hpp"

#include <tarsic_tk/pools.hpp>

#include "core/model_batches.hpp"
#include "core/perturb.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

namespace tarsic::testsuite::held::robust {

namespace py = pybind11;
namespace tk = tarsic::tk;
namespace core = tarsic::core;
namespace h = tarsic::testsuite::held;

// The column kinds of the features perturbed.
std::vector<core::ColumnKind> column_kinds(py::handle self, py::handle perturb_features) {
  std::vector<bool> moves = h::perturbed_features(self, perturb_features);
  py::list types = h::feature_types(self);
  std::vector<core::ColumnKind> kinds(moves.size(), core::ColumnKind::Fixed);
  for (std::size_t j = 0; j < kinds.size(); ++j) {
    if (!moves[j]) continue;
    py::object t = types[j];
    kinds[j] = t.equal(h::constant("NUMERICAL")) ? core::ColumnKind::Numerical : core::ColumnKind::Categorical;
  }
  return kinds;
}

core::PerturbMethod method_of(py::handle v) {
  return h::one_of(v, "perturb_method", {"normal", "quantile"}) == "normal" ? core::PerturbMethod::Normal
                                                                           : core::PerturbMethod::Quantile;
}

// A table and the reused buffer of its perturbed copies. Text columns are
// coded once (pandas) and decoded into an object copy for the model.
class Perturbation {
 public:
  Perturbation(py::handle X, const std::vector<core::ColumnKind>& kinds, core::PerturbMethod method, uint64_t seed)
      : seed_(seed) {
    py::array A = tk::as_matrix(X);
    n_ = A.shape(0);
    p_ = A.ndim() > 1 ? A.shape(1) : 1;
    if (static_cast<std::size_t>(p_) != kinds.size())
      h::value_error("X has " + std::to_string(p_) + " columns; the dataset has " + std::to_string(kinds.size()) +
                     " features.");
    object_ = A.dtype().kind() == 'O';
    std::vector<core::Strided> cols;
    uniques_.resize(static_cast<std::size_t>(p_));
    if (object_) coded_ = h::np().attr("empty")(py::make_tuple(n_, p_), py::arg("dtype") = "float64");
    for (py::ssize_t j = 0; j < p_; ++j) {
      if (object_) code_column(A, j, kinds[static_cast<std::size_t>(j)] == core::ColumnKind::Categorical);
      tk::Column c = tk::column(object_ ? coded_ : A, j);
      keep_.push_back(c.keep);
      cols.push_back(core::Strided{c.data, static_cast<std::ptrdiff_t>(c.stride), static_cast<std::size_t>(c.size)});
    }
    perturber_.reset(new core::Perturber(cols, kinds, method));
    noise_.resize(perturber_->noise_size());
  }

  void draw(uint64_t repeat) {
    repeat_ = repeat;
    py::gil_scoped_release nogil;
    perturber_->draw(seed_, repeat, noise_.data(), core::thread_budget());
  }

  // The copy at `level` of the last repeat drawn; the same buffer every time
  // (made on first use: a run that stacks its copies has buffers of its own).
  py::object copy(double level) {
    if (!copy_made_) {
      out_ = py::array_t<double>({n_, p_});
      out_obj_ = decoded_table(n_);
      copy_made_ = true;
    }
    apply(level, out_.mutable_data());
    return model_input(out_, out_obj_);
  }

  // The copy at `level` of the last repeat drawn, written into `out` (n x p).
  void apply(double level, double* out) {
    py::gil_scoped_release nogil;
    perturber_->apply(level, noise_.data(), seed_, repeat_, out, core::thread_budget());
  }

  // Copies stacked in `coded` (whole copies one after another) as the model
  // takes them: the buffer itself, or with text categories `decoded`, an
  // object table of as many rows, their codes turned back into values.
  py::object model_input(const py::array_t<double>& coded, py::object decoded) const {
    if (!object_) return coded;
    const py::ssize_t copies = coded.shape(0) / std::max<py::ssize_t>(n_, 1);
    py::object all = py::slice(py::none(), py::none(), py::none());
    for (py::ssize_t j = 0; j < p_; ++j) {
      py::object col = coded[py::make_tuple(all, j)];
      py::object u = uniques_[static_cast<std::size_t>(j)];
      if (u) {
        // codes back to their values; a missing value keeps its place
        py::object missing = h::np().attr("isnan")(col);
        py::object codes = h::np().attr("where")(missing, 0, col).attr("astype")("int64");
        py::object values = u[codes];
        py::object original = original_[static_cast<std::size_t>(j)];
        if (copies != 1) original = h::np().attr("tile")(original, copies);
        values[missing] = original[missing];
        decoded[py::make_tuple(all, j)] = values;
      } else {
        decoded[py::make_tuple(all, j)] = col;
      }
    }
    return decoded;
  }

  // A table of `rows` rows for model_input to decode into; none without text.
  py::object decoded_table(py::ssize_t rows) const {
    if (!object_) return py::none();
    return h::np().attr("empty")(py::make_tuple(rows, p_), py::arg("dtype") = "object");
  }

  py::ssize_t columns() const { return p_; }

  py::ssize_t rows() const { return n_; }

 private:
  void code_column(const py::array& A, py::ssize_t j, bool categorical) {
    py::object all = py::slice(py::none(), py::none(), py::none());
    py::object col = A[py::make_tuple(all, j)];
    original_.resize(static_cast<std::size_t>(p_));
    original_[static_cast<std::size_t>(j)] = col;
    if (!categorical) {
      coded_[py::make_tuple(all, j)] = col.attr("astype")("float64");
      return;
    }
    try {
      coded_[py::make_tuple(all, j)] = col.attr("astype")("float64");
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
      // text categories: integer codes of their distinct values, NaN for missing
      py::tuple fz = h::pd().attr("factorize")(col);
      py::object codes = fz[0].attr("astype")("float64");
      codes[h::np().attr("less")(fz[0], 0)] = std::nan("");
      coded_[py::make_tuple(all, j)] = codes;
      uniques_[static_cast<std::size_t>(j)] = h::np().attr("asarray")(fz[1], py::arg("dtype") = "object");
    }
  }

  uint64_t seed_ = 0, repeat_ = 0;
  py::ssize_t n_ = 0, p_ = 0;
  bool object_ = false;
  py::object coded_;
  std::vector<py::object> keep_, uniques_, original_;
  std::unique_ptr<core::Perturber> perturber_;
  std::vector<float> noise_;
  bool copy_made_ = false;
  py::array_t<double> out_;
  py::object out_obj_;
};

uint64_t seed_of(py::handle v) { return static_cast<uint64_t>(v.cast<long long>()); }

// The levels in first-appearance order, repeats dropped.
std::vector<double> levels_of(py::handle v) {
  std::vector<double> out;
  auto add = [&](py::handle x) {
    double l = h::number(x, "noise_levels", "a non-negative number or a tuple of them");
    if (!(l >= 0)) h::value_error("Argument 'noise_levels' must hold non-negative numbers, got " + h::text(py::repr(x)) + ".");
    if (std::find(out.begin(), out.end(), l) == out.end()) out.push_back(l);
  };
  if (py::isinstance<py::tuple>(v) || py::isinstance<py::list>(v)) {
    for (auto x : v) add(x);
    if (out.empty()) h::value_error("Argument 'noise_levels' must hold at least one level.");
  } else {
    add(v);
  }
  return out;
}


// The arguments of a robustness run, checked once for all models.
struct Args {
  double threshold = 0.1;
  long repeats = 10;
  core::PerturbMethod method = core::PerturbMethod::Normal;
  std::vector<double> levels;
  py::object metric, perturb_features, dataset, random_state;
};

inline Args args_of(py::handle threshold, const tk::Call& call) {
  Args a;
  a.threshold = h::in_range(threshold, "threshold", 0, 1, false, false);
  a.repeats = h::at_least_one(call["n_repeats"], "n_repeats");
  a.method = method_of(call["perturb_method"]);
  a.levels = levels_of(call["noise_levels"]);
  a.metric = call["metric"];
  a.perturb_features = call["perturb_features"];
  a.dataset = call["dataset"];
  a.random_state = call["random_state"];
  return a;
}

// What one model's run gives: its value, table and chart.
struct Outcome {
  py::object value, table, options;
};

// One model's share of the work: its metric, unperturbed figures, and the
// scores and prediction changes gathered over the shared copies.
struct PerModel {
  py::object test;
  h::MetricChoice metric;
  bool own_residual = true;
  double base_score = 0;
  py::array_t<double> base_resid;
  std::vector<std::vector<double>> scores, sens;
};

inline Outcome outcome(const PerModel& m, const Args& a, const h::Split& s) {
  const std::size_t n = static_cast<std::size_t>(s.n), L = a.levels.size();
  const std::size_t worst = core::share_count(a.threshold, n);
  py::dict value;
  py::list col_level, col_score, col_std, box_x, box_y;
  col_level.append(0.0);
  col_score.append(m.base_score);
  col_std.append(0.0);
  for (std::size_t l = 0; l < L; ++l) {
    double mean = 0, var = 0;
    for (double v : m.scores[l]) mean += v;
    mean /= static_cast<double>(a.repeats);
    for (double v : m.scores[l]) var += (v - mean) * (v - mean);
    const double sd = std::sqrt(var / static_cast<double>(a.repeats));
    std::vector<double> sens = m.sens[l];
    for (double& v : sens) v /= static_cast<double>(a.repeats);
    std::vector<int64_t> top = core::top_rows(sens.data(), n, worst);
    py::list score_list;
    for (double v : m.scores[l]) {
      score_list.append(v);
      box_x.append(py::str(py::float_(a.levels[l])));
      box_y.append(v);
    }
    py::dict entry;
    entry["score"] = score_list;
    entry["mean"] = mean;
    entry["std"] = sd;
    entry["data_info"] = h::data_info(s.name, top, n, "Worst", "Base");
    value[py::float_(a.levels[l])] = entry;
    col_level.append(a.levels[l]);
    col_score.append(mean);
    col_std.append(sd);
  }
  py::dict columns;
  columns["Noise Level"] = col_level;
  columns[m.metric.name] = col_score;
  columns["Std"] = col_std;
  py::object table = h::pd().attr("DataFrame")(columns);

  py::object box = h::mc().attr("boxplot")(py::arg("x") = box_x, py::arg("y") = box_y);
  box.attr("set_xaxis")(py::arg("axis_name") = "Noise Level");
  box.attr("set_yaxis")(py::arg("axis_name") = m.metric.name);
  box.attr("add_hline")(m.base_score, py::arg("line_type") = "dashed", py::arg("color") = "red");
  box.attr("set_title")(py::str("Robustness"));
  py::dict options = box.attr("render")();
  // the chart orders boxes by their text; put them back in level order
  py::dict axis = options["xAxis"][py::int_(0)];
  py::list cats = axis["data"];
  py::dict series = options["series"][py::int_(0)];
  py::list boxes = series["data"], cats2, boxes2;
  for (std::size_t l = 0; l < L; ++l) {
    py::str label(py::float_(a.levels[l]));
    py::ssize_t at = cats.attr("index")(label).cast<py::ssize_t>();
    cats2.append(cats[static_cast<std::size_t>(at)]);
    boxes2.append(boxes[static_cast<std::size_t>(at)]);
  }
  axis["data"] = cats2;
  series["data"] = boxes2;
  return {value, table, options};
}

// The robustness of every test's model (one RobustnessTest per model, all on
// one dataset): each perturbed copy is made once and predicted by every model.
inline std::vector<Outcome> run_many(const std::vector<py::object>& tests, const Args& a) {
  std::vector<PerModel> ms(tests.size());
  for (std::size_t k = 0; k < tests.size(); ++k) {
    ms[k].test = tests[k];
    ms[k].metric = h::choose_metric(tests[k], a.metric);
  }
  if (tests.empty()) return {};
  std::vector<core::ColumnKind> kinds = column_kinds(tests.front(), a.perturb_features);
  h::Split s = h::split(tests.front(), a.dataset);
  const std::size_t n = static_cast<std::size_t>(s.n), L = a.levels.size();
  double slowest = 0;  // the most seconds a model took on the split
  for (PerModel& m : ms) {
    m.own_residual = m.metric.proba || !h::is_classification(m.test.attr("model"));
    // a library model's OpenMP pool at every core spreads a few thousand rows'
    // predictions over all of them: on a loaded machine its busy-waiting threads
    // made a call of a fraction of a second take many seconds
    const auto pool = tk::hold_pools(tk::PoolFamily::openmp, tk::pool_threads_for_rows(n));
    const auto start = std::chrono::steady_clock::now();
    py::array_t<double> base = h::doubles(m.metric.predict_func(s.X));
    slowest = std::max(slowest, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    m.base_score = h::whole_score(m.metric, s, base);
    m.base_resid = h::residual_prediction(m.test, m.metric, s.X, base);
    m.scores.assign(L, std::vector<double>(static_cast<std::size_t>(a.repeats)));
    m.sens.assign(L, std::vector<double>(n, 0.0));
  }

  // A model's copy is scored (the AUC sort threaded) and its changes summed in
  // the background while the next model predicts (in turn when one thread is
  // allowed); one task per model at a time, as each writes its own figures.
  // The predictions stay alive here, where the interpreter is held, until
  // their task is done.
  const std::size_t workers = core::thread_budget();
  const double* w = h::weights_of(s);
  // declared in this order so that on an error the tasks are waited for
  // (a task handle's end waits for it) before the predictions they read go
  std::vector<std::pair<py::object, py::object>> held(ms.size());
  std::vector<core::BackgroundTask> task(ms.size());
  auto settle = [&](std::size_t k) {
    h::settle(task[k]);
    held[k] = {};
  };
  // Every level of every repeat is one copy; copies are stacked and predicted
  // together, in one call of each model when they fit the batch budget.
  Perturbation pert(s.X, kinds, a.method, seed_of(a.random_state));
  const std::size_t p = static_cast<std::size_t>(pert.columns());
  const std::size_t copies = static_cast<std::size_t>(a.repeats) * L;
  // the models' time on the split tells whether they are given large batches
  core::BatchPlan plan(n, n * p, copies);
  plan.took(slowest, n);
  const std::size_t chunk = plan.most();
  py::array_t<double> stacked({static_cast<py::ssize_t>(chunk * n), static_cast<py::ssize_t>(p)});
  py::object decoded = pert.decoded_table(static_cast<py::ssize_t>(chunk * n));
  std::size_t drawn = copies;  // no repeat drawn yet
  for (std::size_t first = 0; first < copies; first += chunk) {
    const std::size_t count = plan.next(first);
    // the stacked buffer is read by the previous batch's tasks no more (they
    // read predictions only), so it is refilled at once
    for (std::size_t c = 0; c < count; ++c) {
      const std::size_t r = (first + c) / L, l = (first + c) % L;
      if (r != drawn) pert.draw(static_cast<uint64_t>(drawn = r));
      pert.apply(a.levels[l], stacked.mutable_data() + c * n * p);
    }
    py::array_t<double> rows = stacked;
    py::object table = decoded;
    if (count < chunk) {
      py::object part = py::slice(0, static_cast<py::ssize_t>(count * n), 1);
      rows = stacked[part].cast<py::array_t<double>>();
      if (!table.is_none()) table = pert.decoded_table(static_cast<py::ssize_t>(count * n));
    }
    py::object batch = pert.model_input(rows, table);
    for (std::size_t k = 0; k < ms.size(); ++k) {
      PerModel& m = ms[k];
      auto pool = tk::hold_pools(tk::PoolFamily::openmp, tk::pool_threads_for_rows(count * n));
      py::array_t<double> pred = h::doubles(m.metric.predict_func(batch));
      py::array_t<double> resid = m.own_residual ? pred : h::doubles(m.test.attr("_residual_prediction")(batch));
      pool.reset();
      if (static_cast<std::size_t>(pred.size()) != count * n || static_cast<std::size_t>(resid.size()) != count * n)
        h::value_error("The model must give one prediction per row: it gave " + std::to_string(pred.size()) +
                       " for " + std::to_string(count * n) + " rows.");
      settle(k);
      held[k] = {pred, resid};
      const double* p0 = pred.data();
      const double* q0 = resid.data();
      const core::Metric kind = m.metric.kind;
      const double* y = s.yf.data();
      const std::size_t L_ = L;
      task[k] = h::in_background(workers, [=, &m] {
        for (std::size_t c = 0; c < count; ++c) {
          const std::size_t r = (first + c) / L_, l = (first + c) % L_;
          core::Scored sc{y, p0 + c * n, w, n};
          m.scores[l][r] = kind == core::Metric::AUC ? core::auc_whole(sc, workers) : core::score(kind, sc, nullptr, 0);
          core::accumulate_change(m.base_resid.data(), q0 + c * n, n, m.sens[l].data());
        }
      });
    }
  }
  for (std::size_t k = 0; k < ms.size(); ++k) settle(k);
  std::vector<Outcome> out;
  for (const PerModel& m : ms) out.push_back(outcome(m, a, s));
  return out;
}

}  // namespace tarsic::testsuite::held::robust
