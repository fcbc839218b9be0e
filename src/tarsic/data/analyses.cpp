/*
 * Lists the analyses and preprocessing steps of the dataset as rows of names plus a function that
 * builds the parameter list, and turns a row into the Python class that does the work. A caller
 * takes a table from analyses() or steps(), picks a row with find, calls the row's params for the
 * signature, and passes the row to analysis_class or analysis_doc. Reading a table imports none of
 * the modules it names; the import happens in analysis_class. analysis_doc goes through
 * analysis_class and relies on the NotImplementedError raised there to tell an absent module from
 * a real failure.
 */
#include "tarsic/data/analyses.hpp"

#include <stdexcept>

namespace tarsic::data {

namespace params {

using tk::arg;
using tk::Type;
py::object none() { return py::none(); }
tk::Param text(const char* n, const char* d) { return arg(n, d).typed(Type::Str); }
tk::Param text_or_none(const char* n) { return arg(n, none()).typed(Type::Str); }
tk::Param integer(const char* n, long d) { return tk::with_limits(arg(n, py::int_(d)).typed(Type::Int)); }
tk::Param int_or_none(const char* n) { return tk::with_limits(arg(n, none()).typed(Type::Int)); }
tk::Param number(const char* n, double d) { return arg(n, py::float_(d)).typed(Type::Float); }
// Leaves the kind undeclared. It serves parameters such as sample_size in subsample, whose default
// of 0.2 says nothing about the other kinds of value the class may take.
tk::Param any(const char* n, py::object d) { return arg(n, std::move(d)); }

// These lists are functions rather than stored constants because the defaults are Python objects,
// which can be created only while an interpreter runs. Each call builds a new list.
std::vector<tk::Param> summary() { return {text("dataset", "main")}; }
std::vector<tk::Param> eda_1d() {
  return {arg("feature").typed(Type::Str), text("dataset", "main"), text("plot_type", "density"), integer("bins", 10),
          int_or_none("sample_size"), integer("random_state", 0)};
}
std::vector<tk::Param> pair_view() {
  return {arg("feature_x").typed(Type::Str), arg("feature_y").typed(Type::Str), text_or_none("feature_color"),
          text("dataset", "main"), int_or_none("sample_size"), int_or_none("smoother_order"),
          integer("random_state", 0)};
}
// Unlike pair_view, the sample size has a real default: a call that leaves it out passes 1000 on,
// not None.
std::vector<tk::Param> triple_view() {
  return {arg("feature_x").typed(Type::Str), arg("feature_y").typed(Type::Str), arg("feature_z").typed(Type::Str),
          text_or_none("feature_color"), text("dataset", "main"), integer("sample_size", 1000),
          integer("random_state", 0)};
}
std::vector<tk::Param> corr_view() {
  return {any("features", none()), text("dataset", "main"), text("method", "pearson"), int_or_none("sample_size"),
          integer("random_state", 0)};
}
std::vector<tk::Param> pca_view() {
  return {any("features", none()), int_or_none("n_components"), text("dataset", "main"), int_or_none("sample_size"),
          text("categorical_encoding", "ordinal"), integer("random_state", 0)};
}
std::vector<tk::Param> umap_view() {
  return {any("features", none()), integer("n_neighbors", 15), integer("n_components", 2),
          text("metric", "euclidean"), text("dataset", "main"), int_or_none("sample_size"),
          text("categorical_encoding", "ordinal"), integer("random_state", 0)};
}
std::vector<tk::Param> select_corr() {
  return {text("dataset", "train"), number("threshold", 0.2), integer("random_state", 0)};
}
std::vector<tk::Param> select_xgb() {
  return {text("dataset", "train"), integer("n_repeats", 10), number("threshold", 0.1), integer("random_state", 0)};
}
// The three selection lists each have their own threshold default (0.2, 0.1 and 1e-6), so they
// cannot share one list.
std::vector<tk::Param> select_cit() {
  return {text("dataset", "train"), number("threshold", 1e-6), integer("n_fourier", 25), integer("n_fourier2", 5),
          integer("n_forwards", 2), integer("random_state", 0)};
}
std::vector<tk::Param> outlier_pca() {
  return {text("dataset", "main"), number("threshold", 0.99), number("cumulative_variance_threshold", 0.9),
          text("method", "mahalanobis"), any("sparse_pca", py::bool_(false)), number("alpha", 1.0),
          integer("random_state", 0)};
}
// Takes no random_state, unlike the two other outlier lists.
std::vector<tk::Param> outlier_iso() {
  return {text("dataset", "main"), number("threshold", 0.99), integer("n_estimators", 100)};
}
std::vector<tk::Param> outlier_lof() {
  return {text("dataset", "main"), number("threshold", 0.99), text("method", "kmeans"), integer("n_clusters", 10),
          number("cluster_threshold", 0.1), any("use_weights", py::bool_(false)), integer("random_state", 0)};
}
std::vector<tk::Param> subsample() {
  return {text("dataset", "main"), any("sample_size", py::float_(0.2)), any("shuffle", py::bool_(true)),
          text_or_none("stratify"), integer("random_state", 0)};
}
std::vector<tk::Param> drift() {
  return {text("dataset1", "train"), text("dataset2", "test"), any("sample_idx1", none()), any("sample_idx2", none()),
          text_or_none("name1"), text_or_none("name2"), text("distance_metric", "PSI"),
          text("psi_method", "uniform"), integer("psi_bins", 10)};
}

// preprocessing recorders (the step classes' run parameters)
std::vector<tk::Param> impute() {
  // The missing_values default is the math.nan object itself and not a new float. NaN is unequal
  // to itself, so code that recognises it by identity needs the same object a Python caller would
  // pass.
  return {any("features", none()), text("dataset", "main"), text("method", "mean"), any("fill_value", none()),
          any("missing_values", tk::lookup("math.nan")), any("special_values", none()),
          any("add_indicators", py::bool_(true))};
}
std::vector<tk::Param> scale() {
  // The range defaults to the tuple (0, 1), and nullable lets a caller pass None in its place.
  return {any("features", none()), text("dataset", "main"), text("method", "minmax"),
          arg("minmax_range", py::make_tuple(0, 1)).typed(Type::Tuple).nullable(), integer("n_quantiles", 1000)};
}
std::vector<tk::Param> bin() {
  return {any("features", none()), text("dataset", "main"), text("method", "uniform"), any("bins", py::int_(10))};
}
std::vector<tk::Param> encode() {
  return {any("features", none()), text("dataset", "main"), text("method", "ordinal"), text_or_none("target")};
}

}  // namespace params

// The table is built on the first call and lives until the program ends, so references to its rows
// stay valid. It holds pointers to literals and functions, no Python objects, so nothing in it
// needs the interpreter when it is destroyed.
const std::vector<Analysis>& analyses() {
  // Rows are filled by position: method, component, module, class, label, params. The first five
  // are plain text pointers, so two swapped entries still compile. Method names must be unique,
  // since find stops at the first match.
  static const std::vector<Analysis> table = {
      {"summary", "explorer", "tarsic.data.exploration.summary", "DataSummary", "data summary", params::summary},
      {"eda_1d", "explorer", "tarsic.data.exploration.eda1d", "EDA1D", "one-feature exploration", params::eda_1d},
      {"pair_view", "explorer", "tarsic.data.exploration.pair_view", "PairView", "pair view", params::pair_view},
      {"triple_view", "explorer", "tarsic.data.exploration.triple_view", "TripleView", "triple view",
       params::triple_view},
      {"corr_view", "explorer", "tarsic.data.exploration.corr_view", "CorrView", "correlation view", params::corr_view},
      {"pca_view", "explorer", "tarsic.data.exploration.pca_view", "PcaView", "PCA view", params::pca_view},
      {"umap_view", "explorer", "tarsic.data.exploration.umap_view", "UmapView", "UMAP view", params::umap_view},
      {"feature_select_corr", "feature_selection", "tarsic.data.feature_selection.correlation", "FeatureSelectCORR",
       "feature selection by correlation", params::select_corr},
      {"feature_select_xgb_perm_importance", "feature_selection", "tarsic.data.feature_selection.xgb_perm_importance",
       "FeatureSelectXgbPermImportance", "feature selection by permutation importance", params::select_xgb},
      {"feature_select_cit_fourier", "feature_selection", "tarsic.data.feature_selection.cit_fourier",
       "FeatureSelectCitFourier", "feature selection by conditional-independence tests", params::select_cit},
      {"detect_outlier_pca", "outlier_detection", "tarsic.data.outlier_detection.pca", "ODPCA",
       "PCA outlier detection", params::outlier_pca},
      {"detect_outlier_iso_forest", "outlier_detection", "tarsic.data.outlier_detection.iso_forest", "ODIsoForest",
       "isolation-forest outlier detection", params::outlier_iso},
      {"detect_outlier_cluster_lof", "outlier_detection", "tarsic.data.outlier_detection.cluster_lof", "ODClusterLof",
       "cluster local-outlier-factor detection", params::outlier_lof},
      {"subsample_random", "subsampling", "tarsic.data.subsampling.random", "SubsampleRandom", "random subsampling",
       params::subsample},
      {"data_drift_test", "data_testing", "tarsic.data.drift", "DataDriftTest", "data drift test", params::drift},
  };
  return table;
}

// Kept apart from analyses(), so a step's name is found only when find is given this table.
const std::vector<Analysis>& steps() {
  static const std::vector<Analysis> table = {
      {"impute_missing", "preprocessing", "tarsic.data.preprocessing.gap_fill", "DataImputation", "imputation step",
       params::impute},
      {"scale_numerical", "preprocessing", "tarsic.data.preprocessing.scaling", "NumericalScaling", "scaling step",
       params::scale},
      {"bin_numerical", "preprocessing", "tarsic.data.preprocessing.binning", "NumericalBinning", "binning step",
       params::bin},
      {"encode_categorical", "preprocessing", "tarsic.data.preprocessing.encoding", "CategoricalEncoding",
       "encoding step", params::encode},
  };
  return table;
}

// The attribute is read inside the try as well, so a module that loads but lacks the class raises
// AttributeError, which the first test below passes on unchanged.
py::object analysis_class(const Analysis& a) {
  try {
    return tk::import(a.module).attr(a.cls);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ModuleNotFoundError)) throw;
    std::string missing = py::str(e.value().attr("name")).cast<std::string>();
    std::string mod = a.module;
    // The absent module counts as the analysis itself when its name starts the row's module path.
    // For tarsic.data.drift, a missing tarsic.data.drift or tarsic.data becomes
    // NotImplementedError, while a missing umap does not match and is rethrown. A longer name than
    // the path cannot match either.
    if (mod.compare(0, missing.size(), missing) != 0) throw;
    tk::raise(PyExc_NotImplementedError, std::string("The ") + a.label + " (" + a.cls + " of " + a.module +
                                             ") is not available in this build yet.");
  }
}

py::object analysis_doc(const Analysis& a) {
  try {
    // Asking for the documentation imports the class, so a missing optional package raises here
    // too.
    return analysis_class(a).attr("run").attr("__doc__");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_NotImplementedError)) throw;
    return py::str(std::string("Run the ") + a.label + " (" + a.cls + ".run of " + a.module +
                   ").\n\nNot available in this build yet: calling it raises NotImplementedError.");
  }
}

// Scans in table order and compares the text, case included. The result refers into the given
// table, which must outlive it. An unknown name throws std::logic_error, a mistake of the calling
// code.
const Analysis& find(const std::vector<Analysis>& table, const std::string& method) {
  for (const auto& a : table)
    if (method == a.method) return a;
  throw std::logic_error("unknown analysis " + method);
}

}  // namespace tarsic::data
