/*
 * Scores segments of rows with the metric kernels and wraps that for Python. A SegmentData is
 * filled with truth, weights and predictions, then segment_scorer calls prepare, which caches
 * per-row terms or AUC rankings that later scoring reads. The returned function scores one list of
 * positions; in batched cases it also carries a whole-cut function and a capsule for worker
 * threads. All three share the same data through a shared_ptr, so it must not change once the
 * scorer exists.
 */
#include "segment_scoring.hpp"

#include "checks.hpp"
#include "splits.hpp"
#include "../../records.hpp"
#include "../../segment_kernel.hpp"

#include <algorithm>

namespace tarsic::testsuite::held {

// None leaves w null, which means equal weights. Otherwise w is a bare pointer into the array, so
// w_keep has to hold that array.
void SegmentData::weights(py::handle weights) {
  if (weights.is_none()) return;
  py::array_t<double> a = doubles(weights);
  w_keep = a;
  w = a.data();
}

// Builds the caches once; the emptiness checks make a second call harmless. Per-row terms are kept
// only for a single prediction, and are dropped again when metric_terms reports that the metric
// has none.
void SegmentData::prepare() {
  if (batched() && preds.size() == 1 && terms.empty()) {
    terms.resize(static_cast<std::size_t>(y.size()));
    if (!core::metric_terms(metric, scored(0), terms.data())) terms.clear();
  }
  if (metric != core::Metric::AUC || gap || mean_only || !ranked.empty()) return;
  for (std::size_t r = 0; r < preds.size(); ++r) ranked.emplace_back(new core::RankedAUC(scored(r)));
}

// Averages the score over the repeats. A null idx means all rows, whatever m is. With mean_only
// the weights are not read: y = {1, 2, 6} and idx = {0, 2} give 3.5, and an empty idx gives NaN.
double SegmentData::operator()(const int64_t* idx, std::size_t m) const {
  if (mean_only) {
    if (!idx) m = static_cast<std::size_t>(y.size());
    if (m == 0) return std::nan("");
    double t = 0;
    for (std::size_t i = 0; i < m; ++i) t += y.data()[idx ? idx[i] : static_cast<int64_t>(i)];
    return t / static_cast<double>(m);
  }
  double total = 0;
  for (std::size_t r = 0; r < preds.size(); ++r) {
    double v;
    if (gap) v = core::overfit_gap(metric, scored(r), n_train, idx, m);
    else if (!ranked.empty()) v = idx ? (*ranked[r])(idx, m) : ranked[r]->whole();
    else v = core::score(metric, scored(r), idx, m);
    total += v;
  }
  return total / static_cast<double>(preds.size());
}

// Sums each segment's score over the repeats and divides at the end: repeats scoring {0.8, 0.6}
// and {0.6, 0.4} give {0.7, 0.5}. A k of zero or less gives an empty result.
std::vector<double> SegmentData::segments(const int32_t* codes, int k) const {
  const std::size_t K = k > 0 ? static_cast<std::size_t>(k) : 0;
  std::vector<double> total(K, 0.0), v(K);
  for (std::size_t r = 0; r < preds.size(); ++r) {
    if (!ranked.empty()) v = ranked[r]->by_segment(codes, k);
    else if (!terms.empty()) core::mean_by_code(terms.data(), w, terms.size(), codes, k, v.data());
    else core::score_by_code(metric, scored(r), codes, k, v.data());
    for (std::size_t c = 0; c < K; ++c) total[c] += v[c];
  }
  for (double& t : total) t /= static_cast<double>(preds.size());
  return total;
}

py::object segment_scorer(std::shared_ptr<SegmentData> data) {
  data->prepare();
  py::object f = tk::function("score_func", {tk::arg("sample_idx")}, [data](tk::Call& c) -> py::object {
    py::array_t<int64_t, py::array::c_style | py::array::forcecast> idx(c["sample_idx"]);
    const int64_t* p = idx.data();
    const std::size_t m = static_cast<std::size_t>(idx.size());
    const int64_t n = data->y.size();
    // The kernels index rows through bare pointers, so positions are checked first; -1 is refused
    // rather than read as the last row.
    for (std::size_t i = 0; i < m; ++i)
      if (p[i] < 0 || p[i] >= n) value_error("sample_idx holds a position outside the rows.");
    double v;
    {
      py::gil_scoped_release nogil;
      v = (*data)(p, m);
    }
    return py::float_(v);
  }, "The segment's score over the rows at positions sample_idx.");
  // every segment from one pass (AUC ranked once), which the slicing
  // framework prefers to one call per segment
  if (data->batched())
    f.attr("_score_segments") = tk::function("score_segments", {tk::arg("codes"), tk::arg("k")},
                                             [data](tk::Call& c) -> py::object {
      py::array_t<int32_t, py::array::c_style | py::array::forcecast> codes(c["codes"]);
      const int k = c["k"].cast<int>();
      // The kernels read one code for each row of y, so the lengths must agree before the pointer
      // is handed over.
      if (codes.size() != data->y.size()) value_error("codes must hold one segment per row.");
      std::vector<double> v;
      {
        py::gil_scoped_release nogil;
        v = data->segments(codes.data(), k);
      }
      return tk::to_numpy(v);
    }, "The score of every segment k of a cut of all rows (codes[r]: row r's segment).");
  // the same off the GIL, for the framework's worker threads
  if (data->batched()) {
    struct Owned {
      SegmentKernel kernel;
      std::shared_ptr<SegmentData> data;
    };
    // The capsule points at the kernel but keeps the whole Owned as its context, so its destructor
    // can free both. The shared_ptr inside keeps the rows alive even if the capsule outlasts the
    // score function.
    auto* owned = new Owned{{}, data};
    owned->kernel.ctx = owned->data.get();
    // one prediction's mean metric: segments() is mean_by_code of its terms
    if (data->preds.size() == 1 && data->ranked.empty() && !data->terms.empty()) {
      owned->kernel.mean_values = data->terms.data();
      owned->kernel.mean_weights = data->w;
      owned->kernel.mean_rows = data->terms.size();
    }
    // A lambda without captures converts to a plain function pointer, so the data arrives through
    // ctx. The out buffer needs room for k doubles.
    owned->kernel.score = [](const void* ctx, const int32_t* codes, std::size_t, int k, double* out) {
      const std::vector<double> v = static_cast<const SegmentData*>(ctx)->segments(codes, k);
      std::copy(v.begin(), v.end(), out);
    };
    py::capsule cap(&owned->kernel, kSegmentKernelCapsule,
                    [](PyObject* c) { delete static_cast<Owned*>(PyCapsule_GetContext(c)); });
    PyCapsule_SetContext(cap.ptr(), owned);
    f.attr("_segment_kernel") = cap;
  }
  return f;
}

py::object threshold_of(py::handle given, const SegmentData& data) {
  if (!given.is_none()) {
    // A given threshold is checked but returned as the same Python object.
    number(given, "threshold", "a number or None");
    check_threshold(given);
    return py::reinterpret_borrow<py::object>(given);
  }
  return py::float_(data(nullptr, 0));
}

std::shared_ptr<SegmentData> segment_data(core::Metric metric, py::handle y, py::handle w) {
  auto data = std::make_shared<SegmentData>();
  data->metric = metric;
  data->y = doubles(y);
  data->weights(w);
  return data;
}

}  // namespace tarsic::testsuite::held
