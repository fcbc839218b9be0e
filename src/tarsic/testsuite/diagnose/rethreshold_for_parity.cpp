// Mitigation by threshold sweep: fairness of every group and one
// performance score as the decision cut-off on a classifier's class-1
// probability moves over a grid.
//
// The probabilities are placed between the cut-offs once; every group's
// measure at every cut-off then comes from running sums of its weights in
// the core, equal to the group measure on that cut-off's 0/1 predictions.
#include "equity_common.hpp"

#include <tarsic_tk/hooks.hpp>
#include <tarsic_tk/pools.hpp>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "core/cutoff_sweep.hpp"

namespace py = pybind11;
namespace tk = tarsic::tk;
namespace eq = tarsic::testsuite::equity;
namespace core = tarsic::core;

namespace {

// Raised by run for a regression dataset, where there is no class-1 probability to cut.
const char* const kMessage = "This test is only used for binary classification tasks.";

// Translates the metric's name for the sweep. An unknown name, or a metric that is not a string,
// gives false with out untouched, which sends measure_at to its path of one call per cut-off
// instead of raising here.
bool measure_of(py::handle metric, core::FairnessMeasure& out) {
  if (!py::isinstance<py::str>(metric)) return false;
  const std::string m = py::str(metric);
  if (m == "AIR") out = core::FairnessMeasure::AIR;
  else if (m == "SMD") out = core::FairnessMeasure::SMD;
  else if (m == "PR") out = core::FairnessMeasure::PR;
  else if (m == "RR") out = core::FairnessMeasure::RR;
  else return false;
  return true;
}

// The measure at every cut-off: by the sweep where it serves exactly, else
// (other labels, infinite weights, an unknown measure) by calculate_metric
// per cut-off, whose values and errors are the measure's.
std::vector<double> measure_at(py::handle metric, const tk::View<double>& y, const tk::View<double>& proba,
                               py::handle protected_obj, py::handle reference_obj, py::handle favorable,
                               const std::vector<double>& cutoffs, const core::CutoffSweep* sweep) {
  // Both groups are read as per-row weights, one set for the protected and one for the reference
  // rows. The views also keep the arrays alive while the sweep reads them without the interpreter
  // lock.
  tk::View<double> pw = tk::view<double>(protected_obj), rw = tk::view<double>(reference_obj);
  const std::size_t n = static_cast<std::size_t>(proba.size);
  // Zero-initialised and left so when the name is unknown; testing known before the sweep keeps
  // that value from mattering.
  core::FairnessMeasure measure{};
  const bool known = measure_of(metric, measure);
  const bool labels = measure == core::FairnessMeasure::PR || measure == core::FairnessMeasure::RR;
  // Has to be tested before sweep_serves, which is told that every array holds n entries: a
  // shorter one would be read past its end.
  const bool aligned = pw.size == proba.size && rw.size == proba.size && y.size == proba.size;
  const bool favorable_zero = favorable.cast<long>() == 0;
  if (known && sweep && aligned && core::sweep_serves(y.data, pw.data, rw.data, n, labels)) {
    py::gil_scoped_release nogil;
    // PR and RR depend on the true labels; the other two measures are given none.
    return core::sweep_measure(measure, *sweep, labels ? y.data : nullptr, pw.data, rw.data, favorable_zero);
  }
  std::vector<double> out;
  for (double c : cutoffs) {
    // Strictly above, as in the sweep: at cut-off 0.5 the probabilities 0.5 and 0.7 become 0 and
    // 1, and a NaN probability becomes 0.
    py::object pred = proba.array.attr("__gt__")(c).attr("astype")("int64");
    out.push_back(tk::to_float(eq::score(metric, y.array, pred, protected_obj, reference_obj, favorable)));
  }
  return out;
}

// The accuracy of every cut-off from the sweep, when the rows are what the
// sweep counts exactly (labels 0 or 1, weights finite and not negative, one
// per row): the same weight of right predictions over the total weight that
// the library's mean gives at each cut-off, NaN where the score function gives
// NaN (no rows, no weight). False, and nothing added, otherwise.
bool sweep_accuracy(const tk::View<double>& y, py::handle weights, const core::CutoffSweep& sweep, py::list& out) {
  const std::size_t n = sweep.rows();
  if (static_cast<std::size_t>(y.size) != n || n == 0) return false;
  // NaN differs from both 0 and 1, so a missing label is refused here too.
  for (std::size_t i = 0; i < n; ++i)
    if (y.data[i] != 0.0 && y.data[i] != 1.0) return false;
  tk::View<double> w;
  if (!weights.is_none()) {
    py::array a = py::reinterpret_borrow<py::object>(eq::np().attr("asarray")(weights));
    const char kind = a.dtype().kind();
    // Floats, signed and unsigned integers and booleans convert plainly to double; weights of
    // another kind, such as objects or text, are left to the score function and its own errors.
    if (kind != 'f' && kind != 'i' && kind != 'u' && kind != 'b') return false;
    // Flattened, so a column of shape (n, 1) counts as one weight per row.
    w = tk::view<double>(a.attr("ravel")());
    if (static_cast<std::size_t>(w.size) != n) return false;
    // Written as not >= 0 so that NaN fails along with the negative weights.
    for (std::size_t i = 0; i < n; ++i)
      if (!(w.data[i] >= 0.0) || !std::isfinite(w.data[i])) return false;
  }
  std::vector<double> acc;
  {
    py::gil_scoped_release nogil;
    // Labels 0, 1, 1 with probabilities 0.2, 0.4, 0.9 at cut-off 0.5 are predicted 0, 0, 1, which
    // gives 2 / 3; weights 1, 2, 1 make it 2 / 4. A null pointer stands for equal weights.
    acc = sweep.accuracy(y.data, weights.is_none() ? nullptr : w.data);
  }
  // Appended after every check has passed, so a refusal leaves out empty for the caller's own loop
  // to fill.
  for (double v : acc) out.append(py::float_(v));
  return true;
}

// The run's sweep of the probabilities over its cut-offs, offered to the
// `_score_cutoffs` call it makes with them (found by the very probabilities).
struct SweepOffer {
  // Borrowed pointers: the cut-offs and the sweep belong to run and must outlive the offer.
  const std::vector<double>* cutoffs;
  const core::CutoffSweep* sweep;
};
// Links run to score_cutoffs, since the call between them goes through Python and its arguments
// carry no C++ sweep.
tk::Offers<const SweepOffer> sweeps;

// The hook: the performance at every cut-off.
py::object score_cutoffs(tk::Call& c) {
  // The counted path for ACC is tried first and whatever it declines goes through score_func;
  // either way the list has one score per cut-off, in the order given.
  py::object score_func = c["score_func"], metric = c["metric"], proba_obj = c["proba"], weights = c["sample_weight"];
  py::object y_obj = c["y"];
  py::list cutoffs(c["cutoffs"]);
  py::list out;
  if (py::isinstance<py::str>(metric) && py::str(metric).cast<std::string>() == "ACC") {
    std::vector<double> cuts;
    for (auto g : cutoffs) cuts.push_back(tk::to_float(g));
    // The lookup goes by the object's identity, not its contents: an equal copy of the
    // probabilities finds nothing and gets a sweep of its own.
    const SweepOffer* offer = sweeps.find({proba_obj.ptr()});
    // The offer counts if the cut-offs match exactly and in order. An override may call this hook
    // with a changed list, and NaN never equals itself; in both cases a new sweep is built.
    const core::CutoffSweep* sweep = offer && *offer->cutoffs == cuts ? offer->sweep : nullptr;
    // Owns a sweep made here until the function returns; sweep merely points at it or at the
    // offered one.
    std::unique_ptr<core::CutoffSweep> own;
    tk::View<double> proba = tk::view<double>(eq::flat(proba_obj));
    if (!sweep) {
      py::gil_scoped_release nogil;
      own = std::make_unique<core::CutoffSweep>(proba.data, static_cast<std::size_t>(proba.size), cuts.data(),
                                                cuts.size());
      sweep = own.get();
    }
    if (sweep_accuracy(tk::view<double>(eq::flat(y_obj)), weights, *sweep, out)) return out;
  }
  // One call per cut-off, with y and the weights handed on as they came, so any complaint about
  // them is score_func's own.
  for (auto cut : cutoffs) {
    py::object pred = proba_obj.attr("__gt__")(cut).attr("astype")("int64");
    out.append(score_func(py::arg("y") = y_obj, py::arg("prediction") = pred, py::arg("sample_weight") = weights));
  }
  return out;
}

// Upper limit on a count of cut-offs; it does not apply to cut-offs listed one by one.
constexpr long long kMaxCutoffs = 1000000;

// An integer or a sequence of cut-offs; anything else (None, a lone number)
// is refused by name before any work, not deep in the sweep.
void check_cutoffs(py::handle cutoff) {
  // a count of cut-offs sizes the grid: none, or billions, is no sweep
  if (PyLong_Check(cutoff.ptr())) {
    if (!PyBool_Check(cutoff.ptr())) tk::check_count(cutoff, "proba_cutoff", 1, kMaxCutoffs);  // True counts as 1
    return;
  }
  // Probes for iterability without taking an item; the items themselves are tested later, when run
  // turns each into a double.
  PyObject* it = PyObject_GetIter(cutoff.ptr());
  if (it) {
    Py_DECREF(it);
    return;
  }
  // TypeError is how Python says a value cannot be iterated; another error comes from the object's
  // own code and is passed on. The pending TypeError is then cleared before a clearer one is
  // raised in its place.
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
  PyErr_Clear();
  tk::raise_type("proba_cutoff", "int or tuple", cutoff);
}

// Integers are tested first, and a bool is an integer in Python, so True gives the single cut-off
// 1 / 2.
py::object grid_of(py::handle cutoff) {
  py::module_ np = eq::np();
  if (PyLong_Check(cutoff.ptr())) {
    // n interior points of [0, 1]: k / (n + 1)
    const long n = py::reinterpret_borrow<py::object>(cutoff).cast<long>();
    // Takes n + 2 even points and drops both ends: for n = 4, the points 0, 0.2, 0.4, 0.6, 0.8, 1
    // leave the middle four. The ends tell little: at 1 no row is predicted 1, and at 0 every row
    // with a probability above zero is.
    py::object points = np.attr("linspace")(0, 1, n + 2);
    return points[py::slice(1, -1, 1)];
  }
  // A tuple becomes an array so that its items share one numeric type, (1, 0.5) turning into 1.0
  // and 0.5; lists and arrays are kept as they are.
  if (PyTuple_Check(cutoff.ptr())) return np.attr("array")(cutoff);
  return py::reinterpret_borrow<py::object>(cutoff);
}

// A cut-off as a result key: numpy numbers become Python numbers.
py::object key_of(py::handle c) {
  // numpy's float64 is a subclass of Python's float, so it skips this branch and is rebuilt as a
  // plain float in the next; float32 or int64 values are converted here by item().
  if (py::hasattr(c, "item") && !py::isinstance<py::float_>(c) && !py::isinstance<py::int_>(c))
    return py::reinterpret_borrow<py::object>(c).attr("item")();
  if (py::isinstance<py::float_>(c)) return py::float_(c.cast<double>());
  return py::reinterpret_borrow<py::object>(c);
}

// The request is checked before the model predicts. The probabilities are then placed in one
// sweep, which serves the fairness of the groups and, through the hook, the performance. The
// value, the table and the charts are laid out from those same two sets of numbers.
py::object run(tk::Call& c) {
  // the model's predictions on one BLAS thread: its pool would spin beside our kernels
  const auto blas = tk::hold_pools(tk::PoolFamily::blas, 1);
  py::object self = c.self();
  py::dict inputs = c.inputs();
  py::object ds = self.attr("dataset"), model = self.attr("model");
  py::object split = c["dataset"], favorable = c["favorable_label"];
  py::object metric = c["metric"].is_none() ? py::str("AIR") : c["metric"];
  py::object perf = c["performance_metric"].is_none() ? py::str("ACC") : c["performance_metric"];
  check_cutoffs(c["proba_cutoff"]);

  eq::Split data = eq::read_split(ds, split);
  py::object protected_data = eq::protected_data(ds, split);
  eq::check_request(ds, split, data.y, c["group_config"], favorable);
  // The second item of the returned tuple is the function that scores one set of predictions.
  py::object score_func =
      py::tuple(tk::lookup("tarsic.utils.metric_utils.get_scorer_funcs")(model, perf))[1];
  if (eq::is_regression(ds)) tk::raise(PyExc_ValueError, kMessage);

  py::object grid = grid_of(c["proba_cutoff"]);
  py::dict groups = eq::parse_groups(ds, split, protected_data, c["group_config"]);
  inputs["group_config"] = eq::recorded_config(ds, protected_data, c["group_config"]);
  tk::View<double> proba = tk::view<double>(eq::proba1(model, data.X));
  tk::View<double> y = tk::view<double>(eq::flat(data.y));

  // The two lists run in parallel: keys[k] is the label Python sees for the double cutoffs[k].
  py::list keys;
  std::vector<double> cutoffs;
  for (auto g : grid) {  // a grid that cannot be iterated fails here
    keys.append(key_of(g));
    cutoffs.push_back(tk::to_float(g));
  }
  // Declared outside the block because the interpreter lock is released just for building it,
  // while the sweep is needed until the scoring is done.
  std::unique_ptr<core::CutoffSweep> sweep;
  {
    py::gil_scoped_release nogil;
    sweep = std::make_unique<core::CutoffSweep>(proba.data, static_cast<std::size_t>(proba.size), cutoffs.data(),
                                                cutoffs.size());
  }

  py::dict fairness;  // group -> values per cut-off
  for (auto kv : groups) {
    std::vector<double> v = measure_at(metric, y, proba, kv.second["protected"], kv.second["reference"], favorable,
                                       cutoffs, sweep.get());
    fairness[kv.first] = tk::to_numpy(v);
  }
  py::list performance;
  {
    // The offer lasts as long as this block. It is registered under the address of proba.array, so
    // that same object has to be passed as proba in the call; a copy would give the same scores
    // but place the probabilities again.
    const SweepOffer offer{&cutoffs, sweep.get()};
    const tk::Offers<const SweepOffer>::Scope scope(sweeps, {proba.array.ptr()}, &offer);
    py::list cuts;
    // Doubles pass through Python floats unchanged, which the exact comparison in score_cutoffs
    // relies on.
    for (double cut : cutoffs) cuts.append(py::float_(cut));
    // Called through the Python object and not directly, so that a subclass's override is the one
    // that runs.
    performance = py::list(self.attr("_score_cutoffs")(py::arg("score_func") = score_func, py::arg("metric") = perf,
                                                       py::arg("y") = data.y, py::arg("proba") = proba.array,
                                                       py::arg("sample_weight") = data.weights,
                                                       py::arg("cutoffs") = cuts));
  }
  // An override may return a list of another length. Without this test a short one would fail at
  // performance[k] with no useful message, and the surplus of a long one would be dropped from
  // value unnoticed.
  if (performance.size() != cutoffs.size())
    tk::raise(PyExc_ValueError, "_score_cutoffs gave " + std::to_string(performance.size()) + " scores for " +
                                    std::to_string(cutoffs.size()) + " cut-offs.");

  py::dict value;
  const py::ssize_t m = static_cast<py::ssize_t>(cutoffs.size());
  for (py::ssize_t k = 0; k < m; ++k) {
    py::dict perf_entry, fair_entry, entry;
    perf_entry[perf] = performance[k];
    for (auto kv : fairness) fair_entry[kv.first] = py::float_(kv.second[py::int_(k)].cast<double>());
    entry["Performance"] = perf_entry;
    entry["Fairness"] = fair_entry;
    // A cut-off given twice, as in (0.5, 0.5), leaves one entry here, while the table keeps two
    // rows.
    value[keys[k]] = entry;
  }

  py::module_ pd = tk::import("pandas");
  py::object index = pd.attr("Index")(keys, py::arg("name") = "Threshold");
  py::dict fair_columns;
  for (auto kv : fairness) fair_columns[kv.first] = kv.second;
  py::dict perf_columns;
  // Made double so that the column is numeric whatever number types the hook returned.
  perf_columns[perf] = eq::np().attr("array")(performance, py::arg("dtype") = "float64");
  py::dict table;
  table["Fairness"] = eq::frame(fair_columns, index);
  table["Performance"] = eq::frame(perf_columns, index);

  py::dict options;
  py::object x = grid;
  // One chart per group, with the performance curve repeated in each. That curve goes on a second
  // axis because the two measures need not share a range.
  for (auto kv : fairness) {
    py::object line = eq::mc().attr("lineplot")(py::arg("x") = x, py::arg("y") = kv.second, py::arg("label") = metric,
                                                py::arg("symbol") = "circle");
    line.attr("set_yaxis")(py::arg("axis_name") = metric, py::arg("axis_type") = "value");
    py::object second = eq::mc().attr("lineplot")(py::arg("x") = x, py::arg("y") = perf_columns[perf],
                                                  py::arg("label") = perf, py::arg("symbol") = "circle");
    second.attr("set_yaxis")(py::arg("axis_name") = perf, py::arg("axis_type") = "value");
    line.attr("add")(second, py::arg("yaxis_idx") = 1);
    line.attr("set_legend")();
    line.attr("set_xaxis")(py::arg("axis_name") = "Cut-off Value");
    line.attr("set_title")(kv.first);
    line.attr("set_tooltip")(py::arg("precision") = 4);
    options[kv.first] = line.attr("render")();
  }

  return eq::result(self, inputs, value, table, options);
}

// The same placement and measures as in run, but without a model, a group definition or the hook:
// the caller hands over the probabilities and both sets of row weights directly.
py::object fairness_at_cutoffs(tk::Call& c) {
  tk::View<double> proba = tk::view<double>(eq::flat(c["proba"]));
  tk::View<double> y = tk::view<double>(eq::flat(c["y"]));
  py::list grid(c["cutoffs"]);
  std::vector<double> cutoffs;
  for (auto g : grid) cutoffs.push_back(tk::to_float(g));
  std::unique_ptr<core::CutoffSweep> sweep;
  {
    py::gil_scoped_release nogil;
    sweep = std::make_unique<core::CutoffSweep>(proba.data, static_cast<std::size_t>(proba.size), cutoffs.data(),
                                                cutoffs.size());
  }
  // The flattened arrays are temporaries that live until the whole expression ends, long enough
  // for measure_at to read them.
  return tk::to_numpy(measure_at(c["metric"], y, proba, eq::flat(c["protected"]), eq::flat(c["reference"]),
                                 c["favorable_label"], cutoffs, sweep.get()));
}

// The grid rule and the default of 20 stated here are carried out in grid_of and run_params, so
// the three have to change together. With 20 the cut-offs run from 1 / 21, about 0.048, to 20 /
// 21, about 0.952.
const char* const kRunDoc =
    "Fairness and performance as the decision cut-off on the class-1 probability moves.\n\n"
    "Parameters\n----------\n"
    "group_config : dict\n"
    "    Group name -> definition, as the fairness test reads it. Never changed; the\n"
    "    result's inputs record a copy with the bounds an open range took on the split.\n"
    "favorable_label : int, default 1\n    The favourable outcome, 1 or 0 (for the fairness measure only).\n"
    "dataset : str, default 'test'\n    The split to test.\n"
    "metric : str, optional\n    Fairness measure 'AIR' (default), 'SMD', 'PR' or 'RR'.\n"
    "performance_metric : str, optional\n"
    "    'ACC' (default), 'AUC', 'F1', 'LogLoss' or 'Brier', scored on each cut-off's 0/1\n"
    "    predictions.\n"
    "proba_cutoff : int or tuple, default 20\n"
    "    n: the n cut-offs k / (n + 1), k = 1 .. n; a tuple (or a list or array): the\n"
    "    cut-offs themselves, in their order. A row is predicted 1 when its probability\n"
    "    is above the cut-off.\n\n"
    "Returns\n-------\n"
    "ValidationResult\n"
    "    value: cut-off -> {'Performance': {metric: score}, 'Fairness': {group: value}};\n"
    "    table: 'Fairness' and 'Performance', one row per cut-off (index 'Threshold');\n"
    "    options: one chart per group, fairness and performance against the cut-off.\n\n"
    "Raises\n------\nValueError\n    On a regression dataset.";

std::vector<tk::Param> run_params() {
  // None is no grid, and check_cutoffs refuses it, so proba_cutoff needs a real default; the other
  // parameters stay as the shared list has them.
  std::vector<tk::Param> params = eq::request_params("diagnose_rethreshold_for_parity");
  for (tk::Param& p : params)
    if (p.name == "proba_cutoff") p.def(py::int_(20));  // the front's None is left out by the engine
  return params;
}

}  // namespace

PYBIND11_MODULE(rethreshold_for_parity, m) {
  m.doc() = "Mitigation by threshold sweep.";
  using tk::arg;
  tk::Class c = eq::test_class(
      m, "RethresholdForParity", "tarsic.testsuite.base.TestBase", "diagnose_rethreshold_for_parity", nullptr,
      "Mitigation by threshold sweep: every group's fairness and one performance score\n"
      "over a grid of cut-offs on the class-1 probability.\n\n"
      "Parameters\n----------\ndataset : StudioDataSet\nmodel : ModelBase");
  c.def("run", run_params(), run, kRunDoc);
  // run looks the hook up by this name and passes these six arguments by keyword, so an override
  // has to accept the same names.
  c.def("_score_cutoffs",
        {arg("score_func"), arg("metric"), arg("y"), arg("proba"), arg("sample_weight"), arg("cutoffs")},
        score_cutoffs,
        "The hook that scores the performance at every cut-off: a list, one score per cut-off\n"
        "of cutoffs, of the rows predicted 1 where proba is above it. The run always calls\n"
        "it; this one counts 'ACC' for all cut-offs from one placement of the probabilities\n"
        "where the labels are 0/1 and the weights finite and not negative, and calls\n"
        "score_func(y=, prediction=, sample_weight=) once per cut-off otherwise. A subclass\n"
        "that scores cut-offs its own way overrides this hook.");
  c.finish();

  py::object f = tk::function(
      "fairness_at_cutoffs",
      {arg("metric"), arg("y"), arg("proba"), arg("protected"), arg("reference"), arg("cutoffs"),
       arg("favorable_label", 1).typed(tk::Type::Int)},
      fairness_at_cutoffs,
      "calculate_metric(metric, y, (proba > c) as 0/1, protected, reference, favorable_label)\n"
      "for every cut-off c, from one placement of the probabilities.");
  tk::place(f, "tarsic.testsuite.diagnose.rethreshold_for_parity", "fairness_at_cutoffs");
  m.attr("fairness_at_cutoffs") = f;
}
