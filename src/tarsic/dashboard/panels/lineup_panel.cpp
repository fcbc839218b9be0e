// The model training panel: choose a model type and its parameters, train
// models into the zoo of the panel's dataset, register and delete them.
#include <tarsic_tk/store.hpp>
#include <tarsic_tk/toolkit.hpp>

#include <string>

#include "tarsic/dashboard/panels/panel_support.hpp"
#include "tarsic/dashboard/panels/leaderboard.hpp"
#include "tarsic/dashboard/panels/zoo_panels.hpp"

namespace py = pybind11;
namespace tk = tarsic::tk;
namespace reg = tarsic_panels::registered;
namespace zp = tarsic_panels::zoo_panels;
namespace checks = tarsic_panels::checks;

namespace {

// Defines the LineupPanel class and the event handlers behind its widgets. __init__ sets the model
// type, class and parameter table; _train_panel builds the tab, and show_panel adds the frame
// around it and connects the two selects. Training reads the widgets in initial_params by position
// against model_param_dict[model_obj], so whenever the class or its choices change, place_params
// must rebuild them. The registered-model table is refilled by refresh_registered after each
// registration, deletion or dataset change. Load and score errors found before the top bar exists
// wait in _pending_problems until show_panel posts them.
constexpr const char* kModule = "tarsic.dashboard.panels.lineup_panel";

// The names asked for here are set as attributes of this module in the init block below; a newly
// used name needs a line there too.
py::object bound(const char* name) { return zp::bound(kModule, name); }
py::object vue(const char* widget) { return bound("ipyvuetify").attr(widget); }

// A parameter table may give a type as the class itself or as its name, so both list and "list"
// count.
bool is_list_type(py::handle type) {
  py::object list = tk::lookup("builtins.list");
  return type.is(list) || (py::isinstance<py::str>(type) && zp::text(type) == "list");
}

// Turns a type name into the builtin it names, "int" into int, so that callers can compare by
// identity and call the result to convert a value.
py::object as_type(py::object type) {
  return py::isinstance<py::str>(type) ? tk::import("builtins").attr(type) : type;
}

bool in_group(const std::string& cls, std::initializer_list<const char*> names) {
  for (const char* n : names)
    if (cls == n) return true;
  return false;
}

// These classes are also given the dataset's feature names and types when _render_params builds
// their arguments.
bool feature_aware(const std::string& cls) {
  return in_group(cls, {"KvElasticNet", "KvLogisticRegression", "KvGAMINetRegressor", "KvGAMINetClassifier"});
}

// For these classes _render_params reads the last two parameter widgets as the increasing and the
// decreasing features and merges them into one constraint tuple.
bool monotone_capable(const std::string& cls) {
  return in_group(cls, {"KvXGBRegressor", "KvXGBClassifier", "KvLGBMRegressor", "KvLGBMClassifier",
                        "KvExpertMixRegressor", "KvExpertMixClassifier"});
}

// The model class name of the model type for the panel's dataset.
py::object class_for(py::handle panel, py::handle task_type) {
  py::object pair = bound("MODEL_NAME_DICT")[panel.attr("model_type")];
  // A task type that is not the text "Regression", None included, selects the second entry of the
  // pair, the classifier.
  bool regression = py::isinstance<py::str>(task_type) && zp::text(task_type) == "Regression";
  return pair[py::int_(regression ? 0 : 1)];
}

// A parameter widget's value: the list widget keeps its choice in `v_models`.
py::object widget_value(py::handle w) {
  if (py::hasattr(w, "v_models")) {
    py::object v = w.attr("v_models");
    // An untouched list widget may hold None; an empty list lets callers test membership without a
    // special case.
    return v.is_none() ? py::object(py::list()) : v;
  }
  return w.attr("v_model");
}

py::object title(const char* text) {
  return vue("Html")(py::arg("tag") = "div", py::arg("class_") = "text-subtitle1", py::arg("style_") = "font-size: 20px",
                     py::arg("children") = py::make_tuple(text));
}

py::object row_of(py::list children) { return vue("Row")(py::arg("align") = "center", py::arg("children") = children); }

py::list one(py::object w) {
  py::list l;
  l.append(w);
  return l;
}

// The top bar's slot for the panel's notices: its widget before last.
py::object message_slot(py::handle panel) {
  py::list bar = panel.attr("whole_panel").attr("children")[py::int_(0)].attr("children");
  // With five widgets in the bar this is index 3. The panel's layout must exist already, which is
  // why refresh_registered checks whole_panel before it asks for the slot.
  return bar[py::int_(static_cast<py::ssize_t>(bar.size()) - 2)];
}

void post(py::handle panel, py::object widget) { tarsic_panels::post_to(message_slot(panel), widget); }

// Unlike checks::post, this gives the alert no source name, so the handlers here cannot withdraw
// or replace it by name later.
void post_error(py::handle panel, const std::string& text) { post(panel, tarsic_panels::alert(text)); }

// Why the parameter widgets cannot build the model, else empty: each number
// parses, and lies in the range its entry declares.
std::string params_problem(py::handle panel) {
  py::object declared = panel.attr("model_param_dict")[panel.attr("model_obj")];
  py::list widgets = panel.attr("initial_params");
  py::ssize_t i = 0;
  for (auto name : declared) {
    py::object entry = declared[name];
    py::object type = as_type(entry["type"]);
    // The index advances before any of the skips below, so a parameter that is not a number still
    // uses up its widget and the later pairs stay matched.
    py::object w = widgets[i++];
    bool whole = type.is(tk::lookup("builtins.int"));
    if (!whole && !type.is(tk::lookup("builtins.float"))) continue;
    py::object value = widget_value(w);
    // The text "None" is accepted for a number, since _render_params passes it on as Python's
    // None.
    if (py::isinstance<py::str>(value) && zp::text(value) == "None") continue;
    std::string problem;
    checks::Range r = checks::declared_range(entry.attr("get")("info"), whole);
    if (!checks::read_number(value, r, zp::text(entry.attr("get")("label", name)), problem)) return problem;
  }
  return {};
}

// The first free name: the typed one, else "<name>_v<n>" with the name's counter
// advanced past every suffix the zoo already holds.
py::object free_name(py::handle panel, const std::string& typed) {
  py::list taken = panel.attr("model_zoo").attr("list_model_names")();
  py::str name(typed);
  if (!taken.contains(name)) return std::move(name);
  // This refers to the panel's own dict, not a copy, so the counter stored below lasts until the
  // next training.
  py::dict counters = panel.attr("repeated_model_dict");
  long n = counters.contains(name) ? counters[name].cast<long>() + 1 : 2;
  while (taken.contains(py::str(typed + "_v" + std::to_string(n)))) ++n;
  counters[name] = py::int_(n);
  return py::str(typed + "_v" + std::to_string(n));
}

// The zoo's run log as the trained-model table: (rows, headers).
std::pair<py::list, py::list> trained_table(py::object board) {
  // The run names live in the frame's index; resetting it makes them the "index" column, which is
  // later renamed to "Model".
  py::object frame = board.attr("reset_index")();
  py::list columns = frame.attr("columns").attr("tolist")();
  const char* metrics[2];
  const char* by;
  bool ascending;
  if (columns.contains("test MSE")) {
    metrics[0] = "MSE", metrics[1] = "MAE", by = "test MSE", ascending = true;
  } else if (columns.contains("test AUC")) {
    metrics[0] = "AUC", metrics[1] = "ACC", by = "test AUC", ascending = false;
  } else {
    // train_model calls this inside its attempt, so the message ends up in the training alert.
    throw py::value_error("The trained models have neither a test MSE nor a test AUC to rank them by.");
  }
  py::list kept, scored;
  kept.append("index");
  kept.append("start_time");
  scored.append("Duration");
  for (const char* m : metrics) {
    scored.append(py::str(std::string("train ") + m));
    scored.append(py::str(std::string("test ") + m));
  }
  for (auto c : scored) kept.append(c);
  py::dict as_float, places;
  for (auto c : scored) {
    as_float[c] = "float64";
    places[c] = 4;
  }
  // The cast comes before rounding so that missing scores held as None turn into NaN, which the
  // sort puts last. Rounding to four places turns 0.123456 into 0.1235.
  frame = frame[kept].attr("astype")(as_float).attr("round")(places);
  // Sorting works on the rounded scores: 0.12341 and 0.12344 both count as 0.1234, and the stable
  // sort keeps such ties in run order.
  frame = frame.attr("sort_values")(by, py::arg("ascending") = ascending, py::arg("na_position") = "last",
                                    py::arg("kind") = "stable");
  py::dict names;
  names["index"] = "Model";
  names["start_time"] = "Start Time";
  // Renaming waits until here because the column selection above uses the original names.
  frame = frame.attr("rename")(py::arg("columns") = names);
  return {tarsic_panels::row_lists(frame), frame.attr("columns").attr("tolist")()};
}

// Fills the registered-model table from one read of the registry; a model
// that cannot be loaded or scored keeps its row and its error is told.
void refresh_registered(py::handle panel) {
  // Both calls below share this read. The leaderboard must come first, since it records the
  // versions that registered_params then shows, and both add to the same problem list.
  tarsic::models::RegistryReads reads(panel.attr("model_zoo"));
  std::vector<std::string> problems;
  py::object board = reg::registered_leaderboard(panel, reads, true, &problems);
  py::object table = panel.attr("leaderboard_out");
  table.attr("desserts") = tarsic_panels::row_lists(tarsic_panels::rounded(board));
  // A board without columns, when no registered model matches, gives empty headings as well as
  // empty rows.
  py::list headers;
  for (auto c : board.attr("columns")) headers.append(py::str(c));
  table.attr("headers") = headers;
  table.attr("item_to_edit") = reg::registered_params(panel, reads, &problems);
  // before the panel's layout exists, the tab is being built: its top bar comes next
  if (!panel.attr("whole_panel").is_none()) reg::tell_problems(panel, message_slot(panel), problems);
  else {
    py::list kept;
    for (const auto& t : problems) kept.append(py::str(t));
    // show_panel posts these once the top bar exists and then sets the attribute back to None.
    panel.attr("_pending_problems") = kept;
  }
}

bool tab_built(py::handle panel) { return tarsic_panels::tab_built(panel, "train"); }

// The parameter columns of the current class, placed in the parameter card.
void place_params(py::handle panel) {
  // This runs even when the tab is not built, because it also replaces initial_params, which must
  // match the current class.
  py::object cols = panel.attr("_update_model_params")();
  if (!tab_built(panel)) return;
  // The path follows the layout made by _train_panel: the first item of the tab's area is the
  // parameter card, and that card's second child is the row of columns. Reordering either list
  // there breaks this lookup.
  panel.attr("whole_panel").attr("children")[py::int_(1)].attr("children")[py::int_(0)].attr("children")[py::int_(0)]
      .attr("children")[py::int_(1)].attr("children") = cols;
}

// Gives the lambdas one return type, py::object, where some of their branches would otherwise
// return py::none.
py::object none() { return py::none(); }

}  // namespace

PYBIND11_MODULE(lineup_panel, m) {
  m.doc() = "The model training panel.";
  m.attr("ipyvuetify") = tk::import("ipyvuetify");
  m.attr("pandas") = tk::import("pandas");
  m.attr("copy") = tk::import("copy");
  // The configuration tables become attributes of this module under their own names, where bound
  // can find them.
  for (const char* n : {"MODEL_DICT", "MODEL_PARAM_DICT", "MODEL_NAME_DICT", "MODEL_NAME_GENERAL"})
    m.attr(n) = tk::lookup((std::string("tarsic.dashboard.panels.config.") + n).c_str());
  m.attr("BasePanel") = tk::lookup("tarsic.dashboard.panels.base.BasePanel");
  m.attr("get_param_widget") = tk::lookup("tarsic.dashboard.panels.component.get_param_widget");
  m.attr("custom_snackbar") = tk::lookup("tarsic.dashboard.panels.component.custom_snackbar");
  m.attr("TarsicRegisterTable") = tk::lookup("tarsic.dashboard.custom_widgets.TarsicRegisterTable");
  m.attr("TarsicRegisteredTable") = tk::lookup("tarsic.dashboard.custom_widgets.TarsicRegisteredTable");
  // Not used directly in this module's code: suite_class looks for this name in the module of the
  // panel class before it falls back to the package's own.
  m.attr("StudioTestSuite") = tk::lookup("tarsic.testsuite.studio_test_suite.StudioTestSuite");
  m.attr("StudioModelZoo") = tk::lookup("tarsic.models.studio_model_zoo.StudioModelZoo");

  // Handlers: functions over the panel (and the tab widgets they touch), bound
  // with tk::closure so the collector sees every reference they hold.
  py::object delete_model = tk::function("delete_model", {tk::arg("panel"), tk::arg("data")}, [](tk::Call& k) {
    py::object panel = k["panel"];
    py::object name = k["data"][py::int_(0)];
    // A failed deletion only posts an alert; the table and the card stay as they were.
    std::string why;
    // the table lists the registered models of the panel's dataset: delete from that one
    if (!checks::attempt([&] {
          panel.attr("experiment").attr("delete_model")(py::arg("name") = name,
                                                        py::arg("dataset") = panel.attr("ds").attr("name"));
        }, why)) {
      post_error(panel, "Model '" + zp::text(name) + "' could not be deleted: " + why);
      return none();
    }
    refresh_registered(panel);
    // The check must follow the refresh, which rewrites the rows; deleting the last model leaves
    // none, so the card is hidden.
    if (py::len(panel.attr("leaderboard_out").attr("desserts")) == 0) panel.attr("register_card").attr("hide")();
    return none();
  });

  py::object register_model = tk::function(
      "register_model", {tk::arg("panel"), tk::arg("table"), tk::arg("data")}, [](tk::Call& k) {
        py::object panel = k["panel"], table = k["table"];
        py::object name = k["data"][py::int_(0)];
        // Clicks are blocked while the registration runs. Because attempt reports a failure as
        // false, the line that allows them again is reached either way.
        table.attr("disable_click") = true;
        std::string why;
        bool registered = checks::attempt([&] {
          panel.attr("experiment").attr("register_model")(py::arg("name") = name,
                                                          py::arg("modelzoo") = panel.attr("model_zoo"));
        }, why);
        table.attr("disable_click") = false;
        if (!registered) {
          post_error(panel, "Model '" + zp::text(name) + "' could not be registered: " + why);
          return none();
        }
        refresh_registered(panel);
        panel.attr("register_card").attr("show")();
        py::object bar = panel.attr("snackbar");
        // A widget attribute reports only real changes, so a bar still marked as open would not
        // show again if it were just set to true; switching it off first forces the change.
        bar.attr("v_model") = false;
        bar.attr("v_model") = true;
        return none();
      });

  py::object train_model = tk::function(
      "train_model",
      {tk::arg("panel"), tk::arg("progress"), tk::arg("table"), tk::arg("card"), tk::arg("widget"), tk::arg("event"),
       tk::arg("data")},
      [](tk::Call& k) {
        py::object panel = k["panel"], progress = k["progress"], table = k["table"];
        py::object typed = panel.attr("name_wid").attr("v_model");
        // An empty field may hold None, which becomes an empty string so that name_problem can
        // judge it like any other name.
        std::string name = typed.is_none() ? std::string() : zp::text(typed);
        // every field is checked before anything is built or trained
        std::string problem = tarsic_panels::name_problem(name, "model name");
        if (problem.empty()) problem = params_problem(panel);
        // one alert for the training at a time: a refusal replaces the one before and a
        // model trained takes it away (it no longer says anything of the fields shown)
        if (!problem.empty()) {
          // The source name "training" is shared with the two calls at the end of this handler,
          // which is what keeps it to one alert.
          checks::post(panel, message_slot(panel), "training", problem);
          return none();
        }
        progress.attr("show")();
        py::object zoo = panel.attr("model_zoo");
        // The name and the flag live outside the attempt because the clean-up after a failure
        // needs to know what was added, and under which name.
        py::object new_name = py::none();
        bool added = false;
        std::string why;
        // Rendering, building, training and filling the tables form one attempt, so an error at
        // any of these steps hides the progress bar and ends in the same alert.
        bool trained = checks::attempt([&] {
          py::dict params = panel.attr("_render_params")();
          py::object model = bound("MODEL_DICT")[panel.attr("model_obj")](**params);
          // The name is chosen after the model is built, so parameters that the class rejects do
          // not use up a version number.
          new_name = free_name(panel, name);
          zoo.attr("add_model")(model, py::arg("name") = new_name);
          // Set between adding and training: if add_model itself fails, there is no entry of this
          // run to remove.
          added = true;
          zoo.attr("train")(new_name);
          // Assigned only once training has succeeded, so a failed run leaves the panel's previous
          // model in place.
          panel.attr("model") = model;
          auto [rows, headers] = trained_table(zoo.attr("leaderboard")());
          table.attr("desserts") = rows;
          table.attr("headers") = headers;
          table.attr("item_to_edit") = panel.attr("_get_trained_model_params")();
          k["card"].attr("show")();
        }, why);
        progress.attr("hide")();
        if (!trained) {
          // a model that did not train leaves the zoo: it could be listed and registered untrained
          if (added) {
            // The zoo keeps a run in two places, and both must forget it. An attribute that is
            // absent or not a dict is skipped.
            for (const char* held : {"models", "run_logs"}) {
              py::object d = py::getattr(zoo, held, py::none());
              // PyDict_DelItem sets a Python error for a missing key, so membership is checked
              // first.
              if (py::isinstance<py::dict>(d) && py::dict(d).contains(new_name)) PyDict_DelItem(d.ptr(), new_name.ptr());
            }
          }
          checks::post(panel, message_slot(panel), "training", why);
        } else {
          checks::withdraw(panel, message_slot(panel), "training");
        }
        return none();
      });

  py::object connect_data = tk::function(
      "connect_data", {tk::arg("panel"), tk::arg("widget"), tk::arg("event"), tk::arg("data")}, [](tk::Call& k) {
        py::object panel = k["panel"];
        zp::switch_dataset(kModule, panel, k["data"]);
        panel.attr("model") = py::none();
        // Read before it is overwritten below, to tell whether the new dataset's task type changes
        // the model class.
        py::object before = panel.attr("model_obj");
        auto [task, features] = zp::shown_task_and_features(panel);
        panel.attr("model_obj") = class_for(panel, task);
        py::object choices = panel.attr("model_param_dict")[panel.attr("model_obj")];
        // The comparison must come before set_monotone_choices gets the same table with the new
        // features; afterwards there would be no difference left to see. Classes without this
        // entry have no feature choices to go stale.
        bool new_features = choices.contains("mono_increasing_list") &&
                            !py::object(choices["mono_increasing_list"]["info"]).equal(features);
        zp::set_monotone_choices(panel.attr("model_param_dict"), features);
        // widgets of the old class (or offering the old features) would be read against the new table
        if ((new_features || !before.equal(panel.attr("model_obj"))) && py::hasattr(panel, "initial_params"))
          place_params(panel);
        // Noted before initialize_panel, so that a tab first built by that call is not read from
        // the registry a second time.
        bool built = tab_built(panel);
        panel.attr("initialize_panel")();
        // a tab built before lists the previous dataset's registered models
        if (built) {
          refresh_registered(panel);
          panel.attr("register_card").attr(py::len(panel.attr("leaderboard_out").attr("desserts")) ? "show" : "hide")();
        }
        return none();
      });

  py::object change_model_type = tk::function(
      "change_model_type", {tk::arg("panel"), tk::arg("widget"), tk::arg("event"), tk::arg("data")}, [](tk::Call& k) {
        py::object panel = k["panel"];
        panel.attr("model") = py::none();
        // The select delivers the label shown, such as "XGBoost", and the dict turns it back into
        // the model type. class_for reads model_type, and place_params reads model_obj, so the
        // steps must keep this order.
        panel.attr("model_type") = panel.attr("inverse_name_dict")[k["data"]];
        panel.attr("model_obj") = class_for(panel, panel.attr("ds").attr("task_type"));
        panel.attr("model_name") = bound("MODEL_NAME_GENERAL")[panel.attr("model_type")];
        place_params(panel);
        // Changing the type replaces whatever name was typed with the default name of the new
        // type.
        panel.attr("name_wid").attr("v_model") = panel.attr("model_name");
        return none();
      });

  tk::Class c(m, "LineupPanel", py::make_tuple(m.attr("BasePanel")));
  c.doc("Panel for training and registering models");
  tk::ClassRef cls = c.ref();

  c.def("__init__", zp::init_params(),
        [cls, delete_model](tk::Call& k) {
          zp::begin_panel(kModule, cls, k);
          py::object s = k.self();
          py::list items;
          for (auto kv : py::reinterpret_borrow<py::dict>(bound("MODEL_NAME_GENERAL"))) items.append(kv.second);
          // The preset label is looked up in inverse_name_dict a few lines down, so it must remain
          // one of the known display names.
          s.attr("model_type_select") = vue("Select")(
              py::arg("class_") = "my-2", py::arg("required") = true, py::arg("dense") = true,
              py::arg("outlined") = true, py::arg("hide_details") = true, py::arg("v_model") = "XGBoost",
              py::arg("label") = "Model Type", py::arg("items") = items);
          py::list btn_kids;
          btn_kids.append(vue("Icon")(py::arg("children") = one(py::str("mdi-file-edit-outline"))));
          btn_kids.append(py::str("Register"));
          s.attr("register_btn") = vue("Btn")(py::arg("class_") = "mt-4 py-2", py::arg("style_") = "font-color: white",
                                              py::arg("color") = "primary", py::arg("children") = btn_kids);
          // the dataset shown decides the model class and the constraint choices
          auto [task, features] = zp::shown_task_and_features(s);
          // The class and the default name are both derived from the model type, so it has to be
          // set first.
          s.attr("model_type") = s.attr("inverse_name_dict")[s.attr("model_type_select").attr("v_model")];
          s.attr("model_obj") = class_for(s, task);
          s.attr("model_name") = bound("MODEL_NAME_GENERAL")[s.attr("model_type")];
          tarsic_panels::set_tab(s, k.none("param_dict"), "train", "_train_panel");
          s.attr("model_param_dict") = zp::own_param_table(kModule, s, features);
          s.attr("name_wid") = vue("TextField")(py::arg("label") = "Model Name", py::arg("class_") = "ml-3 mr-3",
                                                py::arg("v_model") = s.attr("model_name"), py::arg("required") = true,
                                                py::arg("hide_details") = true, py::arg("dense") = true,
                                                py::arg("outlined") = true);
          zp::set_registered_table(s, bound("TarsicRegisteredTable")(py::arg("style_") = "width: 100%",
                                                                       py::arg("disserts") = py::list(),
                                                                       py::arg("header") = py::list()),
                                    delete_model);
          // Holds the last suffix number given out for each typed name; free_name reads and
          // updates it.
          s.attr("repeated_model_dict") = py::dict();
          return none();
        });

  // Builds one widget per entry, in the order of the parameter table. That order is a contract:
  // params_problem and _render_params find each widget by its index alone.
  c.def("_update_model_params", {}, [](tk::Call& k) {
    py::object s = k.self();
    py::list widgets, cols;
    for (auto kv : py::reinterpret_borrow<py::object>(s.attr("model_param_dict")[s.attr("model_obj")]).attr("items")()) {
      py::object entry = py::reinterpret_borrow<py::tuple>(kv)[1];
      py::object w = bound("get_param_widget")(py::arg("label") = entry["label"], py::arg("default") = entry["default"],
                                               py::arg("type") = entry["type"], py::arg("info") = entry["info"],
                                               py::arg("hide_details") = true, py::arg("class_") = "my-2");
      widgets.append(w);
    }
    // On small screens and up, 4 of 12 grid units each puts three widgets on a line; below that,
    // each takes the full width. The columns hold the same widget objects as the list, so user
    // input is seen there.
    for (auto w : widgets)
      cols.append(vue("Col")(py::arg("class_") = "d-flex py-0", py::arg("cols") = "12", py::arg("sm") = "4",
                             py::arg("children") = one(py::reinterpret_borrow<py::object>(w))));
    s.attr("initial_params") = widgets;
    return py::object(cols);
  }, "The parameter widgets of the current model class, each in its own column.");

  c.def("_train_panel", {}, [register_model, train_model](tk::Call& k) {
    py::object s = k.self();
    // Returns early when there is nothing to build, so existing widgets and their handlers are not
    // replaced.
    if (tarsic_panels::skip_build(s, "train")) return none();
    py::object progress = vue("ProgressLinear")(py::arg("indeterminate") = true,
                                                py::arg("style_") = "width: 80%; margin: 20px");
    progress.attr("hide")();
    py::object train_btn = vue("Btn")(py::arg("color") = "primary", py::arg("class_") = "my-6 ml-3 mr-3",
                                      py::arg("style_") = "width: 100%", py::arg("children") = one(py::str("Train")));
    // Called through the panel, this also fills initial_params, which the Train button's handler
    // depends on.
    py::list cols = s.attr("_update_model_params")();
    py::object table = bound("TarsicRegisterTable")(py::arg("style_") = "width: 100%", py::arg("disserts") = py::list(),
                                                    py::arg("header") = py::list());
    // The closure supplies the panel and the table; the click itself supplies the last argument,
    // the row data, whose first item is the model name.
    table.attr("on_click")(tk::closure(register_model, py::make_tuple(s, table)));
    py::list param_kids;
    param_kids.append(title("Model Parameters"));
    param_kids.append(row_of(cols));
    py::object param_card = vue("Card")(py::arg("class_") = "my-1 px-4 pt-4", py::arg("children") = param_kids);
    py::list trained_kids;
    trained_kids.append(title("Trained Model Leaderboard"));
    trained_kids.append(row_of(one(table)));
    py::object trained_card = vue("Card")(py::arg("class_") = "my-2 px-4 pt-4", py::arg("children") = trained_kids);
    py::list registered_kids;
    registered_kids.append(title("Registered Model Leaderboard"));
    registered_kids.append(row_of(one(s.attr("leaderboard_out"))));
    // Kept on the panel because the delete, register and dataset handlers show or hide this card
    // later.
    s.attr("register_card") = vue("Card")(py::arg("class_") = "mb-2 px-4 pt-4 mt-4", py::arg("children") = registered_kids);
    auto name_col = [](py::object w) {
      return vue("Col")(py::arg("class_") = "d-flex pt-2 pb-0", py::arg("cols") = "12", py::arg("sm") = "3",
                        py::arg("children") = one(w));
    };
    py::list name_kids;
    name_kids.append(name_col(s.attr("name_wid")));
    name_kids.append(name_col(train_btn));
    // The parameter card must remain the first item, since place_params reaches it by position.
    py::list area;
    area.append(param_card);
    area.append(row_of(name_kids));
    area.append(row_of(one(progress)));
    area.append(trained_card);
    area.append(s.attr("register_card"));
    area.append(row_of(py::list()));
    // Stays hidden until train_model has filled its table for the first time.
    trained_card.attr("hide")();
    // During the first build the layout does not exist yet, so any problems found here are stored
    // for show_panel.
    refresh_registered(s);
    s.attr("register_card").attr(py::len(s.attr("leaderboard_out").attr("desserts")) ? "show" : "hide")();
    // The four bound objects fill the handler's first parameters in order; the event adds widget,
    // event and data.
    train_btn.attr("on_event")("click", tk::closure(train_model, py::make_tuple(s, progress, table, trained_card)));
    s.attr("switch_dict")["train"]["output_area"] = area;
    return none();
  }, "Builds the training tab once: parameters, name and Train, the trained and the registered models.");

  // This view also requires the dataset to belong to the experiment; _get_trained_leaderboard
  // below drops that condition.
  reg::def_registered_leaderboard(c);

  // Turns the widgets into keyword arguments for the class in MODEL_DICT. Conversion errors are
  // not caught here; train_model calls this inside its attempt.
  c.def("_render_params", {}, [](tk::Call& k) -> py::object {
    py::object s = k.self();
    std::string cls_name = zp::text(s.attr("model_obj"));
    py::object declared = s.attr("model_param_dict")[s.attr("model_obj")];
    py::object order = tk::lookup("copy.deepcopy")(declared);
    py::object ds = s.attr("ds");
    py::list widgets = s.attr("initial_params");
    py::dict args;
    if (feature_aware(cls_name)) {
      args["feature_names"] = ds.attr("feature_names");
      args["feature_types"] = ds.attr("feature_types");
    }
    py::ssize_t i = 0;
    for (auto name : order) {
      py::object type = as_type(declared[name]["type"]);
      if (is_list_type(type) && monotone_capable(cls_name)) {
        // Relies on the two feature lists being the last entries of the parameter table for these
        // classes.
        py::object up = widget_value(widgets[static_cast<py::ssize_t>(widgets.size()) - 2]);
        py::object down = widget_value(widgets[static_cast<py::ssize_t>(widgets.size()) - 1]);
        py::list signs;
        // One sign per feature in dataset order: with features a, b, c, a chosen as increasing and
        // c as decreasing, the result is (1, 0, -1). A feature chosen in both lists counts as
        // increasing, because that is tested first.
        for (auto f : ds.attr("feature_names")) signs.append(py::int_(up.contains(f) ? 1 : down.contains(f) ? -1 : 0));
        // Both list entries reach this line and write the same tuple under one key, so neither
        // appears under its own name.
        args["monotone_constraints"] = py::tuple(signs);
      } else {
        // The declared type converts the widget's value, so "5" for an int parameter becomes 5,
        // while the text "None" becomes None except for lists.
        py::object value = widget_value(widgets[i]);
        if (!is_list_type(type) && py::isinstance<py::str>(value) && zp::text(value) == "None")
          args[name] = py::none();
        else
          args[name] = type(value);
      }
      // Advances for list entries as well, which keeps the index in step with the widgets.
      ++i;
    }
    std::string key = zp::text(s.attr("model_type"));
    // These two model types get an extra argument that has no widget, to keep their training
    // output quiet.
    if (key == "catboost") args["silent"] = true;
    if (key == "lgbm") args["verbose"] = -1;
    return std::move(args);
  }, "The construction arguments of the model class from the parameter widgets.");

  reg::def_registered_params(c);

  c.def("_get_trained_model_params", {}, [](tk::Call& k) {
    py::object s = k.self();
    py::dict out;
    py::object zoo = s.attr("model_zoo");
    for (auto name : zoo.attr("models")) {
      py::object model = zoo.attr("get_model")(name);
      // The class must be present in the parameter table: the lookup raises for an unknown one,
      // where registered_params gives an empty table.
      out[name] = reg::param_table(model, s.attr("model_param_dict")[model.get_type().attr("__name__")]);
    }
    return py::object(out);
  }, "The parameter table of every model of the panel's zoo, by zoo name.");

  c.def("_get_trained_leaderboard", {}, [](tk::Call& k) {
    // No problem list is passed, so a model that cannot be loaded or scored raises to the caller
    // instead of keeping an empty row.
    tarsic::models::RegistryReads reads(k.self().attr("model_zoo"));
    return reg::registered_leaderboard(k.self(), reads, false);
  }, "The registered models tagged with the panel's dataset, scored on train and test.");

  c.def("_refresh_registered", {}, [](tk::Call& k) {
    refresh_registered(k.self());
    return none();
  }, "Fills the registered-model table: its leaderboard, headings and parameter tables, from one read.");

  c.def("show_panel", {}, [connect_data, change_model_type](tk::Call& k) {
    py::object s = k.self();
    py::list selects;
    selects.append(s.attr("dataset_select"));
    selects.append(s.attr("model_type_select"));
    s.attr("panel_template")(s.attr("navigator")(py::arg("title") = "Model Training", py::arg("select_list") = selects));
    s.attr("initialize_panel")();
    s.attr("snackbar") = bound("custom_snackbar")("Model Registered");
    // The top bar comes from panel_template, so posting the snackbar must wait until after that
    // call. register_model later reopens this same widget.
    post(s, s.attr("snackbar"));
    // what the first build could not load or score, now that the top bar exists
    py::object pending = py::getattr(s, "_pending_problems", py::none());
    if (!pending.is_none()) {
      std::vector<std::string> problems;
      for (auto t : pending) problems.push_back(zp::text(t));
      reg::tell_problems(s, message_slot(s), problems);
      // Cleared after posting, so showing the panel again does not repeat old errors.
      s.attr("_pending_problems") = py::none();
    }
    // The panel is bound as the first argument of both handlers, and the change event provides the
    // other three.
    s.attr("dataset_select").attr("on_event")("change", tk::closure(connect_data, py::make_tuple(s)));
    s.attr("model_type_select").attr("on_event")("change", tk::closure(change_model_type, py::make_tuple(s)));
    return py::object(s.attr("whole_panel"));
  }, "Get whole model panel");

  // registered_leaderboard calls _get_leaderboard on the panel itself, so the class needs this
  // method for its registered-model table too.
  tarsic_panels::def_get_leaderboard(c);
  c.finish();
}
