// Slicing overfit: the gap between the train and the test score, segment by
// segment.
#include "held.hpp"

namespace h = tarsic::testsuite::held;
namespace py = pybind11;
namespace tk = tarsic::tk;

namespace {

const char* kRunDoc =
    "Slicing overfit: the train-test gap of the metric on the segments of features.\n\n"
    "Each split is predicted on its own feature matrix; the rows of both are stacked and\n"
    "cut by the segments of the train split (binned from its residuals). A segment's\n"
    "score is its gap: test minus train for a loss ('MSE', 'MAE', 'LogLoss', 'Brier'),\n"
    "train minus test otherwise, so larger is more overfit.\n\n"
    "Parameters\n----------\n"
    "features : str or tuple or list, default None\n"
    "    As in segment accuracy: single (one or two names) or batch (None, one-name tuples).\n"
    "train_dataset : str, default 'train'\n"
    "test_dataset : str, default 'test'\n"
    "metric : str, default None\n    None gives the task's default.\n"
    "method : str, default 'uniform'\n"
    "bins : int or dict, default 10\n"
    "n_estimators : int, default 1000\n"
    "threshold : float or int, default None\n    None uses the gap of all rows.\n\n"
    "Returns\n-------\nValidationResult with key 'diagnose_slicing_overfit'\n"
    "    value, table, options as in segment accuracy; \"Size\" counts the rows of both\n"
    "    splits, and every record's \"Sample_ID\" and \"Sample_Dataset\" name the segment's\n"
    "    rows within the test split.";

// Each split is predicted by itself, and the bins come from the train split alone. Both splits are
// then stacked, train rows first, and the row count tr.n is the boundary that later tells the two
// apart: in the gap and in the row numbers of the records.
py::object run(tk::Call& call) {
  py::object self = call.self();
  h::FeatureMode mode = h::feature_mode(self, call["features"]);
  h::MetricChoice metric = h::choose_metric(self, call["metric"]);
  h::Split tr = h::split(self, call["train_dataset"]);
  h::Split te = h::split(self, call["test_dataset"]);
  py::array_t<double> ptr = h::doubles(metric.predict_func(tr.X));
  py::array_t<double> pte = h::doubles(metric.predict_func(te.X));
  // Test residuals play no part in the bins, so the edges do not depend on how the model does on
  // the test split.
  py::object residuals = tr.yf - h::residual_prediction(self, metric, tr.X, ptr);
  py::object bins = h::bins_of(self, tr.X, residuals, tr.w, call);

  py::object np = h::np();
  // Features, weights, targets and predictions must all be stacked in this order, train then test,
  // since rows are matched by position and n_train splits them.
  py::object X = np.attr("concatenate")(py::make_tuple(np.attr("asarray")(tr.X), np.attr("asarray")(te.X)));
  py::object w = py::none();
  // If only one split has weights, the other gets ones, so that w covers every stacked row. With 3
  // weighted train rows and 2 unweighted test rows, w is the 3 train weights followed by 1, 1.
  // With no weights on either side it stays None.
  if (!tr.w.is_none() || !te.w.is_none())
    w = np.attr("concatenate")(py::make_tuple(tr.w.is_none() ? np.attr("ones")(tr.n) : tr.w,
                                              te.w.is_none() ? np.attr("ones")(te.n) : te.w));
  auto data = h::segment_data(metric.kind, np.attr("concatenate")(py::make_tuple(tr.yf, te.yf)), w);
  // The gap needs n_train with it: stacked rows below that index are train rows, the rest are test
  // rows.
  data->gap = true;
  data->n_train = static_cast<std::size_t>(tr.n);
  data->preds.push_back(np.attr("concatenate")(py::make_tuple(ptr, pte)));
  // every record names rows of one real split: the segment's test rows
  auto to_test_rows = [&](h::Sliced& out) {
    for (py::list& rows : out.rows)
      for (auto r : rows) {
        // Borrowing refers to the same dict that sits in the list, so the assignments below change
        // the record in place.
        py::dict row = py::reinterpret_borrow<py::dict>(r);
        // The fixed dtype matters for an empty list, which numpy would otherwise turn into a float
        // array.
        py::array_t<int64_t> idx = np.attr("asarray")(row["Sample_ID"], py::arg("dtype") = "int64");
        // Keeps the test rows and shifts them back to positions within the test split. With tr.n =
        // 100, the rows 3, 99, 100, 104 become 100, 104 and then 0, 4. A segment without test rows
        // ends up with an empty array.
        py::object kept = idx[np.attr("greater_equal")(idx, tr.n)];
        row["Sample_ID"] = kept - py::int_(tr.n);
        row["Sample_Dataset"] = te.name;
      }
  };
  // The sign is a fixed -1 instead of metric.sign, because the gap is already turned so that
  // larger is worse for losses and scores alike. The callback holds tr, te and np by reference, so
  // it must not be kept beyond this call.
  return h::segment_result(self, call, mode, X, te.name, bins, metric.name, -1, data, to_test_rows);
}

}  // namespace

PYBIND11_MODULE(slicing_overfit, m) {
  m.doc() = "Slicing overfit.";
  tk::Class c = h::test_class(m, "SlicingOverfit", "diagnose_slicing_overfit", "Slicing Overfit",
                              "SlicingOverfit: the train-test gap on the segments of features.",
                              tk::lookup("tarsic.testsuite.utils.segment_base.SlicingTestBase"));
  // The key matches the one given to test_class; run reads its arguments by the names listed under
  // it.
  c.def("run", h::run_params("diagnose_slicing_overfit"), run, kRunDoc);
  c.finish();
}
