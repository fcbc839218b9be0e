// The interpreter of the built-in linear models: the functional-ANOVA
// analyses over the model's main-effect record, its coefficient table and
// the pointwise linear importance. Predictions shown are the model's own
// linear predictor, since the record carries no intercept.
#include "../analysis.hpp"

namespace py = pybind11;
namespace tk = tarsic::tk;
namespace it = tarsic::interpret;

namespace {

const char* kPkg = "tarsic.testsuite.interpret.";

// The linear predictor at the rows of the 2-D X: the decision function of a
// classifier, the prediction of a regressor.
py::object linear_predictor(py::handle model, py::handle X) {
  // A classifier's predict returns class labels, so decision_function is preferred where the model
  // has one; a regressor lacks it and falls back to predict.
  py::object decision = py::getattr(model, "decision_function", py::none());
  py::object out = decision.is_none() ? model.attr("predict")(X) : decision(X);
  // Flattened so that an n x 1 output and a 1-D one both give one number per row.
  return it::np().attr("ravel")(it::as_doubles(out));
}

// Accepts a 1-D sample or a one-row matrix. A 2 x 3 matrix would also become a single row, of six
// values, so the length has to be checked by whoever needs it.
py::object one_row(py::handle X) { return it::as_doubles(X).attr("reshape")(1, -1); }

// Takes each feature's coefficient from the model's main-effect record, or derives it from the
// category's effect, and multiplies it by the sample's value. The four returned items keep the
// order of the dataset's feature names.
py::object calculate_pointwise_linear_fi(tk::Call& call) {
  py::object self = call.self();
  py::object model = self.attr("model");
  py::object ds = self.attr("dataset");
  py::object row = one_row(call["X"]);
  py::list names = ds.attr("feature_names");
  py::list types = ds.attr("feature_types");
  py::dict mains = model.attr("tarsic_effects_")["main_effect"];
  py::object CATEGORICAL = it::constant("CATEGORICAL");
  const std::size_t p = py::len(names);
  auto x = tk::view<double>(row);
  // Must precede the loop, which indexes the sample's raw data up to p.
  if (static_cast<std::size_t>(x.size) != p)
    tk::raise(PyExc_ValueError, "X must hold one value per feature (" + std::to_string(p) + "), got " +
                                    std::to_string(x.size) + ".");
  std::vector<double> coef(p, 0.0), score(p, 0.0);
  for (std::size_t j = 0; j < p; ++j) {
    // Looked up for categorical features too, so a name absent from the record raises KeyError
    // whatever its type.
    py::object entry = mains[names[j]];
    if (py::object(types[j]).equal(CATEGORICAL)) {
      // coefficient x code reproduces the row's category effect
      py::dict kw;
      kw["fidx"] = py::int_(j);
      kw["X"] = row;
      const double effect = py::float_(it::np().attr("asarray")(model.attr("predict_effect")(**kw)).attr("ravel")()[py::int_(0)]);
      // An effect of 0.6 at code 2 gives the coefficient 0.3, and 0.3 x 2 restores 0.6. Code 0
      // cannot be divided by, so both coefficient and score are 0 there.
      coef[j] = x.data[j] == 0.0 ? 0.0 : effect / x.data[j];
    } else {
      // A numeric feature has one slope for its whole range, read as the first element whatever
      // the array's shape.
      coef[j] = py::float_(it::np().attr("ravel")(entry["coefs"])[py::int_(0)]);
    }
    score[j] = coef[j] * x.data[j];
  }
  // Asked of the model instead of summing the scores, since the sum would leave out the model's
  // intercept.
  py::object prediction = linear_predictor(model, row)[py::int_(0)];
  return py::make_tuple(it::np().attr("array")(names), tk::to_numpy(score), tk::to_numpy(coef), prediction);
}

// The functional-ANOVA hook's answer with the prediction replaced by the
// model's linear predictor (as a one-element array) at `X`.
py::object with_linear_prediction(tk::Call& call, const tk::ClassRef& ref, const char* hook, std::size_t at) {
  py::object self = call.self();
  py::object X = call["X"];
  // The hook is looked up past this class through `ref`. Calling it on self would find the
  // override that led here and recurse without end.
  py::tuple got = py::tuple(tk::super(ref, self, hook)(X));
  // A tuple cannot be changed in place, so its items go through a list; everything except position
  // `at` is passed on as received.
  py::list out;
  for (auto item : got) out.append(item);
  out[at] = linear_predictor(self.attr("model"), one_row(X));
  return py::tuple(out);
}

}  // namespace

PYBIND11_MODULE(base, m) {
  m.doc() = "Linear-model interpretation.";
  using tk::arg;
  // The order of the bases sets Python's method resolution order, and with it which base's hook
  // the super call finds first.
  py::tuple bases = py::make_tuple(tk::import((std::string(kPkg) + "linear_fit.coef_table").c_str()).attr("LinearCoefficients"),
                                   tk::import((std::string(kPkg) + "fanova.pointwise_linear_fi").c_str())
                                       .attr("LocalLinearFeatureImportance"),
                                   tk::import((std::string(kPkg) + "fanova.base").c_str()).attr("InterpretFANOVA"));
  tk::Class c(m, "InterpretLinearFit", bases);
  c.doc(
      "The interpreter of a built-in linear model (elastic net, logistic regression).\n\n"
      "Built with (model=, dataset=). Besides the functional-ANOVA analyses over the model's\n"
      "main effects it lists the fitted coefficients and explains one sample by coefficient\n"
      "times value. A categorical feature's coefficient at a sample is its category's effect\n"
      "divided by the sample's code (0 for code 0), so that coefficient times value gives the\n"
      "effect. Predictions are the model's linear predictor: the decision function of the\n"
      "logistic model, the prediction of the elastic net.");
  // Taken before the methods are defined because both lambdas below capture it by value as the
  // starting point of their super calls.
  tk::ClassRef ref = c.ref();
  c.def("calculate_pointwise_linear_fi", {arg("X")}, calculate_pointwise_linear_fi,
        "(feature names, coefficient times value, coefficients, linear predictor) at the one sample X.");
  // The prediction is the third item of this hook's answer, hence position 2.
  c.def("calculate_pointwise_fi", {arg("X")},
        [ref](tk::Call& call) { return with_linear_prediction(call, ref, "calculate_pointwise_fi", 2); },
        "(feature names, effects, linear predictor) at the one sample X.");
  // This answer also carries the values, which moves the prediction to position 3.
  c.def("calculate_pointwise_ei", {arg("X")},
        [ref](tk::Call& call) { return with_linear_prediction(call, ref, "calculate_pointwise_ei", 3); },
        "(effect names, values, effects, linear predictor) at the one-row matrix X.");
  c.finish();
}
