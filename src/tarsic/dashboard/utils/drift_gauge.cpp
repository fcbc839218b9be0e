// The drift gauge of the model check panel: the per-feature distances of a
// worst sample from its base sample as bars, a click on a bar drawing that
// feature's two densities into a linked area.
//
// Module-level names (`mc`, `ValidationResult`) are bound at import and looked
// up on the module at call time, so a test can put a recorder in their place.
#include <tarsic_tk/toolkit.hpp>

#include <string>

namespace py = pybind11;
namespace tk = tarsic::tk;

namespace {

// Measures feature by feature how far a worst sample lies from its base sample and returns the
// distances as a bar chart. drift_gauge runs the dataset's drift test, charts the first kBars
// distances and registers plot_drift_gauge as the click handler, together with a record. On a
// click plot_drift_gauge gets that record as `py_input`, picks the clicked feature's density chart
// and returns it as HTML. The record is the only link between the two, so its keys `options`,
// `figsize` and `link_id` must stay the same on both sides.
constexpr const char* kModule = "tarsic.dashboard.utils.drift_gauge";
constexpr int kBars = 10;
constexpr const char* kFirstBar = "#ff7f0e";

py::object bound(const char* name) { return tk::import(kModule).attr(name); }

// numpy's division and invalid-value warnings are silenced for the work inside
// the scope only: the process settings come back on every path.
class QuietNumpy {
 public:
  QuietNumpy() {
    py::dict kw;
    kw["divide"] = "ignore";
    kw["invalid"] = "ignore";
    guard_ = tk::import("numpy").attr("errstate")(**kw);
    // If this raises, the constructor has not finished and the destructor does not run, so
    // __exit__ is never called on a guard that was not entered.
    guard_.attr("__enter__")();
  }
  ~QuietNumpy() {
    try {
      guard_.attr("__exit__")(py::none(), py::none(), py::none());
    } catch (py::error_already_set& e) {
      // An exception must not leave a destructor, which may be running while another error
      // unwinds; the failure is reported as unraisable instead.
      e.discard_as_unraisable(__func__);
    }
  }
  // A copy would share the guard and call its __exit__ a second time.
  QuietNumpy(const QuietNumpy&) = delete;
  QuietNumpy& operator=(const QuietNumpy&) = delete;

 private:
  py::object guard_;
};

py::object drift_gauge(tk::Call& call) {
  // Declared first and so destroyed last: the quiet settings also cover the building of the
  // returned value.
  QuietNumpy quiet;
  py::object self = call.self();
  py::object metric = call["distance_metric"];
  py::tuple figsize = call["figsize"];

  // The labels are written into a copy, so the caller's segment record stays as it was.
  py::dict info = tk::import("copy").attr("deepcopy")(call["data_info"]);
  info["name1"] = "Worst";
  info["name2"] = "Base";
  // what a call with the metric and the record's entries as keywords would refuse
  if (info.contains("distance_metric"))
    tk::raise(py::handle(PyExc_TypeError),
              "data_drift_test() got multiple values for keyword argument 'distance_metric'");
  py::dict kw;
  kw["distance_metric"] = metric;
  // The remaining entries of the record go through unchanged as keywords, so its keys must be ones
  // data_drift_test accepts.
  for (auto item : info) kw[item.first] = item.second;
  py::object drift = self.attr("ts").attr("get_dataset")().attr("data_drift_test")(**kw);
  py::object options = drift.attr("options");

  py::object scores = drift.attr("value")["Distance_Scores"];
  // Keys and values come from the same mapping in the same order, which is what pairs features[i]
  // with values[i].
  py::list features = py::list(scores.attr("keys")());
  py::list values = py::list(scores.attr("values")());

  // Takes the first ten in the order given, without sorting; with 4 features the slice simply
  // yields 4 bars.
  py::slice first(0, kBars, 1);
  py::object chart = bound("mc").attr("barplot")(py::arg("x") = py::object(features[first]), py::arg("y") = py::object(values[first]));
  chart.attr("set_title")(py::str(metric) + py::str(" (Worst vs. Base)"));
  chart.attr("set_yaxis")(py::arg("axis_name") = metric);
  chart.attr("set_xaxis")(py::arg("axisLabel_rotate") = 90);
  py::list series = chart.attr("series");
  // Both lengths are checked because a test without features would leave no first bar to colour.
  if (series.size() && py::len(series[0]["data"]))
    series[0]["data"][py::int_(0)]["itemStyle"]["color"] = kFirstBar;
  chart.attr("set_figsize")(py::arg("figsize") = py::make_tuple(py::object(figsize[0]), py::object(figsize[1])));
  chart.attr("set_tooltip")(py::arg("precision") = 4);

  // without a record from the caller a click still draws, at the gauge's own size
  py::object record = call["additional_info"];
  if (record.is_none()) {
    py::dict own;
    // Read after set_figsize, so it is the size the chart really has. It arrives as a width and
    // height mapping and is stored as a pair, the form plot_drift_gauge indexes with 0 and 1.
    py::object rendered_size = chart.attr("figsize");
    own["figsize"] = py::make_tuple(rendered_size["width"], rendered_size["height"]);
    own["link_id"] = call["link_id"];
    record = own;
  }
  // A record passed in by the caller is extended in place, so the caller's dict gains the
  // `options` key too.
  record["options"] = options;
  self.attr("options_all") = options;
  chart.attr("set_event")(py::arg("type_") = "click", py::arg("event_id") = py::none(),
                          py::arg("func") = bound("plot_drift_gauge"), py::arg("link_id") = call["link_id"],
                          py::arg("additional_info") = record);

  py::dict value;
  // Holds all the features, not just the ones charted, so a reader of the result can go beyond the
  // tenth bar.
  value["features"] = features;
  value["value"] = values;
  return bound("ValidationResult")(py::arg("key") = "", py::arg("value") = value,
                                   py::arg("options") = chart.attr("render")());
}

py::object plot_drift_gauge(tk::Call& call) {
  QuietNumpy quiet;
  py::object record = call["py_input"];
  py::object options = record["options"];
  py::object figsize = record["figsize"];
  py::object link_id = record["link_id"];
  // The clicked bar's feature name, which is also the key of its chart under "density".
  py::object selected = call["js_input"]["selected"];
  // the gauge's own chart, changed in place: a later registration reads it
  py::object chart = options["density"][selected];
  // The same two names that drift_gauge hands to the drift test as `name1` and `name2`; change
  // them together.
  chart["legend"]["data"] = py::list(py::make_tuple("Worst", "Base"));
  py::dict size;
  size["width"] = figsize[py::int_(0)];
  size["height"] = figsize[py::int_(1)];
  chart["figsize"] = size;
  chart["link_id"] = link_id;
  chart["auto_size"] = false;
  return bound("mc").attr("render").attr("utils").attr("vistrel_plot")(chart, py::arg("return_html") = true,
                                                                        py::arg("silent") = true);
}

const char* kClassDoc =
    "Per-feature distances of a worst sample from its base sample, linked to each feature's densities.\n\n"
    "Parameters\n----------\nts : StudioTestSuite\n    The test suite whose dataset is tested.";

const char* kGaugeDoc =
    "The bar chart of the first ten per-feature distances between the two samples of a\n"
    "segment record, a click on a bar drawing that feature's densities into `link_id`.\n\n"
    "Parameters\n----------\n"
    "data_info : dict\n    Keywords of the dataset's data_drift_test (the two splits, their sample\n"
    "    positions); the two samples are labelled 'Worst' and 'Base'.\n"
    "distance_metric : str, default 'PSI'\n    The distance of the drift test; titles the chart.\n"
    "figsize : tuple, default (8, 6)\n    Width and height of the bar chart in hundreds of pixels.\n"
    "link_id : str, default None\n    The display area a click draws into.\n"
    "additional_info : dict, default None\n    The click's record: 'figsize' (pixels) and 'link_id' of the density\n"
    "    chart; the gauge adds the drift test's charts under 'options'.\n\n"
    "Returns\n-------\nValidationResult\n    value {'features', 'value'} in the drift test's order, options the bar chart.";

}  // namespace

PYBIND11_MODULE(drift_gauge, m) {
  m.doc() = "The drift gauge of the model check panel.";
  // These two attributes are what bound() finds at call time, so renaming one here means renaming
  // it in the functions above.
  m.attr("mc") = tk::import("vistrel");
  m.attr("ValidationResult") = tk::lookup("tarsic.utils.results.ValidationResult");
  using tk::arg;
  using tk::Type;
  py::object none = py::none();
  tk::Class c(m, "DriftGauge");
  c.doc(kClassDoc);
  c.def("__init__", {arg("ts")}, [](tk::Call& call) {
    call.self().attr("ts") = call["ts"];
    return py::object(py::none());
  });
  c.def("drift_gauge",
        {arg("data_info").typed(Type::Dict), arg("distance_metric", "PSI").typed(Type::Str),
         arg("figsize", py::make_tuple(8, 6)).typed(Type::Tuple), arg("link_id", none).typed(Type::Str),
         arg("additional_info", none).typed(Type::Dict)},
        drift_gauge, kGaugeDoc, tk::lookup("tarsic.utils.results.ValidationResult"));
  c.finish();
  py::object click = tk::function("plot_drift_gauge", {arg("js_input"), arg("py_input")}, plot_drift_gauge,
                                  "The click callback of a drift gauge: the clicked feature's density chart as HTML.",
                                  py::module_::import("builtins").attr("str"));
  tk::place(click, kModule, "plot_drift_gauge");
  // drift_gauge looks the handler up under this name when it registers the click, so it has to be
  // on the module before a gauge is drawn.
  m.attr("plot_drift_gauge") = click;
}
