// The model weakness panel: the weakest segments of a target model, found by
// slicing every feature, and the marginal chart of a chosen segment, alone or
// beside comparison models.
#include "panel_support.hpp"

#include <string>

namespace py = pybind11;
namespace tk = tarsic::tk;
using tarsic_panels::alert;
using tarsic_panels::checks::error_text;
using tarsic_panels::checks::tell;
using tarsic_panels::in_area;
using tarsic_panels::list_of;

namespace {

// Has to stay the import path of the module built at the end: g() looks its names up there, and
// handler() passes it on with each handler's name.
constexpr const char* MODULE = "tarsic.dashboard.panels.weak_spot_panel";

// Module-level names are read at call time, so replacing one on the module takes effect.
py::object g(const char* name) { return tk::import(MODULE).attr(name); }
py::object none() { return py::none(); }

// Only the exact string "Classification" picks the classification metrics. None, another type or
// another spelling gets the regression list. The isinstance test comes first, so a value that is
// not a string is never converted.
py::object metric_list(py::handle task_type) {
  bool classification = py::isinstance<py::str>(task_type) && py::str(task_type).cast<std::string>() == "Classification";
  return g(classification ? "CLASSIFICATION_METRICS" : "REGRESSION_METRICS");
}

// One row of the settings table. The type arrives as a name and is looked up in builtins, so the
// row holds the Python type itself, such as int; a name unknown there raises.
py::dict setting_row(py::object def, const char* type, py::object info, const char* label) {
  py::dict row;
  row["default"] = def;
  row["type"] = py::module_::import("builtins").attr(type);
  row["info"] = info;
  row["label"] = label;
  return row;
}

py::dict number_range(int min, int max) {
  py::dict d;
  d["step"] = 1;
  d["min"] = min;
  d["max"] = max;
  return d;
}

// Builds {"diagnose": {key: row}}; setting() reads values by these keys. The info entry is a list
// of choices for a text setting and a range dict for a number. The default metric is the first of
// the list, so an empty metrics list raises here.
py::dict settings_table(py::object metrics) {
  py::dict diagnose;
  diagnose["weakness_type"] = setting_row(py::str("Performance"), "str",
                                          list_of("Performance", "Overfit", "Reliability", "Robustness"),
                                          "Weakness Type");
  diagnose["slice_method"] = setting_row(py::str("Uniform"), "str", list_of("Uniform", "Quantile", "Auto-XGB1"),
                                         "Slice Method");
  diagnose["n_bins"] = setting_row(py::str("5"), "int", number_range(1, 100), "Max Num of Bins");
  diagnose["metric"] = setting_row(metrics[py::int_(0)], "str", metrics, "Metric");
  diagnose["random_state"] = setting_row(py::str("0"), "int", number_range(0, 10000), "Random State");
  py::dict table;
  table["diagnose"] = diagnose;
  return table;
}

py::object setting(py::handle self, const char* key) { return tarsic_panels::setting(self, "diagnose", key); }


// The choices are capitalised for display, while comparisons and the slicing call take lower case:
// "Auto-XGB1" becomes "auto-xgb1".
py::object lower(py::handle text) { return py::reinterpret_borrow<py::object>(text).attr("lower")(); }

// Loads a registered model under its registered name.
py::object load(py::handle self, py::handle name) {
  // The version comes from related_models, so a name missing there raises before anything loads.
  // Callers compare the returned model's name with model_list and with other models, which is why
  // strip_version runs before the model leaves here.
  py::object model = self.attr("model_zoo").attr("load_registered_model")(
      py::arg("name") = name, py::arg("version") = self.attr("related_models")[name]);
  tarsic_panels::strip_version(model);
  return model;
}

// Keeps the order of model_list in a new list: A, B, C with target B gives A, C. A target of None
// equals no name, so the whole list comes back.
py::list other_models(py::handle self, py::handle target) {
  py::list out;
  for (auto n : self.attr("model_list"))
    if (!py::reinterpret_borrow<py::object>(n).equal(target)) out.append(n);
  return out;
}

// The attribute may be missing altogether, since drop_target deletes it, so hasattr must be asked
// before the value is read.
bool has_target(py::handle self) {
  return py::hasattr(self, "segmented_analysis") && !self.attr("segmented_analysis").is_none();
}

// A dataset without registered models: no target, no slicing object.
void drop_target(py::handle self) {
  // The hasattr guard lets this run when the attributes were never set or are already gone.
  // compared_model is emptied rather than deleted, because later code reads it without asking
  // whether it exists.
  for (const char* name : {"target_model", "segmented_analysis"})
    if (py::hasattr(self, name)) py::delattr(self, name);
  self.attr("compared_model") = py::list();
}

// The slicing object is given the dataset held in self.ds at this moment, so it has to be built
// again after the dataset or the target changes.
void set_target(py::handle self, py::object target) {
  self.attr("target_model") = target;
  self.attr("segmented_analysis") = g("WeaknessSlicing")(py::arg("dataset") = self.attr("ds"), py::arg("model") = target);
}

void show_in(py::handle out, py::object widget) {
  in_area(out, [&] {
    g("clear_output")();
    g("display")(widget);
  });
}

void clear_area(py::handle out) {
  in_area(out, [] { g("clear_output")(); });
}


// Draws one segment's chart from the last diagnosis and stores it as the tab's result. It needs
// data_grid and a slicing result, so run_diagnosis sets both before calling it. The position
// serves the grid and the full table alike: the grid holds the table's first rows in the same
// order, so position 2 is the third row in both.
void show_related(py::handle self, py::object position) {
  py::object grid = self.attr("data_grid");
  grid.attr("selected_idx") = position;
  // iloc picks by place, while the row's name is its index label, and the two can differ after
  // sorting. With labels 7, 3, 5, position 1 gives label 3, and that label is the segment id.
  py::object row = self.attr("segmented_analysis").attr("result").attr("table").attr("iloc")[position];
  py::object label = row.attr("name");
  py::tuple size = tarsic_panels::figure_size(self, 2).pair();
  py::object slicing = self.attr("segmented_analysis");
  py::object result;
  // Without comparison models the target's chart is drawn alone. The comparing chart gets the
  // label as a plain Python int, so a label that cannot be converted raises here.
  if (py::len(self.attr("compared_model")) == 0)
    result = slicing.attr("plot_marginal")(py::arg("feature") = row["Feature"], py::arg("segment_id") = label,
                                           py::arg("figsize") = size);
  else
    result = slicing.attr("plot_compare_marginal")(py::arg("feature") = row["Feature"],
                                                   py::arg("segment_id") = py::int_(label), py::arg("figsize") = size);
  // its grids span to the right edge of the area, cutting the last tick label there
  tarsic_panels::keep_off_right_edge(result.attr("options"));
  // py::dict around an existing dict shares it instead of copying, so this assignment changes
  // switch_dict itself. The other places that set latest_result through a temporary py::dict rely
  // on the same thing.
  py::dict entry = self.attr("switch_dict")["diagnose"];
  entry["latest_result"] = result;
  // The result is stored before it is drawn. If drawing raises, the callers' error paths set it
  // back to None.
  in_area(self.attr("diagnose_out2"), [&] {
    g("clear_output")();
    g("mc").attr("vistrel_plot")(py::dict(self.attr("switch_dict")["diagnose"])["latest_result"].attr("options"));
  });
}

void run_diagnosis(py::handle self, const py::object& row_callback);

// Checks what can be refused beforehand, then runs the diagnosis and turns its errors into a
// message in the panel. Without a target, or for overfit on the train split, it shows an alert or
// the loading errors and stops before any slicing.
void update_diagnose(py::handle self, const py::object& row_callback) {
  py::object out = self.attr("diagnose_out"), out2 = self.attr("diagnose_out2");
  if (!has_target(self)) {
    // The constructor sets _load_problem when the first target could not be loaded, hence the
    // default of None. With no such text the messages come from get_loading_error.
    py::object unreadable = py::getattr(self, "_load_problem", none());
    py::object errors = unreadable.is_none() ? self.attr("get_loading_error")(py::arg("model_selected") = py::list())
                                             : py::object(list_of(alert(std::string(py::str(unreadable)))));
    show_in(out, g("v").attr("Col")(py::arg("children") = errors));
    clear_area(out2);
    return;
  }
  py::object split = self.attr("data_select").attr("v_model");
  py::object weakness = lower(setting(self, "weakness_type"));
  // The weakness is already in lower case here, so the choice "Overfit" matches. With "test"
  // selected the same weakness goes on to the slicing.
  if (split.equal(py::str("train")) && weakness.equal(py::str("overfit"))) {
    show_in(out, alert("Overfit does not support data \"train\""));
    clear_area(out2);
    return;
  }
  // nothing stale on screen while the slicing runs, nor after it failed
  clear_area(out);
  clear_area(out2);
  // The shared ending for a bad setting and a failed run. Deleting data_grid keeps _diagnose_panel
  // from showing the old table again, and the cleared result cannot pass for the outcome of this
  // attempt.
  auto refuse = [&](const std::string& text) {
    if (py::hasattr(self, "data_grid")) py::delattr(self, "data_grid");
    py::dict(self.attr("switch_dict")["diagnose"])["latest_result"] = none();
    tell(self, "diagnose", text);
  };
  // An empty text means the setting is fine. The first problem found ends the update, so a bad
  // number does not reach the slicing.
  for (const char* key : {"n_bins", "random_state"}) {
    std::string problem = tarsic_panels::checks::setting_problem(self, "diagnose", key);
    if (!problem.empty()) return refuse(problem);
  }
  try {
    run_diagnosis(self, row_callback);
  } catch (py::error_already_set& e) {
    // KeyboardInterrupt and SystemExit do not derive from Exception, so they pass through instead
    // of becoming a panel message.
    if (!e.matches(PyExc_Exception)) throw;
    // Cleared a second time because the run may have shown its table before failing, for instance
    // when the first row's chart raises.
    clear_area(out);
    clear_area(out2);
    refuse(error_text(e));
    return;
  }
  // Reached after a run without error, including one that found no weak segment; the empty text
  // stands for no problem.
  tell(self, "diagnose", "");
}

// Slices, lists the result and draws its first row. Errors are left to update_diagnose, which
// clears both areas. The order matters: slicing_diagnose must finish before result is read, and
// the grid must be stored before show_related selects a row in it.
void run_diagnosis(py::handle self, const py::object& row_callback) {
  py::object out = self.attr("diagnose_out");
  py::object split = self.attr("data_select").attr("v_model");
  py::object weakness = lower(setting(self, "weakness_type"));
  py::object slicing = self.attr("segmented_analysis");
  // The argument names differ from the setting names: metric carries the weakness type, such as
  // "performance", and performance_metric carries the chosen metric. The choices of method and
  // weakness are passed in lower case.
  slicing.attr("slicing_diagnose")(py::arg("compared_models") = self.attr("compared_model"), py::arg("dataset") = split,
                                   py::arg("method") = lower(setting(self, "slice_method")),
                                   py::arg("features") = none(), py::arg("bins") = setting(self, "n_bins"),
                                   py::arg("metric") = weakness, py::arg("performance_metric") = setting(self, "metric"));
  py::object table = slicing.attr("result").attr("table");
  // Returning here also avoids show_related, whose iloc[0] would raise on an empty table.
  if (py::len(table) == 0) {
    // an earlier table must not come back as if it were this diagnosis'
    if (py::hasattr(self, "data_grid")) py::delattr(self, "data_grid");
    show_in(out, alert("No weak segment found.", "info"));
    return;
  }
  // Rounding and the cut to ten rows affect the grid only: 0.123456 is listed as 0.1235, while
  // show_related reads the unrounded table. Since head keeps the order, a grid position is also a
  // position in the full table.
  py::object shown = table.attr("round")(4).attr("head")(10);
  // plain values only: a segment of an integer category may hold a numpy integer, which no widget message carries
  py::object rows = tk::lookup("json.loads")(shown.attr("to_json")(py::arg("orient") = "values",
                                                                   py::arg("double_precision") = 15));
  // The rows come as bare lists without column names, so the headers must be taken from the same
  // frame to stay in the same order.
  py::object grid = g("TarsicRowSelectableTable")(py::arg("desserts") = rows,
                                                  py::arg("headers") = py::list(shown.attr("columns")),
                                                  py::arg("selected_idx") = 0);
  self.attr("data_grid") = grid;
  // row_callback takes the panel and the clicked row's data. The panel is bound here, which leaves
  // the data for the grid to supply.
  py::object callback = tk::closure(row_callback, py::make_tuple(self));
  self.attr("show_related") = callback;
  grid.attr("on_click")(callback);
  show_in(out, grid);
  // the first row's chart belongs to the run: its error is the run's
  show_related(self, py::int_(0));
}

// A selector's handler: an error it meets is shown in the panel, not left to the kernel's log.
py::object handler(const char* name, std::function<void(py::handle, py::object)> body) {
  return tarsic_panels::checks::guarded_change_handler(MODULE, std::string("WeakSpotPanel.") + name, std::move(body));
}

// Rebuilds target, slicing object and comparison list from the names in chosen. The target is not
// passed in but read from its selector, so connect_dataset sets that selector before calling this.
void connect_model(py::handle self, py::object chosen) {
  py::object target_name = self.attr("target_model_select").attr("v_model");
  // load() indexes related_models by name, so a target that is None or not registered there has to
  // be sorted out first.
  if (target_name.is_none() || !py::dict(self.attr("related_models")).contains(target_name)) {
    drop_target(self);
    self.attr("models") = py::list();
    // no model here: the previous dataset's result must not be registered as this one's
    py::dict(self.attr("switch_dict")["diagnose"])["latest_result"] = none();
    self.attr("initialize_panel")();
    return;
  }
  // Gathered in a local list, so a load that raises leaves self.models and the current target as
  // they were.
  py::list models;
  for (auto n : chosen) models.append(load(self, n));
  self.attr("models") = models;
  py::object target = load(self, target_name);
  // a new target (and a new dataset) needs a slicing object of its own
  set_target(self, target);
  // The target is left out so that it is not compared with itself: with A and B chosen and A as
  // target, models holds both and compared_model only B.
  py::list compared;
  for (auto mdl : models)
    if (!py::reinterpret_borrow<py::object>(mdl).attr("name").equal(target.attr("name"))) compared.append(mdl);
  self.attr("compared_model") = compared;
  // Asked once models holds the new choice. The panel is drawn only when there are no errors to
  // show.
  py::object errors = self.attr("get_loading_error")();
  if (py::len(errors) == 0)
    self.attr("initialize_panel")();
  else
    tarsic_panels::show_errors(self, errors);
}

}  // namespace

// The names g() asks for are set on the module here, before the class that uses them is
// registered. A lookup that fails makes the import of this module fail.
PYBIND11_MODULE(weak_spot_panel, m) {
  m.doc() = "The model weakness panel.";
  py::object base = tk::lookup("tarsic.dashboard.panels.base.BasePanel");
  m.attr("BasePanel") = base;
  m.attr("register_btn_popup") = tk::lookup("tarsic.dashboard.panels.component.register_btn_popup");
  m.attr("custom_widgets_container") = tk::lookup("tarsic.dashboard.panels.component.custom_widgets_container");
  m.attr("WeaknessSlicing") = tk::lookup("tarsic.dashboard.utils.weakness_slicing.WeaknessSlicing");
  m.attr("TarsicRowSelectableTable") = tk::lookup("tarsic.dashboard.custom_widgets.TarsicRowSelectableTable");
  m.attr("REGRESSION_METRICS") = tk::lookup("tarsic.utils.constants.REGRESSION_METRICS");
  m.attr("CLASSIFICATION_METRICS") = tk::lookup("tarsic.utils.constants.CLASSIFICATION_METRICS");
  m.attr("v") = tk::import("ipyvuetify");
  m.attr("widgets") = tk::import("ipywidgets");
  m.attr("display") = tk::lookup("IPython.display.display");
  m.attr("clear_output") = tk::lookup("IPython.display.clear_output");
  m.attr("mc") = tk::import("vistrel");

  // A click arrives outside update_diagnose and its error handling, so this callback has its own.
  // Only the chart area is cleared; the table stays, and another row can still be clicked. It is
  // created before the class because _update_diagnose captures it.
  py::object row_callback = tk::function("show_related", {tk::arg("panel"), tk::arg("data")}, [](tk::Call& k) {
    py::object self = k["panel"];
    try {
      show_related(self, k["data"]);
    } catch (py::error_already_set& e) {
      // a click's error in the panel; the chart of another row does not stay as this one's
      if (!e.matches(PyExc_Exception)) throw;
      clear_area(self.attr("diagnose_out2"));
      py::dict(self.attr("switch_dict")["diagnose"])["latest_result"] = none();
      tell(self, "diagnose", error_text(e));
    }
    return none();
  }, "Draws the chart of the segment in the clicked row and keeps it as the tab's result.");
  tk::place(row_callback, MODULE, "WeakSpotPanel.show_related");

  // Switches the panel to another dataset. The order counts: the data is loaded first because the
  // metrics depend on its task type, then the settings are refreshed, then the model names are
  // read, and connect_model comes last because it relies on the selectors filled here. A name of
  // None skips the loading.
  py::object connect_dataset = handler("connect_dataset", [](py::handle self, py::object data) {
    py::object name = self.attr("get_registered_data_name")(data);
    if (!name.is_none()) self.attr("load_experiment_data")(py::arg("name") = name);
    py::object metrics = metric_list(self.attr("ds").attr("task_type"));
    // This is the dict inside param_dict, not a copy, so the two edits below change the settings
    // table in place. The widgets are refreshed after them; otherwise a change from regression to
    // classification would still offer the old metrics.
    py::dict metric = self.attr("param_dict")["diagnose"]["metric"];
    metric["info"] = metrics;
    metric["default"] = metrics[py::int_(0)];
    self.attr("sort_out_param")();
    self.attr("refresh_setting_widgets")("diagnose");
    self.attr("get_model_select")(py::arg("relate_data") = name);
    py::list names = self.attr("model_list");
    py::object target = self.attr("target_model_select");
    // The selection is emptied before the items are replaced, so the previous dataset's model is
    // not held against the new list.
    target.attr("v_model") = py::list();
    target.attr("items") = names;
    py::object first = py::len(names) ? py::object(names[0]) : none();
    target.attr("v_model") = first;
    // the choices first, so the selector never shows names outside them
    py::list chosen;
    // Preselects up to two models after the target at index 0: four names give indices 1 and 2,
    // two names give index 1, and one or none gives nothing.
    for (py::ssize_t i = 1; i < std::min<py::ssize_t>(3, py::len(names)); ++i) chosen.append(names[i]);
    self.attr("model_select").attr("items") = other_models(self, first);
    self.attr("model_select").attr("v_models") = chosen;
    connect_model(self, chosen);
  });
  // The new value is ignored because the diagnosis reads the split from data_select itself.
  py::object connect_data = handler("connect_data", [](py::handle self, py::object) {
    self.attr("initialize_panel")();
  });
  // A cleared selector may deliver None, which counts as no comparison models.
  py::object on_models = handler("connect_model", [](py::handle self, py::object data) {
    connect_model(self, data.is_none() ? py::list() : py::list(data));
  });
  // Replaces the target and drops the comparison. A selector without a value changes nothing.
  py::object on_target = handler("connet_target_model", [](py::handle self, py::object) {
    py::object name = self.attr("target_model_select").attr("v_model");
    if (name.is_none()) return;
    py::object target;
    try {
      target = load(self, name);
    } catch (py::error_already_set&) {
      // the selector goes back to the model whose table stays on screen
      if (py::hasattr(self, "target_model"))
        self.attr("target_model_select").attr("v_model") = self.attr("target_model").attr("name");
      // Leaving here keeps target_model, the slicing object and the comparison choices with the
      // old target, and hands the error to the guarded handler.
      throw;
    }
    self.attr("target_model") = target;
    // The new target is taken out of the choices and the picks are emptied: with A, B, C and
    // target B, A and C can be chosen and none is. The next chart is therefore drawn for the
    // target alone.
    self.attr("model_select").attr("items") = other_models(self, target.attr("name"));
    self.attr("model_select").attr("v_models") = py::list();
    self.attr("compared_model") = py::list();
    set_target(self, target);
    self.attr("initialize_panel")();
  });

  tk::Class c(m, "WeakSpotPanel", py::make_tuple(base));
  // The constructor captures this reference because super needs the class that defines the method.
  // Using the type of self would make a subclass run this constructor again without end.
  tk::ClassRef ref = c.ref();
  const char* doc = "Panel for diagnosing the weakness of model";
  c.doc(doc);
  // Builds selectors, settings, target and tab entry without running a diagnosis. The model
  // selector is created before model_list is read, and the target is set before the tab can be
  // shown.
  c.def("__init__",
        {tk::arg("experiment"), tk::arg("data_select_disable", false).annot("bool"),
         tk::arg("param_dict", none()).typed(tk::Type::Dict).annot("Optional[dict]")},
        [ref](tk::Call& k) {
          py::object self = k.self();
          tk::super(ref, self, "__init__")(py::arg("experiment") = k["experiment"],
                                           py::arg("data_select_disable") = k["data_select_disable"],
                                           py::arg("overflow_y") = "visible", py::arg("param_dict") = k["param_dict"]);
          self.attr("get_dataset_select")(py::arg("splitted") = true);
          self.attr("data_select") = self.attr("get_data_select")(py::arg("default") = "test",
                                                                  py::arg("exclude") = list_of("main"));
          py::list datasets = self.attr("dataset_list");
          self.attr("get_model_select")(py::arg("relate_data") = py::len(datasets) ? py::object(datasets[0])
                                                                                   : py::object(py::str("")));
          // A param_dict given by the caller is not replaced. It needs a "diagnose" table with a
          // "metric" row, because connect_dataset edits that row.
          if (k.none("param_dict")) {
            // the task of the dataset shown, not of the experiment's raw table
            self.attr("param_dict") = settings_table(metric_list(self.attr("ds").attr("task_type")));
            self.attr("sort_out_param")();
          }
          py::list names = self.attr("model_list");
          py::object first = py::len(names) ? py::object(names[0]) : none();
          self.attr("target_model_select") = g("v").attr("Select")(
              py::arg("class_") = "my-2", py::arg("required") = true, py::arg("dense") = true,
              py::arg("outlined") = true, py::arg("hide_details") = true, py::arg("v_model") = first,
              py::arg("label") = "Select Target Model", py::arg("items") = names);
          py::object select = self.attr("model_select");
          select.attr("label") = "Select Comparison Models";
          // The comparison starts empty here, unlike after a change of dataset, where up to two
          // models are preselected.
          select.attr("items") = other_models(self, first);
          select.attr("v_models") = py::list();
          self.attr("compared_model") = py::list();
          if (!first.is_none()) {
            // a model that cannot be read back leaves the panel open, its error in the tab
            std::string why;
            if (!tarsic_panels::checks::attempt([&] { set_target(self, load(self, first)); }, why)) {
              // set_target assigns target_model before it builds the slicing object, so a failure
              // can leave half a target behind. Once it is dropped, has_target is false and
              // update_diagnose shows the text stored below.
              drop_target(self);
              self.attr("_load_problem") = py::str("Model '" + std::string(py::str(first)) + "' could not be loaded: " + why);
            }
          }
          py::dict tabs;
          py::dict tab = tarsic_panels::tab_entry("Weakness", self.attr("_diagnose_panel"),
                                                  self.attr("_update_diagnose"), "");
          tab["icon"] = none();  // the one tab goes without an icon
          tabs["diagnose"] = tab;
          self.attr("switch_dict") = tabs;
          // The first area takes the table and messages, the second the chart. Both must exist
          // before _diagnose_panel places them in cards.
          self.attr("diagnose_out") = g("widgets").attr("Output")();
          self.attr("diagnose_out2") = g("widgets").attr("Output")();
          return none();
        },
        doc);
  // An empty output_area marks the first showing, and only then is the diagnosis run from here.
  c.def("_diagnose_panel", {}, [](tk::Call& k) {
    py::object self = k.self();
    py::dict entry = self.attr("switch_dict")["diagnose"];
    if (py::len(entry["output_area"]) == 0) {
      py::object row = g("v").attr("Row")(py::arg("children") = list_of(self.attr("display_card")(self.attr("diagnose_out")),
                                                                        self.attr("display_card")(self.attr("diagnose_out2"))));
      py::list layout = list_of(row);
      self.attr("_update_diagnose")();
      // Stored after the update, so if that raises, the area stays empty and the next showing
      // starts over.
      entry["output_area"] = layout;
    }
    // A run that found no segment has deleted data_grid, so its message is not replaced by an
    // older table.
    if (py::hasattr(self, "data_grid")) show_in(self.attr("diagnose_out"), self.attr("data_grid"));
    return none();
  }, "Lays the tab out at its first showing; later showings show the last table again.");
  c.def("_update_diagnose", {}, [row_callback](tk::Call& k) {
    update_diagnose(k.self(), row_callback);
    return none();
  }, "Runs the slicing diagnosis with the tab's settings, lists the weakest segments and draws the first.");
  c.def("show_panel", {}, [connect_dataset, connect_data, on_models, on_target](tk::Call& k) {
    py::object self = k.self();
    py::object button = g("register_btn_popup")(py::arg("experiment") = self.attr("experiment").attr("name"),
                                                py::arg("register_func") = self.attr("register_test_general"));
    py::object container = g("custom_widgets_container")(list_of(button));
    py::object nav = self.attr("navigator")(
        py::arg("title") = "Model Weakness",
        py::arg("select_list") = list_of(self.attr("dataset_select"), self.attr("data_select"),
                                         self.attr("target_model_select"), self.attr("model_select")),
        py::arg("custom_widgets") = list_of(container));
    self.attr("panel_template")(nav);
    self.attr("initialize_panel")();
    // Connected after the page is built and drawn, so selector values set during that work do not
    // trigger these handlers. Each entry starts with the name of the panel attribute holding the
    // selector.
    tarsic_panels::connect_handlers(self, {{"dataset_select", "connect_dataset", connect_dataset},
                                           {"data_select", "connect_data", connect_data},
                                           {"model_select", "connect_model", on_models},
                                           {"target_model_select", "connet_target_model", on_target}});
    // attr() returns a lazy accessor; py::object fetches the page now and gives the lambda the
    // return type it needs.
    return py::object(self.attr("whole_panel"));
  }, "Builds the panel's page, draws the tab and connects the selectors; returns the page.");
  c.finish();
}
