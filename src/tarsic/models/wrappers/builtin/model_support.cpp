/*
 * Turns user input into what a model can be fitted on, and attaches the scikit-learn style methods
 * to the Python classes of the built-in models. Two families are served: def_library_wrapper hands
 * the work to a library estimator held in `estimator`, while def_own_params with def_raw_outputs
 * or def_proba_outputs equips models fitted here. Data passes the input checks first, and bad
 * input raises a ValueError that names the argument or column. Classifier outputs depend on
 * binary_labels having stored classes_ at fit, since labels_of maps probabilities back through it.
 * The lambdas registered on a class outlive the def_ call, so they capture their settings by
 * value.
 */
#include "model_support.hpp"

namespace tarsic::models {

// Merges in order of precedence: positional arguments, then keywords, then defaults. A keyword
// replaces a positional value bound to the same name, and a default is used only when the key is
// absent, so an explicit None from the caller is kept.
py::object build_estimator(py::object cls, py::tuple args, py::dict kwargs, py::dict defaults) {
  py::dict kw;
  if (py::len(args) > 0) {
    // bind_partial accepts a call with required arguments left out, and yields names for the
    // positional values so that the defaults can be tested against them.
    py::object bound = tk::lookup("inspect.signature")(cls).attr("bind_partial")(*args);
    for (auto kv : py::dict(bound.attr("arguments"))) kw[kv.first] = kv.second;
  }
  for (auto kv : kwargs) kw[kv.first] = kv.second;
  for (auto kv : defaults)
    if (!kw.contains(kv.first)) kw[kv.first] = kv.second;
  return cls(**kw);
}

py::object column_names(py::handle X, py::object names) {
  py::object cols = py::getattr(X, "columns", py::none());
  if (!cols.is_none()) return py::list(cols);
  return names;
}

// A known name comes back in quotes and a bare position without them: with names ["age"], j = 0
// gives 'age' and j = 1 gives 1. checked_matrix reads the leading quote to tell the two apart.
std::string column_label(py::object names, long j) {
  if (!names.is_none() && j < static_cast<long>(py::len(names)))
    return "'" + py::str(names[py::int_(j)]).cast<std::string>() + "'";
  return std::to_string(j);
}

// The shape is checked first, then text, then missing values, then infinities, so the first
// problem in that order is the one reported. With allow_missing NaN passes, but an infinity is
// still refused.
py::array_t<double> checked_matrix(py::handle X, bool allow_missing, py::object names) {
  names = column_names(X, names);
  py::object a = np().attr("asarray")(X);
  if (py::len(a.attr("shape")) != 2)
    tk::raise(PyExc_ValueError, "X must be two-dimensional, got " + std::to_string(py::len(a.attr("shape"))) +
                                    " dimension(s).");
  long p = a.attr("shape")[py::int_(1)].cast<long>();
  std::string kind = py::str(a.attr("dtype").attr("kind"));
  // Float, integer, unsigned and boolean arrays skip the slow path. Anything else, such as the
  // object array that a table of mixed column types becomes, is converted column by column so that
  // an error can name the column.
  if (kind != "f" && kind != "i" && kind != "u" && kind != "b") {
    py::object to_numeric = tk::lookup("pandas.to_numeric");
    py::object frame = tk::lookup("pandas.DataFrame")(a);
    py::list cols;
    for (long j = 0; j < p; ++j) {
      py::dict kw;
      kw["errors"] = "coerce";
      py::object col = frame.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), j)];
      py::object num = to_numeric(col, **kw);
      // Coercion turns both text and missing entries into NaN, so a cell is bad only if it became
      // NaN without being missing before. "abc" is refused, None passes on as NaN for the later
      // check, and "3.5" is accepted as 3.5.
      py::object bad = num.attr("isna")().attr("__and__")(col.attr("notna")());
      if (py::bool_(bad.attr("any")())) {
        py::object first = col[bad].attr("iloc")[py::int_(0)];
        const std::string label = column_label(names, j);
        // The suggested call shows the column only when its name is known; for a bare position it
        // prints "..." instead.
        tk::raise(PyExc_ValueError, "X holds text values in column " + label + " (the first: " +
                                        py::repr(py::str(first)).cast<std::string>() +
                                        "); models take numbers: encode the column with the dataset's "
                                        "encode_categorical(features=" +
                                        (label[0] == '\'' ? label : std::string("...")) +
                                        ") and preprocess() before fitting.");
      }
      cols.append(num.attr("to_numpy")("float64"));
    }
    py::dict kw;
    kw["axis"] = 1;
    // numpy cannot stack an empty list, so a table without columns gets an explicit matrix of n
    // rows and 0 columns.
    a = p > 0 ? np().attr("stack")(cols, **kw) : np().attr("zeros")(py::make_tuple(a.attr("shape")[py::int_(0)], 0));
  }
  // Forces contiguous row-major doubles, converting integers and booleans on the way, so callers
  // may walk the buffer row by row.
  py::array_t<double> out = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(a);
  if (!out) throw py::error_already_set();
  if (!allow_missing) {
    // Reducing over axis 0 leaves one flag per column, which is why the loop runs to p and reports
    // the leftmost column affected.
    py::object bad = np().attr("isnan")(out).attr("any")(0);
    auto b = tk::view<bool>(bad);
    for (long j = 0; j < p; ++j)
      if (b.data[j])
        tk::raise(PyExc_ValueError, "X has missing values in column " + column_label(names, j) +
                                        "; this model cannot use them.");
  }
  // no model can use an infinity: some fits never converge on one
  py::object infinite = np().attr("isinf")(out).attr("any")(0);
  auto inf = tk::view<bool>(infinite);
  for (long j = 0; j < p; ++j)
    if (inf.data[j])
      tk::raise(PyExc_ValueError, "X has infinite values in column " + column_label(names, j) +
                                      "; this model cannot use them.");
  return out;
}

// np.unique sorts, so the larger label becomes class 1: y = ["no", "yes", "no"] stores classes_ =
// ["no", "yes"] and returns 0, 1, 0. labels_of relies on this order to turn predictions back into
// labels.
py::array_t<double> binary_labels(py::object self, py::handle y) {
  check_binary_target(y, "the training target", true);
  py::object arr = np().attr("ravel")(np().attr("asarray")(y));
  py::object classes = np().attr("unique")(arr);
  long k = py::len(classes);
  // A target with a single class is refused here as well, before classes_ is written on the model.
  if (k != 2)
    tk::raise(PyExc_ValueError, "This classifier is binary: y must hold two classes, it has " +
                                    std::to_string(k) + " classes.");
  py::setattr(self, "classes_", classes);
  py::object pos = arr.attr("__eq__")(classes[py::int_(1)]);
  return py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(pos.attr("astype")("float64"));
}

// n is the number of rows of X. The result is a newly allocated array in both branches, so writing
// to it does not touch the caller's weights.
py::array_t<double> weights_of(py::handle w, long n) {
  py::array_t<double> out(n);
  double* d = out.mutable_data();
  if (w.is_none()) {
    std::fill(d, d + n, 1.0);
    return out;
  }
  auto v = tk::view<double>(np().attr("ravel")(np().attr("asarray")(w, "float64")));
  if (v.size != n)
    tk::raise(PyExc_ValueError, "sample_weight has " + std::to_string(v.size) + " values, X has " +
                                    std::to_string(n) + " rows.");
  for (long i = 0; i < n; ++i) {
    // The comparison is negated so that NaN, which fails every comparison, is refused too;
    // isfinite then catches positive infinity. A weight of exactly 0 is allowed.
    if (!(v.data[i] >= 0) || !std::isfinite(v.data[i]))
      tk::raise(PyExc_ValueError, "sample_weight must hold finite values of at least 0.");
    d[i] = v.data[i];
  }
  return out;
}

// A column vector of shape (n, 1) is flattened and accepted. The cast to float64 comes first, so a
// target that numpy cannot convert fails with numpy's own error.
py::array_t<double> target_of(py::handle y, long n) {
  auto v = tk::view<double>(np().attr("ravel")(np().attr("asarray")(y, "float64")));
  if (v.size != n)
    tk::raise(PyExc_ValueError, "y has " + std::to_string(v.size) + " values, X has " + std::to_string(n) + " rows.");
  for (long i = 0; i < n; ++i)
    if (!std::isfinite(v.data[i])) tk::raise(PyExc_ValueError, "y has missing or infinite values.");
  return py::array_t<double>(v.array);
}

// Starts from all zeros, writes the per-feature constraints, then lets the two lists overwrite
// single entries. With names a, b, c, constraints [0, 1, 0], decreasing [1] and increasing ["a"],
// the result is [1, -1, 0]: the list entry for b replaces its earlier 1.
std::vector<int> resolve_monotone(py::object constraints, py::object increasing, py::object decreasing,
                                  py::object names, long p) {
  std::vector<int> out(p, 0);
  if (!constraints.is_none()) {
    py::list c(constraints);
    if (static_cast<long>(py::len(c)) != p)
      tk::raise(PyExc_ValueError, "monotone_constraints has " + std::to_string(py::len(c)) +
                                      " entries, one per feature is needed (" + std::to_string(p) + ").");
    for (long j = 0; j < p; ++j) {
      py::object v = c[j];
      long s = 0;
      // The index protocol admits plain and numpy integers and keeps floats out. Python's bool
      // also supports it, so it is excluded by hand; otherwise True would count as 1.
      bool ok = PyIndex_Check(v.ptr()) && !PyBool_Check(v.ptr());
      if (ok) s = py::int_(v).cast<long>();
      if (!ok || s < -1 || s > 1)
        tk::raise(PyExc_ValueError, "monotone_constraints must hold 1, 0 or -1 per feature, got " +
                                        py::repr(v).cast<std::string>() + ".");
      out[j] = static_cast<int>(s);
    }
  }
  auto apply = [&](py::object list, const char* arg, int sign) {
    if (list.is_none()) return;
    for (auto item : list) {
      long j = -1;
      // An integer is taken as a position and is not compared with the names, so a table whose
      // column names are integers is still addressed by position. Negative positions are refused
      // rather than counted from the end.
      if (PyIndex_Check(item.ptr()) && !PyBool_Check(item.ptr())) {
        j = py::int_(py::reinterpret_borrow<py::object>(item)).cast<long>();
        if (j < 0 || j >= p)
          tk::raise(PyExc_ValueError, std::string(arg) + " names column " + std::to_string(j) + ", X has " +
                                          std::to_string(p) + " columns.");
      } else {
        // The scan does not stop at a match, so among duplicate names the last column gets the
        // sign. Without names j stays -1 and a named entry is an error.
        if (!names.is_none())
          for (long k = 0; k < static_cast<long>(py::len(names)); ++k)
            if (py::reinterpret_borrow<py::object>(item).equal(names[py::int_(k)])) j = k;
        if (j < 0)
          tk::raise(PyExc_ValueError, std::string(arg) + " holds " + py::repr(item).cast<std::string>() +
                                          ", which is no feature the model is fitted with.");
      }
      out[j] = sign;
    }
  };
  // The order matters: the increasing list is applied second, so it overwrites the sign of a
  // feature found in both.
  apply(decreasing, "mono_decreasing_list", -1);
  apply(increasing, "mono_increasing_list", 1);
  return out;
}

py::tuple monotone_tuple(const std::vector<int>& m) {
  py::tuple t(m.size());
  for (std::size_t j = 0; j < m.size(); ++j) t[j] = py::int_(m[j]);
  return t;
}

// The constructor takes name, then the extras, then the parameters, and the order of specs is also
// the order get_params reports. Names are copied into strings because the lambdas use them long
// after this call.
void def_own_params(tk::Class& c, tk::ClassRef ref, std::vector<ParamSpec> specs,
                    std::vector<std::string> extras) {
  using tk::arg;
  std::vector<tk::Param> params{arg("name", py::none()).typed(tk::Type::Str)};
  for (auto& e : extras) params.push_back(arg(e, py::none()));
  std::vector<std::string> names;
  for (auto& s : specs) {
    params.push_back(arg(s.name, s.def));
    names.push_back(s.name);
  }
  c.def("__init__", params, [names, extras](tk::Call& call) {
    py::object self = call.self();
    py::setattr(self, "name", call["name"]);
    for (auto& e : extras) py::setattr(self, e.c_str(), call[e.c_str()]);
    for (auto& n : names) {
      py::object v = call[n.c_str()];
      // a fresh list per model: the tuning panel fills it in place
      if (v.is_none() && n.rfind("mono_", 0) == 0) v = py::list();
      // Values are stored as given and unchecked; int_param and float_param validate them when
      // they are read. scikit-learn's clone also expects a constructor to keep the very objects it
      // receives.
      py::setattr(self, n.c_str(), v);
    }
    return py::object(py::none());
  });
  c.def("get_params", {arg("deep", true)},
        [names](tk::Call& call) {
          py::object self = call.self();
          py::dict out;
          for (auto& n : names) out[n.c_str()] = self.attr(n.c_str());
          return py::object(out);
        },
        "The model's hyper-parameters, in the order of its constructor (``name`` is not one).\n\n"
        "Parameters\n----------\ndeep : bool, default True\n    Accepted for scikit-learn.\n\n"
        "Returns\n-------\ndict");
  c.def("set_params", {tk::starstar("params")},
        [names, extras](tk::Call& call) {
          py::object self = call.self();
          py::dict params = py::reinterpret_borrow<py::dict>(call["params"]);
          // All keys are checked before any is set, so a call with one valid and one unknown key
          // raises and leaves the model unchanged.
          for (auto kv : params) {
            std::string k = py::str(kv.first);
            bool known = k == "name";
            for (auto& n : names) known = known || n == k;
            for (auto& n : extras) known = known || n == k;
            if (!known)
              tk::raise(PyExc_ValueError, "Invalid parameter '" + k + "' for estimator " +
                                              py::str(py::type::of(self).attr("__name__")).cast<std::string>() +
                                              ". Valid parameters are: name and those of get_params().");
          }
          for (auto kv : params) py::setattr(self, kv.first, kv.second);
          return self;
        },
        "Set the name and hyper-parameters of the model.\n\nParameters\n----------\n**params\n"
        "    'name' or any key of `get_params()`.\n\nReturns\n-------\nself\n\nRaises\n------\n"
        "ValueError\n    \"Invalid parameter '<key>' for estimator <class>. ...\" for another key.");
  // Without extras there is nothing beyond the inherited clone to carry over.
  if (extras.empty()) return;
  c.def("__sklearn_clone__", {}, [ref, extras](tk::Call& call) {
    py::object self = call.self();
    py::object twin = tk::super(ref, self, "__sklearn_clone__")();
    py::object deepcopy = tk::lookup("copy.deepcopy");
    // get_params leaves the extras out, so a clone built from it lacks them. They are deep-copied
    // so that changing a list on the twin does not change the original.
    for (auto& e : extras) py::setattr(twin, e.c_str(), deepcopy(self.attr(e.c_str())));
    return twin;
  });
}

// A hi below lo means no upper limit: lo = 1 with the default hi = -1 accepts any integer from 1
// up. A caller whose lo is -1 or less must therefore pass hi explicitly, since with lo = -1 the
// default would allow only -1.
long int_param(py::handle self, const char* name, long lo, long hi) {
  py::object v = self.attr(name);
  bool ok = PyIndex_Check(v.ptr()) && !PyBool_Check(v.ptr());
  long x = ok ? py::int_(v).cast<long>() : 0;
  if (!ok || x < lo || (hi >= lo && x > hi))
    tk::raise(PyExc_ValueError, std::string(name) + " must be an integer of at least " + std::to_string(lo) +
                                    (hi >= lo ? " and at most " + std::to_string(hi) : std::string()) + ", got " +
                                    py::repr(v).cast<std::string>() + ".");
  return x;
}

// With open_lo the bound itself is refused: lo = 0 then rejects 0 but takes 0.001. NaN and
// infinities are refused either way.
double float_param(py::handle self, const char* name, double lo, bool open_lo) {
  py::object v = self.attr(name);
  double x = 0;
  bool ok = !PyBool_Check(v.ptr());
  if (ok) {
    try {
      x = tk::to_float(v);
    } catch (py::error_already_set&) {
      // The conversion error is swallowed so that the user gets the message naming the parameter
      // instead.
      ok = false;
    }
  }
  if (!ok || !std::isfinite(x) || x < lo || (open_lo && x == lo))
    tk::raise(PyExc_ValueError, std::string(name) + " must be a number " + (open_lo ? "above " : "of at least ") +
                                    std::to_string(lo) + ", got " + py::repr(v).cast<std::string>() + ".");
  return x;
}

// A model counts as fitted once attr exists on it, so attr must be something that fit sets and the
// constructor does not. The exception class is looked up only on failure.
void require_fitted(py::handle self, const char* attr) {
  if (!py::hasattr(self, attr))
    tk::raise(tk::lookup("sklearn.exceptions.NotFittedError"),
              "This " + py::str(py::type::of(self).attr("__name__")).cast<std::string>() +
                  " instance is not fitted yet. Call 'fit' with appropriate arguments before using this model. " +
                  not_fitted_text(self, ""));
}

// Works on a copy, so the caller's dict keeps its keys. A non-None self, as in the constructor,
// has both monotone lists written on it; with None, as in set_params, the lists are only removed
// from the result.
py::dict library_kwargs(const LibraryWrapper& spec, py::dict kwargs, py::object self) {
  py::dict kw;
  for (auto kv : kwargs) kw[kv.first] = kv.second;
  for (auto& r : spec.renames)
    if (kw.contains(r.first.c_str())) {
      // If the caller gives both spellings, ours replaces the library's: with a rename from a to
      // b, a = 5 and b = 3 leave b = 5. Renames run in the order of spec.renames.
      kw[r.second.c_str()] = kw[r.first.c_str()];
      PyDict_DelItemString(kw.ptr(), r.first.c_str());
    }
  if (spec.monotone)
    for (const char* m : kMonoLists) {
      if (kw.contains(m)) {
        py::object v = kw[m];
        // None becomes a new empty list, so models do not share one.
        if (!self.is_none()) py::setattr(self, m, v.is_none() ? py::list() : v);
        PyDict_DelItemString(kw.ptr(), m);
      } else if (!self.is_none()) {
        py::setattr(self, m, py::list());
      }
    }
  return kw;
}

void def_library_wrapper(tk::Class& c, tk::ClassRef ref, std::string est_class, LibraryWrapper spec,
                         const char* params_doc) {
  using tk::arg;
  py::object none = py::none();
  c.def("__init__", {arg("name", none).typed(tk::Type::Str), tk::star("args"), tk::starstar("kwargs")},
        [ref, est_class, spec](tk::Call& call) {
          py::object self = call.self();
          py::dict kw = library_kwargs(spec, call["kwargs"], self);
          bool chosen = false;
          // This looks at the keywords after renaming, so spec.verbosity has to hold the library's
          // names.
          for (auto& v : spec.verbosity) chosen = chosen || kw.contains(v.c_str());
          // The quiet settings enter as if the caller had passed them, so they win over an entry
          // of the same name in spec.defaults.
          if (!chosen)
            for (auto kv : spec.quiet) kw[kv.first] = kv.second;
          py::object est = build_estimator(tk::lookup(est_class.c_str()), call["args"], kw, spec.defaults);
          py::dict skw;
          skw["name"] = call["name"];
          skw["estimator"] = est;
          tk::super(ref, self, "__init__")(**skw);
          return py::object(py::none());
        });
  c.def("get_params", {arg("deep", true)},
        [spec](tk::Call& call) {
          py::object self = call.self();
          py::dict kw;
          kw["deep"] = call["deep"];
          py::dict out(self.attr("estimator").attr("get_params")(**kw));
          // The library's estimator does not hold these lists; they live on the wrapper and are
          // added to its parameters here.
          if (spec.monotone)
            for (const char* m : kMonoLists) out[m] = self.attr(m);
          return py::object(out);
        },
        params_doc);
  c.def("set_params", {tk::starstar("params")},
        [ref, spec](tk::Call& call) {
          py::object self = call.self();
          // Passing None keeps library_kwargs from resetting a list that this call does not
          // mention; the loop below stores only the lists that were given.
          py::dict kw = library_kwargs(spec, call["params"], py::none());
          if (spec.monotone)
            for (const char* m : kMonoLists) {
              py::dict given = call["params"];
              if (given.contains(m)) py::setattr(self, m, given[m].is_none() ? py::list() : given[m]);
            }
          tk::super(ref, self, "set_params")(**kw);
          return self;
        },
        "Set the name and the library estimator's parameters.\n\nParameters\n----------\n**params\n"
        "    'name' or any parameter of the library's estimator (see `get_params()`).\n\nReturns\n"
        "-------\nself\n\nRaises\n------\nValueError\n"
        "    The library's error for a parameter its estimator does not have.");
  if (!spec.define_fit) return;
  c.def("fit", {arg("X"), arg("y"), arg("sample_weight", none)},
        [ref, spec](tk::Call& call) {
          py::object self = call.self();
          py::object X = call["X"];
          // The matrix serves for the checks and the column count. The original X goes to the
          // inherited fit, so a table arrives there with its column names.
          py::array_t<double> checked = checked_matrix(X, spec.allow_missing);
          py::dict kw;
          kw["X"] = X;
          kw["y"] = call["y"];
          kw["sample_weight"] = call["sample_weight"];
          if (!spec.monotone) {
            tk::super(ref, self, "fit")(**kw);
            return self;
          }
          py::object est = self.attr("estimator");
          // The constraints are read from the estimator, where the constructor put them; get
          // yields None if the library lists no such parameter.
          py::object given = est.attr("get_params")().attr("get")("monotone_constraints");
          long p = checked.shape(1);
          std::vector<int> m = resolve_monotone(given, self.attr(kMonoLists[0]), self.attr(kMonoLists[1]),
                                                column_names(X), p);
          bool any = false;
          for (int s : m) any = any || s != 0;
          // With no constraint in force the estimator is fitted as it stands, and its parameter is
          // not touched.
          if (!any) {
            tk::super(ref, self, "fit")(**kw);
            return self;
          }
          py::dict set;
          set["monotone_constraints"] = py::list(monotone_tuple(m));
          // The resolved signs replace the user's value only for the duration of the fit. With
          // columns age and income and mono_increasing_list = ["age"], the estimator trains with
          // [1, 0], and afterwards get_params shows the original value again.
          est.attr("set_params")(**set);
          try {
            tk::super(ref, self, "fit")(**kw);
          } catch (...) {
            // A failed fit must also put the user's value back; otherwise the next fit would take
            // the resolved signs for the user's own setting.
            set["monotone_constraints"] = given;
            est.attr("set_params")(**set);
            throw;
          }
          // get_params keeps what the user gave; the fitted booster holds the resolved ones
          set["monotone_constraints"] = given;
          est.attr("set_params")(**set);
          // Set only after the fit has succeeded, so a failed fit does not record its constraints
          // here.
          py::setattr(self, "monotone_constraints_", monotone_tuple(m));
          return self;
        },
        "Fit the library estimator. Text values in X are refused naming the column; the\n"
        "monotone constraints (``monotone_constraints`` and the two monotone lists, by position\n"
        "or by the fitted table's column names, increasing winning) are resolved first.\n\n"
        "Parameters\n----------\nX : array-like of shape (n_samples, n_features)\n"
        "y : array-like of shape (n_samples,)\nsample_weight : array-like of shape (n_samples,), optional\n\n"
        "Returns\n-------\nself");
}

// Column order follows classes_: a probability of 0.7 becomes the row 0.3, 0.7.
py::object proba_columns(const py::array_t<double>& q) {
  py::ssize_t n = q.size();
  py::array_t<double> out({n, static_cast<py::ssize_t>(2)});
  auto o = out.mutable_unchecked<2>();
  const double* d = q.data();
  for (py::ssize_t i = 0; i < n; ++i) o(i, 1) = d[i], o(i, 0) = 1 - d[i];
  return std::move(out);
}

// The comparison is strict, so exactly 0.5 goes to classes_[0]. The booleans become integers
// because take needs positions: with classes_ = ["no", "yes"], 0.5 and 0.51 give "no" and "yes".
py::object labels_of(py::object self, const py::array_t<double>& q) {
  py::object classes = self.attr("classes_");
  py::object pos = np().attr("asarray")(q).attr("__gt__")(0.5).attr("astype")("int64");
  return classes.attr("take")(pos);
}

// A regressor gets predict alone, with the raw output unchanged. For a classifier raw must return
// log-odds, and each of the three methods calls it anew.
void def_raw_outputs(tk::Class& c, bool classifier, RawOutput raw) {
  using tk::arg;
  const char* X_doc = "Parameters\n----------\nX : array-like of shape (n_samples, n_features)\n\n";
  // The texts are static so that the pointers passed to def stay valid after this function
  // returns.
  static const std::string pred_doc = std::string("Predictions of the model.\n\n") + X_doc +
                                      "Returns\n-------\nndarray of shape (n_samples,)";
  if (!classifier) {
    c.def("predict", {arg("X")}, [raw](tk::Call& call) { return py::object(raw(call.self(), call["X"])); },
          pred_doc.c_str());
    return;
  }
  // Choosing the form by sign keeps the argument of exp at or below 0, so it cannot overflow. The
  // second form alone would give infinity over infinity, a NaN, for a log-odds of 1000.
  auto sigmoid = [](py::array_t<double> f) {
    py::array_t<double> q(f.size());
    const double* s = f.data();
    double* d = q.mutable_data();
    for (py::ssize_t i = 0; i < f.size(); ++i)
      d[i] = s[i] >= 0 ? 1 / (1 + std::exp(-s[i])) : std::exp(s[i]) / (1 + std::exp(s[i]));
    return q;
  };
  static const std::string dec_doc = std::string("The log-odds of class 1: the sum of the model's terms.\n\n") +
                                     X_doc + "Returns\n-------\nndarray of shape (n_samples,)";
  static const std::string proba_doc = std::string("Class probabilities; column 1 is class 1.\n\n") + X_doc +
                                       "Returns\n-------\nndarray of shape (n_samples, 2)";
  static const std::string label_doc = std::string("Predicted class labels (class 1 above probability 0.5).\n\n") +
                                       X_doc + "Returns\n-------\nndarray of shape (n_samples,)";
  c.def("decision_function", {arg("X")}, [raw](tk::Call& call) { return py::object(raw(call.self(), call["X"])); },
        dec_doc.c_str());
  c.def("predict_proba", {arg("X")},
        [raw, sigmoid](tk::Call& call) { return proba_columns(sigmoid(raw(call.self(), call["X"]))); },
        proba_doc.c_str());
  // Goes through the same sigmoid as predict_proba, so the two agree; a log-odds of exactly 0
  // gives 0.5 and therefore classes_[0].
  c.def("predict", {arg("X")},
        [raw, sigmoid](tk::Call& call) { return labels_of(call.self(), sigmoid(raw(call.self(), call["X"]))); },
        label_doc.c_str());
}

// Here the callback returns probabilities, so no sigmoid is applied; passing one that returns
// log-odds would give wrong rows and labels.
void def_proba_outputs(tk::Class& c, RawOutput proba) {
  using tk::arg;
  c.def("predict_proba", {arg("X")},
        [proba](tk::Call& call) { return proba_columns(proba(call.self(), call["X"])); },
        "Class probabilities; column 1 is class 1.\n\n"
        "Parameters\n----------\nX : array-like of shape (n_samples, n_features)\n\n"
        "Returns\n-------\nndarray of shape (n_samples, 2)");
  // The clipping keeps the log-odds finite at probabilities of 0 and 1. predict compares the
  // unclipped probability.
  c.def("decision_function", {arg("X")},
        [proba](tk::Call& call) { return logit_of_positive(proba_columns(proba(call.self(), call["X"]))); },
        "Log-odds of class 1, with the probability clipped to [1e-7, 1 - 1e-7].\n\n"
        "Parameters\n----------\nX : array-like of shape (n_samples, n_features)\n\n"
        "Returns\n-------\nndarray of shape (n_samples,)");
  c.def("predict", {arg("X")},
        [proba](tk::Call& call) { return labels_of(call.self(), proba(call.self(), call["X"])); },
        "Predicted class labels (class 1 above probability 0.5).\n\n"
        "Parameters\n----------\nX : array-like of shape (n_samples, n_features)\n\n"
        "Returns\n-------\nndarray of shape (n_samples,)");
}

// Python resolves methods from left to right, so the wrapper's own methods take precedence over
// those of the effects mixin.
py::tuple wrapper_bases(bool classifier, bool tree_effects) {
  py::object w = tk::lookup(classifier ? "tarsic.models.wrappers.sklearn.KvSKLearnClassifier"
                                       : "tarsic.models.wrappers.sklearn.KvSKLearnRegressor");
  if (!tree_effects) return py::make_tuple(w);
  return py::make_tuple(w, tk::lookup("tarsic.models.wrappers.builtin.effects_base.FANOVATreeInterpretBase"));
}

// ModelBase comes first, so where it and the scikit-learn mixin define the same method,
// ModelBase's is used.
py::tuple own_bases(bool classifier, bool tree_effects) {
  py::object base = tk::lookup("tarsic.models.base.ModelBase");
  py::object mixin = tk::lookup(classifier ? "sklearn.base.ClassifierMixin" : "sklearn.base.RegressorMixin");
  if (!tree_effects) return py::make_tuple(base, mixin);
  return py::make_tuple(base, mixin, tk::lookup("tarsic.models.wrappers.builtin.effects_base.FANOVATreeInterpretBase"));
}

}  // namespace tarsic::models
