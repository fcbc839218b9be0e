// The model zoo: a dataset's named models, trained on "train", scored on
// "train" and "test" with the task's metrics, ranked on a leaderboard, and
// registered in, reloaded from and deleted from the local tracking store.
#include <tarsic_tk/files.hpp>
#include <tarsic_tk/toolkit.hpp>
#include <tarsic_tk/store.hpp>

#include "binary_target.hpp"
#include "zoo_names.hpp"
#include "wrappers/builtin/model_support.hpp"

#include <cmath>
#include <map>
#include <string>

namespace py = pybind11;
namespace tk = tarsic::tk;

namespace {

// Implements the Python class StudioModelZoo as free functions that read self and their arguments
// from a tk::Call, and binds them at the end. All state lives on the Python object: dataset and
// models under mangled private names, scores in run_logs, and the tracking client and experiment
// id set during construction. add_model fills the models, train fits one and writes its record
// into run_logs, and leaderboard turns those records into a table. register passes a model to
// _register_model, which stores it as a file of a run and creates a version pointing there;
// load_registered_model follows that pointer back to the file.
const char* kCls = "_StudioModelZoo";

// Python stores an attribute written self.__dataset inside a class under the mangled name, so the
// field "dataset" is read here as _StudioModelZoo__dataset. init must set the same spelling, since
// nothing ties the two together at compile time.
py::object priv(py::handle self, const char* field) {
  return self.attr((std::string(kCls) + "__" + field).c_str());
}

py::object constant(const char* name) { return tk::import("tarsic.utils.constants").attr(name); }

// Separates a refusal by the tracking library from any other Python error. Callers turn the first
// into a fallback or a clearer message and rethrow the rest unchanged.
bool is_mlflow_error(py::error_already_set& e) {
  return e.matches(tk::lookup("mlflow.exceptions.MlflowException"));
}

std::string text(py::handle v) { return py::str(v).cast<std::string>(); }

// Register names become file names in the store: no separators, no NUL, no dot folders.
void check_register_name(py::handle name) {
  // A value that is not a string, None included, passes here without a check. write_registration
  // repeats the call after its own type check, because a default name taken from the zoo reaches
  // it only then.
  if (!py::isinstance<py::str>(name)) return;
  tk::store::check_name(text(name), "register name");
}

// Floors to whole seconds, so a time ending in 59.9 seconds prints as 59 and is not rounded up. A
// short fit can therefore show equal start and end texts while its Duration keeps the fraction.
std::string clock_text(double t) {
  py::object local = tk::lookup("time.localtime")(static_cast<long long>(std::floor(t)));
  return text(tk::lookup("time.strftime")("%Y-%m-%d %H:%M:%S", local));
}

// --------------------------------------------------------------- zoo

py::object init(tk::Call& c) {
  // The order matters: experiment_name must be set before _init_mlflow runs, because that method
  // reads it from self to create or find the experiment.
  py::object self = c.self();
  py::setattr(self, "_StudioModelZoo__dataset", c["dataset"]);
  // Without models each zoo gets a dict of its own; otherwise the given mapping is stored, and
  // add_model writes into it.
  py::setattr(self, "_StudioModelZoo__models", c.none("models") ? py::dict() : c["models"]);
  py::setattr(self, "random_state", c["random_state"]);
  py::object experiment_name = c["experiment_name"];
  if (experiment_name.is_none()) {
    if (!c.none("name")) {
      experiment_name = c["name"];
    } else {
      std::string id = text(tk::lookup("uuid.uuid4")());
      // The first eight characters of a uuid4 text end just before its first dash, so
      // "3f2a9c1e-..." gives "modelzoo-3f2a9c1e". Unnamed zoos thus get separate experiments in
      // practice.
      experiment_name = py::str("modelzoo-" + id.substr(0, 8));
    }
  }
  py::setattr(self, "experiment_name", experiment_name);
  self.attr("_init_mlflow")();
  py::setattr(self, "run_logs", py::dict());
  return py::none();
}

// Accepts a model by its type alone, whatever the task. Everything else raises ModelNotSupported,
// and the task only picks which wrapper functions the message suggests; a task that is neither
// regression nor classification lists all four.
py::object validate_model(tk::Call& c) {
  py::object self = c.self();
  py::object model = c["model"];
  if (py::isinstance(model, tk::lookup("tarsic.models.base.ModelBase"))) return py::none();
  py::object task = priv(self, "dataset").attr("task_type");
  std::string hint;
  if (task.equal(constant("REGRESSION")))
    hint = "tarsic_sklearn_regressor or tarsic_arbitrary_regressor";
  else if (task.equal(constant("CLASSIFICATION")))
    hint = "tarsic_sklearn_classifier or tarsic_arbitrary_classifier";
  else
    hint = "tarsic_sklearn_regressor, tarsic_sklearn_classifier, tarsic_arbitrary_regressor or "
           "tarsic_arbitrary_classifier";
  tk::raise(tk::lookup("tarsic.exceptions.ModelNotSupported"),
            "Model not supported. Make sure to wrap your model using tarsic.models.wrappers.api." + hint);
}

py::object add_model(tk::Call& c) {
  py::object self = c.self();
  py::object model = c["model"];
  py::object name = c["name"];
  // The model's own name is checked here because it did not pass through the argument checks that
  // cover an explicit name.
  if (name.is_none()) {
    name = model.attr("name");
    tk::check_type(name, "name", tk::Type::Str, true);
  }
  py::dict models = priv(self, "models");
  bool replace = py::bool_(c["replace"]);
  // A taken name is refused before the model itself is looked at, and nothing has been changed by
  // then. With replace true the type check still runs before the old scores are dropped, so a
  // rejected replacement leaves the old model and its record intact.
  if (!replace && models.contains(name))
    tk::raise(PyExc_NameError, "Model name " + text(name) + " exists, please provide a new name.");
  self.attr("_StudioModelZoo__validate_model")(model);
  // the old model's scores must not stand for the new one
  if (models.contains(name)) {
    py::dict logs = self.attr("run_logs");
    // PyDict_DelItem sets a KeyError for a missing key, hence the contains test before it: a model
    // that was added but never trained has no record.
    if (logs.contains(name)) PyDict_DelItem(logs.ptr(), name.ptr());
  }
  // Assigning to an existing key keeps its place in the dict, so a replaced model keeps its
  // position in list_model_names and train_all.
  models[name] = model;
  return py::none();
}

// Looks the name up first so that an unknown one gives a ValueError with the name in it instead of
// a bare KeyError. train and register both fetch their model through this method.
py::object get_model(tk::Call& c) {
  py::dict models = priv(c.self(), "models");
  py::object name = c["name"];
  if (!models.contains(name)) throw py::value_error("Model " + text(name) + " not found");
  return models[name];
}

using tarsic::models::check_binary_target;

// The kind of model a task takes: "classifier" or "regressor", the other kind
// a mistake that would fail only at scoring, inside the library.
void check_model_kind(py::handle dataset, py::handle model, py::handle name) {
  py::object task = dataset.attr("task_type");
  const bool classification = task.equal(constant("CLASSIFICATION"));
  // With any other task type there is no expected kind, so the check does not apply.
  if (!classification && !task.equal(constant("REGRESSION"))) return;
  py::object wanted = tk::lookup(classification ? "sklearn.base.is_classifier" : "sklearn.base.is_regressor");
  py::object other = tk::lookup(classification ? "sklearn.base.is_regressor" : "sklearn.base.is_classifier");
  // Only a clear mismatch is an error: the model must fail the wanted test and pass the opposite
  // one. An estimator that scikit-learn places in neither group goes on to the fit.
  if (py::bool_(wanted(model)) || !py::bool_(other(model))) return;
  std::string cls = text(py::type::of(model).attr("__name__"));
  const std::string from = classification ? "Regressor" : "Classifier", to = classification ? "Classifier" : "Regressor";
  std::string twin;
  // These two class names do not differ by a Regressor or Classifier ending, so the suffix swap
  // below could not pair them.
  if (cls == "KvElasticNet" || cls == "KvLogisticRegression") {
    twin = classification ? "KvLogisticRegression" : "KvElasticNet";
  } else if (cls.size() > from.size() && cls.compare(cls.size() - from.size(), from.size(), from) == 0) {
    // Swaps the ending to suggest a counterpart: for a classification task "FooRegressor" has 12
    // characters, loses the last 9 and becomes "FooClassifier". The name is kept only if
    // tarsic.models really has it, so the message does not send the user to a class that does not
    // exist; otherwise the generic wrapper is named.
    twin = cls.substr(0, cls.size() - from.size()) + to;
    if (!py::hasattr(tk::import("tarsic.models"), twin.c_str())) twin.clear();
  }
  if (twin.empty()) twin = classification ? "KvSKLearnClassifier around a scikit-learn classifier"
                                          : "KvSKLearnRegressor around a scikit-learn regressor";
  tk::raise(PyExc_ValueError, "Model " + py::repr(name).cast<std::string>() + " (" + cls + ") is a " +
                                  (classification ? "regressor" : "classifier") + ", and the task of dataset " +
                                  py::repr(dataset.attr("name")).cast<std::string>() + " is " + text(task) +
                                  ": use a " + (classification ? "classifier" : "regressor") + ", such as " + twin +
                                  ", or set the task with set_task_type.");
}

// What training needs of the dataset, said in its own terms before the fit:
// a target, numbers in every feature, and for classification a 0/1 target.
void check_training_input(py::handle dataset, py::handle model, py::handle name, py::handle X, py::handle y) {
  // a stand-in dataset that keeps no role names is taken at its word
  py::object target = py::getattr(dataset, "target_feature_name", py::str("the target"));
  // Comes before the model and label checks, since without a target the later ones would report a
  // confusing consequence instead of the cause.
  if (target.is_none() || y.is_none())
    tk::raise(PyExc_ValueError, "Dataset " + py::repr(dataset.attr("name")).cast<std::string>() +
                                    " has no target (set_target(None) removes it): name the target column with "
                                    "set_target before training.");
  check_model_kind(dataset, model, name);
  // The 0/1 rule concerns classification alone; a regression target needs no further check here.
  if (!py::object(dataset.attr("task_type")).equal(constant("CLASSIFICATION"))) return;
  try {
    // A failed label check is rethrown as it is unless the distinct values look continuous. In
    // that case the original message is extended with the likely cause, a numeric target inferred
    // as categorical, and the calls that correct it.
    check_binary_target(y);
  } catch (py::value_error& e) {
    py::object values = tk::lookup("pandas.unique")(tk::lookup("numpy.asarray")(y).attr("ravel")());
    if (!tarsic::models::continuous_labels(values)) throw;
    // a fraction in a target typed categorical: its type was guessed from too few rows
    py::object raw = py::getattr(dataset, "raw_data", py::none());
    // The row count is added only when the dataset offers raw_data, so a dataset without it still
    // gets the rest of the message.
    std::string rows = raw.is_none() ? std::string() : " of " + std::to_string(py::len(raw)) + " rows";
    tk::raise(PyExc_ValueError,
              std::string(e.what()) + " The target " + py::repr(target).cast<std::string>() +
                  " holds fractions, but its type was inferred as categorical from the few distinct values" + rows +
                  ", which made the task classification: for a regression, call set_feature_type(" +
                  py::repr(target).cast<std::string>() + ", 'numerical') and set_target(" +
                  py::repr(target).cast<std::string>() + "), or set_task_type('Regression').");
  }
}

// A fit that failed on text (a library's "could not convert string to float:
// 'east'", or a wrapper's "column 1") names the dataset's column and the step that encodes it; a model
// that encodes text itself never gets here.
void name_text_column(py::error_already_set& e, py::handle dataset, py::handle X) {
  py::object a = tk::lookup("numpy.asarray")(X);
  const std::string kind = text(a.attr("dtype").attr("kind"));
  // Only object, unicode and byte arrays can hold text; for a numeric matrix the fit failed for
  // another reason and train rethrows the original error.
  if (kind != "O" && kind != "U" && kind != "S") return;
  // a library's words, or a wrapper's own check that read the matrix without its names
  const std::string why = text(e.value());
  if (why.find("string") == std::string::npos && why.find("holds text values") == std::string::npos)
    return;  // another fault of the fit
  try {
    // Runs the matrix check again, this time with the dataset's column names, purely to obtain an
    // error that names the column. If the check finds nothing to object to, the function returns
    // and the caller rethrows the fit's own error.
    tarsic::models::checked_matrix(a, true, py::getattr(dataset, "feature_names", py::none()));
  } catch (py::error_already_set& named) {
    if (!named.matches(PyExc_ValueError)) throw;
    std::string msg = py::str(named.value());
    // raise_from sets the new ValueError with the fit's error as its cause, and the throw after it
    // picks up that pending Python error. The user sees the column name first and can still read
    // the library's original message.
    py::raise_from(e, PyExc_ValueError, msg.c_str());
    throw py::error_already_set();
  }
}

// The training matrix as the model takes it: a table of the dataset's feature
// names for a model that names its effects after the columns it is fitted on
// (`_names_from_fit_table`); the plain matrix for the others, whose later
// predictions on matrices would otherwise warn of missing column names.
py::object fit_table(py::handle model, py::handle dataset, py::object X) {
  // The marker is looked up with a default of false, so models that do not define it receive the
  // matrix unchanged.
  if (!py::bool_(py::getattr(model, "_names_from_fit_table", py::bool_(false))).cast<bool>()) return X;
  if (py::hasattr(X, "columns")) return X;
  py::object names = py::getattr(dataset, "feature_names", py::none());
  py::tuple shape = tk::lookup("numpy.shape")(X);
  // Names are attached only when they match the matrix exactly: a matrix of shape (100, 5) with 4
  // names is returned as it is, because pandas would reject the mismatch and hide any real error
  // of the fit.
  if (names.is_none() || py::len(shape) != 2 || py::len(names) != shape[1].cast<std::size_t>()) return X;
  py::dict kw;
  kw["columns"] = py::list(names);
  // Asks pandas to wrap the existing array where it can, which avoids a second copy of a large
  // training matrix.
  kw["copy"] = false;
  return tk::lookup("pandas.DataFrame")(X, **kw);
}

// Works in a fixed order: fetch both splits, check the input, fit, score, and store the record
// last. Everything before the fit is cheap by comparison, so a bad name, split or target is
// reported before time is spent on training.
py::object train(tk::Call& c) {
  py::object self = c.self();
  py::object dataset = priv(self, "dataset");
  py::object task = dataset.attr("task_type");
  py::object metrics = py::none();
  if (task.equal(constant("REGRESSION")))
    metrics = constant("REGRESSION_METRICS");
  else if (task.equal(constant("CLASSIFICATION")))
    metrics = constant("CLASSIFICATION_METRICS");
  py::dict record;
  py::object name = c["name"];
  py::object model = self.attr("get_model")(name);

  py::dict kw_train, kw_test;
  kw_train["dataset"] = "train";
  kw_test["dataset"] = "test";
  // exactly three items each: features, target, weights
  py::object train_xyw = dataset.attr("get_X_y_data")(**kw_train);
  // The length is checked before unpacking so that a dataset returning two items gives a message
  // with the count instead of an index error.
  auto [x_train, y_train, w_train] = [&] {
    py::tuple t = py::tuple(train_xyw);
    if (py::len(t) != 3)
      throw py::value_error("get_X_y_data must give (X, y, sample_weight), got " + std::to_string(py::len(t)) +
                            " items");
    return std::make_tuple(py::object(t[0]), py::object(t[1]), py::object(t[2]));
  }();
  // The test split is fetched before the fit although only scoring needs it, so a dataset that
  // cannot supply it fails early.
  py::tuple test_t = py::tuple(dataset.attr("get_X_y_data")(**kw_test));
  if (py::len(test_t) != 3)
    throw py::value_error("get_X_y_data must give (X, y, sample_weight), got " + std::to_string(py::len(test_t)) +
                          " items");
  py::object x_test = test_t[0], y_test = test_t[1], w_test = test_t[2];

  check_training_input(dataset, model, name, x_train, y_train);

  py::object clock = tk::lookup("time.time");
  // The clock runs around the fit, including the conversion in fit_table, and stops before
  // scoring. Duration is therefore not affected by the number of metrics.
  double start = tk::to_float(clock());
  py::dict fkw;
  fkw["sample_weight"] = w_train;
  try {
    model.attr("fit")(fit_table(model, dataset, x_train), y_train, **fkw);
  } catch (py::error_already_set& e) {
    // Only a ValueError can be about text in a column. name_text_column either throws a better
    // error or returns, and in the second case the throw below passes on the original.
    if (e.matches(PyExc_ValueError)) name_text_column(e, dataset, x_train);
    throw;
  }
  double end = tk::to_float(clock());
  record["start_time"] = clock_text(start);
  record["end_time"] = clock_text(end);
  record["Duration"] = py::float_(end - start);
  if (metrics.is_none())
    throw py::value_error("Task type " + text(py::repr(task)) + " is not supported.");

  py::object scorer_funcs = tk::lookup("tarsic.utils.metric_utils.get_scorer_funcs");
  // one prediction per split and family of metric, shared by its metrics
  std::map<std::string, py::object> cache;
  // The key joins split and family, so metrics of one family share a prediction while train and
  // test stay apart. Three metrics of one family cost two predictions instead of six. A function
  // without a family is called each time, as nothing says its result can be shared.
  auto predict = [&cache](py::object func, const char* split, py::object X) {
    py::object family = py::getattr(func, "family", py::none());
    if (family.is_none()) return func(X);
    std::string key = std::string(split) + "|" + text(family);
    auto it = cache.find(key);
    if (it != cache.end()) return it->second;
    py::object p = func(X);
    cache.emplace(key, p);
    return p;
  };
  for (auto metric : metrics) {
    // scorer_funcs gives several functions per metric; the one at index 1 computes the score and
    // the one at index 2 makes the prediction it expects. The score is called by keyword, so the
    // names y, prediction and sample_weight are part of that agreement.
    py::tuple funcs = py::tuple(scorer_funcs(model, metric));
    py::object score = funcs[1], pred = funcs[2];
    py::dict a;
    a["y"] = y_train;
    a["prediction"] = predict(pred, "train", x_train);
    a["sample_weight"] = w_train;
    record[py::str("train " + text(metric))] = score(**a);
    py::dict b;
    b["y"] = y_test;
    b["prediction"] = predict(pred, "test", x_test);
    b["sample_weight"] = w_test;
    record[py::str("test " + text(metric))] = score(**b);
  }
  py::dict logs = self.attr("run_logs");
  // The record is stored only when every score is in. An exception earlier leaves run_logs
  // untouched, including an older record of this name. Overwriting an existing key keeps its
  // place, so retraining does not move the model's row in the leaderboard.
  logs[name] = record;
  return py::none();
}

py::object train_all(tk::Call& c) {
  py::object self = c.self();
  py::dict models = priv(self, "models");
  // This is a live view of the zoo's dict, not a snapshot: adding or removing a model while the
  // loop runs makes Python raise an error about the changed size.
  py::object items = models.attr("items")();
  if (!py::bool_(c["silent"])) {
    py::dict kw;
    kw["leave"] = true;
    items = tk::lookup("tqdm.tqdm")(items, **kw);
  }
  // Taken from self, so a subclass that overrides train has its version used for every model here
  // too.
  py::object train_fn = self.attr("train");
  for (auto pair : items) {
    py::object name = py::reinterpret_borrow<py::object>(pair)[py::int_(0)];
    try {
      train_fn(name);
    } catch (py::error_already_set& e) {
      // the models before it stay trained; the user must learn which one failed
      std::string msg = "Training the model " + py::repr(name).cast<std::string>() + " failed: " +
                        py::str(e.value()).cast<std::string>();
      // The RuntimeError names the model and keeps the model's own error as its cause. The throw
      // that follows hands the error just set to the caller and ends the loop, so later models are
      // not trained.
      py::raise_from(e, PyExc_RuntimeError, msg.c_str());
      throw py::error_already_set();
    }
  }
  return py::none();
}

py::object leaderboard(tk::Call& c) {
  // A DataFrame built from a dict of records has one column per model; the transpose makes the
  // models rows and the scores columns.
  py::object table = tk::lookup("pandas.DataFrame")(c.self().attr("run_logs")).attr("T");
  // the scores first, then the fit time and its clock: a printed board cut to its
  // first columns still shows what ranks the models
  py::list scores, timing;
  const char* const times[] = {"Duration", "start_time", "end_time"};
  for (auto col : table.attr("columns")) {
    bool is_time = false;
    for (const char* t : times) is_time = is_time || py::str(col).cast<std::string>() == t;
    if (!is_time) scores.append(col);
  }
  for (const char* t : times)
    if (py::bool_(table.attr("columns").attr("__contains__")(t))) timing.append(t);
  // Before any training the table has no columns, timing is empty and the reordering is skipped,
  // so the board is simply an empty table.
  if (py::len(timing)) table = table[scores + timing];
  // Without order_by the rows stay in the order of run_logs.
  if (!c.none("order_by")) {
    py::dict kw;
    kw["ascending"] = c["ascending"];
    table = table.attr("sort_values")(c["order_by"], **kw);
  }
  return table;
}

py::object init_mlflow(tk::Call& c) {
  py::object self = c.self();
  py::module_ mlflow = tk::import("mlflow");
  py::object uri = tk::lookup("tarsic.utils.mlflow.get_mlflow_config")()[py::int_(1)];
  // The store is opened before the client is made, because MlflowClient without arguments takes
  // the tracking address in force when it is constructed.
  tk::store::open(uri);
  py::setattr(self, "mlflow_client", tk::lookup("mlflow.MlflowClient")());
  py::setattr(self, "mlflow_tag", constant("TARSIC_MODEL_TAG"));
  py::object name = self.attr("experiment_name");
  try {
    py::dict tags;
    tags["register_purpose"] = "True";
    py::dict kw;
    kw["tags"] = tags;
    // Creating comes first and a refusal by the library leads to reuse: if the experiment name is
    // taken, the existing experiment is looked up and its id kept. Two zoos with the same
    // experiment name therefore share one experiment.
    py::setattr(self, "experiment_id", mlflow.attr("create_experiment")(name, **kw));
  } catch (py::error_already_set& e) {
    if (!is_mlflow_error(e)) throw;
    mlflow.attr("set_experiment")(name);
    py::setattr(self, "experiment_id", mlflow.attr("get_experiment_by_name")(name).attr("experiment_id"));
  }
  return py::none();
}

// --------------------------------------------------------------- registry

py::object register_model(tk::Call& c, py::handle default_tags) {
  py::object self = c.self();
  py::object name = c["name"];
  py::object register_name = c["register_name"];
  // Checks the name that will really be used, the register name or else the zoo name, before the
  // model is fetched or the store is touched.
  check_register_name(register_name.is_none() ? name : register_name);
  py::object model = self.attr("get_model")(name);
  py::object tags = c["tags"];
  // the shared default mapping must not collect the tags of earlier calls
  if (tags.is(default_tags))
    tags = py::dict();
  py::dict kw;
  kw["name"] = name;
  kw["model"] = model;
  kw["register_name"] = register_name;
  kw["description"] = c["description"];
  kw["tags"] = tags;
  // Always passing the zoo's experiment id means versions made through register get a source of
  // the form "experiment/run", and that a given run_id is checked against this experiment.
  kw["experiment_id"] = self.attr("experiment_id");
  kw["run_id"] = c["run_id"];
  self.attr("_register_model")(**kw);
  return py::none();
}

// Writes in the order run, model file, registered name, version, so that a version is created only
// after the file it points to. A run made here is discarded if the steps up to the file fail; a
// run supplied by the caller is not discarded.
py::object write_registration(tk::Call& c) {
  py::object self = c.self();
  py::object client = self.attr("mlflow_client");
  py::object register_name = c["register_name"];
  if (register_name.is_none()) {
    register_name = c["name"];
    tk::check_type(register_name, "name", tk::Type::Str, true);
  }
  check_register_name(register_name);
  py::object experiment_id = c["experiment_id"];
  py::object run_id = c["run_id"];
  // a version whose run lies in another experiment could never be loaded
  if (!run_id.is_none()) {
    py::object owner = client.attr("get_run")(run_id).attr("info").attr("experiment_id");
    py::object expected = experiment_id.is_none() ? self.attr("experiment_id") : experiment_id;
    // Compared as text, so that an id held as a number in one place and as a string in another
    // still matches.
    if (text(owner) != text(expected))
      throw py::value_error("Run " + text(run_id) + " belongs to experiment " + text(owner) +
                            ", not to the model zoo's experiment " + text(expected) + ".");
  }
  py::object dataset_name = self.attr("_StudioModelZoo__dataset").attr("name");
  py::object tags = c["tags"];
  if (tags.is_none()) tags = py::dict();
  // Set after the caller's tags are in place, so it replaces a "dataset" tag they supplied.
  // delete_registered_model selects versions by this tag, which is why it must hold the zoo's
  // dataset name.
  tags[py::str("dataset")] = dataset_name;
  std::string what = "Registering the model " + py::repr(register_name).cast<std::string>();
  return tk::store::guarded(what, [&]() -> py::object {
  py::object new_run = py::none();
  if (run_id.is_none()) {
    // new_run stays None when the caller named a run; the later steps use that to tell whether the
    // run is theirs to discard or to mark as finished.
    new_run = client.attr("create_run")(self.attr("experiment_id"));
    run_id = new_run.attr("info").attr("run_id");
    tk::check_type(run_id, "run_id", tk::Type::Str, true);
  }
  try {
    // Done before anything is written into the run. Its failure removes a run created a moment ago
    // and passes the error on.
    tk::store::check_inside_home(new_run.is_none() ? client.attr("get_run")(run_id) : new_run, what);
  } catch (...) {
    if (!new_run.is_none()) tk::store::discard_run(client, new_run);
    throw;
  }
  {
    py::object tmp = tk::lookup("tempfile.TemporaryDirectory")();
    py::object folder = tmp.attr("__enter__")();
    try {
      // The file name is a contract with load_model, which looks for the registered name plus
      // ".pkl" among the run's artifacts: "churn" is saved and later sought as "churn.pkl". This
      // is also why check_register_name must have passed.
      std::string path = text(folder) + "/" + text(register_name) + ".pkl";
      c.get("model").attr("save")(path);
      client.attr("log_artifact")(run_id, path);
    } catch (...) {
      // C++ has no with statement, so the temporary folder is cleaned up by hand on the failing
      // path here and on the normal path below.
      tmp.attr("cleanup")();
      // a run without its model file would only clutter the store
      if (!new_run.is_none()) {
        try {
          // An error while discarding the run is swallowed on purpose, so that the throw below
          // reports why saving or logging failed.
          tk::store::discard_run(client, new_run);
        } catch (py::error_already_set&) {
        }
      }
      throw;
    }
    tmp.attr("cleanup")();
  }
  try {
    py::dict rtags;
    rtags["artifact_type"] = self.attr("mlflow_tag");
    rtags["experiment_id"] = experiment_id;
    py::dict kw;
    kw["tags"] = rtags;
    // The library refuses a name that is already registered, and that is the normal case for a
    // second version: the error is ignored and the version is added to the existing entry.
    client.attr("create_registered_model")(register_name, **kw);
  } catch (py::error_already_set& e) {
    if (!is_mlflow_error(e)) throw;  // already registered: add a version
  }
  // For run "ab12" this gives "runs:/ab12", or "3/ab12" with experiment "3". Split at "/", both
  // forms have the run id as their second piece, and load_model depends on that.
  std::string source = experiment_id.is_none() ? "runs:/" + text(run_id) : text(experiment_id) + "/" + text(run_id);
  py::dict vkw;
  vkw["description"] = c["description"];
  vkw["tags"] = tags;
  tk::store::checkpoint("model artifact written");
  client.attr("create_model_version")(register_name, source, run_id, **vkw);
  // the version exists only once its file is in place; the run we made is complete now
  if (!new_run.is_none()) client.attr("set_terminated")(run_id);
  return py::none();
  });
}

py::object load_model(tk::Call& c) {
  py::object self = c.self();
  py::object name = c["name"];
  check_register_name(name);
  py::object client = self.attr("mlflow_client");
  py::object latest;
  {
    // The Python context manager is entered and left by hand, so the warning filter must be
    // restored on the error path as well as after success.
    py::object guard = tk::lookup("warnings.catch_warnings")();
    guard.attr("__enter__")();
    tk::lookup("warnings.simplefilter")("ignore", tk::lookup("builtins.FutureWarning"));
    try {
      py::dict kw;
      kw["name"] = name;
      // Runs even when a version is given, so an unknown name is reported as such before the
      // version is looked up. The call is deprecated in MLflow, hence the silenced FutureWarning.
      latest = client.attr("get_latest_versions")(**kw);
    } catch (py::error_already_set& e) {
      guard.attr("__exit__")(py::none(), py::none(), py::none());
      if (is_mlflow_error(e)) throw py::value_error("Cannot find registered model " + text(name) + ".");
      throw;
    }
    guard.attr("__exit__")(py::none(), py::none(), py::none());
  }
  py::object version = c["version"];
  py::object uri;
  if (version.is_none()) {
    version = latest[py::int_(0)].attr("version");
    tk::check_type(version, "version", tk::Type::Int, true);
    uri = client.attr("get_model_version_download_uri")(name, version);
  } else {
    try {
      uri = client.attr("get_model_version_download_uri")(name, version);
    } catch (py::error_already_set& e) {
      if (is_mlflow_error(e)) throw py::value_error("Cannot find registered dataset version " + text(version) + ".");
      throw;
    }
  }
  // Takes the run id from the stored source: "3/ab12" splits into "3" and "ab12", and "runs:/ab12"
  // into "runs:" and "ab12", so index 1 is right for both forms that write_registration produces.
  py::list pieces = py::str(uri).attr("split")("/");
  py::object run_id = pieces[1];
  // through the run's own address, so a version of another zoo's experiment
  // or of a moved home is read where its file is
  py::object path = tk::store::artifacts(client.attr("get_run")(run_id)) / py::str(text(name) + ".pkl");
  // Unpickling imports the classes the file refers to, so the modules of the saved model must be
  // importable in this process.
  py::object model = tk::with_file(path, "rb", [](py::object f) { return py::object(tk::lookup("pickle.load")(f)); });
  // The loaded model gets a name built from the registered name and version, so adding two
  // versions to a zoo without explicit names does not make them collide.
  py::setattr(model, "name", py::str(tarsic::models::loaded_model_name(text(name), text(version))));
  return model;
}

// RegistryReads calls this with format "records" and flat true and reads the keys "Name" and
// "Version" of each row, so these argument names and keys cannot change on their own.
py::object list_models(tk::Call& c) {
  py::object self = c.self();
  py::dict kw;
  kw["mlflow_client"] = self.attr("mlflow_client");
  kw["name"] = c["name"];
  kw["experiment_id"] = self.attr("experiment_id");
  kw["format"] = c["format"];
  kw["flat"] = c["flat"];
  return tk::lookup("tarsic.utils.registry.list_registered_models_")(**kw);
}

// Deletion is narrowed by dataset name, the same value write_registration stored as the "dataset"
// tag of each version.
py::object delete_model(tk::Call& c) {
  py::object self = c.self();
  py::dict kw;
  kw["mlflow_client"] = self.attr("mlflow_client");
  kw["name"] = c["name"];
  kw["dataset"] = c["dataset"];
  kw["experiment_id"] = self.attr("experiment_id");
  tk::lookup("tarsic.utils.registry.delete_registered_model_")(**kw);
  return py::none();
}

}  // namespace

PYBIND11_MODULE(studio_model_zoo, m) {
  m.doc() = "The model zoo of a dataset.";
  // These attributes make the names importable from this module. The functions above look the same
  // objects up by their full paths, so rebinding an attribute here does not change what they use.
  m.attr("mlflow") = tk::import("mlflow");
  m.attr("MlflowClient") = tk::lookup("mlflow.MlflowClient");
  m.attr("MlflowException") = tk::lookup("mlflow.exceptions.MlflowException");
  m.attr("tqdm") = tk::import("tqdm");
  m.attr("pd") = tk::import("pandas");
  m.attr("ModelBase") = tk::lookup("tarsic.models.base.ModelBase");
  m.attr("ModelNotSupported") = tk::lookup("tarsic.exceptions.ModelNotSupported");
  m.attr("get_mlflow_config") = tk::lookup("tarsic.utils.mlflow.get_mlflow_config");
  m.attr("get_scorer_funcs") = tk::lookup("tarsic.utils.metric_utils.get_scorer_funcs");
  m.attr("list_registered_models_") = tk::lookup("tarsic.utils.registry.list_registered_models_");
  m.attr("delete_registered_model_") = tk::lookup("tarsic.utils.registry.delete_registered_model_");

  using tk::arg;
  using tk::Type;
  py::object none = py::none();
  py::object Dict = tk::lookup("typing.Dict");
  py::object boolean = tk::lookup("builtins.bool");

  tk::Class c(m, "StudioModelZoo");
  c.doc(
      "The model zoo of one dataset.\n\n"
      "Holds named models, trains them on the dataset's 'train' split, scores them on\n"
      "'train' and 'test' with the task's metrics and ranks them on a leaderboard; it\n"
      "registers models in the local tracking store and reloads, lists and deletes them.\n\n"
      "Registered models are read back with the pickle reader: load only stores and files you\n"
      "trust.\n\n"
      "Parameters\n----------\n"
      "dataset : StudioDataSet\n    The dataset the models are trained and scored on.\n"
      "models : dict, optional\n    Name-to-model dictionary, kept as given (not copied).\n"
      "name : str, optional\n    Names the tracking experiment when experiment_name is not given.\n"
      "random_state : int, default 0\n"
      "experiment_name : str, optional\n"
      "    The tracking experiment; default the name, else 'modelzoo-' and 8 random hex digits.");

  c.def("__init__",
        {arg("dataset"), arg("models", none).typed(Type::Dict).annot(Dict), arg("name", none).typed(Type::Str),
         arg("random_state", 0).typed(Type::Int), arg("experiment_name", none).typed(Type::Str)},
        init);
  // Bound under its mangled name because add_model calls it through self. A change to the name
  // must be made in both places, and a mismatch shows only when a model is added.
  c.def("_StudioModelZoo__validate_model", {arg("model").annot("Union[str, ModelBase, BaseEstimator]")},
        validate_model);
  c.property("dataset", [](tk::Call& call) { return priv(call.self(), "dataset"); }, nullptr,
             "The dataset of the zoo.");
  c.property("models", [](tk::Call& call) { return priv(call.self(), "models"); }, nullptr,
             "The zoo's name-to-model dictionary itself.");
  c.def("add_model", {arg("model"), arg("name", none).typed(Type::Str), arg("replace", false).annot(boolean)},
        add_model,
        "Add a wrapped model under a name.\n\nParameters\n----------\nmodel : ModelBase\n"
        "    A tarsic model (a built-in model or a wrapper of an outside estimator).\n"
        "name : str, optional\n    The name in the zoo; default the model's own name.\n"
        "replace : bool, default False\n"
        "    Replace a model of that name; its scores are dropped until it is trained again.\n\nReturns\n"
        "-------\nNone\n\n"
        "Raises\n------\nNameError\n    The name is taken and replace is false.\n"
        "ModelNotSupported\n    The model is not a tarsic model wrapper.");
  // Building a list from the dict copies its keys, so callers may change the result without
  // affecting the zoo.
  c.def("list_model_names", {},
        [](tk::Call& call) { return py::object(py::list(priv(call.self(), "models"))); },
        "The names of the models, in the order they were added.\n\nReturns\n-------\nlist of str");
  c.def("get_model", {arg("name").typed(Type::Str)}, get_model,
        "The model held under a name.\n\nParameters\n----------\nname : str\n    The name in the zoo.\n\n"
        "Returns\n-------\nModelBase\n    The model itself (not a copy).\n\nRaises\n------\nValueError\n"
        "    \"Model <name> not found\" for a name that is not in the zoo.");
  c.def("train", {arg("name").typed(Type::Str)}, train,
        "Fit a model on the 'train' split and score it on 'train' and 'test'.\n\n"
        "The run record (start and end time, the fit time \"Duration\" in seconds, one train\n"
        "and one test score per metric of the task) is kept in `run_logs` under the name,\n"
        "replacing an earlier record of that name.\n\nParameters\n----------\nname : str\n"
        "    The name in the zoo.\n\nReturns\n-------\nNone\n\nRaises\n------\nValueError\n"
        "    \"Model <name> not found\", or a dataset without a train/test split.\nException\n"
        "    An error of the model's fit or of a score propagates; no record is kept.");
  c.def("train_all", {arg("silent", false).annot(boolean)}, train_all,
        "Train every model of the zoo, in the order they were added (see `train`).\n\nParameters\n"
        "----------\nsilent : bool, default False\n    True: no progress bar.\n\nReturns\n-------\nNone\n"
        "\nRaises\n------\nRuntimeError\n"
        "    \"Training the model <name> failed: ...\" for the first model that fails, with\n"
        "    the model's own error as its cause; the models before it keep their new\n"
        "    records, those after it are not trained.");
  c.def("leaderboard", {arg("order_by", none).typed(Type::Str), arg("ascending", false)}, leaderboard,
        "The run records as a table, one row per trained model, indexed by its name, in\n"
        "the order the models were first trained.\n\n"
        "The columns are the train and the test score of each metric of the task ('train\n"
        "AUC', 'test AUC', ...), then 'Duration' (the fit time in seconds), 'start_time'\n"
        "and 'end_time'.\n\nParameters\n----------\norder_by : str, optional\n"
        "    A column to sort by, highest first.\nascending : bool, default False\n"
        "    Sort lowest first.\n\nReturns\n-------\npandas.DataFrame\n\nRaises\n------\nKeyError\n"
        "    For an order_by that names no column.");
  // init reaches this method through self, as register does with _register_model below, so both
  // must stay bound under exactly these names even though they are internal.
  c.def("_init_mlflow", {}, init_mlflow);
  c.def("_register_model",
        {arg("name"), arg("model"), arg("register_name", none).typed(Type::Str),
         arg("description", none).typed(Type::Str), arg("tags", none).typed(Type::Dict),
         arg("experiment_id", none).typed(Type::Str), arg("run_id", none).typed(Type::Str)},
        write_registration);
  // One dict object serves both as the declared default and as the lambda's captured value.
  // register_model recognises an omitted argument by that identity and swaps in a fresh dict; a
  // separate empty dict here would defeat the test. An explicit None is let through and becomes a
  // new dict in write_registration.
  py::dict default_tags;
  c.def("register",
        {arg("name").typed(Type::Str), arg("register_name", none).typed(Type::Str),
         arg("description", none).typed(Type::Str), arg("tags", default_tags).typed(Type::Dict).nullable(),
         arg("run_id", none).typed(Type::Str)},
        [default_tags](tk::Call& call) { return register_model(call, default_tags); },
        "Register a model of the zoo as a new version in the tracking store.\n\n"
        "Parameters\n----------\nname : str\n    The zoo name of the model.\n"
        "register_name : str, optional\n    The registered model's name; default the zoo name. It\n"
        "    may not hold '/', '\\\\', a quote or NUL, nor be '.' or '..'.\n"
        "description : str, optional\n    The version's description.\n"
        "tags : dict, optional\n    Version tags; 'dataset' is set to the zoo's dataset name.\n"
        "run_id : str, optional\n    A run of the zoo's experiment to log into; default a new run.\n\n"
        "Returns\n-------\nNone\n\nRaises\n------\nValueError\n"
        "    For a name that is no model of the zoo, or a register name that cannot name a\n"
        "    file.");
  // RegistryReads passes name and version by keyword, or name alone by position, so both the names
  // and their order matter to it.
  c.def("load_registered_model", {arg("name").typed(Type::Str), arg("version", none).typed(Type::Int)},
        load_model,
        "Read a registered model version back, named '<name>-<version>'.\n\n"
        "The file is unpickled: load only stores and files you trust.\n\nParameters\n----------\n"
        "name : str\n    The registered name.\nversion : int, optional\n"
        "    The version; default the latest.\n\nReturns\n-------\nModelBase\n"
        "    The model; the zoo itself is not changed (add it with `add_model`).\n\n"
        "Raises\n------\nValueError\n    Unknown model name or version.");
  c.def("list_registered_models",
        {arg("name", none).typed(Type::Str), arg("format", "frame").typed(Type::Str),
         arg("flat", false).annot(boolean)},
        list_models,
        "The registered models of the store, of every zoo.\n\nParameters\n----------\n"
        "name : str, optional\n"
        "    None: one row per registered model with its latest version; a name: one row\n"
        "    per version of that model, newest first.\nformat : {'frame', 'records'}, default 'frame'\n"
        "    A table, or a list of row dicts.\nflat : bool, default False\n"
        "    With name None, one row per version of every model.\n\nReturns\n-------\n"
        "DataFrame with the columns 'Name', 'Version' and 'Tags', or a list of row dicts.");
  // The dataset has no default, so a caller must say whose versions are to go and cannot remove
  // those of other datasets by leaving it out.
  c.def("delete_registered_model", {arg("name").typed(Type::Str), arg("dataset").typed(Type::Str)},
        delete_model,
        "Delete the versions of a registered model that belong to a dataset (their tag\n"
        "'dataset'), with the runs no other version uses; the registered model goes when\n"
        "no version remains. An unknown name changes nothing.\n\nParameters\n----------\nname : str\n"
        "    The registered name.\ndataset : str\n"
        "    The dataset name the versions were registered with.\n\nReturns\n-------\nNone");
  c.finish();
}
