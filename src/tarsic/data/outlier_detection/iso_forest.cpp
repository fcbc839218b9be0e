// Outlier detection with an isolation forest on the encoded rows.
#include "tarsic/data/outlier_detection/frame.hpp"

namespace py = pybind11;
namespace tk = tarsic::tk;
namespace data = tarsic::data;
namespace od = tarsic::data::outlier;

namespace {

const char* kModule = "tarsic.data.outlier_detection.iso_forest";

// The forest's decision function is lower for more unusual rows, while finish flags the scores
// above a quantile, so the sign is turned here: -0.2 becomes 0.2 and ranks above 0.1, which
// becomes -0.1. Without the negation the most ordinary rows would be flagged.
py::object wrapper(py::object transform, py::object model) {
  return od::score_function(transform, [model](py::object Z) -> py::object {
    return model.attr("decision_function")(Z).attr("__neg__")();
  }, kModule);
}

}  // namespace

PYBIND11_MODULE(iso_forest, m) {
  m.doc() = "Outlier detection with an isolation forest.";
  // Bound on the module because run reads the class from there at each call.
  m.attr("IsolationForest") = tk::lookup("sklearn.ensemble.IsolationForest");
  using tk::arg;
  const auto declared = data::find(data::analyses(), "detect_outlier_iso_forest").params();
  tk::Class c(m, "ODIsoForest");
  c.doc("Finds the unusual rows of a split with an isolation forest.");
  od::define_init(c, "data_outlier_isoforest");
  // Takes an already fitted transform and forest, and only unpacks them for wrapper; nothing is
  // fitted here.
  c.def_static("_wrapper_func", {arg("transform"), arg("model")},
               [](tk::Call& call) -> py::object { return wrapper(call["transform"], call["model"]); },
               "The score function over a fitted encoding and forest: the negated decision\n"
               "function of the forest on the encoded rows.");
  c.def("run", od::untyped(declared),
        od::runner(declared,
                   [m](tk::Call& call, py::handle self, const od::Split& s) -> py::object {
                     py::dict kw;
                     // Only the number of trees is passed on, so the other settings keep
                     // scikit-learn's defaults. The offset inside the decision function shifts all
                     // scores alike and does not change which rows lie above the quantile.
                     kw["n_estimators"] = call["n_estimators"];
                     py::object model = m.attr("IsolationForest")(**kw);  // unseeded: each run grows its own trees
                     model.attr("fit")(s.scaled);
                     // The forest was fitted on the scaled rows, so the transform from the same
                     // split must go with it; finish then scores the raw rows through both.
                     return self.attr("_wrapper_func")(s.transform, model);
                   }),
        "Score the rows of a split with an isolation forest and flag the highest scores.\n\n"
        "Parameters\n----------\n"
        "dataset : str, default 'main'\n    The split: 'main', 'train', 'test' or an extra dataset.\n"
        "threshold : float, default 0.99\n"
        "    Quantile level of the cut: rows scoring strictly above the threshold quantile\n"
        "    of the split's scores are outliers.\n"
        "n_estimators : int, default 100\n    The number of trees.\n\n"
        "The rows are one-hot encoded and standardised first; the forest is not seeded,\n"
        "so two runs may flag different rows, while a result's func always gives the same\n"
        "scores.\n\n"
        "Returns\n-------\n"
        "ValidationResult with key 'data_outlier_isoforest': table {'outliers',\n"
        "'non-outliers'} (raw rows indexed by their position in the split), func (scores of\n"
        "new raw rows, higher is more unusual) and options (the score histogram).");
  c.finish();
}
