// The registry panel: uploads CSV files as registered datasets and browses,
// and deletes from, what the tracking store holds (datasets with their splits,
// dashboard experiments with their data, processing plan, models and results).
//
// Every page rereads the store; the module-level names are looked up at call
// time so a test can replace any of them on this module.
#include <tarsic_tk/toolkit.hpp>

#include "panel_support.hpp"

#include <string>
#include <vector>

namespace py = pybind11;
namespace tk = tarsic::tk;

namespace {

// g() imports this path on each lookup, so it must be the path under which this module itself is
// loaded. If the two differed, a name replaced on the loaded module would not be the one the
// handlers read.
const char* kModule = "tarsic.dashboard.panels.catalog_panel";
// Serves twice: register_extra raises it when the extra data's name is taken, and it is the error
// bar's starting text until make_register_data's handler puts a real error there.
const char* kNameTaken = "This name is registered before. Please check \"Override\" to register.";

py::object g(const char* name) { return tk::import(kModule).attr(name); }
py::module_ vue() { return tk::import("ipyvuetify"); }
py::object none() { return py::none(); }

std::string text(py::handle v) { return py::str(v).cast<std::string>(); }
// "{}" is how Python prints an empty dictionary, so a tag holding that text counts as empty just
// like a tag that is absent and was read as "".
bool is_empty_tag(const std::string& s) { return s.empty() || s == "{}"; }

// ---------------------------------------------------------------- page pieces

py::dict column(const char* label, const char* value, bool first = false) {
  py::dict h;
  h["text"] = label;
  // Only the leading column carries align and sortable. The other columns leave both keys out, so
  // the table's own defaults apply to them.
  if (first) {
    h["align"] = "start";
    h["sortable"] = false;
  }
  h["value"] = value;
  return h;
}

// Each pair is the visible label, then the key under which a row holds the cell. {"Detail",
// "view_detail"} gives a header whose text is "Detail" and whose value is "view_detail"; a key
// that no row carries has no cell text to show. The order of the pairs is the order on screen, and
// the first pair is the one marked unsortable.
py::list columns(std::initializer_list<std::pair<const char*, const char*>> cols) {
  py::list out;
  bool first = true;
  for (auto& c : cols) {
    out.append(column(c.first, c.second, first));
    first = false;
  }
  return out;
}

// The label doubles as the href, and a disabled crumb stands for the page already shown.
py::dict crumb(py::handle label, bool disabled) {
  py::dict c;
  c["text"] = label;
  c["disabled"] = disabled;
  c["href"] = label;
  return c;
}

// "All" first (enabled), then the given crumbs; the last one is the page shown.
py::list crumbs(std::initializer_list<std::pair<py::object, bool>> rest) {
  py::list out;
  py::dict all;
  all["text"] = "All";
  all["disabled"] = false;
  // The href is lower case while both go-back handlers compare the page they are given with the
  // text "All", so the two spellings are not interchangeable.
  all["href"] = "all";
  out.append(all);
  for (auto& r : rest) out.append(crumb(r.first, r.second));
  return out;
}

// Replaces columns and rows only. Handlers, title and crumbs put on the widget by an earlier page
// stay there, so a page that offers a view or delete column has to assign its own handler as well.
void set_page(py::handle widget, py::object headers, py::object items) {
  widget.attr("headers") = headers;
  widget.attr("items") = items;
}

// An experiment's page: its columns and rows under the crumbs "All" and the
// experiment's name, with the way back to the index.
py::object experiment_page(py::handle s, py::object headers, py::object items, const char* title) {
  py::object w = s.attr("exp_registry_widget");
  set_page(w, headers, items);
  // The crumb is read from the panel's exp, so the calling page must have set exp to the tracking
  // experiment before it comes here.
  w.attr("breadcrumbs") = crumbs({{s.attr("exp").attr("name"), true}});
  w.attr("handle_go_back") = s.attr("_go_back_");
  w.attr("title") = title;
  return w;
}

// Builds the name of an experiment's processed dataset: raw dataset "Bank" and experiment "trial"
// give "Bank_md_trial". The model page, the detail page and the processing page all find their
// data by this name, and _get_testsuite_ shortens it again for display, so the pattern must stay
// the same in all of them.
std::string processed_name(py::handle row) {
  return text(row["dataset"]) + "_md_" + text(row["name"]);
}

// ---------------------------------------------------------------- the message area
// A page may leave one alert per tab (a split listing that failed); the top
// bar's message slot shows the alerts of the tab shown.

void show_alerts(py::handle self) {
  py::object slot = self.attr("message_slot");
  py::object shown = self.attr("shown_tab");
  // Pages are drawn from the constructor, when there may be no top bar yet. The alert then just
  // stays in _page_alerts, and show_panel calls this again once the template is built.
  if (slot.is_none()) return;
  py::dict alerts = self.attr("_page_alerts");
  slot.attr("children") = shown.is_none() || !alerts.contains(shown) ? py::list() : py::list(alerts[shown]);
}

// Replaces the tab's alert instead of adding to it, and None clears it. The list is stored even
// when another tab is in front, because show_alerts only displays the entry of the shown tab.
void set_alert(py::handle self, const char* tab, py::object message) {
  py::list kids;
  if (!message.is_none())
    kids.append(vue().attr("Alert")(py::arg("type") = "error", py::arg("dense") = true, py::arg("text") = true,
                                    py::arg("children") = py::make_tuple(message)));
  self.attr("_page_alerts")[tab] = kids;
  show_alerts(self);
}

// ---------------------------------------------------------------- error text

// The message of a Python error as a user reads it (a KeyError's text without its quotes).
py::object error_text(py::error_already_set& e) {
  py::object value = e.value();
  // str() of a KeyError is the repr of its key, so a missing 'Tags' would read with quotes around
  // it. Taking the single argument gives plain Tags.
  if (e.matches(PyExc_KeyError) && py::len(value.attr("args")) == 1) return py::str(value.attr("args")[py::int_(0)]);
  std::string s = text(value);
  // An exception raised without a message has empty text. The class name, such as ValueError,
  // stands in so that the user never faces a blank alert.
  if (s.empty()) s = text(value.attr("__class__").attr("__name__"));
  return py::str(s);
}

// Only ordinary errors are turned into messages; an interrupt or an exit request goes on.
bool is_ordinary(py::error_already_set& e) { return e.matches(PyExc_Exception); }

// ---------------------------------------------------------------- the listings

// The tag mapping of a registered dataset as the registry listing gives it.
py::dict dataset_tags(py::handle value) {
  // A value that is not a dictionary, such as None or NaN in a table cell, becomes an empty
  // mapping, so callers can test contains() without checking the type first. A real dictionary is
  // returned as the same object, not a copy, so changing the result would change the record.
  return py::isinstance<py::dict>(value) ? py::reinterpret_borrow<py::dict>(value) : py::dict();
}

// Every page of the tracking client's experiment search.
std::vector<py::object> all_experiments(py::object client) {
  std::vector<py::object> out;
  // The first search is made with token None, and each later one with the token of the page before
  // it. A page without a token attribute, or with a None or empty token, ends the loop after its
  // own entries have been collected.
  py::object token = py::none();
  while (true) {
    py::object page = client.attr("search_experiments")(py::arg("page_token") = token);
    for (auto e : page) out.push_back(py::reinterpret_borrow<py::object>(e));
    token = py::getattr(page, "token", py::none());
    if (token.is_none() || text(token).empty()) break;
  }
  return out;
}

// The experiment of a record, opened by name (module-level `Experiment`).
py::object open_experiment(py::handle name) { return g("Experiment")(py::arg("name") = name); }

void print_reset(py::handle experiment, py::handle dataset) {
  py::print(py::str("Experiment " + text(experiment.attr("name")) + " is reset because it is related to data " +
                    text(dataset)));
}

// Opens the experiments of `exps` whose raw dataset is `name`: they are
// opened while that dataset still loads, and cleared by the caller after the
// registry changed, so a refused change leaves them untouched.
std::vector<py::object> related_experiments(py::handle exps, const std::string& name) {
  std::vector<py::object> out;
  // The rows must come from _get_experiments_. An experiment without a raw dataset has "" in this
  // cell and therefore matches no dataset that has a name.
  for (auto row : exps)
    if (text(row["dataset"]) == name) out.push_back(open_experiment(row["name"]));
  return out;
}

// Takes experiments that are already open, since the dataset they refer to may have been deleted
// or replaced by now. An exception from clear ends the loop and reaches the caller with the
// registry change already made.
void reset_experiments(const std::vector<py::object>& opened, py::handle dataset) {
  for (auto& e : opened) {
    e.attr("clear")();
    print_reset(e, dataset);
  }
}

// The dataset index of the rows listed last.
void draw_dataset_index(py::handle s) {
  // Draws from all_dataset_list without rereading the store, so _get_all_datasets must run first.
  // The actions are set again each time because a dataset's own page puts _delete_detail_ on this
  // same widget; without the reset, Delete on the index would go to the handler that removes a
  // split.
  py::object w = s.attr("ds_registry_widget");
  set_page(w, columns({{"Name", "Name"}, {"Updated Time", "Updated Time"}, {"Detail", "view_detail"}, {"Delete", "delete"}}),
           s.attr("all_dataset_list"));
  w.attr("handle_go_back") = s.attr("_go_back2_");
  w.attr("handle_view_detail_item") = s.attr("_view_dataset_");
  w.attr("handle_delete_item") = s.attr("_delete_dataset_");
  set_alert(s, "datasets", none());
}

// ---------------------------------------------------------------- upload handlers

py::object make_observe_data_load() {
  return tk::function(
      "observe_data_load",
      {tk::arg("row_widgets"), tk::arg("fix_widgets"), tk::arg("parent_dataset_wid"), tk::arg("register_name_wid"),
       tk::arg("override"), tk::arg("register_btn"), tk::arg("widget"), tk::arg("event"), tk::arg("data")},
      [](tk::Call& k) {
        py::object data = k["data"];
        // Anything that is not exactly "Main" or "Extra", including a cleared selection, leaves
        // the form as it was.
        if (!py::isinstance<py::str>(data)) return none();
        std::string mode = text(data);
        if (mode != "Main" && mode != "Extra") return none();
        // The children are built into a new list on every change, so fix_widgets itself never
        // grows and switching between the two types repeatedly does not pile up widgets. Only
        // "Extra" adds the selector for the receiving dataset, placed before the name field.
        py::list kids;
        for (auto w : k["fix_widgets"]) kids.append(w);
        if (mode == "Extra") kids.append(k["parent_dataset_wid"]);
        kids.append(k["register_name_wid"]);
        kids.append(k["override"]);
        kids.append(k["register_btn"]);
        k["register_name_wid"].attr("label") = mode == "Main" ? "Data Name" : "Extra Data Name";
        k["row_widgets"].attr("children") = kids;
        return none();
      },
      "Lays the upload form out for the chosen data type.");
}

py::object make_observe_upload() {
  return tk::function(
      "observe_upload", {tk::arg("register_name_wid"), tk::arg("register_btn"), tk::arg("widget"), tk::arg("event"),
                         tk::arg("data")},
      [](tk::Call& k) {
        py::object data = k["data"];
        // Clearing the file input arrives as None or as an empty list. Register is then disabled,
        // while the name proposed earlier stays in the field.
        if (data.is_none() || py::len(data) == 0) {
          k["register_btn"].attr("disabled") = true;
          return none();
        }
        // the file name without its last four characters, whatever they are
        py::object name = py::str(data[py::int_(0)]["name"]);
        // The slice [:-4] turns "sales.csv" into "sales". It does not look at the extension:
        // "data.json" becomes "data.", and a name of four characters or fewer becomes empty. The
        // user can still edit the result before registering.
        k["register_name_wid"].attr("v_model") = name[py::slice(py::none(), py::int_(-4), py::none())];
        k["register_btn"].attr("disabled") = false;
        return none();
      },
      "Proposes the data name from the chosen file and enables Register.");
}

// The chosen CSV file as a table: read whole through the file input's reader
// (which pumps the kernel's messages while the browser sends the bytes).
py::object read_table(py::handle file_input) {
  py::list files = file_input.attr("get_files")();
  // Only the first chosen file is used. An empty selection is reported here because the index on
  // the next line would otherwise fail with a message that says nothing useful to the user.
  if (files.empty()) tk::raise(PyExc_ValueError, "Please choose a csv file first.");
  py::object data = files[0]["file_obj"].attr("read")();
  // Decoding is strict, so a file that is not UTF-8 raises an error that the register handler
  // shows in its error bar. The text is wrapped in StringIO because read_csv takes a plain string
  // as a path.
  py::object decoded = data.attr("decode")("utf-8");
  return g("pd").attr("read_csv")(tk::lookup("io.StringIO")(decoded));
}

// The store's rule for a name typed into the panel, before anything is registered.
void check_typed_name(const std::string& name) {
  // name_problem returns the complaint itself, and an empty string means the name is acceptable.
  std::string wrong = tarsic_panels::name_problem(name, "dataset name");
  if (!wrong.empty()) tk::raise(PyExc_ValueError, wrong);
}

void register_main(py::handle panel, py::object ds, py::object table, py::object name, py::object override_) {
  std::string n = text(name);
  // The name is checked before the table is loaded, so a rejected name costs no work and leaves
  // the registry untouched.
  check_typed_name(n);
  ds.attr("load_dataframe")(table);
  ds.attr("register")(py::arg("name") = name, py::arg("override") = override_);
  // Runs only when register did not raise, so a refused registration resets no experiment. The
  // experiments are reread first because related_experiments matches on the panel's exps, which
  // may be old. This matters when Override replaces a dataset: experiments built on the former
  // "Bank" no longer fit the new one and are cleared.
  panel.attr("_get_experiments_")();
  reset_experiments(related_experiments(panel.attr("exps"), n), name);
}

void register_extra(py::object ds, py::object table, py::object name, py::object parent, bool override_) {
  if (parent.is_none()) tk::raise(PyExc_ValueError, "Please choose the dataset that receives the extra data.");
  check_typed_name(text(name));
  ds.attr("load_registered_data")(parent);
  // For extra data the Override box governs the extra entry, not the parent. If the parent already
  // holds "holdout" and the box is off, the error is raised before the parent is registered again;
  // with the box on, the old "holdout" is removed so that the new table can take its name.
  if (py::list(ds.attr("get_data_list")()).contains(name)) {
    if (!override_) tk::raise(PyExc_ValueError, kNameTaken);
    ds.attr("delete_extra_data")(name);
  }
  ds.attr("set_raw_extra_data")(py::arg("name") = name, py::arg("data") = table);
  // The parent is already registered under this name, so override has to be true here whatever the
  // checkbox says.
  ds.attr("register")(py::arg("name") = parent, py::arg("override") = true);
}

void show_bar(py::handle bar) {
  bar.attr("v_model") = false;  // shown again when it already was
  bar.attr("v_model") = true;
}

py::object make_register_data() {
  return tk::function(
      "register_data",
      {tk::arg("panel"), tk::arg("file_input_wid"), tk::arg("data_type_select"), tk::arg("parent_dataset_wid"),
       tk::arg("register_name_wid"), tk::arg("override"), tk::arg("snackbar"), tk::arg("error_snackbar"),
       tk::arg("register_btn"), tk::arg("widget"), tk::arg("event"), tk::arg("data")},
      [](tk::Call& k) {
        py::object panel = k["panel"], file_input = k["file_input_wid"], btn = k["register_btn"];
        py::object snackbar = k["snackbar"], error_snackbar = k["error_snackbar"];
        // no second press while the file arrives and the registry works
        btn.attr("disabled") = true;
        // Run when the work is over, on success and on both error paths. It looks at the file
        // input at that moment, so Register comes back only if a file is still chosen. The
        // captures are references to locals of this call, so the lambda must not outlive it.
        auto release = [&]() { btn.attr("disabled") = py::len(file_input.attr("file_info")) == 0; };
        try {
          // The file is read before a DataSet is made or the registry touched, so a missing or
          // unreadable file changes nothing in the store.
          py::object table = read_table(file_input);
          py::object ds = g("DataSet")();
          py::object name = k["register_name_wid"].attr("v_model");
          // Every selection other than "Main" takes the extra-data path. The checkbox value goes
          // to register_main as it is, but is reduced to true or false for register_extra, where
          // None counts as false.
          if (py::str(k["data_type_select"].attr("v_model")).equal(py::str("Main")))
            register_main(panel, ds, table, name, k["override"].attr("v_model"));
          else
            register_extra(ds, table, name, k["parent_dataset_wid"].attr("v_model"),
                           py::bool_(k["override"].attr("v_model")));
          // The listing is reread so that the index and the names offered as parent both include
          // what was just registered.
          panel.attr("_get_all_datasets")();
          py::list all = panel.attr("all_dataset_list");
          // the new rows come with the index's columns and actions, whatever page was shown
          draw_dataset_index(panel);
          // The two bars exclude each other: success hides the error bar before showing its own,
          // and the catch below does the reverse, so an old failure is not left beside a new
          // success.
          error_snackbar.attr("v_model") = false;
          show_bar(snackbar);
          py::list names;
          for (auto r : all) names.append(r["Name"]);
          // The form is built only once, so its dataset selector has to be refreshed here for a
          // new dataset to be selectable as the parent of extra data.
          k["parent_dataset_wid"].attr("items") = names;
        } catch (py::error_already_set& e) {
          // An interrupt or exit request still passes through release(), otherwise the button
          // would stay disabled after the handler is gone.
          if (!is_ordinary(e)) {
            release();
            throw;
          }
          error_snackbar.attr("children") = py::make_tuple(error_text(e));
          snackbar.attr("v_model") = false;
          show_bar(error_snackbar);
        }
        release();
        return none();
      },
      "Registers the chosen CSV file as a main dataset or as extra data of a registered one.");
}

py::object make_switch_btn() {
  return tk::function(
      "switch_btn", {tk::arg("panel"), tk::arg("widget"), tk::arg("event"), tk::arg("data")},
      [](tk::Call& k) {
        // The switch comes first because show_alerts picks the alert list by the shown_tab it
        // finds on the panel.
        k["panel"].attr("switch_tab_general")(k["data"]);
        show_alerts(k["panel"]);
        return none();
      },
      "Shows the chosen tab.");
}

}  // namespace

PYBIND11_MODULE(catalog_panel, m) {
  m.doc() = "The registry panel: registered datasets and dashboard experiments, browsed and deleted.";

  // module-level names, read at call time
  m.attr("BasePanel") = tk::lookup("tarsic.dashboard.panels.base.BasePanel");
  m.attr("Experiment") = tk::lookup("tarsic.dashboard.experiment.Experiment");
  m.attr("DataSet") = tk::lookup("tarsic.data.studio_data_set.StudioDataSet");
  m.attr("TestSuite") = tk::lookup("tarsic.testsuite.studio_test_suite.StudioTestSuite");
  m.attr("ModelZoo") = tk::lookup("tarsic.models.studio_model_zoo.StudioModelZoo");
  m.attr("RegistryWidget") = tk::lookup("tarsic.dashboard.custom_widgets.RegistryWidget");
  m.attr("TarsicFileInput") = tk::lookup("tarsic.dashboard.custom_widgets.TarsicFileInput");
  m.attr("custom_snackbar") = tk::lookup("tarsic.dashboard.panels.component.custom_snackbar");
  m.attr("MODEL_PARAM_DICT") = tk::lookup("tarsic.dashboard.panels.config.MODEL_PARAM_DICT");
  m.attr("TARSIC_DATASET_TAG") = tk::lookup("tarsic.utils.constants.TARSIC_DATASET_TAG");
  m.attr("BUILTIN_DATASETS") = tk::lookup("tarsic.data.utils.loading.BUILTIN_DATASETS");
  m.attr("get_mlflow_config") = tk::lookup("tarsic.utils.mlflow.get_mlflow_config");
  m.attr("convert_timestamp_to_datetime") = tk::lookup("tarsic.utils.helper.convert_timestamp_to_datetime");
  m.attr("mlflow") = tk::import("mlflow");
  m.attr("MlflowClient") = tk::lookup("mlflow.tracking.MlflowClient");
  m.attr("pd") = tk::import("pandas");

  py::object observe_data_load = make_observe_data_load();
  py::object observe_upload = make_observe_upload();
  py::object register_data = make_register_data();
  py::object switch_btn = make_switch_btn();
  // These four are free functions, not methods. Each is placed under the class's dotted name, for
  // example CatalogPanel.observe_upload, and only register_data and switch_btn take the panel as
  // an argument.
  for (py::handle f : {observe_data_load, observe_upload, register_data, switch_btn})
    tk::place(f, kModule, "CatalogPanel." + text(f.attr("__name__")));

  // The base class is taken here, once, when the module is loaded. Replacing BasePanel on the
  // module later does not change this class, unlike the names that g() reads at each call.
  tk::Class c(m, "CatalogPanel", py::make_tuple(m.attr("BasePanel")));
  c.doc("Panel for managing registry");
  tk::ClassRef ref = c.ref();

  // ---------------------------------------------------------------- construction
  c.def("__init__", {}, [ref](tk::Call& k) {
    py::object s = k.self();
    // The base panel needs an experiment, and this one is named by TARSIC_DATASET_TAG.
    // _get_experiments_ leaves the same name out of its listing, so the panel's own experiment is
    // not offered for browsing or deletion.
    py::object experiment = g("Experiment")(py::arg("name") = g("TARSIC_DATASET_TAG"));
    tk::super(ref, s, "__init__")(py::arg("experiment") = experiment, py::arg("panel_height") = 300);
    py::tuple config = py::tuple(g("get_mlflow_config")());
    if (config.size() != 3)
      tk::raise(PyExc_ValueError, "The tracking settings must give three values, got " + std::to_string(config.size()));
    // The second of the three settings is the tracking address. It must be set before the client
    // is made, since MlflowClient() without arguments takes the address in force at that moment.
    g("mlflow").attr("set_tracking_uri")(config[1]);
    s.attr("mlflow_client") = g("MlflowClient")();
    s.attr("exp") = none();
    s.attr("ds_dict") = none();
    s.attr("exp_dict") = none();
    s.attr("dataset_list") = py::list();
    s.attr("all_dataset_list") = py::list();
    s.attr("fs_list") = py::list();
    s.attr("models") = py::list();
    s.attr("split_error") = none();
    // Both tabs need an entry before any page is drawn: the two page calls at the end of the
    // constructor already write and read _page_alerts through set_alert.
    py::dict alerts;
    alerts["datasets"] = py::list();
    alerts["experiments"] = py::list();
    s.attr("_page_alerts") = alerts;
    py::dict params;
    params["datasets"] = py::dict();
    params["experiments"] = py::dict();
    s.attr("param_dict") = params;
    s.attr("sort_out_param")();
    // An empty output_area marks a tab that is not built yet; the two panel functions test for it.
    // panel_func holds the bound method, so it carries the panel with it.
    auto tab = [&](const char* func, const char* icon, const char* display) {
      py::dict e;
      e["panel_func"] = s.attr(func);
      e["update_func"] = none();
      e["icon"] = icon;
      e["display_name"] = display;
      e["output_area"] = py::list();
      e["latest_result"] = none();
      return e;
    };
    py::dict tabs;
    tabs["datasets"] = tab("_datasets_panel", "mdi-grid", "DataSet");
    tabs["experiments"] = tab("_experiments_panel", "mdi-test-tube", "Experiment");
    s.attr("switch_dict") = tabs;
    s.attr("exp_registry_widget") = g("RegistryWidget")();
    s.attr("ds_registry_widget") = g("RegistryWidget")();
    // Both index pages are filled during construction, which reads the store twice. They need the
    // client, the alerts and the two registry widgets, so these calls stay last.
    s.attr("_index_page_")();
    s.attr("_dataset_page_")();
    return none();
  });

  // ---------------------------------------------------------------- the DataSet tab and its upload form
  c.def("_datasets_panel", {}, [observe_data_load, observe_upload, register_data](tk::Call& k) {
    py::object s = k.self();
    py::dict entry = s.attr("switch_dict")["datasets"];
    // The form and its card are built once. A later call returns here without rereading the store,
    // so the listing is refreshed by the page and register handlers instead.
    if (py::len(entry["output_area"]) > 0) return none();
    s.attr("_get_all_datasets")();
    py::module_ v = vue();
    py::object btn = v.attr("Btn")(py::arg("color") = "primary", py::arg("class_") = "mt-3",
                                   py::arg("style_") = "width: 100%", py::arg("children") = py::make_tuple("Register"),
                                   py::arg("disabled") = true);
    auto select = [&](py::object value, const char* label, py::list items) {
      return v.attr("Select")(py::arg("class_") = "my-2", py::arg("required") = true, py::arg("dense") = true,
                              py::arg("outlined") = true, py::arg("hide_details") = true, py::arg("v_model") = value,
                              py::arg("label") = label, py::arg("items") = items);
    };
    py::object type_select = select(py::str("Main"), "Data Type", py::list(py::make_tuple("Main", "Extra")));
    py::list names;
    for (auto r : py::list(s.attr("all_dataset_list"))) names.append(r["Name"]);
    py::object parent = select(none(), "Dataset", names);
    // "Dataset" is only a starting value; choosing a file replaces it through observe_upload.
    py::object name_field = v.attr("TextField")(py::arg("label") = "Data Name", py::arg("class_") = "",
                                                py::arg("v_model") = "Dataset", py::arg("required") = true,
                                                py::arg("hide_details") = true, py::arg("dense") = true,
                                                py::arg("outlined") = true);
    py::object override_ = v.attr("Checkbox")(py::arg("label") = "Override", py::arg("hide_details") = true,
                                              py::arg("dense") = true, py::arg("v_model") = false);
    // its own progress bar shows while the kernel reads the file
    py::object file_input = g("TarsicFileInput")(py::arg("style_") = "width: 100%", py::arg("loading") = false,
                                                 py::arg("hide_details") = true,
                                                 py::arg("placeholder") = "Select a csv file",
                                                 py::arg("show_progress") = true);
    py::object snackbar = g("custom_snackbar")("Data Registered", py::arg("absolute") = true, py::arg("left") = false);
    py::object error_snackbar = g("custom_snackbar")(kNameTaken, py::arg("color") = "error", py::arg("absolute") = true,
                                                     py::arg("left") = false);
    // The bound arguments follow register_data's parameter list in order, from panel to
    // register_btn. The event supplies the remaining three, widget, event and data. A parameter
    // added to one list must be added at the same place in the other.
    btn.attr("on_event")("click", tk::closure(register_data, py::make_tuple(s, file_input, type_select, parent,
                                                                            name_field, override_, snackbar,
                                                                            error_snackbar, btn)));
    py::list fix = py::list(py::make_tuple(file_input, type_select));
    py::object rows = v.attr("Col")(py::arg("style_") = "padding: 10px 24px 20px 24px;", py::arg("children") = fix);
    py::object layout = tk::closure(observe_data_load, py::make_tuple(rows, fix, parent, name_field, override_, btn));
    // Called once by hand with the arguments a change event would bring, so that the form is
    // already laid out for "Main". Without it only the file input and the type selector would show
    // until the user changed the type.
    layout(type_select, "change", "Main");
    type_select.attr("on_event")("change", layout);
    file_input.attr("on_event")("change", tk::closure(observe_upload, py::make_tuple(name_field, btn)));

    py::dict slot;
    slot["name"] = "activator";
    // The slot's variable name and the "x.on" below belong together: through it the button
    // receives the dialog's opening events. Renaming one without the other would leave the button
    // unable to open the dialog.
    slot["variable"] = "x";
    slot["children"] = v.attr("Btn")(py::arg("v_on") = "x.on", py::arg("color") = "info", py::arg("class_") = "my-1",
                                     py::arg("dark") = true, py::arg("children") = py::make_tuple("Upload Data"));
    py::object title = v.attr("CardTitle")(py::arg("class_") = "headline gray lighten-2", py::arg("primary_title") = true,
                                           py::arg("children") = py::make_tuple("Upload Data"));
    py::object dialog = v.attr("Dialog")(
        py::arg("width") = "450px", py::arg("v_model") = false, py::arg("v_slots") = py::make_tuple(slot),
        py::arg("children") = py::make_tuple(v.attr("Card")(py::arg("children") = py::make_tuple(title, rows)), snackbar,
                                             error_snackbar));
    py::object card = v.attr("Card")(py::arg("style_") = "padding: 20px",
                                     py::arg("children") = py::make_tuple(dialog, s.attr("ds_registry_widget")));
    // the form's widgets, for whoever drives the panel
    s.attr("register_btn") = btn;
    s.attr("data_type_select") = type_select;
    s.attr("parent_dataset_wid") = parent;
    s.attr("register_name_wid") = name_field;
    s.attr("override") = override_;
    s.attr("file_input_wid") = file_input;
    s.attr("snackbar") = snackbar;
    s.attr("error_snackbar") = error_snackbar;
    s.attr("fix_widgets") = fix;
    s.attr("row_widgets") = rows;
    s.attr("popup_widget") = dialog;
    // Stored last, so if building fails part way the tab still counts as not built and the next
    // call starts again. entry is the dictionary held in switch_dict, so this assignment changes
    // the panel's own record.
    entry["output_area"] = py::list(py::make_tuple(card));
    return none();
  });

  c.def("_experiments_panel", {}, [](tk::Call& k) {
    py::object s = k.self();
    py::dict entry = s.attr("switch_dict")["experiments"];
    // The widget is placed in the tab only once, but the index below is redrawn on every call.
    // Opening this tab therefore returns to the list of experiments with fresh rows, whatever page
    // was shown before.
    if (py::len(entry["output_area"]) == 0) entry["output_area"] = py::list(py::make_tuple(s.attr("exp_registry_widget")));
    s.attr("_index_page_")();
    return none();
  });

  // ---------------------------------------------------------------- index pages and navigation
  c.def("_index_page_", {}, [](tk::Call& k) {
    py::object s = k.self();
    // Must come before the widget is filled, because _get_experiments_ replaces exps with a new
    // list.
    s.attr("_get_experiments_")();
    py::object w = s.attr("exp_registry_widget");
    set_page(w, columns({{"Name", "name"}, {"Last Update Time", "last_update_time"}, {"DataSet", "dataset"},
                         {"Detail", "view_detail"}, {"Processing", "view_processing"}, {"Model", "view_model"},
                         {"testsuite", "view_testsuite"}, {"Delete", "delete"}}),
             s.attr("exps"));
    w.attr("handle_go_back") = s.attr("_go_back_");
    w.attr("handle_view_detail_item") = s.attr("_view_detail_");
    w.attr("handle_view_processing_item") = s.attr("_view_processing_");
    // On this page the model action opens an experiment's models. _view_model_ then points the
    // same handler at _view_parameter_, so returning to the index has to set it back; the delete
    // handler is shared among pages in the same way.
    w.attr("handle_view_model_item") = s.attr("_view_model_");
    w.attr("handle_view_testsuite_item") = s.attr("_view_testsuite_");
    w.attr("handle_delete_item") = s.attr("_delete_experiment_");
    set_alert(s, "experiments", none());
    return none();
  });

  c.def("_dataset_page_", {}, [](tk::Call& k) {
    py::object s = k.self();
    s.attr("_get_all_datasets")();
    draw_dataset_index(s);
    return none();
  });

  c.def("_go_back_", {tk::arg("page", py::none())}, [](tk::Call& k) {
    py::object s = k.self();
    py::object page = k["page"];
    // Besides the two fixed names, the page is taken as an experiment's name and leads to its
    // model page, which is the step back from a model's parameters. A name absent from the last
    // listing, or None, matches no row and changes nothing.
    if (py::isinstance<py::str>(page) && text(page) == "All") {
      s.attr("_index_page_")();
    } else if (py::isinstance<py::str>(page) && text(page) == "DataSets") {
      s.attr("_dataset_page_")();
    } else {
      for (auto row : py::list(s.attr("exps")))
        if (py::object(row["name"]).equal(page)) {
          s.attr("_view_model_")(row);
          break;
        }
    }
    return none();
  });

  c.def("_go_back2_", {tk::arg("page", py::none())}, [](tk::Call& k) {
    py::object s = k.self();
    py::object page = k["page"];
    if (py::isinstance<py::str>(page) && text(page) == "All") {
      s.attr("_dataset_page_")();
      return none();
    }
    // no dataset opened yet: nothing to go back to
    py::object opened = py::getattr(s, "dataset_name", py::none());
    if (!opened.is_none()) s.attr("_view_dataset_")(opened);
    return none();
  });

  // ---------------------------------------------------------------- the experiment listing
  c.def("_get_experiments_", {}, [](tk::Call& k) {
    py::object s = k.self();
    py::list exps;
    // The panel receives the empty list first and the rows are appended to that same object. If
    // the store fails part way, exps holds the rows read so far and not the earlier listing.
    s.attr("exps") = exps;
    py::object client = s.attr("mlflow_client");
    py::object convert = g("convert_timestamp_to_datetime");
    std::string own = text(g("TARSIC_DATASET_TAG"));
    for (auto& e : all_experiments(client)) {
      py::dict tags = py::dict(e.attr("tags"));
      if (tags.contains("register_purpose")) continue;
      std::string name = text(e.attr("name"));
      // "Default" is the experiment MLflow creates by itself, so it is left out along with the
      // panel's own one.
      if (name == own || name == "Default") continue;
      // an experiment made outside the dashboard lacks the state tags: read as empty
      auto tag = [&](const char* key) { return tags.contains(key) ? text(tags[key]) : std::string(); };
      std::string raw = tag("raw_dataset"), md = tag("md_datasets"), models = tag("models");
      // The state tags were read just above and must be read before this removal. What remains is
      // what the row's "tags" text shows; single_dataset is dropped without being read.
      for (const char* key : {"md_datasets", "raw_dataset", "models", "single_dataset"})
        if (tags.contains(key)) tags.attr("pop")(key);
      py::object created = convert(e.attr("creation_time"));
      py::object updated = convert(e.attr("last_update_time"));
      // its registered results are the runs of its own tracking experiment
      py::object id = e.attr("experiment_id");
      // Only whether a run exists matters, so one result is enough and the size of the experiment
      // does not slow the listing.
      py::object runs = client.attr("search_runs")(py::make_tuple(id), py::arg("max_results") = 1);
      py::dict row;
      row["id"] = id;
      row["name"] = e.attr("name");
      row["creation_time"] = created;
      row["last_update_time"] = updated;
      row["dataset"] = py::str(raw);
      row["tags"] = py::str(tags);
      // Each flag switches off an action that would have nothing to show. With raw dataset "Bank",
      // processed datasets "{}", no models tag and one run, the detail and testsuite actions stay
      // enabled while processing and model are disabled. _view_detail_ also reads
      // disable_processing to choose which dataset it lists.
      row["disable_detail"] = raw.empty();
      row["disable_processing"] = is_empty_tag(md);
      row["disable_model"] = is_empty_tag(models);
      row["disable_testsuite"] = py::len(runs) == 0;
      exps.append(row);
    }
    return none();
  });

  // ---------------------------------------------------------------- experiment pages
  c.def("_view_testsuite_", {tk::arg("exp")}, [](tk::Call& k) {
    py::object s = k.self();
    // exp must be set before _get_testsuite_, which reads its name. exp_dict keeps the row so that
    // _delete_testsuite_ can draw this same page again.
    s.attr("exp") = s.attr("mlflow_client").attr("get_experiment")(k["exp"]["id"]);
    s.attr("exp_dict") = k["exp"];
    s.attr("_get_testsuite_")();
    py::object w = experiment_page(s, columns({{"Name", "Name"}, {"Update Time", "update_time"}, {"DataSet", "dataset"},
                                              {"Model", "model"}, {"Data", "data"}, {"Delete", "delete"}}),
                                   s.attr("fs_list"), "testsuite");
    w.attr("handle_delete_item") = s.attr("_delete_testsuite_");
    set_alert(s, "experiments", none());
    return none();
  });

  c.def("_view_processing_", {tk::arg("exp")}, [](tk::Call& k) {
    py::object s = k.self();
    s.attr("exp") = s.attr("mlflow_client").attr("get_experiment")(k["exp"]["id"]);
    // The steps are fetched before the widget is touched, so if the processed dataset cannot be
    // loaded the table keeps its former rows. exp_dict is not set here because only the pages with
    // a delete action read it back.
    py::object rows = s.attr("_get_process_steps")(k["exp"]);
    experiment_page(s, columns({{"Name", "name"}, {"Type", "type"}, {"Active", "active"}, {"Imputation", "imputation"},
                                {"Binning", "binning"}, {"Encoding", "encoding"}, {"Scaling", "scaling"},
                                {"Target", "target_feature"}, {"Sample Weight", "sample_weight"}}),
                    rows, "Processing");
    set_alert(s, "experiments", none());
    return none();
  });

  c.def("_delete_experiment_", {tk::arg("item", py::none())}, [](tk::Call& k) {
    py::object s = k.self();
    py::object name = k["item"]["name"];
    // The experiment is cleared while it can still be opened by name, and only then deleted from
    // the tracking store. Deletion needs the id, which is looked up in the last listing by name.
    open_experiment(name).attr("clear")();
    for (auto row : py::list(s.attr("exps")))
      if (py::object(row["name"]).equal(name)) {
        s.attr("mlflow_client").attr("delete_experiment")(row["id"]);
        break;
      }
    s.attr("_index_page_")();
    return none();
  });

  // ---------------------------------------------------------------- the dataset listing
  c.def("_get_all_datasets", {tk::arg("splitted", false)}, [](tk::Call& k) {
    py::object s = k.self();
    py::object ds = g("DataSet")();
    py::list out;
    s.attr("all_dataset_list") = out;
    py::object table = ds.attr("list_registered_data")();
    // A listing without a "Name" column has no datasets to show, and sorting it by "Updated Time"
    // could fail. The panel keeps the empty list assigned above.
    if (!py::bool_(table.attr("columns").attr("__contains__")("Name"))) return none();
    // Newest first; the stable sort keeps datasets with equal times in the order the registry gave
    // them.
    table = table.attr("sort_values")("Updated Time", py::arg("ascending") = false, py::arg("kind") = "stable");
    std::string wanted = py::bool_(k["splitted"]) ? "True" : "False";
    py::list demos = py::list(g("BUILTIN_DATASETS"));
    // the whole listing carries each dataset's tags: no second query per dataset
    for (auto rec : table.attr("to_dict")("records")) {
      py::dict row = py::reinterpret_borrow<py::dict>(rec);
      py::dict tags = dataset_tags(row["Tags"]);
      row["disable_detail"] = false;
      if (demos.contains(row["Name"])) row["disable_delete"] = true;
      // The tag is compared as text, so True and "True" are treated alike. By default a dataset
      // tagged "True" is skipped and one tagged "False" is kept; a dataset without the tag is
      // listed whichever kind was asked for.
      if (tags.contains("splitted") && text(tags["splitted"]) != wanted) continue;
      out.append(row);
    }
    return none();
  });

  c.def("_get_testsuite_", {}, [](tk::Call& k) {
    py::object s = k.self();
    py::object name = s.attr("exp").attr("name");
    py::object table = g("TestSuite")(py::arg("name") = name).attr("list_registered_tests")();
    py::list rows;
    s.attr("fs_list") = rows;
    // The experiment's name is cut out of the dataset column because the page already belongs to
    // that experiment: for "trial", "Bank_md_trial" is shown as "Bank_md". A raw dataset's name
    // lacks this part and is left as it is.
    std::string md = "_md_" + text(name);
    py::object replace = py::str(md);
    py::object literal = tk::lookup("ast.literal_eval");
    for (auto rec : table.attr("to_dict")("records")) {
      py::dict tags = dataset_tags(rec["Tags"]);
      // a result registered outside the dashboard lacks these tags: shown empty
      auto tag = [&](const char* key) { return tags.contains(key) ? py::str(tags[key]) : py::str(""); };
      py::dict row;
      row["ID"] = rec["Id"];
      row["Name"] = rec["Name"];
      row["update_time"] = rec["Start Time"];
      row["dataset"] = tag("dataset").attr("replace")(replace, "_md");
      row["model"] = tag("model");
      // The tag is the text of a dictionary: "{'dataset': 'test'}" fills the Data cell with test.
      // "dataset" wins over "test_dataset", and a dictionary with neither leaves the cell out.
      // literal_eval accepts only Python literals, so the text is parsed and not run.
      if (tags.contains("inputs")) {
        py::object inputs = tag("inputs");
        try {
          py::object read = literal(inputs);
          if (py::isinstance<py::dict>(read)) {
            py::dict d = read;
            if (d.contains("dataset")) row["data"] = d["dataset"];
            else if (d.contains("test_dataset")) row["data"] = d["test_dataset"];
          } else {
            row["data"] = inputs;
          }
        } catch (py::error_already_set& e) {
          if (!is_ordinary(e)) throw;
          row["data"] = inputs;  // a text that does not read back is shown as it is
        }
      }
      rows.append(row);
    }
    return none();
  });

  c.def("_view_model_", {tk::arg("exp")}, [](tk::Call& k) {
    py::object s = k.self();
    py::object row = k["exp"];
    s.attr("exp") = s.attr("mlflow_client").attr("get_experiment")(row["id"]);
    s.attr("exp_dict") = row;
    // Must be set before _get_models_, which keeps only the models tagged with this dataset.
    // _delete_model_ also reads it later to say which dataset's model is meant.
    s.attr("ds_name") = py::str(processed_name(row));
    s.attr("_get_models_")();
    py::object w = experiment_page(s, columns({{"Name", "Name"}, {"Parameters", "view_model"}, {"Delete", "delete"}}),
                                   s.attr("models"), "Model");
    w.attr("handle_view_model_item") = s.attr("_view_parameter_");
    w.attr("handle_delete_item") = s.attr("_delete_model_");
    set_alert(s, "experiments", none());
    return none();
  });

  c.def("_view_detail_", {tk::arg("exp")}, [](tk::Call& k) {
    py::object s = k.self();
    py::object row = k["exp"];
    s.attr("exp") = s.attr("mlflow_client").attr("get_experiment")(row["id"]);
    // Without processing the experiment has only its raw data, so the splits of "Bank" are listed;
    // otherwise those of "Bank_md_trial".
    py::object name = py::bool_(row["disable_processing"]) ? py::object(py::str(row["dataset"]))
                                                           : py::object(py::str(processed_name(row)));
    experiment_page(s, columns({{"Data", "Name"}, {"Sample Size", "sample_size"}}),
                    s.attr("_get_data_splits")(py::arg("ds_name") = name), "Data Details");
    // Comes after the listing because _get_data_splits sets split_error. On success it is None,
    // which clears an alert left by an earlier page.
    set_alert(s, "experiments", s.attr("split_error"));
    return none();
  });

  // ---------------------------------------------------------------- dataset pages
  c.def("_view_dataset_", {tk::arg("dataset")}, [](tk::Call& k) {
    py::object s = k.self();
    py::object row = k["dataset"];
    // Keeps the whole row: the preview, the split delete and the way back all read the open
    // dataset from here.
    s.attr("dataset_name") = row;
    py::object w = s.attr("ds_registry_widget");
    w.attr("headers") = columns({{"Data", "Name"}, {"Sample Size", "sample_size"}, {"Preview", "view_processing"},
                                 {"Delete", "delete"}});
    w.attr("items") = s.attr("_get_data_splits")(py::arg("ds_name") = row["Name"]);
    w.attr("breadcrumbs") = crumbs({{py::object(row["Name"]), true}});
    w.attr("handle_go_back") = s.attr("_go_back2_");
    // The Preview column reuses the widget's processing action, so on this page that handler opens
    // the preview and not a processing plan.
    w.attr("handle_view_processing_item") = s.attr("_view_perview_");
    w.attr("handle_delete_item") = s.attr("_delete_detail_");
    w.attr("title") = "Data Details";
    set_alert(s, "datasets", s.attr("split_error"));
    return none();
  });

  c.def("_view_perview_", {tk::arg("dataset")}, [](tk::Call& k) {
    py::object s = k.self();
    py::object opened = s.attr("dataset_name")["Name"];
    py::object ds = g("DataSet")();
    ds.attr("load_registered_data")(opened);
    py::list headers;
    for (auto col : ds.attr("raw_data").attr("columns")) {
      py::dict h;
      h["text"] = py::str(col);
      h["value"] = py::str(col);
      headers.append(h);
    }
    py::object w = s.attr("ds_registry_widget");
    w.attr("headers") = headers;
    py::object split = k["dataset"]["Name"];
    py::object values = ds.attr("get_data")(py::arg("dataset") = split);
    py::list names;
    // The names label the values by position, so get_data must return as many columns as
    // all_feature_names has entries. They are turned into text just like the header values above,
    // so that a column named 3 is found under "3" in both places.
    for (auto n : ds.attr("all_feature_names")) names.append(py::str(n));
    py::object frame = g("pd").attr("DataFrame")(values, py::arg("columns") = names).attr("head")(10);
    // cells as plain values the front end reads; a missing cell shows empty
    frame = frame.attr("astype")("object");
    // The cast to object on the line before is what lets None stay: in a float column pandas would
    // turn it back into NaN, which is not valid JSON.
    frame = frame.attr("where")(frame.attr("notna")(), py::none());
    w.attr("items") = frame.attr("to_dict")("records");
    // The dataset's crumb is enabled, and _go_back2_ takes it back to the list of splits.
    w.attr("breadcrumbs") = crumbs({{py::str(opened), false}, {py::str(split), true}});
    w.attr("handle_go_back") = s.attr("_go_back2_");
    w.attr("title") = "Preview";
    set_alert(s, "datasets", none());
    return none();
  });

  // ---------------------------------------------------------------- model pages
  c.def("_view_parameter_", {tk::arg("model")}, [](tk::Call& k) {
    py::object s = k.self();
    py::object rec = k["model"];
    // The key is the one _get_registered_model_params writes, name plus version as an integer. The
    // conversion matters because the text "3" and the number 3 are different keys in Python.
    // params describes the models listed last, so _get_models_ must have run for this experiment.
    py::dict table = s.attr("params")[py::make_tuple(rec["Name"], py::int_(rec["Version"]))];
    py::object w = s.attr("exp_registry_widget");
    set_page(w, table["headers"], table["desserts"]);
    w.attr("breadcrumbs") = crumbs({{s.attr("exp").attr("name"), false}, {py::str(rec["Name"]), true}});
    w.attr("handle_go_back") = s.attr("_go_back_");
    w.attr("title") = "Parameters";
    return none();
  });

  c.def("_get_process_steps", {tk::arg("exp")}, [](tk::Call& k) {
    py::object ds = g("DataSet")();
    ds.attr("load_registered_data")(py::str(processed_name(k["exp"])));
    py::object record = ds.attr("schema").attr("tags")["preprocessing"];
    py::dict settings = record["global_settings"];
    // The loop below removes and adds keys on each feature's dictionary. The deep copy keeps the
    // loaded dataset's own preprocessing record unchanged.
    py::list features = tk::lookup("copy.deepcopy")(record["features"]);
    py::object active = settings["active"];
    py::list out;
    for (auto f : features) {
      py::dict row = py::reinterpret_borrow<py::dict>(f);
      // pop is called without a default, so each feature record must hold both keys, and a record
      // lacking one raises a KeyError.
      row.attr("pop")("missing");
      row.attr("pop")("unique");
      py::object name = row["name"];
      row["active"] = active.contains(name) ? "Yes" : "-";
      // A role that is not set gives "-" for every feature. With target_feature "income" and no
      // sample_weight, the row "income" shows "Yes" under Target and "-" under Sample Weight, and
      // the other rows show "-" in both.
      for (const char* role : {"sample_weight", "target_feature"})
        row[role] = settings.contains(role) && py::object(settings[role]).equal(name) ? "Yes" : "-";
      out.append(row);
    }
    return py::object(out);
  });

  c.def("_get_data_splits", {tk::arg("ds_name").typed(tk::Type::Str)}, [](tk::Call& k) {
    py::object s = k.self();
    std::string name = text(k["ds_name"]);
    py::list out;
    // Reset on every call, so that the error of one dataset is not reported on the page of the
    // next.
    s.attr("split_error") = none();
    try {
      py::object table = g("DataSet")().attr("list_registered_data")(k["ds_name"]);
      if (py::len(table) == 0) tk::raise(PyExc_ValueError, "No registered dataset " + name);
      py::dict tags = dataset_tags(table["Tags"][py::int_(0)]);
      if (!tags.contains("data_splits"))
        tk::raise(PyExc_ValueError, "The registered dataset " + name + " has no record of its splits");
      // The record is stored as text. "{'main': 1000, 'test': 200}" gives two rows with sizes 1000
      // and 200, and only "main" has its delete action disabled, since it is the dataset itself
      // and not extra data.
      py::object splits = tk::lookup("ast.literal_eval")(tags["data_splits"]);
      if (!py::isinstance<py::dict>(splits))
        tk::raise(PyExc_ValueError, "The split record of the registered dataset " + name + " is not a dictionary");
      for (auto kv : py::reinterpret_borrow<py::dict>(splits)) {
        py::dict row;
        row["Name"] = kv.first;
        row["sample_size"] = kv.second;
        row["disable_delete"] = text(kv.first) == "main";
        out.append(row);
      }
    } catch (py::error_already_set& e) {
      if (!is_ordinary(e)) throw;
      // the page shows no rows and says why
      s.attr("split_error") = py::str("Cannot list the splits of " + name + ": " + text(error_text(e)));
      // Returns a new empty list and not out, so rows gathered before the failure are not shown as
      // if they were complete.
      return py::object(py::list());
    }
    return py::object(out);
  });

  c.def("_get_models_", {}, [](tk::Call& k) {
    py::object s = k.self();
    py::list models;
    s.attr("models") = models;
    py::object zoo = g("ModelZoo")(g("DataSet")());
    py::object listing = zoo.attr("list_registered_models")();
    py::object wanted = s.attr("ds_name");
    if (py::bool_(listing.attr("columns").attr("__contains__")("Name"))) {
      // The first listing gives the model names and the second, one call per name, their records
      // with tags. A record is kept only if its dataset tag equals ds_name, so models of other
      // experiments do not appear; one without the tag is skipped.
      for (auto name : listing["Name"].attr("tolist")())
        for (auto rec : zoo.attr("list_registered_models")(name).attr("to_dict")("records")) {
          py::dict tags = dataset_tags(rec["Tags"]);
          if (tags.contains("dataset") && py::object(tags["dataset"]).equal(wanted)) models.append(rec);
        }
    }
    // Has to follow the loop, because the parameters are loaded for what the panel's models list
    // holds at that point.
    s.attr("params") = s.attr("_get_registered_model_params")();
    return none();
  });

  c.def("_get_registered_model_params", {}, [](tk::Call& k) {
    py::object s = k.self();
    py::dict out;
    py::object zoo = g("ModelZoo")(g("DataSet")());
    py::dict known = g("MODEL_PARAM_DICT");
    py::list headers;
    for (const char* h : {"Parameter", "Value"}) {
      py::dict col;
      col["text"] = h;
      col["value"] = h;
      headers.append(col);
    }
    for (auto rec : py::list(s.attr("models"))) {
      // each version's own parameters
      py::object version = py::int_(rec["Version"]);
      // Every listed version is loaded from the registry to read its parameters, so opening the
      // model page takes longer the more versions there are.
      py::object model = zoo.attr("load_registered_model")(rec["Name"], py::arg("version") = version);
      py::object cls = model.attr("__class__").attr("__name__");
      py::list rows;
      // A model class missing from MODEL_PARAM_DICT gets a table with no rows. The table is still
      // stored, so _view_parameter_ finds its key and shows an empty page. For a known class,
      // parameters its entry does not name are left out.
      if (known.contains(cls)) {
        py::dict entry = known[cls];
        for (auto kv : py::dict(model.attr("get_params")())) {
          if (!entry.contains(kv.first)) continue;
          py::dict r;
          r["Parameter"] = kv.first;
          r["Value"] = py::str(kv.second);
          rows.append(r);
        }
      }
      py::dict table;
      table["desserts"] = rows;
      table["headers"] = headers;
      out[py::make_tuple(rec["Name"], version)] = table;
    }
    return py::object(out);
  });

  // ---------------------------------------------------------------- deletes
  c.def("_delete_model_", {tk::arg("model")}, [](tk::Call& k) {
    py::object s = k.self();
    // The model is identified by its name and the experiment's processed dataset; no version is
    // passed. The page is then redrawn from exp_dict, which rereads the models and their
    // parameters.
    open_experiment(s.attr("exp").attr("name"))
        .attr("delete_model")(py::arg("name") = k["model"]["Name"], py::arg("dataset") = s.attr("ds_name"));
    s.attr("_view_model_")(s.attr("exp_dict"));
    return none();
  });

  c.def("_delete_testsuite_", {tk::arg("fs")}, [](tk::Call& k) {
    py::object s = k.self();
    // The run id goes along with the name, taken from the ID that _get_testsuite_ stored in the
    // row. That key has no column of its own, so it must stay in the row even though it is not
    // shown.
    open_experiment(s.attr("exp").attr("name"))
        .attr("delete_testsuite")(py::arg("name") = k["fs"]["Name"], py::arg("run_id") = k["fs"]["ID"]);
    s.attr("_view_testsuite_")(s.attr("exp_dict"));
    return none();
  });

  c.def("_delete_detail_", {tk::arg("detail")}, [](tk::Call& k) {
    py::object s = k.self();
    py::object opened = s.attr("dataset_name");
    py::object ds = g("DataSet")();
    ds.attr("load_registered_data")(opened["Name"]);
    py::object split = k["detail"]["Name"];
    // A split the dataset does not list as its data is left alone. The dataset is still registered
    // again under its own name, which needs override, and the page is redrawn from the store.
    if (py::list(ds.attr("get_data_list")()).contains(split)) ds.attr("delete_extra_data")(split);
    ds.attr("register")(py::arg("name") = opened["Name"], py::arg("override") = true);
    s.attr("_view_dataset_")(opened);
    return none();
  });

  c.def("_delete_dataset_", {tk::arg("dataset")}, [](tk::Call& k) {
    py::object s = k.self();
    py::object name = k["dataset"]["Name"];
    // exps may date from whenever an experiment page was last drawn. Rereading it here makes sure
    // that an experiment created since then is found and reset too.
    s.attr("_get_experiments_")();
    // the experiments' tags come with the listing; only related ones are opened,
    // the registry is changed first and they are cleared after it succeeded
    std::vector<py::object> related = related_experiments(s.attr("exps"), text(name));
    g("DataSet")().attr("delete_registered_data")(name);
    reset_experiments(related, name);
    s.attr("_dataset_page_")();
    return none();
  });

  c.def("show_panel", {}, [switch_btn](tk::Call& k) {
    py::object s = k.self();
    py::object nav = s.attr("navigator")(py::arg("title") = "Registry Hub", py::arg("tab_area") = true,
                                         py::arg("select_list") = py::list());
    s.attr("panel_template")(nav);
    // selected_item is read after navigator and panel_template have run, and the panel is bound as
    // switch_btn's first argument. The show_alerts call that follows brings up an alert stored
    // before the message slot existed.
    s.attr("selected_item").attr("on_event")("change", tk::closure(switch_btn, py::make_tuple(s)));
    show_alerts(s);
    return py::object(s.attr("whole_panel"));
  }, "The panel's widget tree: the \"Registry Hub\" with its DataSet and Experiment tabs.");

  c.finish();
}
