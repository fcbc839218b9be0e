// The base of every model class: scikit-learn's estimator protocol, a plain
// state for copying and pickling, and the file the model registry stores.
#include <tarsic_tk/files.hpp>
#include <tarsic_tk/toolkit.hpp>

namespace py = pybind11;
namespace tk = tarsic::tk;

namespace {

// The wrappers list the scikit-learn mixin after this base, so BaseEstimator
// comes first in their lookup order and hides the mixins' tags: apply the
// estimator kind the mixin stands for here.
py::object tags_of(tk::Call& c, const tk::ClassRef& ref) {
  py::object self = c.self();
  py::object tags = tk::super(ref, self, "__sklearn_tags__")();
  py::module_ base = tk::import("sklearn.base");
  py::module_ tagmod = tk::import("sklearn.utils");
  if (py::isinstance(self, base.attr("ClassifierMixin"))) {
    tags.attr("estimator_type") = "classifier";
    tags.attr("classifier_tags") = tagmod.attr("ClassifierTags")();
    tags.attr("target_tags").attr("required") = true;
  } else if (py::isinstance(self, base.attr("RegressorMixin"))) {
    tags.attr("estimator_type") = "regressor";
    tags.attr("regressor_tags") = tagmod.attr("RegressorTags")();
    tags.attr("target_tags").attr("required") = true;
  }
  return tags;
}

}  // namespace

PYBIND11_MODULE(base, m) {
  m.doc() = "The base class of the model wrappers.";
  m.attr("BaseEstimator") = tk::lookup("sklearn.base.BaseEstimator");
  using tk::arg;
  py::object none = py::none();

  tk::Class c(m, "ModelBase", py::make_tuple(m.attr("BaseEstimator")));
  c.doc(
      "Base of every model class of tarsic.\n\n"
      "Gives scikit-learn's parameter, cloning and tag protocol (as a BaseEstimator),\n"
      "a plain instance state for copy and pickle, and ``save``, which writes the file\n"
      "that the model registry stores. It has no initialiser of its own.");
  tk::ClassRef ref = c.ref();

  c.def("fit", {arg("X"), arg("y"), arg("sample_weight", none)},
        [](tk::Call& call) { return call.self(); },
        "Nothing to fit: models that only look their results up are complete as built.\n\nParameters\n"
        "----------\nX : array-like of shape (n_samples, n_features)\n    Accepted and ignored.\n"
        "y : array-like of shape (n_samples,)\n    Accepted and ignored.\n"
        "sample_weight : array-like of shape (n_samples,), optional\n    Accepted and ignored.\n\n"
        "Returns\n-------\nself");

  // A plain copy of the instance dictionary: restoring never reads an
  // attribute, so forwarding wrappers cannot recurse before their estimator exists.
  c.def("__getstate__", {},
        [](tk::Call& call) {
          return py::object(py::dict(call.self().attr("__dict__")));
        });
  c.def("__setstate__", {arg("state")},
        [](tk::Call& call) {
          call.self().attr("__dict__").attr("update")(call["state"]);
          return py::object(py::none());
        });

  // scikit-learn rebuilds a model from get_params, which for most model classes
  // holds only the estimator's parameters: keep the user's name on the copy
  // (searches return clones as their best model).
  c.def("__sklearn_clone__", {},
        [ref](tk::Call& call) {
          py::object self = call.self();
          py::object twin = tk::super(ref, self, "__sklearn_clone__")();
          py::dict state = self.attr("__dict__");
          if (state.contains("name")) py::setattr(twin, "name", state["name"]);
          return twin;
        },
        "A new unfitted model with the same parameters and the same name.");

  c.def("__sklearn_tags__", {}, [ref](tk::Call& call) { return tags_of(call, ref); });

  c.def("save", {arg("path")},
        [](tk::Call& call) {
          tk::with_file(call["path"], "wb",
                        [&](py::object f) { return py::object(tk::lookup("pickle.dump")(call.self(), f)); });
          return py::object(py::none());
        },
        "Write the model, pickled, at exactly ``path`` (no extension is added).\n\n"
        "Parameters\n----------\npath : str or path-like\n    Where to write the file.\n\n"
        "Returns\n-------\nNone");
  c.finish();
}
