// The explainability panel: a global tab (feature importance whose bars,
// clicked, draw the feature's effect beside it) and a local tab (one sample
// explained), each by the model's own interpretation or a post-hoc method.
#include "panel_support.hpp"

#include <string>

namespace py = pybind11;
namespace tk = tarsic::tk;
using tarsic_panels::class_name;
using tarsic_panels::checks::error_text;
using tarsic_panels::checks::tell;
using tarsic_panels::in_area;
using tarsic_panels::list_of;

namespace {

// Both g() and handler() go by this text, so it has to equal the path under which Python imports
// the extension, or each lookup of a module name fails.
constexpr const char* MODULE = "tarsic.dashboard.panels.insight_panel";
// The two method texts are the choices offered in the settings and also the values compared when
// drawing and registering. A further method needs a branch of its own in draw_global, draw_local
// and register_test, since each of them tests for one text and treats the rest as the other.
constexpr const char* INHERENT = "Inherent Interpretability";
constexpr const char* POST_HOC = "Post-hoc Explainability";

// Module-level names are read at call time, so replacing one on the module takes effect.
py::object g(const char* name) { return tk::import(MODULE).attr(name); }
py::object none() { return py::none(); }

// The match is on the exact class name, so a subclass under another name is drawn with two cards
// like other models.
bool split_tree(const std::string& n) { return n == "KvSplitTreeRegressor" || n == "KvSplitTreeClassifier"; }
bool expert_mix(const std::string& n) { return n == "KvExpertMixRegressor" || n == "KvExpertMixClassifier"; }

// A dict taken from the table is the same object, not a copy, so what a caller writes into it
// lands in the panel's settings. expert_mix_params_update relies on this to add and remove rows.
py::dict tab_settings(py::handle self, const char* tab) { return self.attr("param_dict")[tab]; }

// A setting's current value: its "output", or its default as the declared type
// when the settings table was given without one.
py::object setting(py::handle self, const char* tab, const char* key) {
  py::dict row = tab_settings(self, tab)[key];
  if (row.contains("output")) return row["output"];
  return self.attr("render_param")(row.attr("get")("default"), row["type"]);
}

// The "model_idx" row is there only while the model is a mixture of experts; without it the index
// is 0. The choices are texts such as "2", so int() makes the number the helper is asked with.
py::object expert_index(py::handle self, const char* tab) {
  if (!tab_settings(self, tab).contains("model_idx")) return py::int_(0);
  return py::module_::import("builtins").attr("int")(setting(self, tab, "model_idx"));
}

// Read from the selector at each call, so a drawing uses the split shown at that moment.
py::object split_name(py::handle self) { return self.attr("data_select").attr("v_model"); }

py::tuple half_size(py::handle self) { return tarsic_panels::figure_size(self, 2).pair(); }

py::object chart_id(const char* prefix) { return py::str(py::str(prefix) + py::str(g("time").attr("time")())); }

// clear_output acts on the output area that is current, so it has to run inside in_area to empty
// this area and not the notebook cell.
void clear_area(py::handle out) {
  in_area(out, [] { g("clear_output")(); });
}

// The area is cleared first because an output area appends: without it a second drawing would
// stand below the first.
void draw(py::handle out, py::handle options) {
  in_area(out, [&] {
    g("clear_output")();
    g("mc").attr("vistrel_plot")(options);
  });
}

// An error in the tab's row, in place of its charts: its message, never a traceback.
py::object error_card(const std::string& text) {
  return g("v").attr("Col")(py::arg("class_") = "d-flex pt-2 pb-0", py::arg("cols") = "12", py::arg("sm") = "12",
                            py::arg("children") = list_of(tarsic_panels::alert(text, "error", "mx-4 py-2")));
}

// Runs a tab's drawing; an error it meets is shown in the tab's row, the
// areas emptied and the tab's result dropped, so no chart of before is shown
// or registered as if it were current.
template <class F>
void in_tab(py::handle self, const char* tab, F&& body) {
  // The tab's name is also the prefix of its attributes: "global" leads to global_output_widgets,
  // global_out and global_out2. A new tab must follow the same naming.
  const std::string t = tab;
  py::object row = self.attr((t + "_output_widgets").c_str());
  try {
    body();
  } catch (py::error_already_set& e) {
    // Interrupts and exits do not derive from Exception, so they pass on and still stop the
    // kernel's work.
    if (!e.matches(PyExc_Exception)) throw;
    // The body may have failed after filling one of its areas, so both are emptied whatever step
    // it reached.
    clear_area(self.attr((t + "_out").c_str()));
    clear_area(self.attr((t + "_out2").c_str()));
    row.attr("children") = list_of(error_card(error_text(e)));
    // The dict made here is the panel's own switch_dict and not a copy, so the dropped result is
    // gone for the registration too.
    py::dict(self.attr("switch_dict")[tab])["latest_result"] = none();
    // a click on the chart no longer shown must not be registered
    if (t == "global") self.attr("event_id") = none();
  }
}

// Without a model (a dataset without registered models, or none at all) a tab
// shows the base's loading message instead of charts.
bool show_missing_model(py::handle self, py::handle row) {
  // Returns true when the caller has to stop, as there is no helper to ask. The kept result is not
  // touched here; connect_model drops it when the model goes.
  if (!self.attr("explainability_obj").is_none()) return false;
  row.attr("children") = self.attr("get_loading_error")(py::arg("model_selected") = py::list());
  return true;
}

// The data and model names come from the suite the helper works on, not from the selectors, so the
// result names what was really analysed. `second` may be None, for a tab that shows one chart.
py::object tab_result(py::handle self, const char* key, py::dict inputs, py::object first, py::object second) {
  py::object ts = self.attr("explainability_obj").attr("ts");
  py::dict options;
  options["result1"] = first;
  options["result2"] = second;
  return g("ValidationResult")(py::arg("key") = key, py::arg("data") = ts.attr("get_dataset")().attr("name"),
                               py::arg("model") = ts.attr("get_model")().attr("name"), py::arg("inputs") = inputs,
                               py::arg("options") = options);
}

// A tree chart alone, across the whole row.
void full_row_card(py::handle self, py::handle row, py::handle out, py::handle options) {
  // The helper made the chart for a smaller size, so its size is replaced in the options
  // themselves. This must happen before the chart is drawn from them.
  options["figsize"] = tarsic_panels::figure_size(self).dict();
  row.attr("children") = list_of(self.attr("display_card")(out, py::arg("lg") = 12));
}

// The index -1 is Python's, the last entry: for the names a, b, c it gives c. That is the bar
// drawn highlighted, so the first effect chart and the highlight agree.
py::object last_feature(py::handle importance) { return importance["series"][py::int_(0)]["x_value"][py::int_(-1)]; }

// The frame the effect chart is drawn into, in hundreds of pixels (a text width as it is).
void effect_frame(py::handle self, py::handle id) {
  // A width of 640 becomes 6.4, while a text such as "100%" cannot be divided and goes in
  // unchanged. The figure is shown in the current output area, so call this inside in_area and
  // before the effect is plotted, with the id that the importance chart links to.
  py::object width = self.attr("flex_width")(py::arg("cols") = 2);
  if (!py::isinstance<py::str>(width)) width = self.attr("flex_width")(py::arg("cols") = 2) / py::int_(100);
  py::object height = self.attr("flex_height")(py::arg("cols") = 2) / py::int_(100);
  g("mc").attr("Figure")(py::arg("chart_id") = id, py::arg("figsize") = py::make_tuple(width, height)).attr("show")();
}

// The importance of an inherent model is asked square, as tall as a card: in a card of half the
// row that is wider than the card, so its area is held to the card's width.
void fit_to_card(py::handle options) {
  // A style the chart already has is kept and only gains the width limit. The dict is written back
  // because it may be a new one.
  py::dict style;
  if (options.contains("style") && py::isinstance<py::dict>(options["style"])) style = options["style"];
  style["max-width"] = "100%";
  options["style"] = style;
}

// The effect chart's value axis name sits left of its labels, past a grid margin of a few pixels.
void room_on_the_left(py::handle options) {
  // Charts without options, without a grid or with a grid that is not a single dict are left as
  // they are.
  if (options.is_none() || !options.contains("grid") || !py::isinstance<py::dict>(options["grid"])) return;
  options["grid"]["left"] = "8%";
}

// Asks the helper for the importance first, since its last feature selects the effect and its
// event id leads to later clicks. Both charts are drawn before their options are tidied and kept
// as the result. An error on the way leaves through in_tab, so call this only from there.
void draw_global(py::handle self) {
  py::object row = self.attr("global_output_widgets");
  py::object out = self.attr("global_out"), out2 = self.attr("global_out2");
  py::dict entry = self.attr("switch_dict")["global"];
  if (show_missing_model(self, row)) return;
  // nothing stale on screen while the analysis runs
  clear_area(out);
  clear_area(out2);
  py::object method = setting(self, "global", "method");
  py::object helper = self.attr("explainability_obj");
  py::object split = split_name(self);
  py::object id, importance, effect = none(), idx = py::int_(0);
  if (method.equal(py::str(INHERENT))) {
    // Read once, so the importance and the effect are asked of the same expert.
    idx = expert_index(self, "global");
    // One id goes to the importance as link_id and to the effect as chart_id. This ties a click on
    // a bar to the frame beside it, so both calls must get the same value.
    id = chart_id("interpret_effect");
    py::object h = self.attr("flex_height")(py::arg("cols") = 2);
    importance = helper.attr("interpret_overall_fi")(py::arg("link_id") = id, py::arg("dataset") = split,
                                                     py::arg("model_idx") = idx,
                                                     py::arg("figsize") = py::make_tuple(h, h)).attr("options");
    // For a split tree the importance options hold the whole tree, so there is no feature effect
    // to ask for and the function returns early. The second area stays empty and outside the row.
    if (split_tree(class_name(self.attr("model")))) {
      full_row_card(self, row, out, importance);
      draw(out, importance);
      py::dict inputs;
      inputs["dataset"] = split_name(self);
      entry["latest_result"] = tab_result(self, "explain_global", inputs, importance, none());
      // no click on a tree chart: an earlier chart's selection must not be registered with it
      self.attr("event_id") = none();
      return;
    }
    // register_test looks up the clicked feature by this id, so it must belong to the chart now on
    // screen.
    self.attr("event_id") = importance["event"]["event_id"];
    fit_to_card(importance);
    // The keyword names, odd spellings included, must match the helper's parameters letter for
    // letter, or the call fails with a TypeError.
    effect = helper.attr("interpret_global_effect")(py::arg("chart_id") = id, py::arg("model_idx") = idx,
                                                    py::arg("dataset") = split,
                                                    py::arg("defalut_feature") = last_feature(importance),
                                                    py::arg("figsize") = half_size(self)).attr("options");
    in_area(out2, [&] {
      g("clear_output")();
      // The helper may have no effect for the feature; the area then shows a line of text, and the
      // later steps skip the missing options.
      if (effect.is_none()) {
        g("display")("No llm for this feature");
      } else {
        effect_frame(self, id);
        room_on_the_left(effect);
        g("mc").attr("vistrel_plot")(effect);
      }
    });
  } else {
    // From here the model is treated as a black box: no expert index is passed, and the effect is
    // plotted without a test for None.
    id = chart_id("explain_effect");
    importance = helper.attr("explain_overall_fi")(py::arg("link_id") = id, py::arg("dataset") = split,
                                                   py::arg("figsize") = half_size(self)).attr("options");
    self.attr("event_id") = importance["event"]["event_id"];
    effect = helper.attr("explain_gloabl_effect")(py::arg("default_feature") = last_feature(importance),
                                                  py::arg("chart_id") = id, py::arg("dataset") = split,
                                                  py::arg("figsize") = half_size(self)).attr("options");
    in_area(out2, [&] {
      g("clear_output")();
      effect_frame(self, id);
      room_on_the_left(effect);
      g("mc").attr("vistrel_plot")(effect);
    });
  }
  // Setting the children also removes an error card or loading message left by an earlier drawing.
  row.attr("children") = list_of(self.attr("display_card")(out), self.attr("display_card")(out2));
  draw(out, importance);
  // The kept chart must not stay tied to the frame on screen. The ids are removed only now because
  // the drawing above needed them.
  if (!effect.is_none()) {
    effect["chart_id"] = none();
    effect["link_id"] = none();
  }
  // the default feature's bar was drawn highlighted; the kept chart has it plain
  importance["series"][py::int_(0)]["data"][py::int_(-1)]["itemStyle"]["color"] = "#1f77b4";
  // The feature recorded is the default one. If the person clicks another bar before registering,
  // register_test replaces it together with the effect.
  py::dict inputs;
  inputs["dataset"] = split_name(self);
  inputs["feature"] = last_feature(importance);
  entry["latest_result"] = tab_result(self, "explain_global", inputs, importance, effect);
}

// Checks the sample index, asks for two explanations of that sample, then lays out, draws and
// keeps them. The result is stored last, so a failed drawing never leaves a new one behind; in_tab
// then drops the old one.
void draw_local(py::handle self) {
  py::object row = self.attr("local_output_widgets");
  py::object out = self.attr("local_out"), out2 = self.attr("local_out2");
  if (show_missing_model(self, row)) return;
  clear_area(out);
  clear_area(out2);
  // The check comes before the helper is asked for anything. A typed 12.5 stops here with "Sample
  // Index must be a whole number in [0, 10000], got '12.5'.", which in_tab shows in the row. An
  // index of 0 or 10000 passes, as both ends belong to the range.
  std::string problem = tarsic_panels::checks::setting_problem(self, "local", "sample_idx");
  if (!problem.empty()) tk::raise(PyExc_ValueError, problem);
  py::object method = setting(self, "local", "method");
  py::object helper = self.attr("explainability_obj");
  py::object left, right = none();
  auto sample = [&] { return setting(self, "local", "sample_idx"); };
  if (method.equal(py::str(INHERENT))) {
    py::object idx = expert_index(self, "local");
    auto ask = [&](const char* name) {
      return helper.attr(name)(py::arg("dataset") = split_name(self), py::arg("model_idx") = idx,
                               py::arg("sample_idx") = sample(), py::arg("figsize") = half_size(self));
    };
    left = ask("interpret_pointwise_fi").attr("options");
    // This explanation may be missing for a model, so None is tested before its options are read.
    py::object r = ask("interpret_pointwise_ei");
    right = r.is_none() ? none() : py::object(r.attr("options"));
    // A split tree gets one card across the row. The second area is not placed in it, though a
    // second explanation, if there is one, is still kept in the result.
    if (split_tree(class_name(self.attr("model")))) {
      full_row_card(self, row, out, left);
    } else {
      row.attr("children") = list_of(self.attr("display_card")(out), self.attr("display_card")(out2));
    }
  } else {
    // LIME and SHAP explain the same sample from outside the model, so neither call takes an
    // expert index.
    auto ask = [&](const char* name) {
      return helper.attr(name)(py::arg("dataset") = split_name(self), py::arg("sample_idx") = sample(),
                               py::arg("figsize") = half_size(self));
    };
    left = ask("explain_local_lime").attr("options");
    right = ask("explain_local_shap").attr("options");
    row.attr("children") = list_of(self.attr("display_card")(out), self.attr("display_card")(out2));
  }
  // the value axis' last label sits on the grid's right end, half of it past a narrow margin
  tarsic_panels::keep_off_right_edge(left, "12%");
  if (!right.is_none()) tarsic_panels::keep_off_right_edge(right, "12%");
  draw(out, left);
  // The area is cleared even when there is no second chart, so nothing else remains in it.
  in_area(out2, [&] {
    g("clear_output")();
    if (!right.is_none()) g("mc").attr("render").attr("utils").attr("vistrel_plot")(right);
  });
  py::dict inputs;
  inputs["dataset"] = split_name(self);
  inputs["sample_idx"] = sample();
  py::dict entry = self.attr("switch_dict")["local"];
  entry["latest_result"] = tab_result(self, "explain_local", inputs, left, right);
}

void update_global(py::handle self) {
  in_tab(self, "global", [&] { draw_global(self); });
}

void update_local(py::handle self) {
  in_tab(self, "local", [&] { draw_local(self); });
}

// Fits both settings tabs to the current model, so self.model must be set before the call, and the
// call must come before the tabs are drawn. It changes the rows in place and then has the widgets
// rebuilt from them.
void expert_mix_params_update(py::handle self) {
  py::dict global = tab_settings(self, "global"), local = tab_settings(self, "local");
  // rebuilt widgets keep the user's choices
  for (py::dict row : {py::dict(global["method"]), py::dict(local["method"])})
    if (row.contains("output")) row["default"] = row["output"];
  // The sample's default is held as text, as in settings_table, so a chosen 25 is put back as
  // "25".
  py::dict sample = local["sample_idx"];
  if (sample.contains("output")) sample["default"] = py::str(sample["output"]);
  py::object model = self.attr("model");
  if (expert_mix(class_name(model))) {
    py::object n = model.attr("get_params")()["n_clusters"];
    bool disabled = !setting(self, "global", "method").equal(py::str(INHERENT));
    for (py::dict tab : {global, local}) {
      py::list info;
      // With n_clusters of 3 the choices are "0", "1" and "2".
      for (py::ssize_t i = 0; i < n.cast<py::ssize_t>(); ++i) info.append(py::str(std::to_string(i)));
      // Each tab gets a row of its own, so a choice in one does not change the other. The row is
      // new at each call, so the expert falls back to "0"; an index kept from a former model might
      // not exist in this one.
      py::dict row;
      row["default"] = "0";
      row["type"] = py::module_::import("builtins").attr("int");
      row["info"] = info;
      row["disabled"] = disabled;
      tab["model_idx"] = row;
    }
    self.attr("sort_out_param")();
    self.attr("refresh_setting_widgets")("global");
    self.attr("refresh_setting_widgets")("local");
    return;
  }
  for (const char* key : {"global", "local"}) {
    py::dict tab = tab_settings(self, key);
    // A tab without the row needs no rebuilding. The test also guards the deletion below, which
    // would leave a Python error set for a missing key.
    if (!tab.contains("model_idx")) continue;
    PyDict_DelItemString(tab.ptr(), "model_idx");
    self.attr("refresh_setting_widgets")(key);
  }
}

py::dict settings_table() {
  py::object str = py::module_::import("builtins").attr("str"), integer = py::module_::import("builtins").attr("int");
  // A function and not one shared dict: the chosen value is stored in the row, so the two tabs
  // would otherwise change each other's method.
  auto method = [&] {
    py::dict row, control;
    row["default"] = INHERENT;
    row["type"] = str;
    row["info"] = list_of(INHERENT, POST_HOC);
    row["label"] = "Method";
    control["model_idx"] = list_of(INHERENT);
    row["control"] = control;
    return row;
  };
  py::dict global, local, sample, range, table;
  global["method"] = method();
  local["method"] = method();
  // setting_problem takes "min" and "max" from here, both included, so changing them changes what
  // is accepted and the message as well.
  range["step"] = 1;
  range["min"] = 0;
  range["max"] = 10000;
  sample["default"] = "0";
  sample["type"] = integer;
  sample["info"] = range;
  sample["label"] = "Sample Index";
  local["sample_idx"] = sample;
  table["global"] = global;
  table["local"] = local;
  return table;
}


// A tab's output area is built at its first showing; later showings only update.
void tab_panel(py::handle self, const char* tab, const char* row, const char* update) {
  // An output area that is not empty marks a tab already shown. It is filled once with the row
  // widget, and later updates change only that row's children.
  py::dict entry = self.attr("switch_dict")[tab];
  if (py::len(entry["output_area"]) != 0) return;
  entry["output_area"] = list_of(self.attr(row));
  // The update is called through the Python attribute, so a subclass or a replaced method takes
  // effect.
  self.attr(update)();
}

// The suite is built on the panel's current dataset, so that must be loaded first. The helper is
// built anew with it, as an old one would still explain the former data and model.
void build_suite(py::handle self, py::handle model) {
  py::object ts = g("TestSuite")(self.attr("ds"), py::arg("model") = model);
  self.attr("ts") = ts;
  self.attr("explainability_obj") = g("Explainability")(ts, py::arg("model_name") = class_name(model));
}

// ------------------------------------------------------------------ handlers

py::object connect_model(py::handle self, py::object name) {
  // Maps each model name related to the dataset to its version. A name that is None or not among
  // them is taken as no model.
  py::dict versions = self.attr("related_models");
  if (name.is_none() || !versions.contains(name)) {
    // nothing to load: the tabs show the base's loading message
    self.attr("model") = none();
    // This None is what show_missing_model tests, so it has to be set before initialize_panel
    // draws the tab.
    self.attr("explainability_obj") = none();
    self.attr("event_id") = none();
    // nor a result of the model before, which would be registered as this dataset's
    for (auto kv : py::dict(self.attr("switch_dict"))) py::reinterpret_borrow<py::dict>(kv.second)["latest_result"] = none();
    // With the model gone this removes the expert choice, so no index of the former mixture stays
    // in the settings.
    expert_mix_params_update(self);
    self.attr("initialize_panel")();
    return none();
  }
  py::object model = self.attr("model_zoo").attr("load_registered_model")(py::arg("name") = name,
                                                                          py::arg("version") = versions[name]);
  // Done before anything is built on the model, so the suite and the results carry its own name.
  tarsic_panels::strip_version(model);
  py::object errors = self.attr("get_loading_error")(py::arg("model_selected") = list_of(name));
  if (py::len(errors) != 0) {
    // the panel keeps its previous model, settings and suite together
    tarsic_panels::show_errors(self, errors);
    return none();
  }
  // The order from here matters: the settings depend on the model, and the drawing at the end
  // needs both the settings and the new suite.
  self.attr("model") = model;
  // a click on the previous model's chart must not be registered with this one
  self.attr("event_id") = none();
  expert_mix_params_update(self);
  build_suite(self, model);
  self.attr("initialize_panel")();
  return none();
}

// If a bar of the global chart was clicked, its feature's effect replaces the default one in the
// result before the registration. Without an event id or a result this step is skipped, and the
// base's registration runs in either case.
void register_test(py::handle self) {
  py::dict global = self.attr("switch_dict")["global"];
  py::object latest = global["latest_result"];
  py::object event_id = self.attr("event_id");
  if (!event_id.is_none() && !latest.is_none()) {
    // The feature is changed on a copy, so an object that still refers to the earlier result keeps
    // its own feature.
    py::object fresh = g("copy").attr("deepcopy")(latest);
    py::dict state = g("mc").attr("render").attr("local_server").attr("utils").attr("get_resource")(event_id);
    py::object effect;
    // The key appears once a bar has been selected; until then the effect of the default feature
    // stands.
    if (state.contains("selected")) {
      py::object feature = state["selected"];
      py::object helper = self.attr("explainability_obj");
      py::object split = split_name(self);
      if (setting(self, "global", "method").equal(py::str(POST_HOC))) {
        // No chart id is given, as this effect is only kept and not drawn into the frame on
        // screen.
        effect = helper.attr("explain_gloabl_effect")(py::arg("default_feature") = feature, py::arg("chart_id") = none(),
                                                      py::arg("dataset") = split, py::arg("figsize") = half_size(self))
                     .attr("options");
      } else {
        // the effect of the expert whose importance is shown
        effect = helper.attr("interpret_global_effect")(py::arg("chart_id") = none(), py::arg("dataset") = split,
                                                        py::arg("defalut_feature") = feature,
                                                        py::arg("figsize") = half_size(self),
                                                        py::arg("model_idx") = expert_index(self, "global"))
                     .attr("options");
      }
      // The inputs must name the feature whose effect is stored: if c was the default and a was
      // clicked, both now speak of a.
      fresh.attr("inputs")["feature"] = feature;
    } else {
      effect = fresh.attr("options")["result2"];
    }
    py::dict options;
    options["result1"] = latest.attr("options")["result1"];
    options["result2"] = effect;
    fresh.attr("options") = options;
    // Put in the tab's entry before the base's registration is called below.
    global["latest_result"] = fresh;
  }
  self.attr("register_test_general")();
}

// A selector's handler: an error it meets is shown in the panel, not left to the kernel's log.
py::object handler(const char* name, std::function<void(py::handle, py::object)> body) {
  // After a handler that succeeds, the alert an earlier one left is withdrawn, because they all
  // share one source.
  return tarsic_panels::checks::guarded_change_handler(MODULE, std::string("InsightPanel.") + name, std::move(body));
}

}  // namespace

// What the panel uses from Python is set as attributes of the module, as g() looks there at each
// call. A missing package therefore fails at import and not at the first drawing.
PYBIND11_MODULE(insight_panel, m) {
  m.doc() = "The explainability panel.";
  m.attr("v") = tk::import("ipyvuetify");
  m.attr("widgets") = tk::import("ipywidgets");
  m.attr("copy") = tk::import("copy");
  m.attr("clear_output") = tk::lookup("IPython.display.clear_output");
  m.attr("display") = tk::lookup("IPython.display.display");
  m.attr("np") = tk::import("numpy");
  m.attr("time") = tk::import("time");
  m.attr("Optional") = tk::lookup("typing.Optional");
  m.attr("mc") = tk::import("vistrel");
  py::object base = tk::lookup("tarsic.dashboard.panels.base.BasePanel");
  m.attr("BasePanel") = base;
  m.attr("register_btn_popup") = tk::lookup("tarsic.dashboard.panels.component.register_btn_popup");
  m.attr("custom_widgets_container") = tk::lookup("tarsic.dashboard.panels.component.custom_widgets_container");
  m.attr("Explainability") = tk::lookup("tarsic.dashboard.utils.explainability.Explainability");
  m.attr("ValidationResult") = tk::lookup("tarsic.utils.results.ValidationResult");
  m.attr("TestSuite") = tk::lookup("tarsic.testsuite.studio_test_suite.StudioTestSuite");

  py::object switch_btn = handler("switch_btn", [](py::handle self, py::object data) {
    self.attr("switch_tab_general")(data);
  });
  // The dataset is loaded before its models are listed, and connect_model comes last, as it builds
  // the suite on the data loaded here. A dataset without a registered name skips the loading and
  // is still passed on to the model list.
  py::object connect_dataset = handler("connect_dataset", [](py::handle self, py::object data) {
    py::object name = self.attr("get_registered_data_name")(data);
    if (!name.is_none()) self.attr("load_experiment_data")(py::arg("name") = name);
    self.attr("sort_out_param")();
    // the base loads the new list's first model; the panel keeps its own until that model passes the check
    py::object kept = self.attr("model");
    self.attr("get_model_select")(py::arg("relate_data") = name, py::arg("multiple_select") = false);
    self.attr("model") = kept;
    connect_model(self, self.attr("model_select").attr("v_model"));
  });
  // The event's data is not used, because the split is read from the selector when drawing. Going
  // through connect_model builds the suite anew and redraws the panel.
  py::object connect_data = handler("connect_data", [](py::handle self, py::object) {
    connect_model(self, self.attr("model_select").attr("v_model"));
  });
  py::object on_model = handler("connect_model", [](py::handle self, py::object data) { connect_model(self, data); });
  py::object on_register = tk::function("register_test", {tk::arg("panel")}, [](tk::Call& k) {
    register_test(k["panel"]);
    return none();
  });
  tk::place(on_register, MODULE, "InsightPanel.register_test");

  tk::Class c(m, "InsightPanel", py::make_tuple(base));
  tk::ClassRef ref = c.ref();
  c.doc("Panel for tesing explainability of model");
  c.def("__init__",
        {tk::arg("experiment"), tk::arg("data_select_disable", false).annot("bool"),
         tk::arg("param_dict", none()).typed(tk::Type::Dict).annot("Optional[dict]")},
        [ref](tk::Call& k) {
          py::object self = k.self();
          // A table given by the caller is kept as it is. It may lack rows, which is why
          // expert_index and setting_problem accept a missing one.
          bool own_settings = k.none("param_dict");
          tk::super(ref, self, "__init__")(py::arg("experiment") = k["experiment"],
                                           py::arg("data_select_disable") = k["data_select_disable"],
                                           py::arg("param_dict") = k["param_dict"]);
          self.attr("get_dataset_select")(py::arg("splitted") = true);
          self.attr("data_select") = self.attr("get_data_select")(py::arg("default") = "test");
          py::list datasets = self.attr("dataset_list");
          py::object relate = py::len(datasets) ? py::object(datasets[0]) : py::object(py::str(""));
          // This also loads the first model, so self.model can be read only after it.
          self.attr("get_model_select")(py::arg("relate_data") = relate, py::arg("multiple_select") = false);
          if (own_settings) {
            self.attr("param_dict") = settings_table();
            self.attr("sort_out_param")();
          }
          // The keys must be those of the settings table and the prefixes of the output
          // attributes, since all three are reached by the same tab name.
          py::dict tabs;
          tabs["global"] = tarsic_panels::tab_entry("Global", self.attr("_global_panel"), self.attr("_update_global"), "mdi-table-column");
          tabs["local"] = tarsic_panels::tab_entry("Local", self.attr("_local_panel"), self.attr("_update_local"), "mdi-table-row");
          self.attr("switch_dict") = tabs;
          py::object widgets = g("widgets"), v = g("v");
          // The areas and rows are made once and live as long as the panel; drawings only change
          // what they hold.
          for (const char* out : {"global_out", "global_out2", "local_out", "local_out2"})
            self.attr(out) = widgets.attr("Output")();
          self.attr("global_output_widgets") = v.attr("Row")(py::arg("children") = py::list());
          self.attr("local_output_widgets") = v.attr("Row")(py::arg("children") = py::list());
          py::object model = self.attr("model");
          // the base loads the first model under its zoo name: its result is registered under the model's own
          if (!model.is_none()) tarsic_panels::strip_version(model);
          if (model.is_none()) {
            self.attr("explainability_obj") = none();
          } else {
            py::object ts = g("TestSuite")(py::arg("dataset") = self.attr("ds"), py::arg("model") = model);
            self.attr("explainability_obj") = g("Explainability")(ts, py::arg("model_name") = class_name(model));
          }
          self.attr("event_id") = none();
          return none();
        },
        "Panel for tesing explainability of model");
  c.def("_global_panel", {}, [](tk::Call& k) {
    tab_panel(k.self(), "global", "global_output_widgets", "_update_global");
    return none();
  }, "Builds the global tab's output area at its first showing.");
  c.def("_local_panel", {}, [](tk::Call& k) {
    tab_panel(k.self(), "local", "local_output_widgets", "_update_local");
    return none();
  }, "Builds the local tab's output area at its first showing.");
  c.def("_update_global", {}, [](tk::Call& k) {
    update_global(k.self());
    return none();
  }, "Draws the importance chart and the linked effect chart (or the whole tree) and keeps them as the result.");
  c.def("_update_local", {}, [](tk::Call& k) {
    update_local(k.self());
    return none();
  }, "Draws the chosen sample's two explanations and keeps them as the result.");
  c.def("_expert_mix_params_update", {}, [](tk::Call& k) {
    expert_mix_params_update(k.self());
    return none();
  }, "Adds the expert choice to both tabs for a mixture of experts, or removes it.");
  c.def("show_panel", {}, [switch_btn, connect_dataset, connect_data, on_model, on_register](tk::Call& k) {
    py::object self = k.self();
    py::tuple me = py::make_tuple(self);
    // An attribute of the instance with the panel already bound, so the button can call it without
    // arguments. It must be set before the button below takes it.
    self.attr("register_test") = tk::closure(on_register, me);
    py::object button = g("register_btn_popup")(py::arg("experiment") = self.attr("experiment").attr("name"),
                                                py::arg("register_func") = self.attr("register_test"));
    py::object container = g("custom_widgets_container")(list_of(button));
    py::object nav = self.attr("navigator")(
        py::arg("title") = "Model Explainability", py::arg("tab_area") = true,
        py::arg("select_list") = list_of(self.attr("dataset_select"), self.attr("data_select"),
                                               self.attr("model_select")),
        py::arg("custom_widgets") = list_of(container));
    self.attr("panel_template")(nav);
    // The model was loaded in __init__, so its settings are fitted here before the first drawing
    // reads them.
    self.attr("_expert_mix_params_update")();
    self.attr("initialize_panel")();
    // Connected last, so the changes made while the page is built do not start a handler and draw
    // twice.
    tarsic_panels::connect_handlers(self, {{"selected_item", "switch_btn", switch_btn},
                                           {"dataset_select", "connect_dataset", connect_dataset},
                                           {"data_select", "connect_data", connect_data},
                                           {"model_select", "connect_model", on_model}});
    return py::object(self.attr("whole_panel"));
  }, "Builds the panel's page, draws the global tab and connects the selectors; returns the page.");
  c.finish();
}
