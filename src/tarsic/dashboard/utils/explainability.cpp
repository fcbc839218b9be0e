// The insight panel's chart service: one test-suite analysis per chart,
// restyled for a dashboard card. The overall-importance charts carry a click
// event whose callback draws the clicked feature's effect into a linked frame.
#include <tarsic_tk/categories.hpp>
#include <tarsic_tk/toolkit.hpp>

#include <string>

namespace py = pybind11;
namespace tk = tarsic::tk;

namespace {

// Runs one test-suite analysis per chart and adjusts the resulting chart options for a dashboard
// card. The model's class name, stored on the instance, decides which analysis is asked for and
// whether one expert's part must be picked from the answer. The two overall-importance charts also
// go through wire_event, which stores the suite, size, link id and a callback as shared data under
// the event's id. A click then reaches plot_explain or plot_interpret, which runs a new analysis
// for the selected feature and returns it as HTML through linked_html. Options are edited in place
// throughout, even where the result around them is copied.
constexpr const char* MODULE = "tarsic.dashboard.utils.explainability";
constexpr const char* NO_EFFECT = "No llm for this feature";

// Module-level names are read at call time, so a replaced chart package is used.
py::object g(const char* name) { return tk::import(MODULE).attr(name); }

// Compares whole names, case included. A model in none of the four groups below, such as the
// default empty name, takes the general route in each method.
bool is_one_of(const std::string& name, std::initializer_list<const char*> names) {
  for (const char* n : names)
    if (name == n) return true;
  return false;
}
bool split_tree(const std::string& n) { return is_one_of(n, {"KvSplitTreeRegressor", "KvSplitTreeClassifier"}); }
bool expert_mix(const std::string& n) { return is_one_of(n, {"KvExpertMixRegressor", "KvExpertMixClassifier"}); }
bool relu_net(const std::string& n) { return is_one_of(n, {"KvReLUDNNRegressor", "KvReLUDNNClassifier"}); }
bool linear_fit(const std::string& n) { return is_one_of(n, {"KvElasticNet", "KvLogisticRegression"}); }

// Read from the instance at each use, so a changed `model_name` applies from the next chart or
// click on.
std::string model_name(py::handle self) { return py::str(self.attr("model_name")); }

py::dict kw(std::initializer_list<std::pair<const char*, py::object>> items) {
  py::dict d;
  for (auto& [k, v] : items) d[k] = v;
  return d;
}

// Turns a (width, height) pair into the mapping the chart options use: (400, 300) becomes width
// 400 and height 300.
void figure_entry(py::handle options, py::handle figsize) {
  py::dict size;
  size["width"] = figsize[py::int_(0)];
  size["height"] = figsize[py::int_(1)];
  options["figsize"] = size;
}

// The last bar, whose feature's effect is drawn first, stands out.
void restyle_bars(py::handle options) {
  // Only the first series is restyled, and it needs at least one bar, since index -1 of an empty
  // list raises.
  py::object data = options["series"][py::int_(0)]["data"];
  data[py::int_(-1)]["itemStyle"]["color"] = "#ff7f0e";
  options["grid"]["left"] = "5%";
}

py::object deep_copy(py::handle obj) { return tk::lookup("copy.deepcopy")(obj); }

// A deep copy of the result carrying the edited options themselves.
py::object copy_with(py::handle result, py::handle options) {
  // The options are put back by reference after the copy: a later edit to them shows in both the
  // copy and the dict passed in, while the other fields are independent.
  py::object copy = deep_copy(result);
  copy.attr("options") = options;
  return copy;
}

// The suite's answer for an expert mix holds one entry per expert index.
py::object expert_result(py::handle result, py::handle model_idx) {
  // The experts are keyed by text, so index 2 is looked up as "2". Value, table and options must
  // all hold that key.
  py::str key(model_idx);
  return tk::lookup("tarsic.utils.results.ValidationResult")(
      py::arg("key") = result.attr("key"), py::arg("model") = result.attr("model"),
      py::arg("inputs") = result.attr("inputs"), py::arg("value") = result.attr("value")[key],
      py::arg("table") = result.attr("table")[key], py::arg("options") = result.attr("options")[key]);
}

// The click event of an importance chart and its shared data, under a fresh id.
void wire_event(py::handle options, py::handle ts, py::handle link_id, py::handle figsize, py::object callback) {
  // The same id goes into the chart's event and into the shared data below; it is what leads a
  // click back to its callback.
  py::object event_id = py::repr(tk::lookup("time.time")());
  py::dict event;
  event["type_"] = "click";
  event["event_id"] = event_id;
  event["link_id"] = link_id;
  event["task"] = "singleselect";
  options["event"] = event;
  // These entries are what the callbacks read from `py_input`: `ts` for the new analysis,
  // `figsize` and `link_id` in linked_html. A key renamed here must be renamed there.
  py::dict data;
  data["ts"] = ts;
  data["figsize"] = figsize;
  data["link_id"] = link_id;
  data["func"] = callback;
  g("mc").attr("add_share_data")(py::arg("id") = event_id, py::arg("data") = data);
}

py::object chart_html(py::handle option) {
  return g("mc").attr("render").attr("utils").attr("vistrel_plot")(option, py::arg("return_html") = true,
                                                                    py::arg("silent") = true);
}

// The linked chart of a click: the effect options sized and aimed at the frame.
py::object linked_html(py::handle option, py::handle py_input) {
  // Writes into the option it is given, so callers must have ruled out None before.
  option["auto_size"] = false;
  figure_entry(option, py_input["figsize"]);
  option["link_id"] = py_input["link_id"];
  return chart_html(option);
}

py::object effect_result(py::handle self, py::handle ts, py::handle feature, py::handle dataset,
                         py::handle model_idx) {
  std::string name = model_name(self);
  // ReLU networks are asked for a region profile, whose argument is `feature`, where
  // interpret_effects takes `features`.
  if (relu_net(name)) return ts.attr("interpret_region_profile")(py::arg("feature") = feature, py::arg("dataset") = dataset);
  py::object r = ts.attr("interpret_effects")(py::arg("features") = feature, py::arg("dataset") = dataset);
  // `model_idx` matters only for an expert mix and is ignored for the other models.
  return expert_mix(name) ? expert_result(r, model_idx) : r;
}

// Runs the call inside a never-shown output widget, so whatever it prints or
// displays stays off the page; its own error reaches the caller unchanged.
py::object muted(const std::function<py::object()>& call) {
  py::object out = g("widgets").attr("Output")();
  // filled by the kernel: an executing front end (Voila) has nothing to answer
  py::object filled = tk::lookup("vistrel.render.capture.into")(out);
  filled.attr("__enter__")();
  py::object result;
  try {
    result = call();
  } catch (...) {
    // The area is closed with no error details even on failure, so it cannot take the error over.
    // Catching everything also closes it for C++ exceptions that did not come from Python.
    filled.attr("__exit__")(py::none(), py::none(), py::none());
    throw;
  }
  filled.attr("__exit__")(py::none(), py::none(), py::none());
  return result;
}

// A sample's bars label each feature with its value: a category by its name
// where the dataset's encoding made it a code.
void name_sample_values(py::handle options, py::handle ts) {
  // A missing series or a suite without a dataset accessor is no error here: the chart just keeps
  // the labels it has.
  if (!py::isinstance<py::dict>(options) || !options.contains("series") || !py::hasattr(ts, "get_dataset")) return;
  py::object ds = py::reinterpret_borrow<py::object>(ts).attr("get_dataset")();
  for (auto series : options["series"]) {
    if (!py::isinstance<py::dict>(series) || !series.contains("data")) continue;
    for (auto item : series["data"]) {
      if (!py::isinstance<py::dict>(item) || !item.contains("feature_value") || !item.contains("label")) continue;
      py::object feature = item["name"];
      // No category names means the feature is not coded, and its number stays as the label.
      if (tk::category_names(ds, feature).is_none()) continue;
      // level_labels works on lists, so the single value and its present label are wrapped, and
      // the one answer is taken out again with [0].
      py::list value, shown;
      value.append(item["feature_value"]);
      shown.append(item["label"]["formatter"]);
      item["label"]["formatter"] = tk::level_labels(ds, feature, value, shown)[0];
    }
  }
}

py::object local_copy(py::handle result, py::handle options, py::handle figsize, py::handle ts) {
  // Relabelling comes before the copy, but the order is not critical: copy_with attaches these
  // same options, with all edits, to the copy.
  name_sample_values(options, ts);
  options["grid"]["left"] = "5%";
  figure_entry(options, figsize);
  return copy_with(result, options);
}

void suffix_title(py::handle options, const char* suffix) {
  // A chart without a title is left without one rather than being given a bare suffix.
  if (!py::reinterpret_borrow<py::dict>(options).contains("title")) return;
  py::object title = options["title"];
  title["text"] = py::str(title["text"]) + py::str(suffix);
}

// Shared by the two per-sample importances: `request` names the suite method to call and `suffix`
// marks the title. The panel's `sample_idx` is passed on under the suite's name, `sample_index`.
py::object pointwise(tk::Call& call, const char* request, const char* suffix) {
  py::object self = call.self(), ts = self.attr("ts");
  std::string name = model_name(self);
  py::object r = ts.attr(request)(py::arg("dataset") = call["dataset"], py::arg("sample_index") = call["sample_idx"]);
  py::object options = r.attr("options");
  // Picks the one expert's chart; the value and table of the returned copy stay as the suite gave
  // them, unlike in expert_result.
  if (expert_mix(name)) options = options[py::str(call["model_idx"])];
  suffix_title(options, suffix);
  return local_copy(r, options, call["figsize"], call.self().attr("ts"));
}

}  // namespace

PYBIND11_MODULE(explainability, m) {
  m.doc() = "The chart service of the insight panel.";
  // `mc` and `widgets` are the names that g() resolves on this module at call time, so they must
  // stay bound here.
  m.attr("mc") = tk::import("vistrel");
  m.attr("widgets") = tk::import("ipywidgets");
  m.attr("copy") = tk::import("copy");
  m.attr("ValidationResult") = tk::lookup("tarsic.utils.results.ValidationResult");
  using tk::arg;
  using tk::Type;

  // The dataset comes first because explain_overall_fi binds it in advance through a closure; the
  // click supplies only the last two arguments.
  py::object plot_explain = tk::function(
      "plot_explain", {arg("dataset"), arg("js_input"), arg("py_input")},
      [](tk::Call& call) {
        py::object py_input = call["py_input"];
        py::object feature = call["js_input"]["selected"];
        py::object option = py_input["ts"].attr("explain_pdp")(py::arg("features") = feature,
                                                               py::arg("dataset") = call["dataset"]).attr("options");
        return linked_html(option, py_input);
      },
      "The partial dependence of the clicked feature, as chart HTML.");
  tk::place(plot_explain, MODULE, "plot_explain");

  // The first three arguments are bound by interpret_overall_fi, where `explainer` is the
  // Explainability instance itself; effect_result needs it for the model name.
  py::object plot_interpret = tk::function(
      "plot_interpret", {arg("explainer"), arg("dataset"), arg("model_idx"), arg("js_input"), arg("py_input")},
      [](tk::Call& call) -> py::object {
        py::object py_input = call["py_input"];
        py::object feature = call["js_input"]["selected"];
        py::object option = effect_result(call["explainer"], py_input["ts"], feature, call["dataset"],
                                          call["model_idx"]).attr("options");
        // Checked before linked_html, which would write into the option. The notice is returned as
        // plain text in place of chart HTML.
        if (option.is_none()) return py::str(NO_EFFECT);
        return linked_html(option, py_input);
      },
      "The model's own effect of the clicked feature, as chart HTML, or a notice when it has none.");
  tk::place(plot_interpret, MODULE, "plot_interpret");

  py::object fig = py::make_tuple(400, 400);
  tk::Class c(m, "Explainability");
  c.doc("The charts of the insight panel, each from one analysis of the test suite.\n\n"
        "Parameters\n----------\nts : StudioTestSuite\n    The suite of the chosen dataset and model.\n"
        "model_name : str, default ''\n    The model's class name, which picks its inherent interpretations.");
  c.def("__init__", {arg("ts"), arg("model_name", "").typed(Type::Str)}, [](tk::Call& call) {
    call.self().attr("ts") = call["ts"];
    call.self().attr("model_name") = call["model_name"];
    return py::object(py::none());
  });
  // These helpers build a new argument description per use, which keeps names, types and defaults
  // the same across the methods below.
  auto split = [] { return arg("dataset", "test").typed(Type::Str); };
  auto size = [fig] { return arg("figsize", fig).typed(Type::Tuple); };
  auto expert = [] { return arg("model_idx", 0).typed(Type::Int); };
  auto sample = [] { return arg("sample_idx", 0).typed(Type::Int); };

  c.def("explain_overall_fi", {arg("link_id").typed(Type::Str), split(), size()},
        [plot_explain](tk::Call& call) {
          py::object ts = call.self().attr("ts");
          py::object result = ts.attr("explain_perm_importance")(py::arg("dataset") = call["dataset"]);
          py::object options = result.attr("options");
          restyle_bars(options);
          figure_entry(options, call["figsize"]);
          // Binding the dataset here makes a click analyse the same split as the bars it was made
          // on.
          wire_event(options, ts, call["link_id"], call["figsize"],
                     tk::closure(plot_explain, py::make_tuple(call["dataset"])));
          return copy_with(result, options);
        },
        "Permutation importance, a click drawing the feature's partial dependence.");

  c.def("explain_gloabl_effect",
        {arg("default_feature").typed(Type::Str), arg("chart_id").typed(Type::Str).nullable(), split(), size()},
        [](tk::Call& call) {
          py::object ts = call.self().attr("ts");
          // Capturing by reference is fine because muted runs the lambda before it returns.
          py::object result = muted([&] {
            return ts.attr("explain_pdp")(py::arg("features") = call["default_feature"],
                                          py::arg("dataset") = call["dataset"]);
          });
          py::object option = result.attr("options");
          option["auto_size"] = false;
          // The frame id serves both as the link target and as the chart's own id, so a chart
          // drawn later for the same frame can be aimed at it.
          option["link_id"] = call["chart_id"];
          option["chart_id"] = call["chart_id"];
          figure_entry(option, call["figsize"]);
          return copy_with(result, option);
        },
        "The partial dependence of one feature.");

  c.def("interpret_overall_fi", {arg("link_id").typed(Type::Str), split(), expert(), size()},
        [plot_interpret](tk::Call& call) {
          py::object self = call.self(), ts = self.attr("ts");
          std::string name = model_name(self);
          // A split tree is returned as the suite made it: no bar is coloured, no size is set and
          // no click is wired, so `link_id` and `figsize` have no effect.
          if (split_tree(name)) return py::object(ts.attr("interpret_global_tree")());
          py::object result = ts.attr("interpret_fi")(py::arg("dataset") = call["dataset"]);
          // Must come before the options are read, since the bars of an expert mix exist only
          // inside one expert's entry.
          if (expert_mix(name)) result = expert_result(result, call["model_idx"]);
          py::object options = result.attr("options");
          restyle_bars(options);
          options["auto_size"] = false;
          figure_entry(options, call["figsize"]);
          wire_event(options, ts, call["link_id"], call["figsize"],
                     tk::closure(plot_interpret, py::make_tuple(self, call["dataset"], call["model_idx"])));
          // Returned without a copy; the edits above show because they were made in the options it
          // holds.
          return result;
        },
        "The model's own feature importance (or its tree), linked to the effects.");

  c.def("interpret_global_effect",
        {arg("chart_id").typed(Type::Str).nullable(), arg("defalut_feature").typed(Type::Str), split(), expert(),
         size()},
        [](tk::Call& call) {
          py::object self = call.self();
          py::object result = effect_result(self, self.attr("ts"), call["defalut_feature"], call["dataset"],
                                            call["model_idx"]);
          py::object option = result.attr("options");
          py::object copy = deep_copy(result);
          // A feature without an effect has no chart to size, so the result goes back with its
          // options still None, and the caller has to expect that.
          if (option.is_none()) return copy;
          option["auto_size"] = false;
          figure_entry(option, call["figsize"]);
          option["link_id"] = call["chart_id"];
          copy.attr("options") = option;
          return copy;
        },
        "The model's own effect of one feature.");

  // Makes the handler for one explanation method. The handler outlives this call and keeps the two
  // text pointers, so they must be string literals or live equally long.
  auto titled = [](const char* request, const char* title, bool small_baseline) {
    return [request, title, small_baseline](tk::Call& call) {
      py::dict kwargs = kw({{"dataset", call["dataset"]}, {"sample_index", call["sample_idx"]}});
      // The keyword is left out entirely for a method that does not use a baseline, since a None
      // value would still be passed on.
      if (small_baseline) kwargs["baseline_sample_size"] = 100;
      py::object r = call.self().attr("ts").attr(request)(**kwargs);
      py::object options = r.attr("options");
      // Replaces the whole title entry, including any style in it, whereas suffix_title only
      // extends the text.
      options["title"] = kw({{"text", py::str(title)}});
      return local_copy(r, options, call["figsize"], call.self().attr("ts"));
    };
  };
  c.def("explain_local_lime", {split(), sample(), size()}, titled("explain_lime", "LIME", false),
        "LIME explanation of one sample.");
  c.def("explain_local_shap", {split(), sample(), size()}, titled("explain_shap", "SHAP", true),
        "SHAP explanation of one sample, against 100 baseline samples.");

  c.def("interpret_pointwise_fi", {split(), sample(), expert(), size()},
        [](tk::Call& call) {
          py::object self = call.self();
          std::string name = model_name(self);
          // A tree explains a sample by its own local tree, which gets the card layout but no
          // title suffix.
          if (split_tree(name)) {
            py::object r = self.attr("ts").attr("interpret_local_tree")(py::arg("sample_index") = call["sample_idx"],
                                                                       py::arg("dataset") = call["dataset"]);
            return local_copy(r, r.attr("options"), call["figsize"], call.self().attr("ts"));
          }
          // Linear models and ReLU networks use the linear variant of the request; the others,
          // expert mixes included, use the general one.
          bool linear = linear_fit(name) || relu_net(name);
          return pointwise(call, linear ? "interpret_pointwise_linear_fi" : "interpret_pointwise_fi", " (FI)");
        },
        "The model's own feature importance of one sample.");
  c.def("interpret_pointwise_ei", {split(), sample(), expert(), size()},
        [](tk::Call& call) -> py::object {
          // The model is checked before the suite is called, so an unsupported one costs no
          // analysis and callers must handle None.
          std::string name = model_name(call.self());
          // these models have no effect importance of a sample
          if (split_tree(name) || linear_fit(name) || relu_net(name)) return py::none();
          return pointwise(call, "interpret_pointwise_ei", " (EI)");
        },
        "The model's own effect importance of one sample, or None for models without one.");
  c.finish();
}
