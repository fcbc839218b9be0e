// The model test panel: one registered model of a dataset in four tabs
// (performance, reliability, robustness, resilience). The three drift tabs show
// beside the test's chart a drift gauge between the test's worst and base
// samples, whose bars draw a feature's densities into a linked area; the
// register button keeps the feature last clicked on each gauge.
#include "model_test_panels.hpp"

#include <string>

namespace py = pybind11;
namespace tk = tarsic::tk;
namespace tp = tarsic_panels;
namespace checks = tarsic_panels::checks;

namespace {

constexpr const char* kModule = "tarsic.dashboard.panels.check_panel";
const tp::Names M(kModule);

// Each name doubles as the key for entry_of and as the prefix of the tab's attributes:
// "robustness" gives robustness_event_id, robustness_drift_gauge and robustness_output. A tab
// added here needs all of these to exist, since register_test reads the event id of each tab in
// the list.
constexpr const char* kDriftTabs[] = {"resilience", "reliability", "robustness"};

using tp::entry_of;
using tp::none;

// The presence of ts is what ready tests, so deleting the attribute, rather than setting it to
// None, is what marks the panel as having no suite. The hasattr guard lets this run before
// anything was loaded and twice in a row.
void drop_target(py::handle self) {
  for (const char* a : {"ts", "target_model"})
    if (py::hasattr(self, a)) py::delattr(self, a);
}

// The chosen registered model loaded, named back, and a test suite on it. A model that
// cannot be read back leaves no suite, and its error is kept for the tabs to show.
void load_target(py::handle self) {
  // The version is looked up before anything is dropped and outside the attempt, so a name that
  // related_models does not hold raises to the caller with the earlier suite still in place.
  py::object name = self.attr("target_model_select").attr("v_model");
  py::object version = self.attr("related_models")[name];
  py::object model, suite;
  std::string why;
  // The old model and suite go before the load starts. If the load then fails, the tabs cannot go
  // on testing the earlier model under the newly chosen name.
  drop_target(self);
  self.attr("_load_problem") = py::none();
  if (!checks::attempt([&] {
        // The name is stripped before the suite is made, so the suite is built on the model as
        // renamed. Both results stay in locals until the whole step has succeeded.
        model = self.attr("model_zoo").attr("load_registered_model")(py::arg("name") = name, py::arg("version") = version);
        tp::strip_version(model);
        suite = M("TestSuite")(self.attr("ds"), py::arg("model") = model);
      }, why)) {
    self.attr("_load_problem") = py::str("Model '" + std::string(py::str(name)) + "' could not be loaded: " + why);
    return;
  }
  // Reached only when both the model and the suite exist, so target_model and ts are set together
  // or not at all.
  self.attr("target_model") = model;
  self.attr("ts") = suite;
}

py::object init(tk::Call& k, const tk::ClassRef& cls) {
  // This comes first because the lines below read attributes of the panel, such as model_list,
  // that this function does not set itself.
  tp::start_panel(k, cls);
  py::object s = k.self();
  py::list models = s.attr("model_list");
  s.attr("target_model_select") = M("v").attr("Select")(
      py::arg("class_") = "my-2", py::arg("required") = true, py::arg("dense") = true, py::arg("outlined") = true,
      py::arg("v_model") = models.size() ? py::object(models[0]) : none(), py::arg("hide_details") = true,
      py::arg("label") = "Select Model", py::arg("items") = models);
  // With an empty model list the select holds None and nothing is loaded, so ts is not set here
  // and ready passes false to tp::can_run.
  if (!s.attr("target_model_select").attr("v_model").is_none()) load_target(s);
  // Only a caller that gave no param_dict gets the default settings; one that was passed in is not
  // replaced here.
  if (k.none("param_dict")) {
    s.attr("param_dict") = tp::default_settings(tp::settings_source(s), M, true);
    s.attr("sort_out_param")();
  }
  s.attr("switch_dict") = tp::tab_table(s);
  py::object output = M("widgets").attr("Output");
  for (const char* a : {"performance_output", "reliability_output", "reliability_output2", "reliability_output3",
                        "robustness_output", "robustness_output2", "robustness_output3", "resilience_output",
                        "resilience_output2", "resilience_output3"})
    s.attr(a) = output();
  s.attr("performance_table") = M("TarsicSimpleTable")(
      py::arg("style_") = "width: 100%; align-items: center; display: grid;", py::arg("disserts") = py::list(),
      py::arg("header") = py::list());
  // The event ids must exist from the start: register_test reads all three, even for tabs that
  // were never shown, and takes None to mean that no gauge has been drawn.
  for (const char* a : {"reliability_event_id", "robustness_event_id", "resilience_event_id"}) s.attr(a) = none();
  return none();
}

// Without a test suite (no registered model chosen) a tab shows the base's loading message.
bool ready(py::handle self, std::vector<const char*> areas) {
  return tp::can_run(self, M, py::hasattr(self, "ts"), areas);
}

// ------------------------------------------------------------------ layouts

py::object card(py::handle self, const char* area, bool full) {
  if (full)
    return self.attr("display_card")(self.attr(area), py::arg("lg") = 12, py::arg("padding_x") = true,
                                     py::arg("padding_y") = false);
  return self.attr("display_card")(self.attr(area), py::arg("padding_y") = false);
}

// Built once, on the first showing; the base then runs the tab's update once.
void build_tab(py::handle self, const char* key, py::list cards) {
  py::dict entry = entry_of(self, key);
  py::object row = M("v").attr("Row")(py::arg("children") = cards);
  py::list whole;
  whole.append(row);
  // A non-empty output_area is also the mark that the tab is built: the panel methods return early
  // once it has a length. Filling it last means that a failure while making the cards leaves the
  // tab unbuilt, to be tried again on the next showing.
  entry["output_area"] = whole;
}

py::object performance_panel(tk::Call& k) {
  py::object s = k.self();
  if (py::len(entry_of(s, "performance")["output_area"])) return none();
  py::list cards;
  cards.append(s.attr("display_card")(s.attr("performance_table"), py::arg("lg") = 12, py::arg("padding_y") = false));
  cards.append(card(s, "performance_output", true));
  build_tab(s, "performance", cards);
  return none();
}

py::object drift_panel(py::handle s, const std::string& key) {
  // Later showings stop here, so the tab keeps its widgets and the charts already drawn in them.
  if (py::len(entry_of(s, key.c_str())["output_area"])) return none();
  py::list cards;
  cards.append(card(s, (key + "_output").c_str(), false));
  cards.append(card(s, (key + "_output2").c_str(), false));
  // The gauge and the linked densities use the narrower card form, while the test's own chart
  // takes the full twelve columns below them.
  cards.append(card(s, (key + "_output3").c_str(), true));
  build_tab(s, key.c_str(), cards);
  return none();
}

// ------------------------------------------------------------------ updates

py::object update_performance(tk::Call& k) {
  py::object s = k.self();
  py::object table_widget = s.attr("performance_table");
  // When the tab cannot run, the table is emptied here because only the output area is handed to
  // ready; otherwise the old model's figures would stay on show.
  if (!ready(s, {"performance_output"})) {
    table_widget.attr("desserts") = py::list();
    table_widget.attr("headers") = py::list();
    return none();
  }
  py::object ts = s.attr("ts");
  py::object split = s.attr("data_select").attr("v_model");
  // both analyses first: a failure of either leaves the earlier table, chart and result whole
  py::object table, residual;
  if (!tp::run_step(s, "performance", [&] {
        // reset_index turns the row labels into the first column, so that they are part of the
        // values sent to the table widget below.
        table = ts.attr("diagnose_accuracy_table")(py::arg("test_dataset") = split).attr("table").attr("reset_index")();
        residual = ts.attr("diagnose_residual_analysis")(
            py::arg("features") = tp::setting(s, "performance", "residual_feature"), py::arg("dataset") = split);
        residual.attr("options")["figsize"] = tp::figsize(tp::figure_size(s, 1, 2));
      }))
    return none();
  // Rounding applies only to what is shown. The table kept with the result further down is the
  // unrounded one.
  table_widget.attr("desserts") = table.attr("round")(6).attr("values").attr("tolist")();
  py::list headers;
  // The label column gets a blank heading and the loop starts at 1 to skip its name. Columns
  // index, A, B give the headings "", A, B, which still matches three cells in each row.
  headers.append("");
  py::list columns = py::list(table.attr("columns"));
  for (std::size_t i = 1; i < columns.size(); ++i) headers.append(columns[i]);
  table_widget.attr("headers") = headers;
  tp::in_area(s.attr("performance_output"), [&] {
    M("clear_output")();
    M("mc").attr("vistrel_plot")(residual.attr("options"));
  });
  // The accuracy table is put on a copy, so the one kept result carries both analyses while the
  // object returned by the residual test keeps its own table.
  py::object kept = M("copy").attr("deepcopy")(residual);
  kept.attr("table") = table;
  entry_of(s, "performance")["latest_result"] = kept;
  return none();
}

// A deep copy of a test result carrying new options: the test's own options are not copied.
py::object with_options(py::handle result, py::dict options) {
  // The options are detached while the copy is made and put back on both paths. Without the
  // restore in the catch block, a failing deepcopy would leave the caller's result with no
  // options.
  py::object own = result.attr("options");
  result.attr("options") = none();
  py::object kept;
  try {
    kept = M("copy").attr("deepcopy")(result);
  } catch (...) {
    result.attr("options") = own;
    throw;
  }
  result.attr("options") = own;
  // The new dictionary is attached as it is, not copied, so the kept result shares its chart
  // objects with the caller.
  kept.attr("options") = options;
  return kept;
}

// The drift-linked display of a tab: the test (`run`), its segment record (`segment`), a new
// gauge on the record in area 1, its first feature's densities in the linked area 2, the
// test's chart in area 3, and the three charts kept as the tab's latest result.
void drift_display(py::handle s, const std::string& key, const std::function<py::object()>& run,
                   const std::function<py::object(py::handle)>& segment) {
  py::object ts = s.attr("ts");
  py::object result, test_chart, gauge, gauge_chart, event_id, density, drawn, link, w, h, H, W2;
  // the test, the gauge and its first densities first: a failure of any leaves the
  // tab's earlier charts, gauge and result whole
  if (!tp::run_step(s, key.c_str(), [&] {
        result = run();
        test_chart = result.attr("options");
        tp::FigureSize whole = tp::figure_size(s, 1, 2), half = tp::figure_size(s, 2, 2);
        H = half.height;
        W2 = half.width;
        test_chart["figsize"] = tp::figsize(whole);
        gauge = M("DriftGauge")(ts);
        // A width given as text is passed on unchanged, while a number is divided by 100: 600
        // becomes 6.0. The height is always converted as a number, so text that is not numeric
        // fails the step.
        w = py::isinstance<py::str>(W2) ? W2 : py::object(py::float_(tk::to_float(W2) / 100.0));
        h = py::float_(tk::to_float(H) / 100.0);
        // The current time makes the link differ from one run to the next. The same value goes to
        // the gauge, to the densities and to the figure opened in area 2, and it is what ties a
        // click on a bar to that area.
        link = py::str("drift_gauge") + py::str(M("time").attr("time")());
        py::object info = segment(result.attr("value"));
        py::dict record;
        record["figsize"] = py::make_tuple(W2, H);
        record["link_id"] = link;
        drawn = gauge.attr("drift_gauge")(py::arg("data_info") = info, py::arg("distance_metric") = "PSI",
                                          py::arg("link_id") = link, py::arg("additional_info") = record,
                                          py::arg("figsize") = py::make_tuple(w, h));
        gauge_chart = drawn.attr("options");
        event_id = gauge_chart["event"]["event_id"];
        // The first feature's densities fill the linked area until a bar is clicked. An empty
        // feature list raises here, inside the step, so the display is left as it was.
        py::object first = drawn.attr("value")["features"][py::int_(0)];
        density = gauge.attr("options_all")["density"][first];
        density["figsize"] = tp::figsize(half);
        density["link_id"] = link;
        density["style"]["overflow"] = "hidden";
        gauge_chart["style"]["overflow"] = "hidden";
      }))
    return;
  // the gauge and its event id change together, once the gauge is drawn up: a registration
  // never reads the densities of a gauge that failed
  s.attr((key + "_drift_gauge").c_str()) = gauge;
  s.attr((key + "_event_id").c_str()) = event_id;

  py::object plot = M("mc").attr("vistrel_plot");
  tp::in_area(s.attr((key + "_output").c_str()), [&] {
    M("clear_output")();
    plot(gauge_chart);
  });
  tp::in_area(s.attr((key + "_output2").c_str()), [&] {
    M("clear_output")();
    // The figure whose id is the link is opened before the densities are plotted, so that the area
    // the gauge points at exists and already holds a chart.
    M("mc").attr("Figure")(py::arg("chart_id") = link, py::arg("figsize") = py::make_tuple(w, h)).attr("show")();
    plot(density);
  });
  tp::in_area(s.attr((key + "_output3").c_str()), [&] {
    M("clear_output")();
    plot(test_chart);
  });
  // The keys matter to register_test, which later replaces the drift_gauge entry with the
  // densities of the clicked feature and leaves the other two alone.
  py::dict charts;
  charts["summary"] = test_chart;
  charts["distance"] = gauge_chart;
  charts["drift_gauge"] = density;
  entry_of(s, key.c_str())["latest_result"] = with_options(result, charts);
}

std::vector<const char*> areas_of(const std::string& key) {
  // The strings are static because the returned pointers point into them; with a local array they
  // would dangle as soon as the function returned.
  static const std::string names[] = {"reliability_output", "reliability_output2", "reliability_output3",
                                      "robustness_output",  "robustness_output2",  "robustness_output3",
                                      "resilience_output",  "resilience_output2",  "resilience_output3"};
  std::vector<const char*> out;
  // A name is taken when it begins with the key, so "robustness" yields robustness_output,
  // robustness_output2 and robustness_output3. A key that matches nothing gives an empty list.
  for (const auto& n : names)
    if (n.compare(0, key.size(), key) == 0) out.push_back(n.c_str());
  return out;
}

py::object update_reliability(tk::Call& k) {
  py::object s = k.self();
  if (!ready(s, areas_of("reliability"))) return none();
  py::object split = s.attr("data_select").attr("v_model");
  // Both callables run inside drift_display's guarded step, so an unusable setting is handled like
  // a failing test. They are called before drift_display returns, which is why capturing s and
  // split by reference is sound.
  drift_display(
      s, "reliability",
      [&] {
        py::object threshold = tp::setting(s, "reliability", "threshold");
        py::object alpha = M.complement(tp::setting(s, "reliability", "alpha"));
        return py::object(s.attr("ts").attr("diagnose_reliability")(
            py::arg("train_dataset") = split, py::arg("test_dataset") = split, py::arg("width_threshold") = threshold,
            py::arg("alpha") = alpha));
      },
      [](py::handle value) { return py::object(value["data_info"]); });
  return none();
}

py::object update_robustness(tk::Call& k) {
  py::object s = k.self();
  if (!ready(s, areas_of("robustness"))) return none();
  py::object split = s.attr("data_select").attr("v_model");
  drift_display(
      s, "robustness",
      [&] {
        py::tuple levels = M.four_levels(tp::setting(s, "robustness", "noise_levels"));
        return py::object(s.attr("ts").attr("diagnose_robustness")(
            py::arg("dataset") = split, py::arg("threshold") = tp::setting(s, "robustness", "threshold"),
            py::arg("perturb_features") = tp::setting(s, "robustness", "perturb_features"),
            py::arg("perturb_method") = tp::setting(s, "robustness", "perturb_method"), py::arg("noise_levels") = levels,
            py::arg("metric") = tp::setting(s, "robustness", "metric"),
            py::arg("random_state") = tp::setting(s, "robustness", "random_state")));
      },
      [](py::handle value) {
        // Iterating the result gives its keys, so the gauge is drawn for the first noise level it
        // holds. The end check is needed because an iterator with no elements cannot be
        // dereferenced.
        py::iterator it = py::iter(value);
        if (it == py::iterator::sentinel())
          tk::raise(py::handle(PyExc_ValueError), "The robustness result holds no noise level.");
        return py::object(value[*it]["data_info"]);
      });
  return none();
}

py::object update_resilience(tk::Call& k) {
  py::object s = k.self();
  if (!ready(s, areas_of("resilience"))) return none();
  py::object split = s.attr("data_select").attr("v_model");
  drift_display(
      s, "resilience",
      [&] {
        return py::object(s.attr("ts").attr("diagnose_resilience")(
            py::arg("dataset") = split, py::arg("method") = tp::setting(s, "resilience", "method"),
            py::arg("metric") = tp::setting(s, "resilience", "metric")));
      },
      [&](py::handle value) {
        // The setting is turned into a float to serve as the key into the result. A ratio that the
        // result does not hold raises inside the guarded step and leaves the earlier charts in
        // place.
        py::object ratio = py::float_(tp::setting(s, "resilience", "alpha"));
        return py::object(value[ratio]["data_info"]);
      });
  return none();
}

// ------------------------------------------------------------------ display and handlers

// Each drift tab's latest result takes the feature last clicked on its gauge; then the
// base registers the result of the tab on show.
py::object register_test(tk::Call& k) {
  py::object s = k["panel"];
  py::object state_of = M("mc").attr("render").attr("local_server").attr("utils").attr("get_resource");
  for (const char* key : kDriftTabs) {
    std::string t(key);
    py::object event_id = s.attr((t + "_event_id").c_str());
    py::dict entry = entry_of(s, key);
    // A tab that has not drawn a gauge, or has no result to amend, is passed over. The loop goes
    // on, so one unused tab does not keep the others from being updated.
    if (event_id.is_none() || entry["latest_result"].is_none()) continue;
    py::object state = state_of(event_id);
    // Until a bar is clicked the state has no selection, and the result keeps the first feature's
    // densities that drift_display put there.
    if (!state.contains("selected")) continue;
    py::object selected = state["selected"];
    py::object chart = s.attr((t + "_drift_gauge").c_str()).attr("options_all")["density"][selected];
    // The change is made on a deep copy, options included, and the copy then replaces the entry.
    // Writing into the existing result would also alter it for anything else that still holds it,
    // such as an earlier registration.
    py::object kept = M("copy").attr("deepcopy")(entry["latest_result"]);
    kept.attr("inputs")["feature"] = selected;
    kept.attr("options")["drift_gauge"] = chart;
    entry["latest_result"] = kept;
  }
  // This comes after the loop because it works from the entries just replaced. It runs even if no
  // tab had a selection.
  s.attr("register_test_general")();
  return none();
}

py::object connect_model(tk::Call& k) {
  py::object s = k["panel"];
  // no result, gauge or suite of the model before stays
  tp::forget_results(s);
  // Clearing the ids makes register_test skip these tabs until a new gauge is drawn, so a click
  // made on the former model's gauge cannot be attached to a later result.
  for (const char* key : kDriftTabs) s.attr((std::string(key) + "_event_id").c_str()) = none();
  if (s.attr("target_model_select").attr("v_model").is_none()) {
    // no registered model for this dataset: no suite, and the tabs show the loading message
    drop_target(s);
    s.attr("_load_problem") = none();
  } else {
    load_target(s);
  }
  // The panel is initialized last, once the suite is either loaded or dropped, because the tabs'
  // updates decide what to show by whether ts is present.
  s.attr("initialize_panel")();
  return none();
}

py::object connect_dataset(tk::Call& k) {
  py::object s = k["panel"];
  // The dataset is changed before model_list is read, so the select is filled from the list as it
  // stands after the change.
  tp::change_dataset(s, M, k["data"], true);
  py::list models = s.attr("model_list");
  py::object select = s.attr("target_model_select");
  select.attr("items") = models;
  select.attr("v_model") = models.size() ? py::object(models[0]) : none();
  // Called directly once the select holds its new value, because connect_model reads the chosen
  // name from there. The three None values fill the places of the widget event's arguments, which
  // connect_model does not use.
  k["connect_model"](none(), none(), none());
  return none();
}

}  // namespace

PYBIND11_MODULE(check_panel, m) {
  m.doc() = "The model test panel.";
  tp::bind_panel_names(m, true);
  tk::Class c = tp::panel_class(m, "ModelCheckPanel", "Panel for testing model", init);
  c.def("_performance_panel", {}, performance_panel, "The performance tab, built on its first showing.");
  c.def("_reliability_panel", {}, [](tk::Call& k) { return drift_panel(k.self(), "reliability"); },
        "The reliability tab, built on its first showing.");
  c.def("_robustness_panel", {}, [](tk::Call& k) { return drift_panel(k.self(), "robustness"); },
        "The robustness tab, built on its first showing.");
  c.def("_resilience_panel", {}, [](tk::Call& k) { return drift_panel(k.self(), "resilience"); },
        "The resilience tab, built on its first showing.");
  c.def("_update_performance", {}, update_performance, "The accuracy table and the residual chart of the split.");
  c.def("_update_reliability", {}, update_reliability, "The reliability test with its drift gauge.");
  c.def("_update_robustness", {}, update_robustness, "The robustness test at four noise levels with its drift gauge.");
  c.def("_update_resilience", {}, update_resilience, "The resilience test with the drift gauge of the chosen ratio.");
  tp::Handlers h = tp::make_handlers(kModule, connect_dataset, connect_model);
  py::object reg = tk::function("register_test", {tk::arg("panel")}, register_test);
  tk::place(reg, kModule, "register_test");
  // The handlers and the register function are captured by value, since the locals of this module
  // function are gone by the time show_panel is called. The closure made at each call binds
  // register_test to the panel being shown, which is how it receives its panel argument.
  c.def("show_panel", {},
        [h, reg](tk::Call& k) {
          py::object s = k.self();
          return tp::show(s, M, "Model Test", tk::closure(reg, py::make_tuple(s)), "target_model_select", h);
        }, "The panel's widget tree, its handlers wired.");
  c.finish();
}
