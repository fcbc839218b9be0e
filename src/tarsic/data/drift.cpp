// The dataset's drift-test component: distances between two splits.
#include "tarsic/data/component.hpp"

PYBIND11_MODULE(drift, m) {
  m.doc() = "The data drift test between two splits of a dataset.";
  const auto& a = tarsic::data::find(tarsic::data::analyses(), "data_drift_test");
  tarsic::data::build_pending_analysis(
      m, a,
      "Compare the feature distributions of two splits (or of row subsets of them).\n\n"
      "Parameters\n----------\n"
      "dataset1, dataset2 : str, default 'train', 'test'\n    The two splits.\n"
      "sample_idx1, sample_idx2 : array of int, optional\n    Row positions within each split.\n"
      "name1, name2 : str, optional\n    Names of the two samples in the charts (default: the split names).\n"
      "distance_metric : str, default 'PSI'\n    The distance between the two distributions of each feature.\n"
      "psi_method : str, default 'uniform'\n    How the PSI bins are cut.\n"
      "psi_bins : int, default 10\n    Number of PSI bins.\n\n"
      "Returns\n-------\nValidationResult with key 'data_drift_test'; value['Distance_Scores'] maps each\n"
      "feature to its distance, largest first.\n\n"
      "Not available in this build yet: calling it raises NotImplementedError.");
}
