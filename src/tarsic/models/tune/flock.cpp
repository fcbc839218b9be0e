// The particle-swarm search on scikit-learn's search base, and its tuner
// front. The box geometry, the decoding of positions and the swarm's costs
// are the core's; pyswarms supplies the swarm, its personal-best update and
// the global-best (Star) topology, drawing from numpy's global generator.
#include "front.hpp"

#include "core/flock.hpp"

#include <cmath>
#include <string>
#include <vector>

namespace py = pybind11;
namespace tk = tarsic::tk;
namespace tune = tarsic::tune;
namespace flock = tarsic::core::flock;

namespace {

py::module_ np() { return tk::import("numpy"); }

// ------------------------------------------------------------------ logging
// pyswarms configures the root logger whenever it builds a reporter (at
// import and in every topology): it replaces the root's handlers with a
// stream handler and a file handler named "file_default" on "report.log" in
// the working folder. We keep the user's logging as it was and remove only
// the file the library created.

// A new list of the handlers (the logger's own list changes under removal).
py::list handlers_of(py::handle logger) {
  // PySequence_List hands back a new reference, so it is stolen rather than borrowed; borrowing
  // would leak one list per call.
  return py::reinterpret_steal<py::list>(PySequence_List(logger.attr("handlers").ptr()));
}

// What has to be put back after pyswarms has touched logging. snapshot() fills it and restore()
// consumes it, and the two bracket both the first import and each topology that is built.
struct LogState {
  py::list handlers;
  // The root logger's own level only; levels of named loggers are not recorded.
  py::object level;
  py::dict disabled;  // logger name -> its disabled flag
  // True when report.log was in the working folder before the library ran. restore() deletes the
  // file only when this is false, so a report the user already had is kept.
  bool had_report = false;
};

// The manager's dictionary also holds placeholder objects for parent names that were never
// requested themselves. They have no disabled flag, which is why the callers test for Logger
// before they touch an entry.
py::dict loggers() {
  return tk::import("logging").attr("Logger").attr("manager").attr("loggerDict");
}

// Built from the working folder at the moment of the call, so a snapshot and its restore refer to
// the same file only if the folder does not change between them.
py::object report_path() {
  py::module_ os = tk::import("os");
  return os.attr("path").attr("join")(os.attr("getcwd")(), "report.log");
}

bool report_exists() {
  try {
    return py::bool_(tk::import("os").attr("path").attr("exists")(report_path()));
  } catch (py::error_already_set&) {
    // Answering true on an error makes had_report true, and restore() then skips the deletion.
    return true;  // unknown: never delete what may be the user's
  }
}

void remove_report() {
  try {
    py::module_ os = tk::import("os");
    py::object path = report_path();
    if (py::bool_(os.attr("path").attr("exists")(path))) os.attr("remove")(path);
  } catch (py::error_already_set&) {
    // a file we cannot check or remove stays; loading goes on
  }
}

// Must run before the library call it guards. The flags are copied into a separate dictionary, so
// later changes to the loggers do not alter the snapshot.
LogState snapshot() {
  py::object root = tk::import("logging").attr("getLogger")();
  py::dict disabled;
  py::object logger_type = tk::import("logging").attr("Logger");
  for (auto kv : loggers())
    if (py::isinstance(kv.second, logger_type)) disabled[kv.first] = kv.second.attr("disabled");
  return {handlers_of(root), root.attr("level"), disabled, report_exists()};
}

// The root's handlers and level as they were; handlers added since are closed.
void restore(const LogState& before) {
  py::object root = tk::import("logging").attr("getLogger")();
  // Iterates over a copied list because removeHandler changes the logger's own one. Closing each
  // added handler also frees report.log, which Windows would otherwise refuse to delete at the end
  // of this function.
  for (py::handle h : handlers_of(root))
    if (!before.handlers.contains(h)) {
      root.attr("removeHandler")(h);
      h.attr("close")();
    }
  // Read again after the removals, so that a handler which stayed attached is not added a second
  // time. If the library had replaced all of them, this list is empty and the old ones return in
  // their former order.
  py::list now = handlers_of(root);
  for (auto h : before.handlers)
    if (!now.contains(h)) root.attr("addHandler")(h);
  root.attr("setLevel")(before.level);
  // the library's configuration re-enables every logger; put the flags back
  for (auto kv : before.disabled) {
    // Loggers created after the snapshot are absent from before.disabled and keep whatever flag
    // they have now. load_swarm_library() relies on this to keep the swarm library's new loggers
    // silent.
    py::dict all = loggers();
    if (all.contains(kv.first)) all[kv.first].attr("disabled") = kv.second;
  }
  // Comes last, once the handlers that may hold the file open are closed.
  if (!before.had_report) remove_report();
}

// Loads pyswarms and undoes what its import does to logging (once per process).
void load_swarm_library() {
  py::module_ sys = tk::import("sys");
  // Tested before the import, since afterwards the name is present in either case. If the user had
  // already loaded pyswarms, the logging state found here is the one to keep, and the full restore
  // at the end is skipped.
  bool loaded_here = !py::dict(sys.attr("modules")).contains("pyswarms");
  LogState before = snapshot();
  tk::import("pyswarms.backend");
  tk::import("pyswarms.backend.topology");

  py::module_ logging = tk::import("logging");
  py::object root = logging.attr("getLogger")();
  // Runs even when pyswarms was loaded earlier, in which case no restore follows and this loop
  // alone detaches the handler that writes report.log.
  for (py::handle h : handlers_of(root))
    if (py::getattr(h, "name", py::none()).equal(py::str("file_default"))) {
      root.attr("removeHandler")(h);
      h.attr("close")();
    }
  logging.attr("getLogger")("file_default").attr("setLevel")(logging.attr("INFO"));
  // only the swarm library's own loggers fall silent
  for (auto kv : loggers()) {
    std::string name = py::str(kv.first);
    // The prefix test includes the dot, so "pyswarms.backend" matches while a logger named
    // "pyswarms_extra" does not.
    bool own = name == "pyswarms" || name.rfind("pyswarms.", 0) == 0;
    if (own && py::isinstance(kv.second, logging.attr("Logger"))) kv.second.attr("disabled") = true;
  }
  // Restoring after the silencing is harmless to it: loggers born during the import are not in the
  // snapshot, so their disabled flag stays set.
  if (loaded_here) restore(before);
}

// Building a Star sets up logging again, so each construction gets its own snapshot. By then the
// swarm library's loggers are in that snapshot as disabled, and restore() silences them again.
py::object make_topology() {
  LogState before = snapshot();
  py::object star;
  try {
    // The logging state is put back on failure too, before the exception goes on to the caller.
    star = tk::lookup("pyswarms.backend.topology.Star")();
  } catch (...) {
    restore(before);
    throw;
  }
  restore(before);
  return star;
}

// ------------------------------------------------------------------ geometry

bool is_mapping(py::handle v) { return py::isinstance(v, tk::lookup("collections.abc.Mapping")); }

// Gives None both when there is no type mapping and when the mapping lacks this name, so kind_of()
// needs no separate check.
py::object declared(py::handle types, py::handle name) {
  if (types.is_none()) return py::none();
  return types.attr("get")(name);
}

// Only the exact strings 'categorical' and 'int' are recognised; a missing entry or any other
// value means Real.
flock::Kind kind_of(py::handle types, py::handle name) {
  py::object t = declared(types, name);
  if (t.equal(py::str("categorical"))) return flock::Kind::Categorical;
  if (t.equal(py::str("int"))) return flock::Kind::Int;
  return flock::Kind::Real;
}

// Turns one end of a parameter's range into a flat vector whose length is the number of
// coordinates the parameter takes. The number 0.5 gives one value, and a numpy array of three
// gives three.
std::vector<double> bound_values(py::handle entry, const std::string& name) {
  py::object arr;
  try {
    arr = np().attr("asarray")(entry, "float64").attr("ravel")();
  } catch (py::error_already_set&) {
    tk::raise(PyExc_ValueError, "The bounds of parameter '" + name + "' must be numbers or numeric arrays.");
  }
  // The view points into arr, so the values are copied out before arr goes away. Only a real numpy
  // array may hold more than one number: the plain list [1, 2] converts to two values and is
  // refused below.
  auto v = tk::view<double>(arr);
  if (!py::isinstance(entry, np().attr("ndarray")) && v.size != 1)
    tk::raise(PyExc_ValueError,
              "The bounds of parameter '" + name + "' must be numbers or one-dimensional numpy arrays.");
  return std::vector<double>(v.data, v.data + v.size);
}

// Turns param_bounds and param_types into the flat box the swarm moves in, and stores it as
// dimensions, index_list and bounds. run_search() and stored_geometry() read these attributes, so
// this must finish before the search starts.
py::object init_flock(tk::Call& call) {
  py::object self = call.self();
  py::object bounds = self.attr("param_bounds");
  if (!is_mapping(bounds)) tk::raise_type("param_bounds", "Mapping", bounds);
  // The attribute itself is rewritten, so reading param_types back after construction gives an
  // empty dict instead of None.
  if (self.attr("param_types").is_none()) self.attr("param_types") = py::dict();
  py::object types = self.attr("param_types");

  std::vector<flock::ParamSpec> specs;
  std::vector<std::string> names;
  for (auto name : bounds) {
    py::object entry = bounds[name];
    std::string n = py::str(name);
    flock::ParamSpec p;
    p.kind = kind_of(types, name);
    if (p.kind == flock::Kind::Categorical) {
      if (!py::hasattr(entry, "__len__"))
        tk::raise(PyExc_ValueError, "The categorical parameter '" + n + "' needs a list of its categories.");
      // With n categories the box runs from -0.5 to n - 0.5, which gives each index 0 to n - 1 an
      // interval of width one around it. Three categories give -0.5 to 2.5, so the first and last
      // are as wide as the middle one.
      p.n_categories = py::len(entry);
      // one coordinate whatever the categories are
      p.lower = {-0.5};
      p.upper = {static_cast<double>(p.n_categories) - 0.5};
    } else {
      // Only entries 0 and 1 are read; anything after them is ignored.
      if (!py::hasattr(entry, "__len__") || py::len(entry) < 2)
        tk::raise(PyExc_ValueError,
                  "The parameter '" + n + "' needs bounds [low, high] (or declare it 'categorical').");
      p.lower = bound_values(entry[py::int_(0)], n);
      // The comparison that follows is written as !(low <= high), so a NaN at either end is
      // refused as well, while equal ends are accepted. It stops at the shorter vector and so
      // never reads past an end when the lengths differ.
      p.upper = bound_values(entry[py::int_(1)], n);
      // a low above the high collapses the search onto one end
      for (std::size_t k = 0; k < p.lower.size() && k < p.upper.size(); ++k)
        if (!(p.lower[k] <= p.upper[k]))
          tk::raise(PyExc_ValueError, "param_bounds['" + n + "']: the low " +
                                          py::repr(py::float_(p.lower[k])).cast<std::string>() +
                                          " is above the high " + py::repr(py::float_(p.upper[k])).cast<std::string>() +
                                          "; give [low, high].");
      // integer bounds of a real-valued parameter: the model would receive
      // values such as 3.808 and every fit would fail deep in the library
      if (p.kind == flock::Kind::Real && py::isinstance<py::int_>(entry[py::int_(0)]) &&
          py::isinstance<py::int_>(entry[py::int_(1)]) && !py::isinstance<py::bool_>(entry[py::int_(0)]))
        tk::lookup("warnings.warn")("param_bounds['" + n + "'] has integer bounds but is searched as a real "
                                    "number; an integer parameter needs param_types={'" + n + "': 'int'}.",
                                    tk::lookup("builtins.UserWarning"), 2);
    }
    // specs and names grow in step, in the order of param_bounds; that order also fixes the order
    // of index_list.
    specs.push_back(std::move(p));
    names.push_back(n);
  }
  flock::Geometry g = flock::make_geometry(specs, names);

  py::list index_list;
  // One array of coordinate numbers per parameter. A scalar at offset 0 followed by a vector of
  // two at offset 1 gives [0] and [1, 2].
  for (std::size_t i = 0; i < g.offset.size(); ++i)
    index_list.append(np().attr("arange")(g.offset[i], g.offset[i] + g.size[i]));
  self.attr("dimensions") = py::int_(g.dimensions);
  self.attr("index_list") = index_list;
  // The order is lower, then upper, as pyswarms expects its bounds and as stored_geometry()
  // unpacks them.
  self.attr("bounds") = py::make_tuple(tk::to_numpy(g.lower), tk::to_numpy(g.upper));
  // The coefficients of pyswarms' velocity rule: c1 weighs the pull towards a particle's own best,
  // c2 the pull towards the swarm's best, and w how much of the old velocity is kept.
  py::dict options;
  options["c1"] = 0.3;
  options["c2"] = 0.5;
  options["w"] = 0.9;
  self.attr("options") = options;
  return py::none();
}

// The geometry as stored at construction (later edits of the bounds are not read).
flock::Geometry stored_geometry(py::handle self) {
  flock::Geometry g;
  py::tuple b = self.attr("bounds");
  auto lo = tk::view<double>(b[0]);
  auto hi = tk::view<double>(b[1]);
  g.dimensions = static_cast<std::size_t>(lo.size);
  g.lower.assign(lo.data, lo.data + lo.size);
  g.upper.assign(hi.data, hi.data + hi.size);
  // Each coordinate starts as Real with no categories, and the loop overwrites the entries that
  // belong to each parameter.
  g.kind.assign(g.dimensions, flock::Kind::Real);
  g.n_categories.assign(g.dimensions, 0);
  py::object bounds = self.attr("param_bounds");
  py::object types = self.attr("param_types");
  py::list index_list = self.attr("index_list");
  std::size_t i = 0;
  for (auto name : bounds) {
    auto idx = tk::view<long long>(index_list[i++]);
    // A parameter's coordinates are contiguous, so the first index and the length describe them
    // fully. An empty index array has no first element to read and gets offset 0.
    std::size_t off = idx.size ? static_cast<std::size_t>(idx.data[0]) : 0;
    g.offset.push_back(off);
    g.size.push_back(static_cast<std::size_t>(idx.size));
    flock::Kind k = kind_of(types, name);
    for (py::ssize_t j = 0; j < idx.size; ++j) {
      // Kinds are kept per coordinate here, not per parameter: an integer vector of length three
      // marks three entries.
      g.kind[off + j] = k;
      if (k == flock::Kind::Categorical) g.n_categories[off + j] = py::len(bounds[name]);
    }
  }
  return g;
}

// Categories as one array of a common element type; categories that numpy
// would stack into a matrix (tuples, arrays) stay whole in an object array.
py::object category_array(py::handle categories) {
  py::object arr;
  try {
    // ['a', 'b'] becomes a one-dimensional array and is used as it is. [(1, 2), (3, 4)] becomes a
    // 2 x 2 matrix and goes to the fallback, as do ragged collections for which numpy raises.
    arr = np().attr("array")(tk::import("builtins").attr("list")(categories));
  } catch (py::error_already_set&) {
    arr = py::none();
  }
  if (!arr.is_none() && py::int_(arr.attr("ndim")).cast<int>() == 1) return arr;
  py::ssize_t n = py::len(categories);
  // Filling the slots one at a time makes numpy store each tuple or array whole; assigning the
  // collection in one go would make it try to spread the elements.
  arr = np().attr("empty")(n, "object");
  py::ssize_t i = 0;
  for (auto c : categories) arr.attr("__setitem__")(i++, c);
  return arr;
}

// Decodes the matrix in one pass, then builds a dictionary per row with the parameters in
// param_bounds order. The result is what scikit-learn's evaluate_candidates takes.
py::object get_params(tk::Call& call) {
  py::object self = call.self();
  flock::Geometry g = stored_geometry(self);
  py::object pos = np().attr("asarray")(call["position"], "float64");
  // A single position given as a flat vector is treated as a matrix of one row.
  if (py::int_(pos.attr("ndim")).cast<int>() == 1) pos = pos.attr("reshape")(1, -1);
  auto v = tk::view<double>(pos);
  std::size_t rows = static_cast<std::size_t>(v.rows);
  // The width is not checked when there are no rows; such input gives an empty candidate list.
  if (static_cast<std::size_t>(v.cols) != g.dimensions && rows > 0)
    tk::raise(PyExc_ValueError, "A position needs " + std::to_string(g.dimensions) + " coordinates, got " +
                                    std::to_string(v.cols) + ".");
  std::vector<double> out(rows * g.dimensions);
  {
    // Decoding works on plain buffers only, so other Python threads may run meanwhile. The objects
    // behind those buffers, pos and out, live outside this block; no Python call may be added
    // inside it.
    py::gil_scoped_release nogil;
    flock::decode(v.data, rows, static_cast<std::ptrdiff_t>(g.dimensions), 1, g, out.data());
  }

  py::object bounds = self.attr("param_bounds");
  py::object types = self.attr("param_types");
  // Collected once before the row loop, so each category array is built once per call and not once
  // per particle.
  std::vector<py::object> names, cats;
  std::vector<flock::Kind> kinds;
  for (auto name : bounds) {
    names.push_back(py::reinterpret_borrow<py::object>(name));
    kinds.push_back(kind_of(types, name));
    cats.push_back(kinds.back() == flock::Kind::Categorical ? category_array(bounds[name]) : py::none());
  }
  py::list candidates;
  for (std::size_t r = 0; r < rows; ++r) {
    py::dict cand;
    const double* row = out.data() + r * g.dimensions;
    for (std::size_t i = 0; i < names.size(); ++i) {
      std::size_t off = g.offset[i], size = g.size[i];
      py::object value;
      if (kinds[i] == flock::Kind::Real) {
        std::vector<double> vals(row + off, row + off + size);
        value = tk::to_numpy(vals);
      } else {
        std::vector<long long> ints(size);
        // The cast drops any fraction, so rounding to whole numbers has to be done by decode
        // beforehand.
        for (std::size_t k = 0; k < size; ++k) ints[k] = static_cast<long long>(row[off + k]);
        value = tk::to_numpy(ints);
        // Indexing with an integer array gives an array of the same length, here one element,
        // which is then unwrapped to the category itself.
        if (kinds[i] == flock::Kind::Categorical) value = cats[i][value];
      }
      // one element: a plain scalar; a vector parameter keeps its array
      if (py::len(value) == 1) value = value.attr("item")(0);
      cand[names[i]] = value;
    }
    candidates.append(cand);
  }
  return candidates;
}

// The newest n scores of the objective column as the swarm's costs.
py::object costs_of(py::handle results, py::handle objective, std::size_t n) {
  // The results hold one entry per candidate evaluated since the search began, not just the last
  // batch. With 10 particles the column has 20 entries after the second evaluation, and the last
  // 10 are the ones wanted.
  py::object col = np().attr("asarray")(results[objective], "float64").attr("ravel")();
  auto v = tk::view<double>(col);
  return tk::to_numpy(flock::costs(v.data, static_cast<std::size_t>(v.size), n));
}

// Each iteration scores the current positions and the personal bests, lets pyswarms update the
// bests, then moves the swarm. The search base collects the cross-validation results through
// evaluate, so nothing is returned.
py::object run_search(tk::Call& call) {
  py::object self = call.self();
  py::object evaluate = call["evaluate_candidates"];
  // Has to come before create_swarm, which draws the starting positions from the same global
  // generator. A random_state of None makes numpy seed itself unpredictably.
  np().attr("random").attr("seed")(self.attr("random_state"));
  py::object scoring = self.attr("scoring");
  if (!is_mapping(scoring) || py::len(scoring) == 0)
    tk::raise(PyExc_ValueError,
              "FlockSearchCV needs `scoring` as a non-empty mapping of metric names to scorers; "
              "its first metric is the objective.");
  // The order of the mapping matters: its first key names the column that steers the swarm, and
  // other metrics are only recorded.
  py::object first = py::list(scoring.attr("keys")())[0];
  py::str objective = tune::fmt("mean_test_%s", first);

  py::object topology = make_topology();
  py::dict kw;
  kw["n_particles"] = self.attr("n_particles");
  kw["dimensions"] = self.attr("dimensions");
  kw["options"] = self.attr("options");
  kw["bounds"] = self.attr("bounds");
  py::object swarm = tk::lookup("pyswarms.backend.create_swarm")(**kw);
  py::object compute_pbest = tk::lookup("pyswarms.backend.compute_pbest");
  auto n = static_cast<std::size_t>(py::int_(self.attr("n_particles")).cast<long long>());
  long long n_iter = py::int_(self.attr("n_iter")).cast<long long>();
  bool verbose = py::bool_(self.attr("verbose"));

  // With n_iter at zero or below, the loop does not run and no candidate is evaluated.
  for (long long i = 0; i < n_iter; ++i) {
    if (verbose) py::print(py::str("Flock iteration {}.").format(i));
    py::object results = evaluate(self.attr("_get_params")(swarm.attr("position")));
    swarm.attr("current_cost") = costs_of(results, objective, n);
    // The personal bests are scored afresh, so both cost arrays come from this iteration's
    // evaluations. compute_pbest compares them particle by particle and needs both set first.
    results = evaluate(self.attr("_get_params")(swarm.attr("pbest_pos")));
    swarm.attr("pbest_cost") = costs_of(results, objective, n);
    py::tuple pbest = compute_pbest(swarm);
    swarm.attr("pbest_pos") = pbest[0];
    swarm.attr("pbest_cost") = pbest[1];
    auto cost = tk::view<double>(swarm.attr("pbest_cost"));
    double best = tk::to_float(swarm.attr("best_cost"));
    // The swarm's best position and cost are replaced together, and only when a personal best
    // improves on the best cost so far; otherwise both stay from an earlier iteration.
    if (flock::improves(cost.data, static_cast<std::size_t>(cost.size), best)) {
      py::tuple gbest = topology.attr("compute_gbest")(swarm);
      swarm.attr("best_pos") = gbest[0];
      swarm.attr("best_cost") = gbest[1];
    }
    // every fit so far failed: no best yet, so the velocity rule pulls towards the first particle
    if (py::len(swarm.attr("best_pos")) == 0 && n > 0)
      swarm.attr("best_pos") = swarm.attr("pbest_pos")[py::int_(0)].attr("copy")();
    // Velocity comes first because the position step adds it to the current position. Neither call
    // is passed the box, so a particle may step outside it; the geometry given to decode carries
    // the bounds. The move made in the last iteration is not evaluated.
    swarm.attr("velocity") = topology.attr("compute_velocity")(swarm);
    swarm.attr("position") = topology.attr("compute_position")(swarm);
  }
  return py::none();
}

// Opening part of the docstring of run(). It stops inside the parameter list because the binding
// below appends the metric, cv and random_state entries and then the return section, so new text
// must keep that order.
const char* const kRunHead =
    "Tune the model's hyper-parameters by a particle swarm.\n\n"
    "Each of n_iter iterations cross-validates the n_particles current positions and again\n"
    "the particles' personal bests (2 x n_iter x n_particles candidates in all) on copies of\n"
    "the model; the swarm moves towards the best mean score of the first metric. The model\n"
    "itself is never fitted and nothing is refitted.\n\n"
    "Parameters\n----------\n"
    "param_bounds : dict\n"
    "    The search space: parameter name to [low, high] (numbers, or two one-dimensional\n"
    "    numpy arrays of equal length for a vector parameter), or to the list of categories\n"
    "    of a parameter declared 'categorical', e.g.\n"
    "    {'alpha': [0.001, 1.0], 'max_iter': [100, 2000], 'selection': ['cyclic', 'random']}.\n"
    "param_types : dict, optional\n"
    "    Parameter name to 'int' or 'categorical'; any other parameter is real-valued, even\n"
    "    with integer bounds (a warning says so): an integer parameter such as max_depth needs\n"
    "    'int' here. A low above its high is refused.\n"
    "    E.g. {'max_iter': 'int', 'selection': 'categorical'}.\n"
    "dataset : str, default 'train'\n    The split to tune on: 'main', 'train', 'test' or an extra dataset.\n"
    "n_iter : int, default 10\n    Number of swarm iterations.\n"
    "n_particles : int, default 10\n    Number of particles.\n";

}  // namespace

PYBIND11_MODULE(flock, m) {
  m.doc() = "Hyper-parameter tuning by a particle swarm.";
  using tk::arg;
  using tk::Type;
  // the array, table and swarm libraries first, then the logging step, then the rest
  tk::import("numpy");
  tk::import("pandas");
  // Run at module load, so the logging clean-up around the import is done before a search can
  // start.
  load_swarm_library();
  py::object base = tk::lookup("sklearn.model_selection._search.BaseSearchCV");
  tune::load_front_modules();

  {
    // Deriving from scikit-learn's search base supplies fit(), which calls _run_search with the
    // evaluate_candidates function.
    tk::Class c(m, "FlockSearchCV", py::make_tuple(base));
    c.doc(
        "Particle-swarm search over a box of real, integer, vector and categorical\n"
        "hyper-parameters, cross-validated by scikit-learn's search base.\n\n"
        "param_bounds maps each parameter to [low, high] (or, declared 'categorical' in\n"
        "param_types, to its categories); scoring must be a mapping whose first metric is\n"
        "the objective. random_state seeds numpy's global random generator.");
    c.def("__init__",
          tune::search_params({arg("estimator"), arg("param_bounds"), arg("n_iter", 10).kwonly(),
                               arg("n_particles", 10).kwonly(), arg("param_types", py::none()).kwonly()}),
          [ref = c.ref()](tk::Call& call) {
            py::object self = call.self();
            // These fields go on the object first because _init_flock reads the bounds and types
            // from it. random_state is stored here since init_search_base() does not pass it on.
            for (const char* f : {"param_bounds", "param_types", "n_iter", "n_particles", "random_state"})
              py::setattr(self, f, call.raw[f]);
            // Working out the box now makes unusable bounds fail at construction, before any model
            // is fitted.
            self.attr("_init_flock")();
            tune::init_search_base(ref, call);
            return py::object(py::none());
          });
    // The methods are bound under these names because they are looked up on the object: the
    // constructor calls _init_flock and run_search() calls _get_params.
    c.def("_init_flock", {}, init_flock, "Compute the swarm's coordinate box from param_bounds.");
    c.def("_get_params", {arg("position")}, get_params,
          "Decode a matrix of positions (one row per particle) into candidate dictionaries.");
    c.def("_run_search", {arg("evaluate_candidates")}, run_search, "Run the swarm (scikit-learn's search hook).");
    c.finish();
  }

  {
    tk::Class c(m, "ModelTuneFlock");
    c.doc("Particle-swarm tuning of one model on one dataset.");
    tune::def_front_init(c, "model_tune_flock");
    c.def(
        "run",
        {arg("param_bounds").typed(Type::Dict), arg("param_types", py::none()).typed(Type::Dict),
         arg("dataset", "train").typed(Type::Str), tk::with_limits(arg("n_iter", 10).typed(Type::Int)),
         tk::with_limits(arg("n_particles", 10).typed(Type::Int)), arg("metric", py::none()), arg("n_jobs", py::none()).typed(Type::Int),
         arg("cv", py::none()), arg("random_state", 0).typed(Type::Int)},
        [](tk::Call& call) -> py::object {
          // The search class is named by its dotted path and looked up at call time. The false
          // selects the table built from separate columns, which keeps the heading mean_fit_time,
          // matching the name given to result_doc below. verbose is not forwarded, so the search
          // keeps its default of 0.
          return tune::run_front(call, {"model_tune_flock", "HPO (Flock Search)", false},
                                 {"tarsic.models.tune.flock.FlockSearchCV", "param_bounds",
                                  {"param_bounds", "param_types", "n_iter", "n_particles"}, {"random_state"}, nullptr});
        },
        (std::string(kRunHead) + tune::kMetricCvDoc +
         "random_state : int, default 0\n    Seeds numpy's global random generator, from which the swarm draws.\n"
         "\nReturns\n-------\n" +
         tune::result_doc("model_tune_flock", "one row per evaluated candidate", "mean_fit_time"))
            .c_str());
    c.finish();
  }
}
