// Robustness: the model's score on perturbed copies of a split, level by
// level, and the rows whose prediction moves most.
//
// One perturbed copy at a time lives in a buffer reused across repeats and
// levels; the random numbers of repeat r are drawn once from the stream
// fixed by (random_state, r) and scaled by each level, so the levels share
// them and every model perturbed with the same seed sees the same rows.
#include "held.hpp"

#include "core/perturb.hpp"

namespace h = tarsic::testsuite::held;
namespace py = pybind11;
namespace tk = tarsic::tk;
namespace core = tarsic::core;

namespace {

const char* kRunDoc =
    "Robustness: the model's score on perturbed copies of a split.\n\n"
    "Parameters\n----------\n"
    "dataset : str, default 'test'\n    The split perturbed.\n"
    "threshold : float, default 0.1\n"
    "    The share (in [0, 1]) of rows whose prediction moves most: each level's\n"
    "    \"data_info\" compares them (\"Worst\") with the other rows (\"Base\").\n"
    "metric : str, default None\n"
    "    'MSE', 'MAE', 'R2' (regression) or 'AUC', 'ACC', 'F1', 'LogLoss', 'Brier'\n"
    "    (classification); None gives the task's default ('MSE' or 'AUC').\n"
    "n_repeats : int, default 10\n    Perturbed copies per level (at least 1).\n"
    "perturb_features : str or tuple or list of str, default None\n"
    "    The features perturbed; None or 'All Features' perturbs every feature.\n"
    "perturb_method : str, default 'normal'\n"
    "    'normal': a numerical value x of feature j becomes x + N(0, (level * sd_j)^2),\n"
    "    sd_j the feature's standard deviation in the split; 'quantile': x moves to the\n"
    "    split's empirical quantile of u + U(-level, level) (clipped to [0, 1]), u its\n"
    "    empirical CDF value. Under both, a categorical value is replaced, with\n"
    "    probability level, by a value drawn from the feature's distribution. NaN stays.\n"
    "noise_levels : float or tuple of float, default 0.1\n"
    "    The levels (non-negative); a repeated level is computed once.\n"
    "random_state : int, default 0\n"
    "    Seeds the perturbations: the noise of repeat r is fixed by (random_state, r)\n"
    "    and scaled by each level, so every level and every model run with the same\n"
    "    seed sees the same random numbers. The global numpy generator is not used.\n\n"
    "Returns\n-------\nValidationResult with key 'diagnose_robustness'\n"
    "    value : dict\n"
    "        {level (float): {\"score\": [one score per repeat], \"mean\", \"std\",\n"
    "        \"data_info\": keywords of data_drift_test comparing the rows of largest\n"
    "        sensitivity (the mean absolute change of the prediction, P(class 1) for\n"
    "        classifiers, over the level's repeats) with the rest}}, in the given order.\n"
    "    table : DataFrame\n"
    "        Columns \"Noise Level\", the metric, \"Std\"; a first row for level 0.0 (the\n"
    "        unperturbed score), then one per level.\n"
    "    options : dict\n        Box chart of the repeat scores per level, the unperturbed score dashed.";

const char* kRepeatDoc =
    "Predictions of `predict_func` on n_repeats perturbed copies of X.\n\n"
    "Parameters\n----------\n"
    "X : 2-D array\n    Rows in the dataset's feature order (types and names are the dataset's).\n"
    "predict_func : callable\n    Called once per repeat on the whole perturbed copy.\n"
    "n_repeats : int, default 10\n"
    "perturb_features : str or tuple or list of str, default None\n    None or 'All Features': every feature.\n"
    "perturb_method : str, default 'normal'\n    'normal' or 'quantile' (see run).\n"
    "noise_level : float, default 0.1\n"
    "random_state : int, default 0\n    Repeat r uses the stream fixed by (random_state, r).\n\n"
    "Returns\n-------\nndarray of shape (n_samples, n_repeats)";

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
    out_ = py::array_t<double>({n_, p_});
    if (object_) out_obj_ = h::np().attr("empty")(py::make_tuple(n_, p_), py::arg("dtype") = "object");
  }

  void draw(uint64_t repeat) {
    repeat_ = repeat;
    py::gil_scoped_release nogil;
    perturber_->draw(seed_, repeat, noise_.data(), core::thread_budget());
  }

  // The copy at `level` of the last repeat drawn; the same buffer every time.
  py::object copy(double level) {
    {
      py::gil_scoped_release nogil;
      perturber_->apply(level, noise_.data(), seed_, repeat_, out_.mutable_data(), core::thread_budget());
    }
    if (!object_) return out_;
    py::object all = py::slice(py::none(), py::none(), py::none());
    for (py::ssize_t j = 0; j < p_; ++j) {
      py::object col = out_[py::make_tuple(all, j)];
      py::object u = uniques_[static_cast<std::size_t>(j)];
      if (u) {
        // codes back to their values; a missing value keeps its place
        py::object missing = h::np().attr("isnan")(col);
        py::object codes = h::np().attr("where")(missing, 0, col).attr("astype")("int64");
        py::object values = u[codes];
        values[missing] = original_[static_cast<std::size_t>(j)][missing];
        out_obj_[py::make_tuple(all, j)] = values;
      } else {
        out_obj_[py::make_tuple(all, j)] = col;
      }
    }
    return out_obj_;
  }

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
  py::array_t<double> out_;
  py::object out_obj_;
};

uint64_t seed_of(py::handle v) { return static_cast<uint64_t>(v.cast<long long>()); }

py::object repeat_perturb_pred(tk::Call& call) {
  py::object self = call.self();
  const long repeats = h::at_least_one(call["n_repeats"], "n_repeats");
  const double level = h::number(call["noise_level"], "noise_level", "a non-negative number");
  if (!(level >= 0)) h::value_error("Argument 'noise_level' must be a non-negative number, got " + std::to_string(level) + ".");
  core::PerturbMethod method = method_of(call["perturb_method"]);
  Perturbation pert(call["X"], column_kinds(self, call["perturb_features"]), method, seed_of(call["random_state"]));
  py::object predict = call["predict_func"];
  py::array_t<double> out({pert.rows(), static_cast<py::ssize_t>(repeats)});
  py::object all = py::slice(py::none(), py::none(), py::none());
  for (long r = 0; r < repeats; ++r) {
    pert.draw(static_cast<uint64_t>(r));
    py::array_t<double> pred = h::doubles(predict(pert.copy(level)));
    if (pred.size() != pert.rows()) h::value_error("predict_func must give one value per row.");
    out[py::make_tuple(all, r)] = pred;
  }
  return out;
}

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

py::object run(tk::Call& call) {
  py::object self = call.self();
  const double threshold = h::in_range(call["threshold"], "threshold", 0, 1, false, false);
  const long repeats = h::at_least_one(call["n_repeats"], "n_repeats");
  core::PerturbMethod method = method_of(call["perturb_method"]);
  std::vector<double> levels = levels_of(call["noise_levels"]);
  h::MetricChoice metric = h::choose_metric(self, call["metric"]);
  std::vector<core::ColumnKind> kinds = column_kinds(self, call["perturb_features"]);
  h::Split s = h::split(self, call["dataset"]);
  const std::size_t n = static_cast<std::size_t>(s.n);
  const bool own_residual = metric.proba || !h::is_classification(self.attr("model"));

  py::array_t<double> base = h::doubles(metric.predict_func(s.X));
  const double base_score = h::whole_score(metric, s, base);
  py::array_t<double> base_resid = h::residual_prediction(self, metric, s.X, base);

  Perturbation pert(s.X, kinds, method, seed_of(call["random_state"]));
  const std::size_t L = levels.size();
  std::vector<std::vector<double>> scores(L, std::vector<double>(static_cast<std::size_t>(repeats)));
  std::vector<std::vector<double>> sens(L, std::vector<double>(n, 0.0));
  for (long r = 0; r < repeats; ++r) {
    pert.draw(static_cast<uint64_t>(r));
    for (std::size_t l = 0; l < L; ++l) {
      py::object copy = pert.copy(levels[l]);
      py::array_t<double> pred = h::doubles(metric.predict_func(copy));
      scores[l][static_cast<std::size_t>(r)] = h::whole_score(metric, s, pred);
      py::array_t<double> resid = own_residual ? pred : h::doubles(self.attr("_residual_prediction")(copy));
      py::gil_scoped_release nogil;
      core::accumulate_change(base_resid.data(), resid.data(), n, sens[l].data());
    }
  }

  const std::size_t worst = core::share_count(threshold, n);
  py::dict value;
  py::list col_level, col_score, col_std, box_x, box_y;
  col_level.append(0.0);
  col_score.append(base_score);
  col_std.append(0.0);
  for (std::size_t l = 0; l < L; ++l) {
    double mean = 0, var = 0;
    for (double v : scores[l]) mean += v;
    mean /= static_cast<double>(repeats);
    for (double v : scores[l]) var += (v - mean) * (v - mean);
    const double sd = std::sqrt(var / static_cast<double>(repeats));
    for (double& v : sens[l]) v /= static_cast<double>(repeats);
    std::vector<int64_t> top = core::top_rows(sens[l].data(), n, worst);
    py::list score_list;
    for (double v : scores[l]) {
      score_list.append(v);
      box_x.append(py::str(py::float_(levels[l])));
      box_y.append(v);
    }
    py::dict entry;
    entry["score"] = score_list;
    entry["mean"] = mean;
    entry["std"] = sd;
    entry["data_info"] = h::data_info(s.name, top, n, "Worst", "Base");
    value[py::float_(levels[l])] = entry;
    col_level.append(levels[l]);
    col_score.append(mean);
    col_std.append(sd);
  }
  py::dict columns;
  columns["Noise Level"] = col_level;
  columns[metric.name] = col_score;
  columns["Std"] = col_std;
  py::object table = h::pd().attr("DataFrame")(columns);

  py::object box = h::mc().attr("boxplot")(py::arg("x") = box_x, py::arg("y") = box_y);
  box.attr("set_xaxis")(py::arg("axis_name") = "Noise Level");
  box.attr("set_yaxis")(py::arg("axis_name") = metric.name);
  box.attr("add_hline")(base_score, py::arg("line_type") = "dashed", py::arg("color") = "red");
  box.attr("set_title")(py::str("Robustness"));
  py::dict options = box.attr("render")();
  // the chart orders boxes by their text; put them back in level order
  py::dict axis = options["xAxis"][py::int_(0)];
  py::list cats = axis["data"];
  py::dict series = options["series"][py::int_(0)];
  py::list boxes = series["data"], cats2, boxes2;
  for (std::size_t l = 0; l < L; ++l) {
    py::str label(py::float_(levels[l]));
    py::ssize_t at = cats.attr("index")(label).cast<py::ssize_t>();
    cats2.append(cats[static_cast<std::size_t>(at)]);
    boxes2.append(boxes[static_cast<std::size_t>(at)]);
  }
  axis["data"] = cats2;
  series["data"] = boxes2;
  return h::result(self, call, value, table, options);
}

}  // namespace

PYBIND11_MODULE(robustness, m) {
  m.doc() = "Robustness.";
  tk::Class c = h::test_class(m, "RobustnessTest", "diagnose_robustness", "Robustness",
                              "RobustnessTest: the model's score on perturbed copies of a split.");
  c.def("run", h::run_params("diagnose_robustness"), run, kRunDoc);
  using tk::arg;
  using tk::Type;
  c.def("_repeat_perturb_pred",
        {arg("X"), arg("predict_func"), arg("n_repeats", 10).typed(Type::Int), arg("perturb_features", py::none()),
         arg("perturb_method", "normal").typed(Type::Str), arg("noise_level", 0.1),
         arg("random_state", 0).typed(Type::Int)},
        repeat_perturb_pred, kRepeatDoc);
  c.finish();
}
