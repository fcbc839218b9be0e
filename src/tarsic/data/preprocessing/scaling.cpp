// Numerical columns rescaled, one scikit-learn transformer per column.
#include "tarsic/data/preprocessing/step.hpp"

namespace py = pybind11;
namespace tk = tarsic::tk;
namespace step = tarsic::data::step;

namespace {

// The accepted names for method. make_scaler tests only some of them and treats the rest as
// function transformers, so a name added here also needs its own branch there.
const std::vector<std::string> kMethods = {"standardize", "minmax", "quantile", "log1p", "square"};

py::object none() { return py::none(); }

// Builds a fresh, unfitted transformer for one column. The method must already have passed
// check_method, because any name other than standardize, minmax, quantile or log1p ends up as
// square.
py::object make_scaler(py::handle self, const std::string& method, py::handle range, py::handle n_quantiles) {
  py::dict kw;
  // Goes through the Python module to get the subclass defined below, not scikit-learn's own
  // StandardScaler, so very large and very small columns keep usable statistics.
  if (method == "standardize") return tk::import("tarsic.data.preprocessing.scaling").attr("StandardScaler")();
  if (method == "minmax") {
    kw["feature_range"] = range;
    return tk::lookup("sklearn.preprocessing.MinMaxScaler")(**kw);
  }
  if (method == "quantile") {
    kw["n_quantiles"] = n_quantiles;
    // The quantile transformer draws a random subsample of large columns; a fixed seed makes
    // repeated fits on the same data agree.
    kw["random_state"] = 0;
    return tk::lookup("sklearn.preprocessing.QuantileTransformer")(**kw);
  }
  // Each function is paired with its inverse. Squaring loses the sign: -3 becomes 9 and comes back
  // as 3.
  kw["func"] = step::np(method == "log1p" ? "log1p" : "square");
  kw["inverse_func"] = step::np(method == "log1p" ? "expm1" : "sqrt");
  // FunctionTransformer offers get_feature_names_out only when this is set, and run calls that
  // method on every scaler it fits.
  kw["feature_names_out"] = self.attr("_trans_feature_names_out");
  return tk::lookup("sklearn.preprocessing.FunctionTransformer")(**kw);
}

}  // namespace

PYBIND11_MODULE(scaling, m) {
  m.doc() = "Scaling of numerical columns.";
  step::bind_names(m, "NUMERICAL");
  for (const char* t : {"MinMaxScaler", "QuantileTransformer", "FunctionTransformer"})
    m.attr(t) = tk::lookup((std::string("sklearn.preprocessing.") + t).c_str());
  {
    // scikit-learn's scaler squares the values: at 1e300 the deviation is
    // infinite and at 1e-200 it underflows to 0 (taken as 1). Each column is
    // brought to magnitude 1 for the fit and the statistics scaled back.
    tk::Class safe(m, "StandardScaler", py::make_tuple(tk::lookup("sklearn.preprocessing.StandardScaler")));
    tk::ClassRef ref = safe.ref();
    safe.doc("scikit-learn's StandardScaler, fitted on each column divided by its largest magnitude, so\n"
             "that columns of any scale (1e-200 or 1e300) are standardised; the fitted mean_, scale_\n"
             "and var_ are those of the column itself.");
    safe.def("fit", {tk::arg("X"), tk::arg("y", py::none()), tk::arg("sample_weight", py::none())},
             [ref](tk::Call& call) {
               py::object self = call.self(), X = call["X"];
               py::module_ np = tk::import("numpy");
               py::object a = np.attr("asarray")(X, "float64");
               // One magnitude per column, with missing cells ignored. A column of nothing but NaN
               // yields NaN here and is caught by the next step.
               py::object mag = np.attr("nanmax")(np.attr("abs")(a), py::arg("axis") = 0);
               // A magnitude of 0, NaN or infinity cannot serve as a divisor, so such columns are
               // divided by 1 and reach the parent's fit unchanged.
               py::object bad = np.attr("logical_or")(mag.attr("__eq__")(0), np.attr("logical_not")(np.attr("isfinite")(mag)));
               mag = np.attr("where")(bad, 1.0, mag);
               py::dict kw;
               kw["y"] = call["y"];
               kw["sample_weight"] = call["sample_weight"];
               // The division is done by X itself rather than by the array a, so a data frame
               // stays a data frame and the parent still records its column names.
               tk::super(ref, self, "fit")(X.attr("__truediv__")(mag), **kw);
               // The mean and the scale grow linearly with the magnitude, the variance with its
               // square. For the column 2, 4 the magnitude is 4 and the parent fits 0.5, 1: mean
               // 0.75, scale 0.25, variance 0.0625, which become 3, 1 and 1. A statistic that is
               // None was switched off in the scaler's settings and stays None.
               if (!py::getattr(self, "mean_", py::none()).is_none()) self.attr("mean_") = py::object(self.attr("mean_")) * mag;
               if (!py::getattr(self, "scale_", py::none()).is_none()) self.attr("scale_") = py::object(self.attr("scale_")) * mag;
               if (!py::getattr(self, "var_", py::none()).is_none()) {
                 // For a column near 1e300 the variance exceeds the float range and becomes
                 // infinite. The overflow warning is silenced for this product only, then the
                 // previous settings are put back. Transforming divides by scale_, which stays
                 // finite.
                 py::object old = np.attr("seterr")(py::arg("over") = "ignore");
                 self.attr("var_") = py::object(self.attr("var_")) * mag * mag;
                 np.attr("seterr")(**old);
               }
               return self;
             },
             "Fit the scaler on X, each column divided by its largest magnitude first.");
    safe.finish();
  }
  using tk::arg;
  using tk::Type;
  tk::Class c(m, "NumericalScaling");
  c.doc("The preprocessing step that rescales numerical columns, one transformer per column.");
  step::define_init(c, "data_preprocess_scaling");
  c.def_static("_trans_feature_names_out", {arg("transformer"), arg("input_features")},
               [](tk::Call& call) -> py::object { return step::names_of(call["input_features"]); },
               "The output names of a function transformer: its input names.");
  // The key "scaler" must be the one given to walk in run, since both maps look the fitted object
  // up in the config entry under it.
  step::define_transformer_maps(
      c, "scaler",
      "Scale every configured feature of a table in the step's input layout.\n\n"
      "Returns\n-------\ndict: feature name -> one-column DataFrame of its scaled values.",
      "Undo the scaling of every configured feature of a table in the step's output layout.\n\n"
      "Returns\n-------\ndict: feature name -> one-column DataFrame of its values.");
  c.def("run",
        {arg("features", none()).annot("Union[str, Tuple]"), arg("dataset", "main").annot("str").typed(Type::Str),
         arg("method", "minmax").annot("str").typed(Type::Str),
         arg("minmax_range", py::make_tuple(0, 1)).annot("Optional[tuple]").typed(Type::Tuple).nullable(),
         arg("n_quantiles", 1000).annot("int").typed(Type::Int)},
        [](tk::Call& call) -> py::object {
          py::object self = call.self();
          py::object ds = self.attr("dataset");
          py::dict inputs = call.inputs();
          py::object features = step::resolve(ds, call["features"], [&] { return step::default_selection(ds, step::Select::Numerical); });
          // The method is checked only when some column is selected; with none, make_scaler is
          // never reached and the name has no effect.
          if (step::any_selected(ds, features)) step::check_method(call["method"], kMethods);
          std::string method = call.as<std::string>("method");
          // Must come before walk, which reads the input layout and fills the lists and the config
          // created here.
          step::reset(self, ds);
          step::Split data(ds, call["dataset"]);
          step::walk(self, ds, features, "scaler", [&](py::handle name, py::int_ fidx) {
            py::list one;
            one.append(name);
            // The values are read as they are and converted at the fit below, so a chosen column
            // that is not numeric raises an error instead of being passed on as text.
            py::object X = data.frame(fidx, one, false);
            py::object scaler = make_scaler(self, method, call["minmax_range"], call["n_quantiles"]);
            scaler.attr("fit")(X.attr("astype")("float64"));
            // walk stores the scaler in the config and adds the names to the output layout.
            return std::make_pair(scaler, step::names_of(scaler.attr("get_feature_names_out")()));
          });
          return step::finish(self, ds, inputs);
        },
        "Fit one scaler per chosen numerical feature on one split.\n\n"
        "Parameters\n----------\n"
        "features : str or tuple of str, optional\n"
        "    The columns to scale; None selects every numerical column (the target\n"
        "    included; sample-weight, prediction and protected columns left\n"
        "    out; name them to include them).\n"
        "dataset : str, default 'main'\n    The split to fit on: 'main', 'train', 'test' or an extra dataset.\n"
        "method : str, default 'minmax'\n"
        "    'standardize' ((x - mean) / std), 'minmax' (onto minmax_range), 'quantile'\n"
        "    (uniform output in [0, 1]), 'log1p' (ln(1 + x); NaN below -1) or 'square'\n"
        "    (x squared; the inverse gives magnitudes).\n"
        "minmax_range : tuple, default (0, 1)\n    The target range of 'minmax'.\n"
        "n_quantiles : int, default 1000\n    The number of quantiles of 'quantile'.\n\n"
        "Returns\n-------\n"
        "ValidationResult with key 'data_preprocess_scaling' and value the step's config:\n"
        "feature name -> {'fidx', 'scaler', 'feature_names_out'}.");
  py::object cls = c.finish();

  // A fitted function transformer holds `_trans_feature_names_out`, so a
  // saved plan must pickle it: by reference to its dotted path, the way
  // Python functions pickle (compiled functions have no such rule).
  py::object func = cls.attr("_trans_feature_names_out");
  // Turns a function into a call of pydoc.locate on its module and qualified name, which is what
  // unpickling will run.
  py::object reducer = tk::function("_reduce_by_path", {arg("func")}, [](tk::Call& call) -> py::object {
    py::object f = call["func"];
    std::string path = py::str(f.attr("__module__")).cast<std::string>() + "." +
                       py::str(f.attr("__qualname__")).cast<std::string>();
    // The path must lead back to this very object. Otherwise the pickle would load as something
    // else, or as None when nothing is found, so pickling is refused at once.
    if (!tk::lookup("pydoc.locate")(path).is(f))
      throw py::type_error("cannot pickle " + py::repr(f).cast<std::string>() + ": it is not reachable by its name");
    return py::make_tuple(tk::lookup("pydoc.locate"), py::make_tuple(path));
  });
  // copyreg registers by type, so the reducer serves all functions sharing this function's type,
  // not just this one.
  tk::lookup("copyreg.pickle")(py::type::of(func), reducer);
}
