/*
 * Shared machinery for the explainer classes: it builds each class on TestBase, checks common
 * arguments, packs a run's outcome into a ValidationResult, and sends many modified copies of a
 * sample through a model in batches. In run_copies the caller's fill writes copies into a reused
 * buffer, ask passes the rows to the model, and take consumes the answer. Batch sizes come from a
 * BatchPlan, which starts from a weakly held record of models shared by all runs and writes its
 * verdict back once a timing settles it.
 */
#include "explainer.hpp"

namespace tarsic::testsuite::explain {

void check_sample_size(py::handle s) {
  if (s.cast<long long>() < 1) value_error("Argument 'sample_size' must be at least 1.");
}

py::object constant(const char* name) {
  return tk::lookup((std::string("tarsic.utils.constants.") + name).c_str());
}

bool regression_task(py::handle dataset, const char* what) {
  py::object task = dataset.attr("task_type");
  if (task.equal(constant("REGRESSION"))) return true;
  if (task.equal(constant("CLASSIFICATION"))) return false;
  tk::raise(PyExc_ValueError, std::string(what) + " explains regression and classification models only; the dataset's task type is " +
                                  py::repr(task).cast<std::string>() + ".");
}

py::object result(py::handle self, const tk::Call& call, py::object value, py::object table, py::object options) {
  py::dict kw;
  kw["key"] = self.attr("key");
  kw["data"] = self.attr("dataset").attr("name");
  // a plain estimator has no name: its class names it, as in the output checks
  kw["model"] = py::str(tarsic::utils::model_name(self.attr("model")));
  kw["inputs"] = call.inputs();
  kw["value"] = value;
  kw["table"] = table;
  kw["options"] = options;
  return tk::lookup("tarsic.utils.results.ValidationResult")(**kw);
}

py::object explainer_class(py::module_ m, const char* cls, const char* request, const char* title, const char* doc,
                     const char* run_doc, tk::Body run) {
  py::object base = tk::lookup("tarsic.testsuite.base.TestBase");
  tk::Class c(m, cls, py::make_tuple(base));
  c.doc(doc);
  // super has to start from this class, not from the type of self, or an instance of a subclass
  // would call this constructor again without end.
  tk::ClassRef ref = c.ref();
  std::string key = request, shown = title;
  c.def("__init__", {tk::arg("dataset"), tk::arg("model")}, [ref, key, shown](tk::Call& call) {
    py::object self = call.self();
    // The base constructor goes first, so the key and name set after it stand; result reads that
    // key later.
    tk::super(ref, self, "__init__")(call["dataset"], call["model"]);
    py::setattr(self, "key", py::str(key));
    py::setattr(self, "name", py::str(shown));
    return py::object(py::none());
  });
  c.def("run", make_params(find_request(request), true), std::move(run), run_doc);
  return c.finish();
}

py::object model_costs() {
  // Allocated once and never deleted: a static py::object would drop its reference at process
  // exit, when the interpreter may already be gone.
  static py::object* costs = new py::object(tk::lookup("weakref.WeakKeyDictionary")());
  return *costs;
}

void recall_cost(py::handle model, core::BatchPlan& plan) {
  try {
    py::object known = model_costs().attr("get")(model);
    if (!known.is_none()) plan.known(known.cast<bool>());
  } catch (py::error_already_set&) {
    // a model that cannot be held weakly or hashed is timed on every run
  }
}

void remember_cost(py::handle model, const core::BatchPlan& plan) {
  // An undecided plan has no verdict worth keeping; storing one would stop later runs from timing
  // the model.
  if (!plan.decided()) return;
  try {
    model_costs()[model] = py::bool_(plan.costly());
  } catch (py::error_already_set&) {
  }
}

void run_copies(py::handle model, const double* X, std::size_t n, std::size_t p, std::size_t copies,
                const Fill& fill, const Ask& ask, const Answer& take) {
  if (copies == 0 || n == 0) return;
  core::BatchPlan plan(n, n * p, copies);
  recall_cost(model, plan);
  // threads pay for themselves on the large batches of a costly model only: a
  // cache-sized batch is written faster than threads start
  const std::size_t budget = core::thread_budget();
  auto workers_for = [&](std::size_t copies_held) {
    return copies_held * n * p * sizeof(double) > core::kCacheBytes ? budget : std::size_t(1);
  };
  py::array_t<double> buffer;
  std::unique_ptr<core::CopyBuffer> slots;
  std::size_t held = 0;
  for (std::size_t first = 0; first < copies;) {
    const std::size_t count = plan.next(first);
    if (count > held) {
      // CopyBuffer writes into the array's memory, so both are replaced together, with room for
      // plan.most() copies to spare later batches a new allocation.
      held = std::max(count, plan.most());
      buffer = py::array_t<double>({static_cast<py::ssize_t>(held * n), static_cast<py::ssize_t>(p)});
      py::gil_scoped_release nogil;
      slots.reset();
      slots = std::make_unique<core::CopyBuffer>(X, n, p, held, buffer.mutable_data(), workers_for(held));
    }
    {
      // a model that predicts on every core would otherwise wait for one
      // thread writing its rows
      py::gil_scoped_release nogil;
      core::parallel_for(count, workers_for(count), [&](std::size_t c) { fill(*slots, first + c, c); });
    }
    py::array_t<double> rows = buffer;
    // Slots past count hold an earlier batch or nothing written, and this view hides them. With n
    // = 100, held = 8 and count = 3 the model gets 300 of the 800 rows.
    if (count < held) rows = buffer[py::slice(0, static_cast<py::ssize_t>(count * n), 1)].cast<py::array_t<double>>();
    // The clock covers the model call alone, not the filling, and its reading is used only until
    // the plan is decided.
    const auto start = std::chrono::steady_clock::now();
    py::object answer = ask(rows);
    if (!plan.decided()) {
      plan.took(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), count * n);
      remember_cost(model, plan);
    }
    take(answer, first, count);
    first += count;
  }
}

}  // namespace tarsic::testsuite::explain
