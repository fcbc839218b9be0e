// Outlier detection by principal components: rows far from the component
// space's centre (Mahalanobis distance) or far from their projection onto it
// (reconstruction error).
#include "tarsic/data/outlier_detection/frame.hpp"

namespace py = pybind11;
namespace tk = tarsic::tk;
namespace data = tarsic::data;
namespace od = tarsic::data::outlier;

namespace {

const char* kModule = "tarsic.data.outlier_detection.pca";

// Builds the callable that scores encoded rows. The lambda captures the model, method and
// variances by value, so it holds its own references and still works after run has returned. The
// variances matter to the Mahalanobis branch alone.
py::object wrapper(py::object transform, py::object model, const std::string& method, py::object variances) {
  return od::score_function(transform, [model, method, variances](py::object Z) -> py::object {
    // Z holds one row per sample in the encoded space, and T holds the same rows as component
    // scores. Summing over axis 1 therefore gives one score per row.
    py::object T = model.attr("transform")(Z);
    py::dict kw;
    kw["axis"] = 1;
    // Squared component scores are divided by their variances before summing, so a wide component
    // does not dominate. Scores (3, 4) with variances (9, 4) give 9/9 + 16/4 = 5, hence a distance
    // of about 2.24. Other method strings fall through to the reconstruction branch, and run
    // relies on check_arguments having refused unknown names.
    if (method == "mahalanobis")
      return od::np("sqrt")(T.attr("__pow__")(2).attr("__truediv__")(variances).attr("sum")(**kw));
    py::object back = model.attr("inverse_transform")(T);
    // This is the Euclidean length of what the kept components cannot express: a row (1, 2)
    // rebuilt as (1, 0) scores 2.
    return od::np("sqrt")(Z.attr("__sub__")(back).attr("__pow__")(2).attr("sum")(**kw));
  }, kModule);
}

// Refused before the split is read.
void check_arguments(tk::Call& call) {
  const double share = call.as<double>("cumulative_variance_threshold");
  // The test is written as a negated range so that NaN, which fails both comparisons, is refused
  // too. Zero is refused and 1 is accepted.
  if (!(share > 0.0 && share <= 1.0))
    tk::raise(PyExc_ValueError, "cumulative_variance_threshold must lie in (0, 1], got " +
                                    py::repr(call["cumulative_variance_threshold"]).cast<std::string>() + ".");
  std::string method = call.as<std::string>("method");
  if (method != "mahalanobis" && method != "reconstruction")
    tk::raise(PyExc_ValueError, "Unknown method " + py::repr(call["method"]).cast<std::string>() +
                                    ": use 'mahalanobis' or 'reconstruction'.");
}

}  // namespace

PYBIND11_MODULE(pca, m) {
  m.doc() = "Outlier detection by principal components.";
  // run reads both model classes from the module at call time, so replacing either attribute
  // changes the model it fits.
  m.attr("PCA") = tk::lookup("sklearn.decomposition.PCA");
  m.attr("SparsePCA") = tk::lookup("sklearn.decomposition.SparsePCA");
  using tk::arg;
  const auto declared = data::find(data::analyses(), "detect_outlier_pca").params();
  tk::Class c(m, "ODPCA");
  c.doc("Finds the unusual rows of a split by their place in principal-component space.");
  od::define_init(c, "data_outlier_pca");
  c.def_static("_wrapper_func", {arg("transform"), arg("model"), arg("method"), arg("variances")},
               [](tk::Call& call) -> py::object {
                 return wrapper(call["transform"], call["model"], call.as<std::string>("method"), call["variances"]);
               },
               "The score function over a fitted encoding and component model.");
  // Two fits take place: a full PCA decides how many components to keep, then the final model is
  // fitted with that number. The body returns a score function rather than scores.
  c.def("run", od::untyped(declared),
        od::runner(declared, [m](tk::Call& call, py::handle self, const od::Split& s) -> py::object {
          const double share = call.as<double>("cumulative_variance_threshold");
          // the fewest components whose explained variance reaches the share
          py::dict kw;
          kw["random_state"] = call["random_state"];
          // No n_components is given, so all components are kept and the cumulative ratios can
          // reach any accepted share.
          py::object full = m.attr("PCA")(**kw);
          full.attr("fit")(s.scaled);
          py::object cum = od::np("cumsum")(full.attr("explained_variance_ratio_"));
          const std::size_t available = py::len(cum);
          // At least one component is kept. With ratios 0.5, 0.3, 0.15, 0.05 and share 0.9, the
          // running sums 0.5 and 0.8 fall short and 0.95 stops the loop at k = 3. The 1e-12 slack
          // keeps a sum just under the share through rounding from adding a component, and the
          // bound on available keeps the index inside the array.
          std::size_t k = 1;
          while (k < available && cum[py::int_(k - 1)].cast<double>() < share - 1e-12) ++k;
          kw["n_components"] = k;
          py::object model, variances;
          // The number of components comes from the ordinary PCA even when sparse ones are wanted.
          // Alpha is added in this branch alone because PCA does not accept it.
          if (py::bool_(call["sparse_pca"])) {
            kw["alpha"] = call["alpha"];
            model = m.attr("SparsePCA")(**kw);
            model.attr("fit")(s.scaled);
            // SparsePCA offers no explained_variance_, so the spread is measured on its own
            // scores. Dividing by n - 1 matches the convention of PCA's attribute, which keeps the
            // two branches comparable.
            py::dict vkw;
            vkw["axis"] = 0;
            vkw["ddof"] = 1;
            variances = model.attr("transform")(s.scaled).attr("var")(**vkw);
          } else {
            model = m.attr("PCA")(**kw);
            model.attr("fit")(s.scaled);
            variances = model.attr("explained_variance_");
          }
          // a component without spread measures nothing
          variances = od::np("where")(variances.attr("__gt__")(0.0), variances, 1.0);
          // The call goes through self, so a subclass that overrides _wrapper_func supplies its
          // own score function.
          return self.attr("_wrapper_func")(s.transform, model, call["method"], variances);
        }, check_arguments),
        "Score the rows of a split by their place in principal-component space and flag\n"
        "the highest scores.\n\n"
        "Parameters\n----------\n"
        "dataset : str, default 'main'\n    The split: 'main', 'train', 'test' or an extra dataset.\n"
        "threshold : float, default 0.99\n"
        "    Quantile level of the cut: rows scoring strictly above the threshold quantile\n"
        "    of the split's scores are outliers.\n"
        "cumulative_variance_threshold : float, default 0.9\n"
        "    Components are kept, in order, until they explain this share of the variance\n"
        "    (in (0, 1]).\n"
        "method : str, default 'mahalanobis'\n"
        "    'mahalanobis': the distance in component space, each component scaled by its\n"
        "    variance; 'reconstruction': the distance of the row from its projection.\n"
        "sparse_pca : bool, default False\n    Use sparse components (scikit-learn's SparsePCA).\n"
        "alpha : float, default 1.0\n    Sparsity of the sparse components.\n"
        "random_state : int, default 0\n    The seed of the component models.\n\n"
        "The rows are one-hot encoded and standardised first.\n\n"
        "Returns\n-------\n"
        "ValidationResult with key 'data_outlier_pca': table {'outliers', 'non-outliers'}\n"
        "(raw rows indexed by their position in the split), func (scores of new raw rows,\n"
        "higher is more unusual) and options (the score histogram).");
  c.finish();
}
