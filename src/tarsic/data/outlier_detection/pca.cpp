// Outlier detection by principal components.
#include "tarsic/data/component.hpp"

PYBIND11_MODULE(pca, m) {
  m.doc() = "Outlier detection by principal components.";
  const auto& a = tarsic::data::find(tarsic::data::analyses(), "detect_outlier_pca");
  tarsic::data::build_pending_analysis(
      m, a,
      "Score the rows of a split by their distance in principal-component space.\n\n"
      "Parameters\n----------\n"
      "dataset : str, default 'main'\n"
      "threshold : float, default 0.99\n    Quantile of the scores above which a row is an outlier.\n"
      "cumulative_variance_threshold : float, default 0.9\n    Share of variance the kept components explain.\n"
      "method : str, default 'mahalanobis'\n    'mahalanobis' or 'reconstruction'.\n"
      "sparse_pca : bool, default False\n"
      "alpha : float, default 1.0\n    Sparsity of the sparse PCA.\n"
      "random_state : int, default 0\n\n"
      "Returns\n-------\nValidationResult with key 'data_outlier_pca'.\n\n"
      "Not available in this build yet: calling it raises NotImplementedError.");
}
