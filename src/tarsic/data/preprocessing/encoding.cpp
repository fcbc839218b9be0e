// Categorical columns turned into numbers, one scikit-learn encoder per
// column: ordinal codes, one-hot indicators or target encodings.
#include "tarsic/data/preprocessing/step.hpp"

namespace py = pybind11;
namespace tk = tarsic::tk;
namespace step = tarsic::data::step;

namespace {

// run checks the method against these names, but make_encoder compares only the first two and
// builds the target encoder for whatever is left. A name added here therefore needs its own branch
// there, or it would silently become target encoding.
const std::vector<std::string> kMethods = {"ordinal", "onehot", "target"};

py::object none() { return py::none(); }

// Builds a new, unfitted encoder on each call, so no two columns share fitted categories.
py::object make_encoder(const std::string& method) {
  py::dict kw;
  if (method == "ordinal") {
    // These two settings go together: scikit-learn requires unknown_value with this mode, and -1
    // cannot clash with fitted codes, which start at 0. Fitted on a, b, c the codes are 0, 1, 2,
    // and a later d becomes -1.
    kw["handle_unknown"] = "use_encoded_value";
    kw["unknown_value"] = -1;
    return tk::lookup("sklearn.preprocessing.OrdinalEncoder")(**kw);
  }
  if (method == "onehot") {
    // With categories a, b, c only b and c get columns, so a is the row 0, 0. An unseen d is also
    // 0, 0, and the two cannot be told apart afterwards.
    kw["drop"] = "first";
    kw["handle_unknown"] = "ignore";
    return tk::lookup("sklearn.preprocessing.OneHotEncoder")(**kw);
  }
  return tk::lookup("sklearn.preprocessing.TargetEncoder")();
}

}  // namespace

PYBIND11_MODULE(encoding, m) {
  m.doc() = "Encoding of categorical columns.";
  step::bind_names(m, "CATEGORICAL");
  using tk::arg;
  using tk::Type;
  tk::Class c(m, "CategoricalEncoding");
  c.doc("The preprocessing step that encodes categorical columns, one encoder per column.");
  step::define_init(c, "data_preprocess_encoding", true);
  step::define_transformer_maps(
      c, "encoder",
      "Encode every configured feature of a table in the step's input layout.\n\n"
      "Returns\n-------\ndict: feature name -> DataFrame of its encoded columns (rows numbered from 0).",
      "Decode every configured feature of a table in the step's output layout (not for\n"
      "target encoding, whose encoder has no inverse).\n\n"
      "Returns\n-------\ndict: feature name -> one-column DataFrame of its categories.",
      true);
  // Settles the features, method and target first, then resets the step, fits one encoder per
  // column inside walk and hands over to finish.
  c.def("run",
        {arg("features", none()).annot("Union[str, Tuple]"), arg("dataset", "main").annot("str").typed(Type::Str),
         arg("method", "ordinal").annot("str").typed(Type::Str), arg("target", none()).annot("str").typed(Type::Str)},
        [](tk::Call& call) -> py::object {
          py::object self = call.self();
          py::object ds = self.attr("dataset");
          py::dict inputs = call.inputs();
          std::string method = call.as<std::string>("method");
          py::object features = step::resolve(ds, call["features"], [&] {
            // one-hot encoding the target would replace the target column
            return step::default_selection(ds, step::Select::Categorical, method == "onehot");
          });
          if (step::any_selected(ds, features)) step::check_method(call["method"], kMethods);
          py::object target = call["target"];
          // A placeholder that is read only in the target branch, where the real position has
          // replaced it by then.
          py::int_ target_pos(-1);
          if (method == "target") {
            if (target.is_none()) {
              target = ds.attr("target_feature_name");
              tk::check_type(target, "target", Type::Str, true);
            }
            // Tested after the fallback above, so the dataset's own target is held to the same
            // rule as a named one: features a and y with target y are refused.
            if (!target.is_none() && step::member(features, target))
              throw py::value_error("target feature overlap with features.");
            if (target.is_none()) throw py::value_error("target feature not specified.");
            // Raises ValueError when the target is not among the dataset's columns.
            target_pos = py::int_(py::list(ds.attr("all_feature_names")).attr("index")(target));
          }
          // Comes after the checks above, so a call they refuse never reaches the reset.
          step::reset(self, ds);
          step::Split data(ds, call["dataset"]);
          step::walk(self, ds, features, "encoder", [&](py::handle name, py::int_ fidx) {
            // The encoders take two-dimensional input, hence a list of one name instead of the
            // bare name.
            py::list one;
            one.append(name);
            py::object X = data.frame(fidx, one, true);
            py::object encoder = make_encoder(method);
            if (method == "target") {
              // ravel makes y one-dimensional. X keeps its repeated rows in this branch, because
              // each row must stay paired with its own target value.
              py::object y = data.column(target_pos, true).attr("ravel")();
              encoder.attr("fit")(X, y);
            } else {
              // what these encoders learn is the set of categories: the distinct values give it
              encoder.attr("fit")(step::distinct_values(X));
            }
            // The names exist only once the encoder is fitted: a one-hot column color with a, b, c
            // gives color_b and color_c, an ordinal one just color.
            return std::make_pair(encoder, step::names_of(encoder.attr("get_feature_names_out")()));
          });
          return step::finish(self, ds, inputs);
        },
        "Fit one encoder per chosen categorical feature on one split.\n\n"
        "Parameters\n----------\n"
        "features : str or tuple of str, optional\n"
        "    The columns to encode; None selects every categorical column (the target\n"
        "    included, except with 'onehot'; sample-weight, prediction and protected columns left\n"
        "    out; name them to include them).\n"
        "dataset : str, default 'main'\n    The split to fit on: 'main', 'train', 'test' or an extra dataset.\n"
        "method : str, default 'ordinal'\n"
        "    'ordinal': one code per category (0, 1, ...; -1 for a category not seen in\n"
        "    fitting); 'onehot': one 0/1 column per category except the first (an unseen\n"
        "    category gives zeros, as the first does); 'target': each category replaced by\n"
        "    the encoding learnt from the target column (no inverse).\n"
        "target : str, optional\n"
        "    The target column of 'target' encoding (None: the dataset's target).\n\n"
        "Returns\n-------\n"
        "ValidationResult with key 'data_preprocess_encoding' and value the step's config:\n"
        "feature name -> {'fidx', 'encoder', 'feature_names_out'}.");
  c.finish();
}
