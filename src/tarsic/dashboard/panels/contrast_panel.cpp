// The model comparison panel: the comparison forms of the performance,
// reliability, robustness and resilience tests on several registered models of
// a dataset, one tab each, every comparison kept as its tab's latest result.
#include "model_test_panels.hpp"
#include "panel_support.hpp"

#include <string>

namespace py = pybind11;
namespace tk = tarsic::tk;
namespace tp = tarsic_panels;
namespace checks = tarsic_panels::checks;

namespace {

constexpr const char* kModule = "tarsic.dashboard.panels.contrast_panel";
// The Python names used below, such as TestSuite, v and widgets, are fetched through this object
// by the module's path, so the path has to match the one the module is imported under.
const tp::Names M(kModule);

using tp::entry_of;
using tp::none;

// start_panel has to come first: the dataset and the models read below are attributes of the panel
// that it prepares.
py::object init(tk::Call& k, const tk::ClassRef& cls) {
  tp::start_panel(k, cls);
  py::object s = k.self();
  // the base loads them as "<name>-<version>": results name them by their registered names
  py::object models = s.attr("models");
  if (!models.is_none())
    for (auto m : models) tp::strip_version(m);
  // Built after the loop above, so the suite receives the models under their registered names. The
  // models may be None here; ready then keeps the tabs from running a comparison.
  s.attr("ts") = M("TestSuite")(s.attr("ds"), py::arg("models") = models);
  // Settings handed in by the caller are kept as they are; the defaults and their sorting apply
  // only when none were given.
  if (k.none("param_dict")) {
    s.attr("param_dict") = tp::default_settings(tp::settings_source(s), M, false);
    s.attr("sort_out_param")();
  }
  s.attr("switch_dict") = tp::tab_table(s);
  py::object output = M("widgets").attr("Output");
  // The names follow the pattern that build_tab puts together from a tab's key, "_output" and, for
  // a second card, "_output2". Renaming one here breaks the lookup there.
  for (const char* a : {"performance_output", "reliability_output", "reliability_output2", "robustness_output",
                        "resilience_output"})
    s.attr(a) = output();
  return none();
}

// ------------------------------------------------------------------ layouts

// Built once, on the first showing; the base then runs the tab's update once.
py::object build_tab(py::handle s, const std::string& key, bool two_cards) {
  py::dict entry = entry_of(s, key.c_str());
  // A filled output_area marks the tab as built. Returning here keeps the existing cards and the
  // charts drawn in them.
  if (py::len(entry["output_area"])) return none();
  py::list cards;
  if (two_cards) {
    cards.append(s.attr("display_card")(s.attr((key + "_output").c_str())));
    cards.append(s.attr("display_card")(s.attr((key + "_output2").c_str())));
  } else {
    // A single card takes all twelve columns of the Vuetify grid.
    cards.append(s.attr("display_card")(s.attr((key + "_output").c_str()), py::arg("lg") = 12, py::arg("padding_x") = true));
  }
  py::list whole;
  whole.append(M("v").attr("Row")(py::arg("children") = cards));
  entry["output_area"] = whole;
  return none();
}

// ------------------------------------------------------------------ updates

// A suite without models (none registered for the dataset) runs no comparison: the tab
// shows the base's loading message instead.
bool ready(py::handle s, std::vector<const char*> areas) {
  // None is what counts as having no models; an empty list would pass this test. That is why
  // connect_dataset sets the models to None.
  return tp::can_run(s, M, !s.attr("models").is_none(), areas);
}

// The second argument is the number of charts that share the row: 2 for the paired reliability
// cards, otherwise 1.
py::dict sized(py::handle s, bool half) {
  return tp::figsize(tp::figure_size(s, half ? 2 : 1));
}

// Changes the chart's options in place. The first x axis must exist, and the index is written as
// py::int_(0) because a bare 0 could also be taken for a null text pointer.
void tilt(py::handle chart) {
  chart["xAxis"][py::int_(0)]["axisLabel"]["rotate"] = 45;
  chart["legend"]["show"] = false;
}

// One comparison drawn into its area, kept as the tab's result. Returns whether it
// ran: a refused setting or a failed comparison is told, and the earlier chart stays.
bool compare_into(py::handle s, const char* key, const char* area, const std::function<py::object()>& run,
                  const std::function<py::object(py::handle)>& chart_of, bool half, bool tilted) {
  // Declared outside the lambda so that they outlive run_step. Running, picking the chart, sizing
  // and tilting all happen inside it, and nothing on the panel is replaced until all of them have
  // succeeded.
  py::object result, chart;
  if (!tp::run_step(s, key, [&] {
        result = run();
        // The chart is a reference into the options, not a copy, so the figure size and the tilt
        // are written into that same object.
        chart = chart_of(result.attr("options"));
        chart["figsize"] = sized(s, half);
        if (tilted) tilt(chart);
      }))
    return false;
  // Stored before drawing; update_reliability reads it back for its second chart.
  entry_of(s, key)["latest_result"] = result;
  tp::in_area(s.attr(area), [&] {
    // Clearing and drawing happen inside the same area, so the new chart replaces the old one
    // instead of being stacked below it.
    M("clear_output")();
    M("mc").attr("vistrel_plot")(chart);
  });
  return true;
}

// Used where the options are themselves one chart, unlike the performance and reliability options,
// which hold several by name. Borrowing adds a reference of its own, since a handle does not own
// what it points to.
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
  // One comparison feeds both cards: the width chart is drawn here, and the coverage chart is
  // taken from the same stored result below, so the two always belong together.
  bool compared = compare_into(
      s, "reliability", "reliability_output",
      [&] {
        py::object split = s.attr("data_select").attr("v_model");
        return py::object(s.attr("ts").attr("compare_reliability")(
            py::arg("train_dataset") = split, py::arg("test_dataset") = split,
            py::arg("alpha") = M.complement(tp::setting(s, "reliability", "alpha"))));
      },
      [](py::handle options) { return py::object(options["width"]); }, true, true);
  // the coverage chart of this update's comparison; after a failed one the earlier pair stays
  if (!compared) return none();
  tp::in_area(s.attr("reliability_output2"), [&] {
    M("clear_output")();
    py::object chart = entry_of(s, "reliability")["latest_result"].attr("options")["coverage"];
    // compare_into has tilted and sized only the width chart, so the same is done here to make the
    // pair match.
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
        // The levels are worked out inside the lambda, and so inside run_step: a setting that
        // cannot be turned into levels is reported like a failed comparison and leaves the earlier
        // chart standing.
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
        // The split and the settings are read when the comparison runs, so the values standing in
        // the panel at that moment count.
        return py::object(s.attr("ts").attr("compare_resilience")(
            py::arg("dataset") = s.attr("data_select").attr("v_model"),
            py::arg("method") = tp::setting(s, "resilience", "method"),
            py::arg("metric") = tp::setting(s, "resilience", "metric")));
      },
      whole, false, false);
  return none();
}

// ------------------------------------------------------------------ display and handlers

// The chosen models and their suite change together, once the selection passes the
// loading check and every model loaded; otherwise the previous ones stay whole.
py::object connect_model(tk::Call& k) {
  py::object s = k["panel"];
  py::object chosen = k["data"];
  // The selection is checked before anything is loaded; a refused one costs no loading and changes
  // neither the models nor the suite.
  py::list errors = s.attr("get_loading_error")(py::arg("model_selected") = chosen);
  if (errors.size()) {
    tp::show_errors(s, errors);
    return none();
  }
  py::dict versions = s.attr("related_models");
  py::list loaded;
  py::object suite;
  std::string why;
  // Models and suite are collected in local variables. If one model fails, or a name has no
  // version, the partly filled list is dropped and the panel keeps what it had.
  if (!checks::attempt([&] {
        for (auto name : chosen) {
          py::object model = s.attr("model_zoo").attr("load_registered_model")(py::arg("name") = name,
                                                                               py::arg("version") = versions[name]);
          tp::strip_version(model);
          loaded.append(model);
        }
        suite = M("TestSuite")(s.attr("ds"), py::arg("models") = loaded);
      }, why)) {
    checks::post(s, s.attr("message_slot"), "models", "The chosen models could not be loaded: " + why);
    return none();
  }
  // A failure message from an earlier selection is taken back once a selection has loaded.
  checks::withdraw(s, s.attr("message_slot"), "models");
  // The stored results belong to the former models, so they are dropped before the new ones are
  // set. The panel is initialised last, when models and suite already fit together.
  tp::forget_results(s);
  s.attr("models") = loaded;
  s.attr("ts") = suite;
  s.attr("initialize_panel")();
  return none();
}

py::object connect_dataset(tk::Call& k) {
  py::object s = k["panel"];
  // the suite of the dataset before was reloaded in place: none of it stays
  tp::forget_results(s);
  // Both are cleared before the dataset changes, so if no new models get loaded, ready refuses to
  // run and old models are not compared on the new dataset.
  s.attr("models") = none();
  s.attr("ts") = none();
  tp::change_dataset(s, M, k["data"], false);
  // Read after change_dataset, so it is the selection standing for the new dataset.
  py::object chosen = s.attr("model_select").attr("v_models");
  if (chosen.is_none() || py::len(chosen) == 0) {
    // no registered model here: the tabs show the loading message
    s.attr("initialize_panel")();
    return none();
  }
  // The same handler serves a selection made by the user. It uses only the panel, which is already
  // bound, and the data, so None will do for widget and event.
  k["connect_model"](none(), none(), chosen);
  return none();
}

}  // namespace

PYBIND11_MODULE(contrast_panel, m) {
  m.doc() = "The model comparison panel.";
  // Puts the shared names on the module; the constructor and the tab functions rely on them when
  // they run later.
  tp::bind_panel_names(m, false);
  tk::Class c = tp::panel_class(m, "ModelContrastPanel", "Panel for comparing models", init);
  // The four tab builders differ only in the key and in the number of cards; reliability alone
  // asks for two.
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
  // The handlers are made once for the module and copied into show_panel below. They hold no panel
  // of their own but take it as an argument, so several panels can use the same ones.
  tp::Handlers h = tp::make_handlers(kModule, connect_dataset, connect_model);
  c.def("show_panel", {},
        [h](tk::Call& k) {
          py::object s = k.self();
          return tp::show(s, M, "Model Comparison", s.attr("register_test_general"), "model_select", h);
        },
        "The panel's widget tree, its handlers wired.");
  c.finish();
}
