// The model comparison panel: the comparison forms of the performance,
// reliability, robustness and resilience tests on several registered models of
// a dataset, one tab each, every comparison kept as its tab's latest result.
#include "model_test_panels.hpp"

#include <string>

namespace py = pybind11;
namespace tk = tarsic::tk;
namespace tp = tarsic_panels;

namespace {

constexpr const char* kModule = "tarsic.dashboard.panels.contrast_panel";
const tp::Names M(kModule);

py::object none() { return py::none(); }

py::dict settings_row(py::object def, const char* type, py::object info, const char* label) {
  py::dict r;
  r["default"] = def;
  r["type"] = py::module_::import("builtins").attr(type);
  r["info"] = info;
  r["label"] = label;
  return r;
}

py::dict range(double step, int lo, int hi, bool int_step = false) {
  py::dict d;
  if (int_step) d["step"] = py::int_(static_cast<int>(step));
  else d["step"] = step;
  d["min"] = lo;
  d["max"] = hi;
  return d;
}

py::list texts(std::initializer_list<const char*> items) {
  py::list out;
  for (const char* s : items) out.append(s);
  return out;
}

py::dict default_settings(py::handle info) {
  py::object task = info["task_type"];
  py::object metrics = M.metrics(task);
  py::object first = metrics[py::int_(0)];
  py::list perturb;
  perturb.append("All Features");
  for (auto f : info["feature_names"]) perturb.append(f);
  py::dict performance, reliability, robustness, resilience;
  performance["metric"] = settings_row(first, "str", metrics, "Metric");
  py::dict coverage = settings_row(py::str("0.9"), "float", range(0.1, 0, 1), "Expected Coverage");
  coverage["disabled"] = py::bool_(tp::Names::is_classification(task));
  reliability["alpha"] = coverage;
  robustness["perturb_features"] = settings_row(py::str("All Features"), "str", perturb, "Perturb Features");
  robustness["perturb_method"] = settings_row(py::str("quantile"), "str", texts({"normal", "quantile"}), "Perturb Method");
  robustness["noise_levels"] = settings_row(py::str("0.1"), "float", range(0.1, 0, 10), "Noise Level");
  robustness["metric"] = settings_row(first, "str", metrics, "Metric");
  robustness["random_state"] = settings_row(py::str("0"), "int", range(1, 0, 10000, true), "Random State");
  resilience["method"] = settings_row(py::str("worst-sample"), "str",
                                      texts({"worst-sample", "worst-cluster", "outer-sample", "hard-sample"}), "Method");
  resilience["metric"] = settings_row(first, "str", metrics, "Metric");
  py::dict table;
  table["performance"] = performance;
  table["reliability"] = reliability;
  table["robustness"] = robustness;
  table["resilience"] = resilience;
  return table;
}

py::dict tab(py::handle self, const char* name, const std::string& key, const char* icon) {
  py::dict entry;
  entry["display_name"] = name;
  entry["panel_func"] = self.attr(("_" + key + "_panel").c_str());
  entry["update_func"] = self.attr(("_update_" + key).c_str());
  entry["icon"] = icon;
  entry["output_area"] = py::list();
  entry["latest_result"] = py::none();
  return entry;
}

py::dict entry_of(py::handle self, const char* key) { return self.attr("switch_dict")[key]; }

py::object init(tk::Call& k, const tk::ClassRef& cls) {
  py::object s = k.self();
  tk::super(cls, s, "__init__")(py::arg("experiment") = k["experiment"],
                                py::arg("data_select_disable") = k["data_select_disable"],
                                py::arg("overflow_y") = "visible", py::arg("param_dict") = k["param_dict"]);
  s.attr("get_dataset_select")(py::arg("splitted") = true);
  s.attr("data_select") = s.attr("get_data_select")(py::arg("default") = "test");
  py::list datasets = s.attr("dataset_list");
  s.attr("get_model_select")(py::arg("relate_data") = datasets.size() ? py::object(datasets[0]) : py::object(py::str("")));
  // the base loads them as "<name>-<version>": results name them by their registered names
  py::object models = s.attr("models");
  if (!models.is_none())
    for (auto m : models) tp::strip_version(m);
  s.attr("ts") = M("TestSuite")(s.attr("ds"), py::arg("models") = models);
  if (k.none("param_dict")) {
    s.attr("param_dict") = default_settings(tp::settings_source(s));
    s.attr("sort_out_param")();
  }
  py::dict tabs;
  tabs["performance"] = tab(s, "Performance", "performance", "mdi-chart-bar");
  tabs["reliability"] = tab(s, "Reliability", "reliability", "mdi-sticker-check-outline");
  tabs["robustness"] = tab(s, "Robustness", "robustness", "mdi-clipboard-list-outline");
  tabs["resilience"] = tab(s, "Resilience", "resilience", "mdi-file-search-outline");
  s.attr("switch_dict") = tabs;
  py::object output = M("widgets").attr("Output");
  for (const char* a : {"performance_output", "reliability_output", "reliability_output2", "robustness_output",
                        "resilience_output"})
    s.attr(a) = output();
  return none();
}

// ------------------------------------------------------------------ layouts

// Built once, on the first showing; a failed first update leaves the tab unbuilt.
py::object build_tab(py::handle s, const std::string& key, bool two_cards) {
  py::dict entry = entry_of(s, key.c_str());
  if (py::len(entry["output_area"])) return none();
  py::list cards;
  if (two_cards) {
    cards.append(s.attr("display_card")(s.attr((key + "_output").c_str())));
    cards.append(s.attr("display_card")(s.attr((key + "_output2").c_str())));
  } else {
    cards.append(s.attr("display_card")(s.attr((key + "_output").c_str()), py::arg("lg") = 12, py::arg("padding_x") = true));
  }
  py::list whole;
  whole.append(M("v").attr("Row")(py::arg("children") = cards));
  s.attr(("_update_" + key).c_str())();
  entry["output_area"] = whole;
  return none();
}

// ------------------------------------------------------------------ updates

// A suite without models (none registered for the dataset) runs no comparison: the tab
// shows the base's loading message instead.
bool ready(py::handle s, std::vector<const char*> areas) {
  return tp::can_run(s, M, !s.attr("models").is_none(), areas);
}

py::dict sized(py::handle s, bool half) {
  if (half)
    return tp::figsize(s.attr("flex_height")(py::arg("cols") = 2), s.attr("flex_width")(py::arg("cols") = 2));
  return tp::figsize(s.attr("flex_height")(), s.attr("flex_width")());
}

void tilt(py::handle chart) {
  chart["xAxis"][py::int_(0)]["axisLabel"]["rotate"] = 45;
  chart["legend"]["show"] = false;
}

// One comparison drawn into its area; the result is kept once the comparison returned.
// Returns whether it returned (an error absorbed by the area in a kernel gives false).
bool compare_into(py::handle s, const char* key, const char* area, const std::function<py::object()>& run,
                  const std::function<py::object(py::handle)>& chart_of, bool half, bool tilted) {
  bool compared = false;
  tp::in_output(s.attr(area), [&] {
    M("clear_output")();
    entry_of(s, key)["latest_result"] = run();
    compared = true;
    py::object chart = chart_of(entry_of(s, key)["latest_result"].attr("options"));
    chart["figsize"] = sized(s, half);
    if (tilted) tilt(chart);
    M("mc").attr("vistrel_plot")(chart);
  });
  return compared;
}

py::object whole(py::handle options) { return py::reinterpret_borrow<py::object>(options); }

py::object update_performance(tk::Call& k) {
  py::object s = k.self();
  if (!ready(s, {"performance_output"})) return none();
  compare_into(
      s, "performance", "performance_output",
      [&] {
        return py::object(s.attr("ts").attr("compare_accuracy_table")(
            py::arg("test_dataset") = s.attr("data_select").attr("v_model")));
      },
      [&](py::handle options) { return py::object(options[tp::setting(s, "performance", "metric")]); }, false, false);
  return none();
}

py::object update_reliability(tk::Call& k) {
  py::object s = k.self();
  if (!ready(s, {"reliability_output", "reliability_output2"})) return none();
  bool compared = compare_into(
      s, "reliability", "reliability_output",
      [&] {
        py::object split = s.attr("data_select").attr("v_model");
        return py::object(s.attr("ts").attr("compare_reliability")(
            py::arg("train_dataset") = split, py::arg("test_dataset") = split,
            py::arg("alpha") = M.complement(tp::setting(s, "reliability", "alpha"))));
      },
      [](py::handle options) { return py::object(options["width"]); }, true, true);
  // the coverage chart of this update's comparison only: after a failed one the area stays empty
  tp::in_output(s.attr("reliability_output2"), [&] {
    M("clear_output")();
    if (!compared) return;
    py::object chart = entry_of(s, "reliability")["latest_result"].attr("options")["coverage"];
    tilt(chart);
    chart["figsize"] = sized(s, true);
    M("mc").attr("vistrel_plot")(chart);
  });
  return none();
}

py::object update_robustness(tk::Call& k) {
  py::object s = k.self();
  if (!ready(s, {"robustness_output"})) return none();
  compare_into(
      s, "robustness", "robustness_output",
      [&] {
        py::tuple levels = M.four_levels(tp::setting(s, "robustness", "noise_levels"));
        return py::object(s.attr("ts").attr("compare_robustness")(
            py::arg("dataset") = s.attr("data_select").attr("v_model"),
            py::arg("perturb_features") = tp::setting(s, "robustness", "perturb_features"),
            py::arg("perturb_method") = tp::setting(s, "robustness", "perturb_method"), py::arg("noise_levels") = levels,
            py::arg("metric") = tp::setting(s, "robustness", "metric"),
            py::arg("random_state") = tp::setting(s, "robustness", "random_state")));
      },
      whole, false, false);
  return none();
}

py::object update_resilience(tk::Call& k) {
  py::object s = k.self();
  if (!ready(s, {"resilience_output"})) return none();
  compare_into(
      s, "resilience", "resilience_output",
      [&] {
        return py::object(s.attr("ts").attr("compare_resilience")(
            py::arg("dataset") = s.attr("data_select").attr("v_model"),
            py::arg("method") = tp::setting(s, "resilience", "method"),
            py::arg("metric") = tp::setting(s, "resilience", "metric")));
      },
      whole, false, false);
  return none();
}

// ------------------------------------------------------------------ display and handlers

py::object switch_btn(tk::Call& k) {
  k["panel"].attr("switch_tab_general")(k["data"]);
  return none();
}

py::object connect_data(tk::Call& k) {
  k["panel"].attr("initialize_panel")();
  return none();
}

// The chosen models and their suite change together, once the selection passes the
// loading check and every model loaded; otherwise the previous ones stay whole.
py::object connect_model(tk::Call& k) {
  py::object s = k["panel"];
  py::object chosen = k["data"];
  py::list errors = s.attr("get_loading_error")(py::arg("model_selected") = chosen);
  if (errors.size()) {
    s.attr("whole_panel").attr("children")[py::int_(1)].attr("children")[py::int_(0)].attr("children") = errors;
    return none();
  }
  py::dict versions = s.attr("related_models");
  py::list loaded;
  for (auto name : chosen) {
    py::object model = s.attr("model_zoo").attr("load_registered_model")(py::arg("name") = name,
                                                                         py::arg("version") = versions[name]);
    tp::strip_version(model);
    loaded.append(model);
  }
  py::object suite = M("TestSuite")(s.attr("ds"), py::arg("models") = loaded);
  s.attr("models") = loaded;
  s.attr("ts") = suite;
  s.attr("initialize_panel")();
  return none();
}

py::object connect_dataset(tk::Call& k) {
  py::object s = k["panel"];
  py::object name = s.attr("get_registered_data_name")(k["data"]);
  if (!name.is_none()) s.attr("load_experiment_data")(py::arg("name") = name);
  tp::follow_dataset(s, M, false);
  s.attr("get_model_select")(py::arg("relate_data") = name);
  k["connect_model"](none(), none(), s.attr("model_select").attr("v_models"));
  return none();
}

py::object handler(const char* name, std::vector<tk::Param> extra, tk::Body body) {
  std::vector<tk::Param> all = {tk::arg("panel")};
  for (auto& p : extra) all.push_back(p);
  for (const char* a : {"widget", "event", "data"}) all.push_back(tk::arg(a));
  py::object f = tk::function(name, all, std::move(body));
  tk::place(f, kModule, name);
  return f;
}

struct Handlers {
  py::object switch_btn, connect_dataset, connect_data, connect_model;
};

py::object show_panel(tk::Call& k, const Handlers& h) {
  py::object s = k.self();
  py::object button = M("register_btn_popup")(py::arg("experiment") = s.attr("experiment").attr("name"),
                                              py::arg("register_func") = s.attr("register_test_general"));
  py::list custom;
  custom.append(M("custom_widgets_container")(py::list(py::make_tuple(button))));
  // a caller's settings table gets its current values and widgets here
  if (!py::len(s.attr("_setting_widgets")) && py::len(s.attr("param_dict"))) s.attr("sort_out_param")();
  py::list selects;
  for (const char* w : {"dataset_select", "data_select", "model_select"}) selects.append(s.attr(w));
  py::object nav = s.attr("navigator")(py::arg("title") = "Model Comparison", py::arg("tab_area") = true,
                                       py::arg("select_list") = selects, py::arg("custom_widgets") = custom);
  s.attr("panel_template")(nav);
  s.attr("initialize_panel")();
  py::object model_handler = tk::closure(h.connect_model, py::make_tuple(s));
  s.attr("selected_item").attr("on_event")("change", tk::closure(h.switch_btn, py::make_tuple(s)));
  s.attr("dataset_select").attr("on_event")("change", tk::closure(h.connect_dataset, py::make_tuple(s, model_handler)));
  s.attr("data_select").attr("on_event")("change", tk::closure(h.connect_data, py::make_tuple(s)));
  s.attr("model_select").attr("on_event")("change", model_handler);
  return py::object(s.attr("whole_panel"));
}

}  // namespace

PYBIND11_MODULE(contrast_panel, m) {
  m.doc() = "The model comparison panel.";
  tp::bind_panel_names(m, false);
  tk::Class c(m, "ModelContrastPanel", py::make_tuple(m.attr("BasePanel")));
  c.doc("Panel for comparing models");
  tk::ClassRef cls = c.ref();
  py::object builtins = py::module_::import("builtins");
  c.def("__init__",
        {tk::arg("experiment"), tk::arg("data_select_disable", false).annot(builtins.attr("bool")),
         tk::arg("param_dict", py::none()).annot(m.attr("Optional")[builtins.attr("dict")]).typed(tk::Type::Dict)},
        [cls](tk::Call& k) { return init(k, cls); });
  c.def("_performance_panel", {}, [](tk::Call& k) { return build_tab(k.self(), "performance", false); },
        "The performance tab, built on its first showing.");
  c.def("_reliability_panel", {}, [](tk::Call& k) { return build_tab(k.self(), "reliability", true); },
        "The reliability tab, built on its first showing.");
  c.def("_robustness_panel", {}, [](tk::Call& k) { return build_tab(k.self(), "robustness", false); },
        "The robustness tab, built on its first showing.");
  c.def("_resilience_panel", {}, [](tk::Call& k) { return build_tab(k.self(), "resilience", false); },
        "The resilience tab, built on its first showing.");
  c.def("_update_performance", {}, update_performance, "The accuracy comparison, the chart of the chosen metric.");
  c.def("_update_reliability", {}, update_reliability, "The reliability comparison: interval widths and coverages.");
  c.def("_update_robustness", {}, update_robustness, "The robustness comparison at four noise levels.");
  c.def("_update_resilience", {}, update_resilience, "The resilience comparison.");
  Handlers h{handler("switch_btn", {}, switch_btn), handler("connect_dataset", {tk::arg("connect_model")}, connect_dataset),
             handler("connect_data", {}, connect_data), handler("connect_model", {}, connect_model)};
  c.def("show_panel", {}, [h](tk::Call& k) { return show_panel(k, h); }, "The panel's widget tree, its handlers wired.");
  c.finish();
}
