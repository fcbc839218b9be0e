// The built-in ReLU networks: scikit-learn's multi-layer perceptrons with the
// activation fixed to ReLU. Inputs are standardised inside (the network
// trains far better) and the fitted scaler is kept, so the ReLU interpreter
// can fold it into every region's linear model.
#include <tarsic_tk/toolkit.hpp>

#include "model_support.hpp"

#include <sstream>

namespace py = pybind11;
namespace tk = tarsic::tk;
namespace mdl = tarsic::models;

namespace {

// Fitting turns the given layer sizes into a tuple, standardises the columns and trains the
// wrapped scikit-learn network on the scaled values. The tuple is set on the estimator only while
// the parent's fit runs; afterwards the sizes go back to the form the user gave. Prediction passes
// new rows through the stored scaler before the network sees them, so it needs a completed fit.
// Sizes that can't be read, whatever their form, end in the one error raised here.
[[noreturn]] void bad_sizes(py::handle v) {
  tk::raise(PyExc_ValueError, "hidden_layer_sizes must be positive integers, as a text such as \"40,40\" or a "
                              "tuple, got " + py::repr(v).cast<std::string>() + ".");
}

// "40,40", (40, 40) or 40 as a tuple of positive layer widths.
py::tuple parse_sizes(py::object v) {
  std::vector<long> sizes;
  if (py::isinstance<py::str>(v)) {
    std::string text = v.cast<std::string>();
    std::stringstream in(text);
    std::string part;
    while (std::getline(in, part, ',')) {
      auto b = part.find_first_not_of(" \t"), e = part.find_last_not_of(" \t");
      // An empty part is refused, so "40,,40" fails. A trailing comma passes, since getline yields
      // no part after it: "40," gives one layer of 40.
      if (b == std::string::npos) bad_sizes(v);
      part = part.substr(b, e - b + 1);
      // Digits only, which rules out signs and decimals. At most nine of them keeps the value at
      // or below 999999999, which fits even a 32-bit long, so stol can't overflow.
      if (part.find_first_not_of("0123456789") != std::string::npos || part.size() > 9) bad_sizes(v);
      sizes.push_back(std::stol(part));
    }
  } else if (PyIndex_Check(v.ptr()) && !PyBool_Check(v.ptr())) {
    // Takes integer types other than int too, such as NumPy's. A bool also counts as an integer in
    // Python, so it is excluded above and then fails below as not iterable.
    sizes.push_back(py::int_(v).cast<long>());
  } else {
    try {
      for (auto item : py::iter(v)) {
        if (!PyIndex_Check(item.ptr()) || PyBool_Check(item.ptr())) bad_sizes(v);
        sizes.push_back(py::int_(py::reinterpret_borrow<py::object>(item)).cast<long>());
      }
    } catch (py::error_already_set& e) {
      // A TypeError here means v can't be iterated, as with None or 40.5, and becomes the common
      // message. Other errors pass unchanged, including the refusal of a bad item in the loop.
      if (!e.matches(PyExc_TypeError)) throw;
      bad_sizes(v);
    }
  }
  // Reached by an empty text or an empty tuple, which give no parts at all.
  if (sizes.empty()) bad_sizes(v);
  py::tuple out(sizes.size());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    // Zero and negative widths from all three forms are caught here; the text check above lets "0"
    // through.
    if (sizes[i] < 1) bad_sizes(v);
    out[i] = py::int_(sizes[i]);
  }
  return out;
}

// Rows get the same matrix check as in fit, then the means and scales learnt there; nothing is
// learnt from the new rows.
py::object scaled(py::object self, py::object X) {
  mdl::require_fitted(self, "scaler_");
  return self.attr("scaler_").attr("transform")(mdl::checked_matrix(X, false));
}

void build(py::module_& m, const char* name, const char* lib, const char* doc, bool classifier) {
  using tk::arg;
  py::object none = py::none();
  tk::Class c(m, name, mdl::wrapper_bases(classifier, false));
  c.doc(doc);
  tk::ClassRef ref = c.ref();
  mdl::LibraryWrapper spec;
  spec.defaults["hidden_layer_sizes"] = "40,40";
  spec.defaults["activation"] = "relu";
  spec.defaults["alpha"] = 0.0001;
  spec.defaults["learning_rate_init"] = 0.001;
  spec.defaults["max_iter"] = 500;
  spec.defaults["random_state"] = 0;
  // The shared fit is left out because the one below has to scale the inputs first.
  spec.define_fit = false;
  mdl::def_library_wrapper(c, ref, std::string("sklearn.neural_network.") + lib, spec,
                          "The network's own parameters (``hidden_layer_sizes`` as given).\n\n"
                          "Parameters\n----------\ndeep : bool, default True\n\nReturns\n-------\ndict");
  c.def("fit", {arg("X"), arg("y"), arg("sample_weight", none)},
        [ref](tk::Call& call) {
          py::object self = call.self();
          py::object est = self.attr("estimator");
          // Kept as given, so that it can be put back after the fit.
          py::object given = est.attr("hidden_layer_sizes");
          py::tuple sizes = parse_sizes(given);
          py::object act = est.attr("activation");
          // The estimator's parameters can be changed after construction, so the activation is
          // checked at each fit.
          if (!py::isinstance<py::str>(act) || act.cast<std::string>() != "relu")
            tk::raise(PyExc_ValueError, "activation is fixed to 'relu' in this model, got " +
                                            py::repr(act).cast<std::string>() + ".");
          py::array_t<double> X = mdl::checked_matrix(call["X"], false);
          py::object scaler = tk::lookup("sklearn.preprocessing.StandardScaler")();
          py::dict skw;
          skw["sample_weight"] = call["sample_weight"];
          // The weights go to the scaler as well, so the means and scales are weighted like the
          // network's loss.
          scaler.attr("fit")(X, **skw);
          py::dict set;
          set["hidden_layer_sizes"] = sizes;
          est.attr("set_params")(**set);
          py::dict kw;
          kw["X"] = scaler.attr("transform")(X);
          kw["y"] = call["y"];
          kw["sample_weight"] = call["sample_weight"];
          // From here on the dictionary holds the original sizes and serves to undo the change, on
          // success and on failure alike.
          set["hidden_layer_sizes"] = given;
          // Any failure restores the original sizes before it is passed on; otherwise the
          // estimator would be left holding the tuple.
          try {
            tk::super(ref, self, "fit")(**kw);
          } catch (...) {
            est.attr("set_params")(**set);
            throw;
          }
          est.attr("set_params")(**set);  // get_params keeps the text the panel gave
          // Set only after the network has been trained, so a failed refit keeps the earlier
          // scaler.
          py::setattr(self, "scaler_", scaler);
          py::setattr(self, "hidden_layer_sizes_", sizes);
          return self;
        },
        "Standardise the columns (``scaler_``) and fit the ReLU network on them.\n\n"
        "Parameters\n----------\nX : array-like of shape (n_samples, n_features)\n"
        "y : array-like of shape (n_samples,)\nsample_weight : array-like of shape (n_samples,), optional\n\n"
        "Returns\n-------\nself");
  c.def("predict", {arg("X")},
        [](tk::Call& call) {
          py::object self = call.self();
          // The network was trained on scaled columns, so calling estimator directly on raw rows
          // would give different results.
          return py::object(self.attr("estimator").attr("predict")(scaled(self, call["X"])));
        },
        "Predictions of the network for the standardised rows.\n\n"
        "Parameters\n----------\nX : array-like of shape (n_samples, n_features)\n\n"
        "Returns\n-------\nndarray of shape (n_samples,)");
  if (classifier)
    c.def("predict_proba", {arg("X")},
          [](tk::Call& call) {
            py::object self = call.self();
            return py::object(self.attr("estimator").attr("predict_proba")(scaled(self, call["X"])));
          },
          "Class probabilities of the network for the standardised rows; the last layer's\n"
          "pre-activation is the log-odds.\n\n"
          "Parameters\n----------\nX : array-like of shape (n_samples, n_features)\n\n"
          "Returns\n-------\nndarray of shape (n_samples, n_classes)");
  c.finish();
}

}  // namespace

PYBIND11_MODULE(reludnn, m) {
  m.doc() = "Built-in ReLU networks.";
  const char* params =
      "\n\nBy default: two hidden layers of 40 units (\"40,40\"), alpha 0.0001, learning rate 0.001,\n"
      "500 iterations, random_state 0. The inputs are standardised inside; ``scaler_`` holds the\n"
      "fitted scaler and ``estimator`` the network (``coefs_``, ``intercepts_``) on the scaled inputs.\n\n"
      "Parameters\n----------\n"
      "name : str, default None\n    Identifier for the model instance.\n"
      "*args, **kwargs\n    Passed to the network; ``hidden_layer_sizes`` may be a text \"40,40\".";
  // Static, so that the text behind c_str() outlives this function.
  static const std::string reg =
      std::string("A ReLU network regressor (:class:`sklearn.neural_network.MLPRegressor`).") + params;
  static const std::string cls =
      std::string("A ReLU network classifier (:class:`sklearn.neural_network.MLPClassifier`).") + params;
  build(m, "KvReLUDNNRegressor", "MLPRegressor", reg.c_str(), false);
  build(m, "KvReLUDNNClassifier", "MLPClassifier", cls.c_str(), true);
}
