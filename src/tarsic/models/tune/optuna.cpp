// The search by an Optuna study on scikit-learn's search base, and its tuner
// front. Optuna is imported when a search or a run starts, never at load.
#include "front.hpp"

#include <string>

namespace py = pybind11;
namespace tk = tarsic::tk;
namespace tune = tarsic::tune;

namespace {

// ppf(0) or ppf(1) of an unbounded distribution is infinite, which a suggest call cannot take as a
// bound; stopping this far inside each end keeps both bounds finite.
constexpr double kEps = 1e-5;  // tail mass left out of a distribution's range

const char* const kNotice = "This API requires optuna. Please run \"pip install optuna\" in terminal.";

// Optuna, or None after the notice; any import error counts as missing.
py::object load_optuna() {
  // The import is tried anew on each call, so installing Optuna helps a running session without
  // reloading this module. Callers must test for None before using the result.
  try {
    return py::module_::import("optuna");
  } catch (py::error_already_set&) {
    py::print(kNotice);
    return py::none();
  }
}

bool instance_of(py::handle v, const char* dotted) { return py::isinstance(v, tk::lookup(dotted)); }

// Turns one entry of the search space into one suggestion of the trial. objective_func reaches it
// as the method _suggest_param, once per parameter and trial.
py::object suggest_param(tk::Call& call) {
  py::object trial = call["trial"];
  py::object name = call["param_name"];
  py::object spec = call["param_distribution"];
  // Only a list counts as a set of choices: a tuple passes this test by, matches no scipy class
  // below and ends in the ValueError.
  if (PyList_Check(spec.ptr())) return trial.attr("suggest_categorical")(name, spec);
  const char* method = nullptr;
  // Calling a scipy distribution with its parameters gives a frozen object that does not derive
  // from rv_continuous or rv_discrete, so both the plain and the frozen class are tested for each
  // kind.
  if (instance_of(spec, "scipy.stats.rv_continuous") ||
      instance_of(spec, "scipy.stats._distn_infrastructure.rv_continuous_frozen"))
    method = "suggest_float";
  else if (instance_of(spec, "scipy.stats.rv_discrete") ||
           instance_of(spec, "scipy.stats._distn_infrastructure.rv_discrete_frozen"))
    method = "suggest_int";
  if (!method) {
    std::string printed = py::str(py::type::of(spec));
    tk::raise(PyExc_ValueError, "Unsupported parameter type for " + py::str(name).cast<std::string>() + ": " + printed);
  }
  // the quantiles as ppf gives them: no rounding, no step, no log scale
  py::object low = spec.attr("ppf")(kEps);
  // For uniform(0.001, 1.0) the bounds are 0.001 + 0.00001 = 0.00101 and 0.001 + 0.99999 =
  // 1.00099. For randint(100, 2000) they are 100 and 1999, the whole range, because each integer
  // there carries far more mass than the cut-off tail.
  py::object high = spec.attr("ppf")(1.0 - kEps);
  return trial.attr(method)(name, low, high);
}

// One trial: one candidate, evaluated by the base class; its mean test score.
py::object objective_func(tk::Call& call) {
  // run_search binds search, evaluate_candidates and objective beforehand; the study supplies only
  // the trial.
  py::object self = call["search"];
  py::dict candidate;
  py::object space = self.attr("param_distributions");
  for (auto kv : space.attr("items")()) {
    py::tuple item = py::reinterpret_borrow<py::tuple>(kv);
    // Going through the attribute lets a Python subclass override _suggest_param. Every parameter
    // is suggested on the same trial, so the study records them together as one setting.
    candidate[item[0]] = self.attr("_suggest_param")(call["trial"], item[0], item[1]);
  }
  // evaluate_candidates takes a list of settings, so the single candidate is wrapped in a list of
  // one.
  py::list batch;
  batch.append(candidate);
  py::object results = call["evaluate_candidates"](batch);
  py::object column = results[call["objective"]];
  // The base class returns the results of every call so far, not just of this one, so the last
  // entry belongs to this trial: in the third trial the column has three scores and index 2 is
  // read.
  return py::float_(tk::to_float(column[py::int_(py::len(column) - 1)]));
}

// The hook that BaseSearchCV.fit calls to produce candidates. It hands the base class's
// evaluate_candidates to a study, so the folds, the scoring and the cv_results_ bookkeeping stay
// with scikit-learn.
py::object run_search(tk::Call& call) {
  py::object self = call.self();
  py::object optuna = load_optuna();
  if (optuna.is_none()) return py::none();
  // The seed must be set before the study starts, so that models or splitters drawing from numpy's
  // global generator repeat their draws. It changes the state for the whole process.
  tk::import("numpy").attr("random").attr("seed")(self.attr("random_state"));
  // scoring must be a non-empty mapping here. Its first key steers the study: with MSE then MAE
  // the objective is mean_test_MSE, and MAE is scored and stored but does not influence the
  // trials.
  py::object first = py::list(self.attr("scoring").attr("keys")())[0];
  py::str objective = tune::fmt("mean_test_%s", first);

  // Built on the first search and kept for the life of the process. The heap pointer is never
  // deleted, so no Python reference is released after the interpreter has shut down.
  static py::object* body = new py::object(tk::function(
      "objective_func", {tk::arg("search"), tk::arg("evaluate_candidates"), tk::arg("objective"), tk::arg("trial")},
      objective_func));
  // The tuple follows the order of the function's leading parameters; trial stays open as the one
  // argument that Optuna passes.
  py::object objective_fn = tk::closure(*body, py::make_tuple(self, call["evaluate_candidates"], objective));

  py::dict kw;
  // Maximising suits losses too, because their scorers report negated values: an MSE of 2 scores
  // -2 and beats an MSE of 4, which scores -4.
  kw["direction"] = "maximize";
  kw["sampler"] = self.attr("sampler");
  py::object study = optuna.attr("create_study")(**kw);
  // Stored before optimising, so the finished trials can still be inspected on the search if a
  // later one raises.
  self.attr("study") = study;
  py::dict okw;
  okw["n_trials"] = self.attr("n_iter");
  // No n_jobs is given to the study, so trials run one after another. objective_func relies on
  // this when it takes the last score as its own; parallel work happens only inside
  // evaluate_candidates.
  study.attr("optimize")(objective_fn, **okw);
  self.attr("best_params_") = study.attr("best_params");
  // The best value keeps the scorer's sign, so for a loss it is negative.
  self.attr("best_score_") = study.attr("best_value");
  return py::none();
}

// The sampler classes by name; "cma-es" is CMA-ES, "gs" keeps its old meaning.
const char* const kSamplers[][2] = {{"grid", "GridSampler"},  {"random", "RandomSampler"},
                                    {"tpe", "TPESampler"},    {"gs", "CmaEsSampler"},
                                    {"cma-es", "CmaEsSampler"}, {"gp", "GPSampler"},
                                    {"qmc", "QMCSampler"}};

// Maps a sampler name to an Optuna class and constructs it with the caller's keywords alone; None
// stands for no keywords. A keyword the class does not accept raises from its own constructor.
py::object make_sampler(py::handle optuna, const std::string& name, py::object args) {
  py::dict kwargs = args.is_none() ? py::dict() : py::dict(args);
  std::string names;
  for (const auto& row : kSamplers) {
    if (name == row[0]) return optuna.attr("samplers").attr(row[1])(**kwargs);
    // The list of names grows as rows fail to match, so it is complete exactly when the loop runs
    // out and the error below needs it.
    names += std::string(names.empty() ? "" : ", ") + "'" + row[0] + "'";
  }
  tk::raise(PyExc_ValueError, "Argument 'sampler' must be one of " + names + "; got '" + name + "'.");
}

const char* const kRunHead =
    "Tune the model's hyper-parameters with an Optuna study.\n\n"
    "Each of n_iter trials suggests one setting, which is cross-validated on copies of the\n"
    "model; the study maximises the mean score of the first metric. The model itself is\n"
    "never fitted and nothing is refitted. Returns None, after a notice, when Optuna\n"
    "cannot be loaded.\n\n"
    "Parameters\n----------\n"
    "param_distributions : dict\n"
    "    The search space: parameter name to a list of choices (suggest_categorical), a\n"
    "    continuous scipy.stats distribution (suggest_float between its 1e-5 and 0.99999\n"
    "    quantiles) or a discrete one (suggest_int between the same quantiles), e.g.\n"
    "    {'alpha': scipy.stats.uniform(0.001, 1.0), 'max_iter': scipy.stats.randint(100, 2000),\n"
    "     'selection': ['cyclic', 'random']}.\n"
    "dataset : str, default 'train'\n    The split to tune on: 'main', 'train', 'test' or an extra dataset.\n"
    "n_iter : int, default 10\n    Number of trials.\n"
    "sampler : str, default 'tpe'\n"
    "    'grid' (GridSampler), 'random' (RandomSampler), 'tpe' (TPESampler), 'cma-es' or\n"
    "    'gs' (CmaEsSampler), 'gp' (GPSampler), 'qmc' (QMCSampler).\n"
    "sampler_args : dict, optional\n"
    "    The sampler's keyword arguments, and the only ones it receives: random_state does\n"
    "    not reach it. To seed the sampler pass e.g. sampler_args={'seed': 0}; the grid\n"
    "    sampler needs sampler_args={'search_space': {...}}.\n";

}  // namespace

PYBIND11_MODULE(optuna, m) {
  m.doc() = "Hyper-parameter tuning by an Optuna study.";
  using tk::arg;
  using tk::Type;
  tk::import("numpy");
  tk::import("scipy.stats");
  // The base class is needed at load because the class statement below derives from it, unlike
  // Optuna, which waits until a run.
  py::object base = tk::lookup("sklearn.model_selection._search.BaseSearchCV");
  tune::load_front_modules();

  {
    tk::Class c(m, "OptunaSearchCV", py::make_tuple(base));
    c.def("__init__",
          tune::search_params({arg("estimator"), arg("param_distributions"), arg("sampler"), arg("n_iter", 10).kwonly()}),
          [ref = c.ref()](tk::Call& call) {
            py::object self = call.self();
            // scikit-learn's get_params reads each constructor parameter from the attribute of the
            // same name, so these are stored unconverted under exactly those names.
            for (const char* f : {"param_distributions", "sampler", "n_iter"}) py::setattr(self, f, call.raw[f]);
            // The result attributes exist from construction and stay None until run_search fills
            // them.
            for (const char* f : {"study", "best_params_", "best_score_"}) py::setattr(self, f, py::none());
            self.attr("random_state") = call.raw["random_state"];
            tune::init_search_base(ref, call);
            return py::object(py::none());
          });
    // The two underscore names are part of the contract: BaseSearchCV.fit calls _run_search, and
    // objective_func looks up _suggest_param on the search.
    c.def("_suggest_param", {arg("trial"), arg("param_name"), arg("param_distribution")}, suggest_param);
    c.def("_run_search", {arg("evaluate_candidates")}, run_search);
    c.finish();
  }

  {
    tk::Class c(m, "ModelTuneOptuna");
    c.doc("Optuna tuning of one model on one dataset.");
    tune::def_front_init(c, "model_tune_optuna");
    c.def(
        "run",
        {arg("param_distributions").typed(Type::Dict), arg("dataset", "train").typed(Type::Str),
         tk::with_limits(arg("n_iter", 10).typed(Type::Int)), arg("sampler", "tpe").typed(Type::Str),
         arg("sampler_args", py::none()).typed(Type::Dict), arg("metric", py::none()),
         arg("n_jobs", py::none()).typed(Type::Int), arg("cv", py::none()), arg("random_state", 0).typed(Type::Int)},
        [](tk::Call& call) -> py::object {
          // Checked before anything else, so without Optuna the run ends with the notice and None
          // before any data is read.
          py::object optuna = load_optuna();
          if (optuna.is_none()) return py::none();
          // the sampler once the data is read: a name outside the table fails there
          auto sampler = [&call, optuna](py::dict& kw) {
            kw["sampler"] = make_sampler(optuna, call.as<std::string>("sampler"), call.raw["sampler_args"]);
          };
          // The search receives param_distributions and n_iter before the scorers and random_state
          // after n_jobs, while the hook adds the sampler object. The hook holds the call by
          // reference, which is sound only because it is used within this run. The false selects
          // the table variant that does not take the whole cv_results_.
          return tune::run_front(call, {"model_tune_optuna", "HPO (Optuna Search)", false},
                                 {"tarsic.models.tune.optuna.OptunaSearchCV", "param_distributions",
                                  {"param_distributions", "n_iter"}, {"random_state"}, sampler});
        },
        (std::string(kRunHead) + tune::kMetricCvDoc +
         "random_state : int, default 0\n"
         "    Seeds numpy's global random generator when the search starts (not the sampler).\n"
         "\nReturns\n-------\n" + tune::result_doc("model_tune_optuna", "one row per trial", "mean_fit_time") +
         "\nNone instead when Optuna cannot be loaded.")
            .c_str());
    c.finish();
  }
}
