// The built-in linear models and their base: categorical columns one-hot
// encoded inside the model (first category as the reference level), the
// main-effects record and the effect of one feature on the linear predictor.
#include <tarsic_tk/handed.hpp>
#include <tarsic_tk/toolkit.hpp>

#include "estimator_params.hpp"
#include "../../binary_target.hpp"
#include "../decision.hpp"

#include "core/linear_effects.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace py = pybind11;
namespace tk = tarsic::tk;
namespace core = tarsic::core;

namespace {

py::module_ np() { return tk::import("numpy"); }
py::module_ pd() { return tk::import("pandas"); }

// An ndarray passes through without a copy. A table loses its column names here, so callers that
// need them must read them first, and one mixing numbers and texts becomes an object array.
py::object as_matrix(py::object data) {
  if (py::isinstance(data, np().attr("ndarray"))) return data;
  return np().attr("asarray")(data);
}

// The equivalent of data[:, j]. With an integer j the result is one-dimensional.
py::object column(py::object data, py::handle j) {
  return data[py::make_tuple(py::slice(py::none(), py::none(), py::none()), j)];
}

// True for booleans, signed and unsigned integers and floats. An object array gives false even if
// it holds only numbers, so a column cut from a mixed table goes through the pandas lookup in
// codes_for.
bool numeric_kind(py::handle array) {
  std::string kind = py::str(array.attr("dtype").attr("kind"));
  return kind == "b" || kind == "i" || kind == "u" || kind == "f";
}

// One feature's data as the core reads it; owns the buffers it points into.
struct Block {
  tk::View<double> raw;
  std::vector<std::int64_t> codes;
  // Points into raw or codes, whichever fill_block filled. A copied Block would still point at the
  // codes of the one it was copied from, so a Block should stay where it was filled.
  core::EncodedBlock spec;
};

// Category positions of a column under a fitted encoder (-1: unseen).
std::vector<std::int64_t> codes_for(py::object encoder, py::object col, py::handle fname) {
  // Each encoder is fitted on a single column, so its categories are the first and only entry.
  py::object cats = encoder.attr("categories_")[py::int_(0)];
  auto n = static_cast<std::size_t>(py::len(col));
  // When both sides are numeric the matching is done on doubles in the core, without building a
  // pandas index.
  if (numeric_kind(col) && numeric_kind(cats)) {
    auto v = tk::view<double>(col);
    auto c = tk::view<double>(cats);
    py::gil_scoped_release nogil;
    return core::category_codes(v.data, n, c.data, static_cast<std::size_t>(c.size));
  }
  bool has_null = py::bool_(pd().attr("isna")(cats).attr("any")());
  // get_indexer returns each value's position among the categories, or -1. With categories a, b, c
  // the column c, a, z gives 2, 0, -1.
  if (!has_null) {
    // the index lookup, not a Categorical: pandas 3 deprecates building one from values
    // outside its categories, and unseen values are exactly what -1 is for
    py::object codes = pd().attr("Index")(cats).attr("get_indexer")(col).attr("astype")("int64");
    // The codes are copied because the array behind this view goes away when the function returns.
    auto v = tk::view<std::int64_t>(codes);
    return std::vector<std::int64_t>(v.data, v.data + v.size);
  }
  // categories with missing values: the encoder's own matching
  py::dict frame;
  frame[fname] = col;
  // The frame carries the feature's name because the encoder was fitted on a frame with that
  // column name, which scikit-learn compares. Its sparse result is made dense and read back as
  // positions: with three categories, the row 0, 0, 1 is code 2. An unseen value gives a row of
  // zeros.
  py::object block = encoder.attr("transform")(pd().attr("DataFrame")(frame)).attr("toarray")();
  auto b = tk::view<double>(block);
  auto k = static_cast<std::size_t>(py::len(cats));
  py::gil_scoped_release nogil;
  return core::codes_from_indicators(b.data, n, k);
}

// Prepares one feature for the core, either as raw doubles or as category codes. The entry is one
// made by encode_categorical, and its fidx says which column of data to read.
void fill_block(Block& b, py::object entry, py::object data, py::handle fname) {
  py::object col = column(data, entry["fidx"]);
  py::object encoder = entry["encoder"];
  // A missing encoder marks a numerical feature. Its column is viewed as doubles, so texts in it
  // cannot be read this way.
  if (encoder.is_none()) {
    b.raw = tk::view<double>(col);
    b.spec.raw = b.raw.data;
    b.spec.width = 1;
  } else {
    b.codes = codes_for(encoder, col, fname);
    // Taken after codes has its final contents, since assigning the vector replaces its buffer.
    b.spec.codes = b.codes.data();
    // One column per category, the first included. That column stays zero, which makes the first
    // category the reference level while the width still equals the number of output names.
    b.spec.width = static_cast<std::size_t>(py::len(entry["feature_names_out"]));
  }
}

// Builds the encoded table used both to fit and to predict. Columns follow the order of the
// encoder dictionary, which is insertion order and so the order of the features; the coefficients
// depend on it.
py::object transform(py::dict encoders, py::object data) {
  data = as_matrix(data);
  auto n = static_cast<std::size_t>(py::len(data));
  // Created at full length, so no Block moves after its spec has been pointed at its buffers.
  std::vector<Block> blocks(py::len(encoders));
  py::list names;
  std::size_t width = 0, i = 0;
  for (auto kv : encoders) {
    py::object entry = py::reinterpret_borrow<py::object>(kv.second);
    fill_block(blocks[i], entry, data, kv.first);
    // Two numerical features and one with three categories make 1 + 1 + 3 = 5 columns.
    width += blocks[i].spec.width;
    for (auto nm : entry["feature_names_out"]) names.append(nm);
    ++i;
  }
  // The specs only borrow their data, so blocks must stay alive until encode_table has returned.
  std::vector<core::EncodedBlock> specs;
  for (auto& b : blocks) specs.push_back(b.spec);
  // Column-major storage keeps each encoded column contiguous, so a feature's columns lie next to
  // each other in memory.
  py::array_t<double, py::array::f_style> out({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(width)});
  double* dst = out.mutable_data();
  {
    py::gil_scoped_release nogil;
    core::encode_table(specs, n, dst);
  }
  py::dict kw;
  kw["columns"] = names;
  return pd().attr("DataFrame")(out, **kw);
}

// An unfitted model says so the way scikit-learn does, not through a missing attribute.
py::object fitted_encoders(py::handle self) {
  // Looks in the instance's own dictionary, so an attribute found on the class or forwarded from
  // elsewhere does not count as a fit.
  py::dict state = self.attr("__dict__");
  if (!state.contains("encoders_")) {
    std::string cls = py::str(py::type::of(self).attr("__name__"));
    tk::raise(tk::lookup("sklearn.exceptions.NotFittedError"),
              "This " + cls + " instance is not fitted yet. Call 'fit' with appropriate arguments before "
              "using this estimator. " + tarsic::models::not_fitted_text(self, ""));
  }
  return state["encoders_"];
}

// The effect of the features at `fidx`: each one's encoded columns times its
// own coefficients; features not named contribute nothing.
py::object predict_effect(py::object self, py::object fidx, py::object X) {
  X = as_matrix(X);
  py::dict encoders = fitted_encoders(self);
  // Flattened, so that one coefficient per encoded column can be addressed by a running offset.
  py::object coef = np().attr("asarray")(self.attr("coef_"), "float64").attr("ravel")();
  auto c = tk::view<double>(coef);
  std::vector<long> wanted;
  // Accepts a single index or an iterable of them. operator.index takes Python and NumPy integers
  // and refuses floats, so 1.5 raises instead of being cut to 1.
  if (PyIndex_Check(fidx.ptr()))
    wanted.push_back(py::int_(tk::lookup("operator.index")(fidx)).cast<long>());
  else
    for (auto f : fidx) wanted.push_back(py::int_(tk::lookup("operator.index")(f)).cast<long>());

  std::size_t width = 0;
  for (auto kv : encoders) width += py::len(kv.second["feature_names_out"]);
  // Guards the offsets below. Five encoded columns with three classes would flatten to 15
  // coefficients, and no single slice of those is a feature's effect.
  if (static_cast<std::size_t>(c.size) != width)
    throw py::value_error("predict_effect needs one coefficient per encoded column (" +
                          std::to_string(width) + "), the model has " + std::to_string(c.size) +
                          "; a model with one coefficient row per class has no single effect per feature.");

  auto n = static_cast<std::size_t>(py::len(X));
  py::array_t<double> out(static_cast<py::ssize_t>(n));
  double* dst = out.mutable_data();
  // The core adds to this array, so it must start at zero. An empty list of features returns these
  // zeros.
  std::fill(dst, dst + n, 0.0);
  // Effects add up over the requested list, so an index given twice is counted twice.
  for (long f : wanted) {
    // Walks the features in coefficient order to find where this one's slice begins. With widths
    // 1, 3 and 1, the feature at column 2 starts at offset 4.
    std::size_t offset = 0;
    bool found = false;
    for (auto kv : encoders) {
      py::object entry = py::reinterpret_borrow<py::object>(kv.second);
      auto m = static_cast<std::size_t>(py::len(entry["feature_names_out"]));
      if (entry["fidx"].cast<long>() == f) {
        // Only the requested feature's column is read and encoded, so the other columns of X need
        // not hold usable values.
        Block b;
        fill_block(b, entry, X, kv.first);
        // Declared after the Block, so it is destroyed first and the GIL is held again when the
        // Block and its view are released.
        py::gil_scoped_release nogil;
        core::add_block_effect(b.spec, n, c.data + offset, dst);
        found = true;
        break;
      }
      offset += m;
    }
    // A negative index ends here too, because positions are compared as they are and do not count
    // from the end.
    if (!found) throw py::index_error("No feature at column " + std::to_string(f) + " in the model.");
  }
  return std::move(out);
}

// Settles the names and types of the features, fits one encoder per categorical column and returns
// the encoder table, the output names and the categories. It reads n_features_in_, which
// fit_linear sets beforehand.
py::object encode_categorical(py::object self, py::object X) {
  // Read before as_matrix, which drops the column names.
  py::object frame_columns = py::getattr(X, "columns", py::none());
  X = as_matrix(X);
  py::object deepcopy = tk::lookup("copy.deepcopy");
  py::module_ constants = tk::import("tarsic.utils.constants");
  py::object NUMERICAL = constants.attr("NUMERICAL"), CATEGORICAL = constants.attr("CATEGORICAL");
  py::object names = self.attr("feature_names"), types = self.attr("feature_types");
  if (names.is_none()) {
    // a table's own columns name the features, as scikit-learn's feature_names_in_
    long p = self.attr("n_features_in_").cast<long>();
    py::list l;
    // The table's columns are used only if their number matches the fitted width; otherwise the
    // names are X0, X1 and so on. Labels become strings, so a column labelled 0 is named "0".
    if (!frame_columns.is_none() && static_cast<long>(py::len(frame_columns)) == p)
      for (auto c : frame_columns) l.append(py::str(c));
    else
      for (long j = 0; j < p; ++j) l.append("X" + std::to_string(j));
    names = l;
  } else {
    // A copy, so later changes to the caller's list do not rename a fitted model.
    names = deepcopy(names);
  }
  if (types.is_none()) {
    long p = self.attr("n_features_in_").cast<long>();
    py::list l;
    for (long j = 0; j < p; ++j) l.append(NUMERICAL);
    types = l;
  } else {
    types = deepcopy(types);
  }
  // The resolved lists go under separate names and the constructor's values stay as given. With
  // names left at None, a refit on another table therefore takes that table's columns.
  py::setattr(self, "feature_names_", names);
  py::setattr(self, "feature_types_", types);

  py::dict table;
  py::list categories, outs;
  py::object OneHotEncoder = tk::lookup("sklearn.preprocessing.OneHotEncoder");
  long j = 0;
  // Names and types are paired by position and j counts along, so both lists must follow the
  // column order of X. The pairing ends with the shorter list, so each must cover all the columns.
  for (auto pair : tk::lookup("builtins.zip")(names, types)) {
    py::object name = pair[py::int_(0)], type = pair[py::int_(1)];
    py::object encoder = py::none(), cats = py::none();
    py::list out;
    if (type.equal(CATEGORICAL)) {
      py::dict kw;
      // A value not met in the fit becomes a row of zeros in the encoder's transform instead of an
      // error. The missing-value path of codes_for depends on this.
      kw["handle_unknown"] = "ignore";
      encoder = OneHotEncoder(**kw);
      // Indexing with a one-element list keeps the selection two-dimensional, as the encoder and
      // the one-column frame need.
      py::list one;
      one.append(j);
      py::dict fkw;
      py::list cols;
      cols.append(name);
      fkw["columns"] = cols;
      py::object frame = pd().attr("DataFrame")(
          X[py::make_tuple(py::slice(py::none(), py::none(), py::none()), one)], **fkw);
      encoder.attr("fit")(frame);
      // Output names join the feature and the category: a column color with blue and red gives
      // color_blue and color_red.
      out = encoder.attr("get_feature_names_out")().attr("tolist")();
      cats = encoder.attr("categories_")[py::int_(0)].attr("tolist")();
    } else {
      out.append(name);
    }
    // The record read by fill_block, predict_effect and encoded. The table is keyed by name, so
    // each feature needs a name of its own.
    py::dict entry;
    entry["fidx"] = j;
    entry["encoder"] = encoder;
    entry["feature_names_out"] = out;
    table[name] = entry;
    // Numerical features add None, which keeps this list aligned with the feature positions.
    categories.append(cats);
    outs.append(out);
    ++j;
  }
  return py::make_tuple(table, outs, categories);
}

// Builds the effects record from a fitted model. It needs the lists and the flattened coef_ set by
// fit_linear, and X must have the fitted column order.
void extract_model_info(py::object self, py::object X) {
  X = as_matrix(X);
  py::list outs = self.attr("feature_names_out_list_");
  py::list types = self.attr("feature_types_");
  py::list cats = self.attr("categories_list_");
  py::object coef = self.attr("coef_");
  long p = py::len(X.attr("shape")) > 1 ? X.attr("shape")[py::int_(1)].cast<long>() : 0;
  py::object means = np().attr("zeros")(p, "float64");
  py::dict main;
  long offset = 0, j = 0;
  for (auto name : self.attr("feature_names_")) {
    long m = py::len(outs[j]);
    py::dict entry;
    py::list f;
    // A list here, although the encoder table stores a plain integer under the same key.
    f.append(j);
    entry["fidx"] = f;
    entry["type"] = types[j];
    entry["categories"] = cats[j];
    // The slice belonging to this feature, one coefficient per output name. With widths 1, 3 and 1
    // the slices are 0 to 1, 1 to 4 and 4 to 5, ends excluded.
    entry["coefs"] = coef[py::slice(offset, offset + m, 1)];
    entry["feature_names_out"] = outs[j];
    main[name] = entry;
    offset += m;
    py::dict kw;
    kw["fidx"] = j;
    kw["X"] = X;
    // Called through the object, so a subclass's own predict_effect is used. For a numerical
    // feature with coefficient 2 and a column mean of 3 the value is 6.
    means[py::int_(j)] = np().attr("mean")(self.attr("predict_effect")(**kw));
    ++j;
  }
  py::setattr(self, "main_effect_mean_", means);
  py::dict record;
  record["main_effect"] = main;
  // Set last, so the record is replaced only once all the effects have been computed.
  py::setattr(self, "tarsic_effects_", record);
}

py::object interpreter() {
  // the suite's, handed down by the package front and loaded on first need
  return tk::handed_or_raise("linear fit interpreter",
                             "Interpreting linear models needs InterpretLinearFit, which is not available in this installation.");
}

// Encodes the table, fits the wrapped estimator on it and copies out its coefficients. The
// encoders are stored on the model because each prediction must rebuild the same columns in the
// same order.
py::object fit_linear(py::object self, py::object X, py::object y, py::object sample_weight) {
  py::object given = X;  // a table keeps its columns for the default names
  X = as_matrix(X);
  // Must come before _encode_categorical, which uses the width for the default names and types.
  py::setattr(self, "n_features_in_", X.attr("shape")[py::int_(1)]);
  // Gets the caller's original object, not the matrix, so a table's column names can still be
  // found.
  py::tuple enc = self.attr("_encode_categorical")(given);
  py::setattr(self, "encoders_", enc[0]);
  py::setattr(self, "feature_names_out_list_", enc[1]);
  py::setattr(self, "categories_list_", enc[2]);
  py::object est = self.attr("estimator");
  // The estimator is fitted on a DataFrame with the encoded names. scikit-learn remembers such
  // names and compares them at prediction, so encoded must supply the same ones.
  est.attr("fit")(transform(enc[0], X), y, sample_weight);
  py::object asarray = np().attr("asarray");
  // Binary logistic regression stores its coefficients as one row of shape (1, k). Flattening
  // gives the k values that predict_effect and the effects record slice by offset.
  py::setattr(self, "coef_", asarray(est.attr("coef_")).attr("flatten")());
  py::setattr(self, "intercept_", asarray(est.attr("intercept_")).attr("flatten")());
  return self;
}

// A float matrix of numerical features alone needs no encoding: the
// estimator reads the caller's rows under the encoded names, not a copy.
py::object encoded(tk::Call& c) {
  // Checked before X is touched, so an unfitted model reports that first.
  py::dict encoders = fitted_encoders(c.self());
  py::object data = as_matrix(c["X"]);
  py::array a = py::reinterpret_borrow<py::array>(data);
  // Only a two-dimensional matrix of 8-byte floats with one column per feature qualifies. Integers
  // and float32 go through transform, which writes doubles.
  bool plain = a.ndim() == 2 && a.dtype().kind() == 'f' && a.itemsize() == 8 &&
               a.shape(1) == static_cast<py::ssize_t>(py::len(encoders));
  py::list names;
  long j = 0;
  for (auto kv : encoders) {
    if (!plain) break;
    py::object entry = py::reinterpret_borrow<py::object>(kv.second);
    // The features must also be numerical and numbered 0, 1, 2 in dictionary order, so that the
    // names collected here fit the matrix columns. The first mismatch ends the loop, and transform
    // builds its own names.
    plain = entry["encoder"].is_none() && entry["fidx"].cast<long>() == j++;
    for (auto nm : entry["feature_names_out"]) names.append(nm);
  }
  if (!plain) return transform(encoders, data);
  py::dict kw;
  kw["columns"] = names;
  // The frame shares memory with the caller's array where pandas allows it, so large inputs are
  // not duplicated for each prediction.
  kw["copy"] = false;
  return pd().attr("DataFrame")(data, **kw);
}

const char* kModelDocTail =
    "\n\nNote that categorical features are preprocessed by one-hot encoding in this wrapper.\n\n"
    "Parameters\n----------\n"
    "name : str, optional\n    The name of the model.\n"
    "feature_names : list of str, optional\n    The feature names, in column order; default: a table's columns, else X0, X1, ...\n"
    "feature_types : list of str, optional\n"
    "    The feature types ('numerical' or 'categorical'); default all numerical.\n"
    "*args, **kwargs\n    Passed to the underlying estimator.";

// Defines one public model class around a scikit-learn estimator. The wrapper, the estimator and
// KvLinearFitBase are fetched from the module by name, so they must be there before this is
// called.
void build_model(py::module_& m, const char* name, const char* wrapper, const char* estimator,
                 const std::string& doc, bool classifier) {
  using tk::arg;
  py::object none = py::none();
  // The library wrapper comes first among the bases, so where both define a method its version
  // wins over the one in KvLinearFitBase.
  tk::Class c(m, name, py::make_tuple(m.attr(wrapper), m.attr("KvLinearFitBase")));
  static std::vector<std::string> docs;
  docs.push_back(doc);
  c.doc(docs.back().c_str());
  tk::ClassRef ref = c.ref();
  py::object est_class = m.attr(estimator);
  py::object base_cls = m.attr("KvLinearFitBase");
  c.def("__init__",
        {arg("name", none).typed(tk::Type::Str), arg("feature_names", none), arg("feature_types", none),
         tk::star("args"), tk::starstar("kwargs")},
        [ref, est_class, base_cls](tk::Call& call) {
          py::object self = call.self();
          py::dict bkw;
          bkw["feature_names"] = call["feature_names"];
          bkw["feature_types"] = call["feature_types"];
          // Called explicitly on the base, because the super call below starts at the library
          // wrapper, which comes first in the method order.
          base_cls.attr("__init__")(self, **bkw);
          // Extra arguments all go to the estimator, so an unknown keyword is refused by its
          // constructor.
          py::object est = est_class(*call["args"], **call["kwargs"]);
          py::dict kw;
          kw["name"] = call["name"];
          kw["estimator"] = est;
          tk::super(ref, self, "__init__")(**kw);
          return py::object(py::none());
        });
  tarsic::models::def_estimator_get_params(
      c, "The estimator's own parameters.\n\n"
         "Parameters\n----------\ndeep : bool, default True\n\nReturns\n-------\ndict");
  // A clone keeps the column roles: without them a tuner would fit categorical
  // codes as numbers (or fail on texts) and score a different model.
  c.def("__sklearn_clone__", {},
        [ref](tk::Call& call) {
          py::object self = call.self();
          py::object twin = tk::super(ref, self, "__sklearn_clone__")();
          py::object deepcopy = tk::lookup("copy.deepcopy");
          // Copies the constructor's values and not the resolved lists with the trailing
          // underscore, so a twin without given names takes them from the table it is fitted on.
          py::setattr(twin, "feature_names", deepcopy(self.attr("feature_names")));
          py::setattr(twin, "feature_types", deepcopy(self.attr("feature_types")));
          return twin;
        });
  // the zoo hands this model the dataset's columns as a table: its effects and
  // coefficients are named after the columns it is fitted on
  c.attr("_names_from_fit_table", py::bool_(true));
  c.def("fit", {arg("X"), arg("y"), arg("sample_weight", none)},
        [classifier](tk::Call& call) {
          // any two labels, as the wrapped estimator keeps its own; a third one is refused before the fit,
          // which would otherwise train one model per class
          if (classifier) tarsic::models::check_binary_target(call["y"], "the training target", true);
          return fit_linear(call.self(), call["X"], call["y"], call["sample_weight"]);
        },
        "Encode the categorical columns and fit the estimator on the encoded table.\n\n"
        "Parameters\n----------\nX : array-like of shape (n_samples, n_features)\n"
        "y : array-like of shape (n_samples,)\nsample_weight : array-like of shape (n_samples,), optional\n\n"
        "Returns\n-------\nself");
  // Regressors do not get these two methods. Both send X through encoded first, since the
  // estimator knows only the encoded columns.
  if (classifier) {
    c.def("decision_function", {arg("X")},
          [](tk::Call& call) { return call.self().attr("estimator").attr("decision_function")(encoded(call)); },
          "The estimator's decision values for the encoded rows.\n\n"
          "Parameters\n----------\nX : array-like of shape (n_samples, n_features)\n\n"
          "Returns\n-------\nndarray of shape (n_samples,)");
    c.def("predict_proba", {arg("X")},
          [](tk::Call& call) { return call.self().attr("estimator").attr("predict_proba")(encoded(call)); },
          "Class probabilities for the encoded rows.\n\n"
          "Parameters\n----------\nX : array-like of shape (n_samples, n_features)\n\n"
          "Returns\n-------\nndarray of shape (n_samples, n_classes)");
  }
  c.def("predict", {arg("X")},
        [](tk::Call& call) { return call.self().attr("estimator").attr("predict")(encoded(call)); },
        "Predictions for the encoded rows.\n\n"
        "Parameters\n----------\nX : array-like of shape (n_samples, n_features)\n\n"
        "Returns\n-------\nndarray of shape (n_samples,)");
  c.finish();
}

}  // namespace

// Fills the module in order of dependence: the imported classes, then KvLinearFitBase, then the
// two models that look these up by name.
PYBIND11_MODULE(linear_fit, m) {
  m.doc() = "Built-in linear models with categorical encoding and main effects.";
  using tk::arg;
  py::object none = py::none();
  m.attr("deepcopy") = tk::lookup("copy.deepcopy");
  m.attr("np") = np();
  m.attr("pd") = pd();
  m.attr("LogisticRegression") = tk::lookup("sklearn.linear_model.LogisticRegression");
  m.attr("ElasticNet") = tk::lookup("sklearn.linear_model.ElasticNet");
  m.attr("OneHotEncoder") = tk::lookup("sklearn.preprocessing.OneHotEncoder");
  m.attr("KvSKLearnRegressor") = tk::lookup("tarsic.models.wrappers.sklearn.KvSKLearnRegressor");
  m.attr("KvSKLearnClassifier") = tk::lookup("tarsic.models.wrappers.sklearn.KvSKLearnClassifier");
  m.attr("NUMERICAL") = tk::lookup("tarsic.utils.constants.NUMERICAL");
  m.attr("CATEGORICAL") = tk::lookup("tarsic.utils.constants.CATEGORICAL");

  py::object wf = tk::function(
      "wrapper_func", {arg("encoders")},
      [](tk::Call& c) {
        py::dict encoders = c["encoders"];
        // The inner function captures the dictionary itself and not a copy, so entries changed
        // later affect the next call.
        py::object t = tk::function(
            "transform", {arg("data")}, [encoders](tk::Call& inner) { return transform(encoders, inner["data"]); },
            "The encoded table of a 2-D array: raw numerical columns and the indicator\n"
            "columns of every categorical feature, its first category always zero.");
        return t;
      },
      "Return ``transform(data)``, the encoding of the given encoder table (held by reference).");
  tk::place(wf, "tarsic.models.wrappers.builtin.linear_fit", "wrapper_func");
  m.attr("wrapper_func") = wf;

  tk::Class base(m, "KvLinearFitBase");
  // Only stores the two lists. They are resolved at fit time, when the number of columns is known.
  base.def("__init__", {arg("feature_names", none), arg("feature_types", none)}, [](tk::Call& call) {
    py::object self = call.self();
    py::setattr(self, "feature_names", call["feature_names"]);
    py::setattr(self, "feature_types", call["feature_types"]);
    return py::object(py::none());
  });
  // Exposed as a method because fit_linear calls it through the object, which lets a subclass
  // replace the encoding.
  base.def("_encode_categorical", {arg("X")},
           [](tk::Call& call) { return encode_categorical(call.self(), call["X"]); });
  base.def("predict_effect", {arg("fidx"), arg("X")},
           [](tk::Call& call) { return predict_effect(call.self(), call["fidx"], call["X"]); },
           "The effect of the feature(s) at ``fidx`` on the linear predictor, one value per row.\n\n"
           "Parameters\n----------\nfidx : int or list of int\n    Column index (or indices) in the input matrix.\n"
           "X : array-like of shape (n_samples, n_features)\n\n"
           "Returns\n-------\nndarray of shape (n_samples,)\n    No intercept is added.");
  base.def("extract_model_info", {arg("X")},
           [](tk::Call& call) {
             extract_model_info(call.self(), call["X"]);
             return py::object(py::none());
           },
           "Set ``tarsic_effects_`` (one main effect per feature) and ``main_effect_mean_``\n"
           "(each feature's mean effect over the rows of X).\n\nParameters\n----------\n"
           "X : array-like of shape (n_samples, n_features)\n"
           "    The rows the mean effects are taken over, usually the training rows.\n\nReturns\n-------\n"
           "None");
  base.def("interpret", {arg("dataset")},
           [](tk::Call& call) {
             py::object self = call.self();
             py::dict kw;
             kw["X"] = call["dataset"].attr("train_x");
             // Runs before the interpreter is built, so the model handed over carries effects and
             // means from this dataset's training rows.
             self.attr("extract_model_info")(**kw);
             py::dict ikw;
             ikw["model"] = self;
             ikw["dataset"] = call["dataset"];
             return interpreter()(**ikw);
           },
           "Refresh the effects record from the dataset's training matrix and return the\n"
           "linear-model interpreter for this model and dataset.\n\nParameters\n----------\n"
           "dataset : StudioDataSet\n"
           "    A dataset with a train/test split, whose features the model was fitted on.\n\nReturns\n"
           "-------\nInterpretLinearFit\n    The linear-model interpreter.");
  base.finish();

  build_model(m, "KvElasticNet", "KvSKLearnRegressor", "ElasticNet",
              std::string("A lightweight wrapper of :class:`sklearn.linear_model.ElasticNet`.") + kModelDocTail,
              false);
  // The final flag marks a classifier, which adds the two-label check in fit as well as
  // decision_function and predict_proba.
  build_model(m, "KvLogisticRegression", "KvSKLearnClassifier", "LogisticRegression",
              std::string("A lightweight wrapper of :class:`sklearn.linear_model.LogisticRegression`.") +
                  kModelDocTail,
              true);
}
