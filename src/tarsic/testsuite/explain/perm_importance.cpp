// Permutation feature importance: how much the model's score falls when one
// feature's values are shuffled across the rows, averaged over repeats.
#include "core/copy_scores.hpp"
#include "explainer.hpp"

#include <tarsic_tk/hooks.hpp>

#include <cstdint>

namespace py = pybind11;
namespace tk = tarsic::tk;
namespace ex = tarsic::testsuite::explain;
namespace core = tarsic::core;

namespace {

const char* kRunDoc =
    "Permutation feature importance of the model on one split.\n\n"
    "For each feature, the fall of the model's score (its own `score`: R^2 for a\n"
    "regressor, accuracy for a classifier) when that feature's values are shuffled\n"
    "across the rows, averaged over `n_repeats` shuffles (scikit-learn's\n"
    "`permutation_importance`); a negative mean is reported as 0.\n\n"
    "Parameters\n----------\n"
    "dataset : str, default \"test\"\n    The split to measure on.\n"
    "sample_size : int, default 5000\n"
    "    The most rows used: a split of at most this many rows is used whole and in\n"
    "    order, a larger one is sampled without replacement, seeded by `random_state`.\n"
    "n_repeats : int, default 10\n    The shuffles per feature.\n"
    "random_state : int, default 0\n    The seed of the row sample and of the shuffles.\n\n"
    "Returns\n-------\nValidationResult\n"
    "    key \"explain_perm_importance\"; value {\"Name\": the feature names,\n"
    "    \"Importance\": the importances}, both in the dataset's feature order; table\n"
    "    the same; options one horizontal bar chart from the least to the most\n"
    "    important feature.";

py::dict visualize(py::object names, py::object importance) {
  py::dict kw;
  kw["x"] = names;
  kw["y"] = importance;
  kw["orient"] = "horizontal";
  py::object chart = ex::vistrel("barplot")(**kw);
  chart.attr("set_title")("Permutation Feature Importance");
  py::dict tip;
  tip["precision"] = 4;
  chart.attr("set_tooltip")(**tip);
  return chart.attr("render")();
}

// The hook's plain answer: the metric of scikit-learn's mix-in that gives the
// model's class its `score` (R^2 or accuracy of predict), so that a copy's
// score follows from its predictions alone; None when a class of the model's
// own defines `score`, which is then called on every copy.
py::object prediction_score(tk::Call& c) {
  py::tuple mro = py::type::of(c["model"]).attr("__mro__");
  const std::size_t at = tk::hooks_detail::defined_at(mro, py::str("score"));
  if (at == mro.size()) return py::none();
  py::handle owner = mro[at];
  if (owner.is(tk::lookup("sklearn.base.RegressorMixin")))
    return tk::lookup("tarsic.testsuite.explain.perm_importance._r2_of_predictions");
  if (owner.is(tk::lookup("sklearn.base.ClassifierMixin"))) return tk::lookup("sklearn.metrics.accuracy_score");
  return py::none();
}

// scikit-learn's r2_score of one copy's predictions.
py::object r2_of_predictions(tk::Call& c) { return tk::lookup("sklearn.metrics.r2_score")(c["y_true"], c["y_pred"]); }

// The same figure for `copies` copies whose predictions follow one another in
// y_pred, in one pass of the core: a list of floats, or None where the
// library would compute otherwise (a response that is not float64, predictions
// of another type, a value that is not finite, fewer than two rows), for the
// copies to be scored one by one.
py::object r2_of_copies(tk::Call& c) {
  py::object y = c["y_true"], pred = c["y_pred"];
  const long long copies = c.as<long long>("copies");
  if (!py::isinstance<py::array_t<double>>(y) || !py::isinstance<py::array>(pred) || copies < 1) return py::none();
  py::array ya = y, pa = pred;
  const std::size_t n = static_cast<std::size_t>(ya.size()), k = static_cast<std::size_t>(copies);
  if (ya.ndim() != 1 || pa.ndim() != 1 || static_cast<std::size_t>(pa.size()) != n * k) return py::none();
  std::vector<double> scores(k);
  bool done = false;
  auto score = [&](auto typed) {
    using T = decltype(typed);
    auto yc = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(ya);
    auto pc = py::array_t<T, py::array::c_style | py::array::forcecast>::ensure(pa);
    py::gil_scoped_release nogil;
    done = core::r2_of_copies(yc.data(), n, pc.data(), k, scores.data());
  };
  if (py::isinstance<py::array_t<double>>(pred)) score(double{});
  else if (py::isinstance<py::array_t<float>>(pred)) score(float{});
  if (!done) return py::none();
  py::list out;
  for (double v : scores) out.append(py::float_(v));
  return out;
}

// The library's scorer for a metric of the predictions: metric(y, predict(X)),
// what the mix-ins' score computes.
py::object scorer_of(py::object metric, tarsic::utils::Output kind) {
  return tk::function("score_of_predictions", {tk::arg("estimator"), tk::arg("X"), tk::arg("y")},
                      [metric, kind](tk::Call& c) -> py::object {
                        return metric(c["y"], tarsic::utils::model_output(c["estimator"], "predict", c["X"], kind));
                      });
}

// The composed shuffles of scikit-learn's routine for `repeats` repeats:
// row r holds the rows a column is read through after repeat r (each repeat
// shuffles the index again and re-reads the already shuffled column). Every
// column starts from the same seed, so one set serves them all.
py::array_t<std::int64_t> shuffles(py::handle random_state, std::size_t n, long repeats) {
  py::object check = tk::lookup("sklearn.utils.check_random_state");
  const py::object int32 = ex::np().attr("iinfo")(ex::np().attr("int32"));
  py::object seed = check(random_state).attr("randint")(py::int_(int32.attr("max")) + py::int_(1));
  py::object rng = check(seed);
  py::object index = ex::np().attr("arange")(n);
  py::object read = index.attr("copy")();
  py::list rows;
  for (long r = 0; r < repeats; ++r) {
    rng.attr("shuffle")(index);
    read = read[index];
    rows.append(read);
  }
  return py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(ex::np().attr("stack")(rows));
}

// scikit-learn's permutation importance, its copies predicted together: the
// unshuffled rows and every repeat of every column, in as few model calls as
// the batch budget allows, each copy then scored as the model's score would.
py::object batched_importances(py::handle model, py::handle metric, py::handle X_in, py::handle y, long repeats,
                               py::handle random_state, tarsic::utils::Output kind) {
  auto X = py::array_t<double, py::array::c_style>::ensure(ex::np().attr("ascontiguousarray")(X_in));
  const std::size_t n = static_cast<std::size_t>(X.shape(0)), p = static_cast<std::size_t>(X.shape(1));
  const py::array_t<std::int64_t> read = shuffles(random_state, n, repeats);
  const std::size_t R = static_cast<std::size_t>(repeats), copies = 1 + p * R;
  py::object predict = tarsic::utils::checked_method(model, "predict", kind);
  py::object batch = py::getattr(metric, "_score_copies", py::none());
  py::object baseline;
  py::list scores;  // one list of repeats per column
  ex::run_copies(
      model, X.data(), n, p, copies,
      [&](core::CopyBuffer& b, std::size_t copy, std::size_t slot) {
        if (copy == 0) return b.set_plain(slot);
        b.set_permuted(slot, (copy - 1) / R, read.data() + ((copy - 1) % R) * n);
      },
      [&](const py::array_t<double>& rows) { return predict(rows); },
      [&](py::object pred, std::size_t first, std::size_t count) {
        if (!py::isinstance<py::array>(pred)) pred = ex::np().attr("asarray")(pred);
        if (static_cast<std::size_t>(py::len(pred)) != count * n)
          ex::value_error("The model gave " + std::to_string(py::len(pred)) + " predictions for " +
                          std::to_string(count * n) + " rows.");
        // a metric that scores many copies at once says so by its `_score_copies`
        py::object together = batch.is_none() ? py::object(py::none()) : batch(y, pred, count);
        for (std::size_t c = 0; c < count; ++c) {
          const std::size_t copy = first + c;
          py::object score;
          if (!together.is_none()) {
            score = together[py::int_(c)];
          } else {
            py::object block = pred[py::slice(static_cast<py::ssize_t>(c * n), static_cast<py::ssize_t>((c + 1) * n), 1)];
            score = metric(y, block);
          }
          if (copy == 0) {
            baseline = score;
          } else {
            if ((copy - 1) % R == 0) scores.append(py::list());
            scores[scores.size() - 1].cast<py::list>().append(score);
          }
        }
      });
  // the library's arithmetic: the drop from the baseline, averaged over the repeats
  py::list per_column;
  for (auto s : scores) per_column.append(ex::np().attr("array")(s));
  py::object importances = baseline - ex::np().attr("array")(per_column);
  py::dict axis;
  axis["axis"] = 1;
  return ex::np().attr("mean")(importances, **axis);
}

py::object run(tk::Call& call) {
  py::object self = call.self();
  py::object ds = self.attr("dataset");
  // an empty draw would only fail later, inside scikit-learn, with a message about arrays
  ex::check_sample_size(call["sample_size"]);
  py::dict split;
  split["dataset"] = call["dataset"];
  py::tuple xyw = ds.attr("get_X_y_data")(**split);
  py::object X = xyw[0], y = xyw[1];
  const long long n = py::len(X);
  py::object sample_size = call["sample_size"];
  if (n > sample_size.cast<long long>()) {
    // a generator of its own: the seed fixes the rows, the process-wide one is left alone
    py::object rng = ex::np().attr("random").attr("RandomState")(call["random_state"]);
    py::dict kw;
    kw["replace"] = false;
    py::object rows = rng.attr("choice")(n, sample_size, **kw);
    X = X[rows];
    y = y[rows];
  }
  py::object model = self.attr("model");
  const auto kind = py::object(ds.attr("task_type")).equal(ex::constant("CLASSIFICATION"))
                        ? tarsic::utils::Output::Labels
                        : tarsic::utils::Output::Predictions;
  py::object flat_y = ex::np().attr("ravel")(y);
  // how a copy is scored: always the hook's answer, whichever way the copies go
  py::object metric = self.attr("_prediction_score")(model);
  const long repeats = call.as<long>("n_repeats");
  py::object mean;
  // the shuffles of every repeat are held while the copies are made: beyond
  // the batch budget the library's routine, one copy at a time, is used
  const bool shuffles_fit = repeats >= 1 && static_cast<double>(repeats) * static_cast<double>(py::len(X)) *
                                                    sizeof(std::int64_t) <= static_cast<double>(core::batch_bytes());
  if (!metric.is_none() && shuffles_fit && !py::hasattr(X, "iloc")) {
    // the library's own check of the rows, with its errors
    py::dict kw;
    kw["ensure_all_finite"] = "allow-nan";
    kw["dtype"] = py::none();
    py::object checked = tk::lookup("sklearn.utils.check_array")(X, **kw);
    // rows of another type reach the model as they are, through the library
    if (py::array(checked).dtype().equal(py::dtype::of<double>()))
      mean = batched_importances(model, metric, checked, flat_y, repeats, call["random_state"], kind);
  }
  if (!mean) {
    py::dict kw;
    kw["estimator"] = model;
    kw["X"] = X;
    kw["y"] = flat_y;
    kw["n_repeats"] = call["n_repeats"];
    kw["random_state"] = call["random_state"];
    if (!metric.is_none()) kw["scoring"] = scorer_of(metric, kind);
    mean = tk::lookup("sklearn.inspection.permutation_importance")(**kw).attr("importances_mean");
  }
  py::dict clip;
  clip["a_min"] = 0.0;
  clip["a_max"] = py::none();
  py::object importance = ex::np().attr("clip")(mean, **clip);
  py::object names = ex::np().attr("array")(ds.attr("feature_names"));
  py::object order = ex::np().attr("argsort")(importance);
  py::dict value;
  value["Name"] = names;
  value["Importance"] = importance;
  py::object table = tk::import("pandas").attr("DataFrame")(value);
  return ex::result(self, call, value, table, visualize(names[order], importance[order]));
}

}  // namespace

PYBIND11_MODULE(perm_importance, m) {
  m.doc() = "Permutation Feature Importance.";
  py::object cls = ex::explainer_class(m, "PermImportanceExplainer", "explain_perm_importance",
                                       "Permutation Feature Importance",
                                       "Permutation feature importance of a model on a split.\n\n"
                                       "Built with (dataset, model); `run` ranks the features.",
                                       kRunDoc, run);
  cls.attr("_visualize") = tk::lookup("builtins.staticmethod")(
      tk::function("_visualize", {tk::arg("feature_names"), tk::arg("feature_importance")},
                   [](tk::Call& c) -> py::object { return visualize(c["feature_names"], c["feature_importance"]); },
                   "The horizontal bar chart of the importances, in the order given."));
  py::object r2 = tk::function("_r2_of_predictions", {tk::arg("y_true"), tk::arg("y_pred")}, r2_of_predictions,
                               "scikit-learn's r2_score(y_true, y_pred); its `_score_copies` scores many\n"
                               "copies' predictions in one pass to the same figures.");
  r2.attr("_score_copies") =
      tk::function("_score_copies", {tk::arg("y_true"), tk::arg("y_pred"), tk::arg("copies")}, r2_of_copies,
                   "r2_score of each of `copies` copies whose predictions follow one another in\n"
                   "y_pred, as a list, or None where the copies are to be scored one by one.");
  tk::place(r2, "tarsic.testsuite.explain.perm_importance", "_r2_of_predictions");
  m.attr("_r2_of_predictions") = r2;
  py::object hook = tk::function(
      "_prediction_score", {tk::arg("self"), tk::arg("model")}, prediction_score,
      "The hook that says how a shuffled copy is scored: a function metric(y, prediction)\n"
      "of the model's predictions of the copy, or None to call the model's own `score`\n"
      "on every copy. The run always asks it; with a metric the copies are predicted\n"
      "together, in as few model calls as the batch budget allows, and a metric with a\n"
      "`_score_copies(y_true, y_pred, copies)` scores each batch's copies at once. This\n"
      "one gives scikit-learn's r2 score (`_r2_of_predictions`, which scores copies at\n"
      "once) or accuracy_score where the model's class takes its `score` from\n"
      "scikit-learn's RegressorMixin or ClassifierMixin (their score is that metric of\n"
      "predict), and None where a class of the model defines `score` itself.\n"
      "A subclass that scores copies its own way overrides this hook.");
  tk::place(hook, "tarsic.testsuite.explain.perm_importance", "PermImportanceExplainer._prediction_score");
  cls.attr("_prediction_score") = hook;
}
