// Cluster-based local outlier factor: distances to the centres of large
// clusters of the encoded rows.
#include "core/outliers.hpp"
#include "tarsic/data/outlier_detection/frame.hpp"

namespace py = pybind11;
namespace tk = tarsic::tk;
namespace core = tarsic::core;
namespace data = tarsic::data;
namespace od = tarsic::data::outlier;

namespace {

const char* kModule = "tarsic.data.outlier_detection.cluster_lof";

// Converts to a dense array of T in C order, copying only if the type or layout differs. The fixed
// order matters because the scoring code reads these arrays through bare pointers, row after row.
template <class T>
py::array_t<T, py::array::c_style | py::array::forcecast> as(py::handle v) {
  auto a = py::array_t<T, py::array::c_style | py::array::forcecast>::ensure(v);
  if (!a) throw py::error_already_set();
  return a;
}

// Builds the score function from an already fitted model. The centres, labels and sizes are
// converted once here and captured, so they live as long as the function and each later call
// converts only its own rows and predicted labels. A cluster counts as small when it is not listed
// in large_cluster_labels.
py::object wrapper(tk::Call& call) {
  py::object model = call["model"];
  auto centers = as<double>(call["cluster_centers"]);
  auto large = as<std::int64_t>(call["large_cluster_labels"]);
  auto sizes = as<std::int64_t>(call["cluster_sizes"]);
  py::object use_weights = call["use_weights"];
  return od::score_function(call["transform"], [model, centers, large, sizes, use_weights](py::object Z) -> py::object {
    auto z = as<double>(Z);
    auto labels = as<std::int64_t>(model.attr("predict")(Z));
    // Centres that are not two-dimensional give k and d of 0, and the check below then refuses
    // rows with at least one column.
    const std::size_t n = labels.size(), k = centers.ndim() == 2 ? centers.shape(0) : 0;
    const std::size_t d = centers.ndim() == 2 ? centers.shape(1) : 0;
    // The kernel receives only pointers and the sizes n, d and k, so a different column count has
    // to be stopped here.
    if (z.ndim() != 2 || static_cast<std::size_t>(z.shape(1)) != d)
      throw py::value_error("The encoded rows do not match the cluster centres.");
    // Turns the list of large labels into one flag per cluster, skipping labels outside 0 to k - 1
    // so that no write leaves the vector. With k = 4 and large labels 0 and 2 the flags are 1, 0,
    // 1, 0.
    std::vector<std::uint8_t> is_large(k, 0);
    for (py::ssize_t i = 0; i < large.size(); ++i)
      if (large.data()[i] >= 0 && static_cast<std::size_t>(large.data()[i]) < k) is_large[large.data()[i]] = 1;
    // Fits the sizes to exactly k entries: extra ones are dropped and absent ones stay 0, so sizes
    // 50, 30 with k = 3 become 50, 30, 0.
    std::vector<std::int64_t> size_of(k, 0);
    for (std::size_t c = 0; c < k && c < static_cast<std::size_t>(sizes.size()); ++c) size_of[c] = sizes.data()[c];
    const bool weights = py::bool_(use_weights);
    py::array_t<double> scores(static_cast<py::ssize_t>(n));
    const double* zp = z.data();
    const std::int64_t* lp = labels.data();
    const double* cp = centers.data();
    double* out = scores.mutable_data();
    {
      // The lock is released for the numeric kernel alone. Everything that needs Python, such as
      // the prediction, the truth value of use_weights and the output array, is finished above,
      // and the arrays behind the pointers stay referenced meanwhile.
      py::gil_scoped_release nogil;
      core::cluster_scores(zp, n, d, lp, cp, k, is_large.data(), size_of.data(), weights, out);
    }
    return std::move(scores);
  }, kModule);
}

}  // namespace

PYBIND11_MODULE(cluster_lof, m) {
  m.doc() = "Cluster-based local-outlier-factor detection.";
  m.attr("KMeans") = tk::lookup("sklearn.cluster.KMeans");
  m.attr("GaussianMixture") = tk::lookup("sklearn.mixture.GaussianMixture");
  using tk::arg;
  // One declared list serves twice: untyped strips its types for the signature of run, and the
  // runner applies them inside the body.
  const auto declared = data::find(data::analyses(), "detect_outlier_cluster_lof").params();
  tk::Class c(m, "ODClusterLof");
  c.doc("Finds the unusual rows of a split by their distance to the centres of large clusters.");
  od::define_init(c, "data_outlier_cluster_lof");
  c.def_static("_wrapper_func",
               {arg("transform"), arg("model"), arg("small_cluster_labels"), arg("large_cluster_labels"),
                arg("cluster_centers"), arg("cluster_sizes"), arg("use_weights")},
               wrapper,
               "The score function over a fitted encoding and clustering: a row of a large\n"
               "cluster scores its distance to its centre, a row of a small cluster its distance\n"
               "to the nearest large centre; with use_weights, times its cluster's training size.");
  c.def("run", od::untyped(declared),
        od::runner(declared, [m](tk::Call& call, py::handle self, const od::Split& s) -> py::object {
          std::string method = call.as<std::string>("method");
          // The range test below is a negated conjunction so that NaN, which fails both
          // comparisons, is refused as well.
          double threshold = call.as<double>("cluster_threshold");
          // a share of the rows: below 0 or from 1 on every cluster would count as small
          if (!(threshold >= 0.0 && threshold < 1.0))
            tk::raise(PyExc_ValueError, "Argument 'cluster_threshold' must be a share of the rows in [0, 1), got " +
                                            py::repr(call["cluster_threshold"]).cast<std::string>() + ".");
          py::dict kw;
          // Both models take the same seed; only the keyword for the number of clusters differs
          // between them.
          kw["random_state"] = call["random_state"];
          py::object model;
          if (method == "kmeans") {
            kw["n_clusters"] = call["n_clusters"];
            model = m.attr("KMeans")(**kw);
          } else if (method == "gmm") {
            kw["n_components"] = call["n_clusters"];
            model = m.attr("GaussianMixture")(**kw);
          } else {
            tk::raise(PyExc_ValueError, "Unknown method " + py::repr(call["method"]).cast<std::string>() +
                                            ": use 'kmeans' or 'gmm'.");
          }
          model.attr("fit")(s.scaled);
          py::object labels = model.attr("predict")(s.scaled);
          // Either attribute holds one row per cluster in label order, so label c belongs to row c
          // of the centres and to entry c of the sizes.
          py::object centers = method == "kmeans" ? model.attr("cluster_centers_") : model.attr("means_");
          // counted by label, so a cluster without training rows keeps its
          // place (size 0, small) instead of shifting the others
          py::dict bkw;
          bkw["minlength"] = call["n_clusters"];
          py::object sizes = od::np("bincount")(labels, **bkw).attr("astype")("int64");
          double share = call.as<double>("cluster_threshold");
          // The share must be strictly above the threshold. With 100 rows, sizes 60, 30, 10, 0 and
          // threshold 0.1, the shares are 0.6, 0.3, 0.1 and 0, so clusters 0 and 1 are large and 2
          // and 3 small.
          py::object is_large = sizes.attr("__truediv__")(py::len(labels)).attr("__gt__")(py::float_(share));
          py::object small = od::np("flatnonzero")(od::np("logical_not")(is_large)).attr("astype")("int64");
          py::object large = od::np("flatnonzero")(is_large).attr("astype")("int64");
          // The call goes through the attribute on self, so a subclass that overrides
          // _wrapper_func is respected. Arguments follow the order declared for the static method,
          // and the returned function is what the runner scores the split with.
          return self.attr("_wrapper_func")(s.transform, model, small, large, centers, sizes, call["use_weights"]);
        }),
        "Score the rows of a split by the cluster-based local outlier factor and flag the\n"
        "highest scores.\n\n"
        "Parameters\n----------\n"
        "dataset : str, default 'main'\n    The split: 'main', 'train', 'test' or an extra dataset.\n"
        "threshold : float, default 0.99\n"
        "    Quantile level of the cut: rows scoring strictly above the threshold quantile\n"
        "    of the split's scores are outliers.\n"
        "method : str, default 'kmeans'\n    'kmeans' or 'gmm' (a Gaussian mixture).\n"
        "n_clusters : int, default 10\n    The number of clusters or mixture components.\n"
        "cluster_threshold : float, default 0.1\n"
        "    A cluster holding a larger share of the rows than this is large; the others\n"
        "    (and clusters without training rows) are small.\n"
        "use_weights : bool, default False\n    Multiply each score by the training size of the row's cluster.\n"
        "random_state : int, default 0\n    The seed of the clustering.\n\n"
        "A row of a large cluster scores its Euclidean distance to its centre, a row of a\n"
        "small cluster the distance to the nearest large centre, in the one-hot encoded and\n"
        "standardised space.\n\n"
        "Returns\n-------\n"
        "ValidationResult with key 'data_outlier_cluster_lof': table {'outliers',\n"
        "'non-outliers'} (raw rows indexed by their position in the split), func (scores of\n"
        "new raw rows, higher is more unusual) and options (the score histogram).");
  c.finish();
}
