// The data summary panel: the overview, numerical and categorical tables of one
// split, a chart of the feature chosen in a table, and the feature-type change.
#include "data_panels.hpp"

#include <tarsic_tk/categories.hpp>
#include <tarsic_tk/toolkit.hpp>

#include <string>

namespace py = pybind11;
namespace tk = tarsic::tk;
using tarsic_panels::in_area;

namespace {

// Builds the data summary panel as a Python class with three tabs that share two output areas,
// table_out and plot_out. _refresh_table reads the summary of the chosen split and makes from it
// the frames, the table widgets and a latest_result per tab; the update methods then show a tab's
// table and, for the two feature tabs, chart the selected row through eda_obj. Split, dataset and
// feature-type changes arrive through handlers that rebuild the tables before redrawing. Tables
// and explorer are made after a load without errors, so the update methods look at error_list
// first.
const char* kModule = "tarsic.dashboard.panels.overview_panel";

// A module-level name, looked up at call time so that it can be replaced.
py::object name(const char* n) { return tk::import(kModule).attr(n); }

// Typed as py::object, not py::none, so that lambdas can return it beside other objects, both arms
// of a conditional agree, and a variable that starts with it can take a chart later.
py::object none() { return py::none(); }

py::list texts(std::initializer_list<const char*> items) {
  py::list out;
  for (const char* s : items) out.append(py::str(s));
  return out;
}

// Acts on the output area being filled at the time, so it belongs inside an in_area body. With
// wait set, the old content stays until new output arrives, which spares a chart redraw the
// flicker.
void clear(bool wait = false) { name("clear_output")(py::arg("wait") = wait); }

// The rows of a frame as lists of plain cells, a missing cell as None (the
// widget messages are strict JSON, which has no NaN).
py::list table_rows(py::handle frame) {
  // The cast to object has to come before the replacement: a float column cannot hold None and
  // would keep NaN.
  py::object f = py::reinterpret_borrow<py::object>(frame).attr("astype")("object");
  f = f.attr("where")(f.attr("notna")(), py::none());
  return f.attr("values").attr("tolist")();
}

// "<value>: <whole count>" for each present value of column `top`, NaN where it is missing.
py::object top_cells(py::handle frame, const std::string& top) {
  py::object f = py::reinterpret_borrow<py::object>(frame);
  // The value column and its count column are paired by name: "top1" goes with "top1-counts".
  py::object values = f[py::str(top)], counts = f[py::str(top + "-counts")];
  py::object present = values.attr("notna")();
  // Counts beside missing values may be floats with NaN, which int64 cannot hold, so the missing
  // ones become 0 first. The way through float and int64 then drops the decimals: value "red" with
  // count 12.0 reads "red: 12".
  py::object shown = values.attr("astype")("str") + py::str(": ") +
                     counts.attr("where")(present, 0).attr("astype")("float").attr("astype")("int64").attr("astype")("str");
  // Rows without a value go back to NaN here, so the 0 filled in above does not show as a count.
  return shown.attr("where")(present, tk::lookup("numpy.nan"));
}

// The top values of encoded categorical features as their category names, not codes.
py::object named_tops(py::handle ds, py::object cat) {
  // A frame without rows is handed back as it is, before any column is read.
  if (py::len(cat) == 0) return cat;
  // Features and values are matched by row position, as both lists come from the same frame.
  py::list features = cat["name"].attr("tolist")();
  for (const char* top : {"top1", "top2", "top3"}) {
    // A summary may lack some of the three columns; those are passed over, and _refresh_table
    // fills the gap later.
    if (!py::bool_(cat.attr("columns").attr("__contains__")(top))) continue;
    py::list values = cat[top].attr("tolist")();
    bool renamed = false;
    for (std::size_t i = 0; i < features.size(); ++i) {
      // A feature without category names keeps its value as it stands, so one column can mix names
      // and plain values.
      if (tk::category_names(ds, features[i]).is_none()) continue;
      // level_labels works on lists, so the single value goes in as a list of one and the first
      // label is taken out.
      py::list one;
      one.append(values[i]);
      values[i] = tk::level_labels(ds, features[i], one, one)[0];
      renamed = true;
    }
    if (!renamed) continue;
    py::dict column;
    // assign lines a Series up by index, so it has to carry the frame's own index. The object type
    // lets names and plain values stand side by side.
    column[top] = tk::lookup("pandas.Series")(values, py::arg("index") = cat.attr("index"), py::arg("dtype") = "object");
    // assign returns a new frame, so the one the caller passed in stays unchanged.
    cat = cat.attr("assign")(**column);
  }
  return cat;
}

py::object style_text(py::handle self) {
  // The height is turned into text for the style: a flex_height of 240 gives "max-height:240px;
  // overflow-y:auto", and a longer table scrolls inside its card.
  py::object h = self.attr("flex_height")(py::arg("cols") = 2, py::arg("rows") = 2, py::arg("ratio") = 0.3);
  return py::str("max-height:" + std::string(py::str(h)) + "px; overflow-y:auto");
}

// Shows the loading errors in the table area; true when there are any.
bool show_loading_errors(py::handle self) {
  // Reads the list kept by the constructor or the last dataset change and does not look for new
  // errors. Callers return at once on true, since the table attributes may not exist yet.
  py::list errors = py::list(self.attr("error_list"));
  if (errors.size() == 0) return false;
  in_area(self.attr("plot_out"), [] { clear(); });
  in_area(self.attr("table_out"), [&] {
    clear();
    for (auto w : errors) name("display")(w);
  });
  return true;
}

// The top-bar widgets: the register button first, then the feature-type radio.
py::list top_widgets(py::handle self, py::handle change_type) {
  // The radio is made for the dataset held at this moment, so dataset_change has to call this
  // again after a load.
  py::object radio = name("type_change_radio")(py::arg("ds") = self.attr("ds"), py::arg("type_change_func") = change_type);
  py::object btn = name("register_btn_popup")(py::arg("experiment") = self.attr("experiment").attr("name"),
                                              py::arg("register_func") = self.attr("register_test_general"));
  py::list out;
  out.append(btn);
  out.append(radio);
  return out;
}

// A dataset change: load it, renew the split choices, top-bar widgets,
// explorer and tables, then redraw.
void dataset_change(py::handle p, py::handle data, py::handle change_type) {
  // None means there is nothing to load; the steps below then run on the dataset already held.
  py::object registered = p.attr("get_registered_data_name")(data);
  if (!registered.is_none()) p.attr("load_experiment_data")(py::arg("name") = registered);
  // a selection without data shows why instead of tables
  p.attr("error_list") = p.attr("get_loading_error")();
  if (py::len(p.attr("error_list")) > 0) {
    tarsic_panels::show_errors(p, p.attr("error_list"));
    return;
  }
  // The new choice of split has to be set before _refresh_table, which reads it from data_select.
  // An empty list leaves the choice at None.
  py::list splits = py::list(p.attr("ds").attr("get_data_list")());
  py::object select = p.attr("data_select");
  select.attr("items") = splits;
  select.attr("v_model") = splits.size() ? py::object(splits[0]) : none();
  // The widget bar is found by position: the last child of the panel's first child, with the
  // custom widgets container as its own first child. A change to the navigator's layout has to be
  // followed here.
  py::object bar = p.attr("whole_panel").attr("children")[py::int_(0)].attr("children")[py::int_(-1)];
  bar.attr("children")[py::int_(0)].attr("children") = top_widgets(p, change_type);
  // the explorer is made for the dataset now shown
  p.attr("eda_obj") = name("EDA1D")(py::arg("dataset") = p.attr("ds"));
  // Tables first, then the tab: redrawing before the refresh would show the former dataset's rows.
  p.attr("_refresh_table")();
  p.attr("initialize_panel")();
}

// One chart of `feature` drawn through the explorer into plot_out; None when
// the explorer failed and the area showed its error.
py::object draw(py::handle self, py::handle feature, py::dict kwargs) {
  py::object options = none();
  py::object area = self.attr("plot_out");
  in_area(area, [&] {
    // The former chart stays in view until the new one arrives.
    clear(true);
    // The split is read at each drawing, so the explorer need not be made again when the split
    // changes.
    kwargs["dataset"] = self.attr("data_select").attr("v_model");
    options = self.attr("eda_obj").attr("run")(feature, **kwargs).attr("options");
    options["figsize"] = tarsic_panels::figure_size(self, 1, 2).dict();
    options["style"]["overflow"] = py::str("hidden");
    name("vistrel_plot")(options);
  });
  return options;
}

// The chart of row `idx` of the tab's frame, kept as the tab's latest result.
void update_plot(py::handle self, const char* tab, const char* frame_attr, py::handle idx) {
  py::object frame = self.attr(frame_attr);
  // With no feature of this kind there is no row to look up: the chart area is emptied and the
  // tab's result stays.
  if (py::len(frame) == 0) {
    in_area(self.attr("plot_out"), [] { clear(); });
    return;
  }
  // loc looks rows up by label. The frames come from reset_index, so labels equal row positions,
  // and the table's row 3 is label 3 here. A frame sorted or filtered without a new index would
  // chart the wrong feature.
  py::object feature = frame.attr("loc")[py::make_tuple(idx, "name")];
  py::object options = none();
  if (std::string(tab) == "numerical") {
    // The plot type is read at each call. A kind other than these two leaves options at None, and
    // the function then stops below.
    py::object kind = self.attr("param_dict")["numerical"]["plot_type"]["output"];
    if (kind.equal(py::str("Histogram"))) options = self.attr("_plot_hist")(feature);
    else if (kind.equal(py::str("Density"))) options = self.attr("_plot_density")(feature);
  } else {
    options = self.attr("_plot_bar")(feature);
  }
  // no chart drawn: the tab keeps the result it had
  if (options.is_none()) return;
  py::dict entry = self.attr("switch_dict")[tab];
  // The chart goes into a copy, so anyone still holding the former latest_result keeps it
  // unchanged.
  py::object result = tk::lookup("copy.deepcopy")(entry["latest_result"]);
  result.attr("options") = options;
  py::object inputs = result.attr("inputs");
  // A result without inputs gets a dict first, so that the feature can be noted.
  if (inputs.is_none()) {
    inputs = py::dict();
    result.attr("inputs") = inputs;
  }
  inputs["feature"] = feature;
  entry["latest_result"] = result;
}

void update_tab(py::handle self, const char* table, const char* plot) {
  if (show_loading_errors(self)) return;
  py::object t = self.attr(table);
  in_area(self.attr("table_out"), [&] {
    clear();
    name("display")(t);
  });
  // The selected row lives in the table widget, so coming back to a tab charts the row chosen
  // there before. _refresh_table makes new widgets, which start at row 0 again.
  self.attr(plot)(t.attr("selected_idx"));
}

void build_tab(py::handle self, const char* key, bool with_plot, const char* update) {
  py::dict entry = self.attr("switch_dict")[key];
  // The cards are built once, but the update runs at each showing: the tabs' cards wrap the same
  // two output areas, which may still hold another tab's content.
  if (py::len(entry["output_area"]) == 0) {
    py::list cards;
    cards.append(self.attr("display_card")(self.attr("table_out"), py::arg("lg") = 12));
    if (with_plot)
      cards.append(self.attr("display_card")(self.attr("plot_out"), py::arg("lg") = 12, py::arg("padding_x") = true,
                                             py::arg("padding_y") = false));
    py::list area;
    area.append(name("v").attr("Row")(py::arg("children") = cards));
    entry["output_area"] = area;
  }
  self.attr(update)();
}

py::dict default_settings() {
  py::module_ b = py::module_::import("builtins");
  py::dict plot_type, bins, control, range, numerical, all;
  // Ties the bins setting to the "Histogram" choice; the density chart passes no bins to the
  // explorer.
  control["bins"] = texts({"Histogram"});
  plot_type["default"] = "Histogram";
  plot_type["type"] = b.attr("str");
  plot_type["info"] = texts({"Histogram", "Density"});
  plot_type["label"] = "Plot Type";
  plot_type["control"] = control;
  // The lowest value 0 is left out by the bounds below, so whole numbers from 1 to 100 remain,
  // with 10 as the default.
  range["step"] = 1;
  range["min"] = 0;
  range["max"] = 100;
  bins["default"] = "10";
  bins["type"] = b.attr("int");
  bins["info"] = range;
  bins["label"] = "n_bins";
  bins["bounds"] = "(]";  // a histogram needs a bin at least
  numerical["plot_type"] = plot_type;
  numerical["bins"] = bins;
  all["numerical"] = numerical;
  // These tabs have no settings, but their empty entries give param_dict the same keys as
  // switch_dict.
  all["categorical"] = py::dict();
  all["overall"] = py::dict();
  return all;
}

}  // namespace

PYBIND11_MODULE(overview_panel, m) {
  m.doc() = "The data summary panel.";
  // name() looks things up among these attributes, so one dropped here fails at the call that uses
  // it, not at import.
  m.attr("pd") = tk::import("pandas");
  m.attr("v") = tk::import("ipyvuetify");
  m.attr("Output") = tk::lookup("ipywidgets.Output");
  m.attr("display") = tk::lookup("IPython.display.display");
  m.attr("clear_output") = tk::lookup("IPython.display.clear_output");
  m.attr("vistrel_plot") = tk::lookup("vistrel.vistrel_plot");
  m.attr("BasePanel") = tk::lookup("tarsic.dashboard.panels.base.BasePanel");
  m.attr("EDA1D") = tk::lookup("tarsic.data.exploration.eda1d.EDA1D");
  m.attr("TarsicSimpleTable") = tk::lookup("tarsic.dashboard.custom_widgets.table.TarsicSimpleTable");
  m.attr("TarsicRowSelectableTable") = tk::lookup("tarsic.dashboard.custom_widgets.table.TarsicRowSelectableTable");
  for (const char* f : {"type_change_radio", "register_btn_popup", "custom_widgets_container"})
    m.attr(f) = tk::import("tarsic.dashboard.panels.component").attr(f);

  // Event handlers: closures over the panel made by show_panel and _refresh_table.
  py::object switch_btn = tk::function(
      "switch_btn", {tk::arg("panel"), tk::arg("widget"), tk::arg("event"), tk::arg("data")},
      [](tk::Call& k) {
        py::object p = k["panel"];
        tarsic_data_panels::guarded(p, [&] { p.attr("switch_tab_general")(k["data"]); });
        return none();
      },
      "Shows the tab chosen in the tab bar.");
  py::object connect_data = tk::function(
      "connect_data", {tk::arg("panel"), tk::arg("widget"), tk::arg("event"), tk::arg("data")},
      [](tk::Call& k) {
        py::object p = k["panel"];
        tarsic_data_panels::guarded(p, [&] {
          // The refresh reads the new split from data_select, so the tab shown next gets the new
          // tables.
          p.attr("_refresh_table")();
          p.attr("initialize_panel")();
        });
        return none();
      },
      "A split change: the tables of the new split, then the panel's tab again.");
  py::object change_type = tk::function(
      "change_type", {tk::arg("panel"), tk::arg("widget"), tk::arg("event"), tk::arg("data")},
      [](tk::Call& k) {
        py::object p = k["panel"];
        tarsic_data_panels::guarded(p, [&] {
          // The refresh is handed over as a callback, to be run by change_feature_type as part of
          // the change.
          tarsic_data_panels::change_feature_type(p.attr("ds"), py::str(k["widget"].attr("name")), py::str(k["data"]),
                                                  [&] { p.attr("_refresh_table")(); });
          // The tab index follows the order of the tabs in __init__: 0 overall, 1 numerical, 2
          // categorical. An empty dict is treated as the first tab. Tabs put in another order need
          // these numbers changed as well.
          py::object at = p.attr("selected_item").attr("v_model");
          if (at.equal(py::int_(2))) p.attr("_update_categorical")();
          else if (at.equal(py::int_(0)) || at.equal(py::dict())) p.attr("_update_overall")();
          else p.attr("_update_numerical")();
        });
        return none();
      },
      "A feature-type change: record it, rebuild the tables and redraw the tab in view.");
  py::object connect_dataset = tk::function(
      "connect_dataset",
      {tk::arg("panel"), tk::arg("change_type"), tk::arg("widget"), tk::arg("event"), tk::arg("data")},
      [](tk::Call& k) {
        py::object p = k["panel"];
        tarsic_data_panels::guarded(p, [&] { dataset_change(p, k["data"], k["change_type"]); });
        return none();
      },
      "A dataset change: load it, renew the split choices, top-bar widgets, explorer and tables, then redraw.");
  py::object click_row = tk::function(
      "click_row", {tk::arg("panel"), tk::arg("table"), tk::arg("plot"), tk::arg("data")},
      [](tk::Call& k) {
        py::object p = k["panel"];
        tarsic_data_panels::guarded(p, [&] {
          // The selection is stored before drawing, so a later update of the tab charts the same
          // row. Table and plot arrive as attribute names, so the panel's present table is the one
          // changed.
          p.attr(py::str(k["table"])).attr("selected_idx") = k["data"];
          p.attr(py::str(k["plot"]))(k["data"]);
        });
        return none();
      },
      "A row click: select the row and chart its feature.");
  for (auto f : {switch_btn, connect_data, change_type, connect_dataset, click_row})
    tk::place(f, kModule, std::string(py::str(f.attr("__name__"))));

  tk::Class c(m, "OverviewPanel", py::make_tuple(m.attr("BasePanel")));
  c.doc("Panel for data summary");
  c.attr("_on_setting_change",
         py::staticmethod(tarsic_data_panels::setting_change(kModule, "OverviewPanel._on_setting_change")));

  c.def("__init__", tarsic_data_panels::constructor_params(), [](tk::Call& k) {
    py::object s = k.self();
    tarsic_data_panels::init_base(name("BasePanel"), k);
    // The two selects come before the tables, because _refresh_table takes the split from
    // data_select.
    s.attr("get_dataset_select")();
    s.attr("data_select") = s.attr("get_data_select")();
    if (k.none("param_dict")) {
      s.attr("param_dict") = default_settings();
      s.attr("sort_out_param")();
    }
    py::dict tabs;
    using tarsic_panels::tab_entry;
    tabs["overall"] = tab_entry("Overall", s.attr("_overall_panel"), s.attr("_update_overall"), "mdi-grid");
    tabs["numerical"] = tab_entry("Numeric", s.attr("_numerical_panel"), s.attr("_update_numerical"),
                                  "mdi-alpha-n-box-outline");
    tabs["categorical"] = tab_entry("Categorical", s.attr("_categorical_panel"), s.attr("_update_categorical"),
                                    "mdi-alpha-c-box-outline");
    // The tab table and both output areas have to exist before the refresh below, which writes
    // into them.
    s.attr("switch_dict") = tabs;
    s.attr("table_out") = name("Output")();
    s.attr("plot_out") = name("Output")();
    s.attr("error_list") = s.attr("get_loading_error")();
    // With loading errors the panel stays without explorer and tables; dataset_change makes them
    // after a load that works.
    if (py::len(s.attr("error_list")) > 0) return none();
    s.attr("eda_obj") = name("EDA1D")(py::arg("dataset") = s.attr("ds"));
    s.attr("_refresh_table")();
    return none();
  });

  c.def("_overall_panel", {}, [](tk::Call& k) {
    build_tab(k.self(), "overall", false, "_update_overall");
    return none();
  }, "Builds the Overall tab once, then redraws it.");
  c.def("_numerical_panel", {}, [](tk::Call& k) {
    build_tab(k.self(), "numerical", true, "_update_numerical");
    return none();
  }, "Builds the Numeric tab once, then redraws it.");
  c.def("_categorical_panel", {}, [](tk::Call& k) {
    build_tab(k.self(), "categorical", true, "_update_categorical");
    return none();
  }, "Builds the Categorical tab once, then redraws it.");

  c.def("_update_overall", {}, [](tk::Call& k) {
    py::object s = k.self();
    if (show_loading_errors(s)) return none();
    // The chart area is shared, so a chart left by another tab is cleared here.
    in_area(s.attr("plot_out"), [] { clear(); });
    in_area(s.attr("table_out"), [&] {
      clear();
      name("display")(s.attr("overall_table"));
    });
    return none();
  }, "Shows the overall table and an empty chart area.");
  c.def("_update_numerical", {}, [](tk::Call& k) {
    update_tab(k.self(), "numerical_table", "_update_numerical_plot");
    return none();
  }, "Shows the numerical table and the chart of its selected row.");
  c.def("_update_categorical", {}, [](tk::Call& k) {
    update_tab(k.self(), "categorical_table", "_update_categorical_plot");
    return none();
  }, "Shows the categorical table and the chart of its selected row.");

  c.def("_update_numerical_plot", {tk::arg("feature_idx")}, [](tk::Call& k) {
    update_plot(k.self(), "numerical", "numerical_table_pd", k["feature_idx"]);
    return none();
  }, "Charts the numerical feature of a row as the plot type says and keeps it as the tab's result.");
  c.def("_update_categorical_plot", {tk::arg("feature_idx")}, [](tk::Call& k) {
    update_plot(k.self(), "categorical", "categorical_table_pd", k["feature_idx"]);
    return none();
  }, "Charts the categorical feature of a row and keeps it as the tab's result.");

  c.def("_plot_hist", {tk::arg("chosen_feature")}, [](tk::Call& k) {
    py::object s = k.self();
    py::dict kw;
    kw["plot_type"] = "histogram";
    // The bin count is read at each drawing, so a changed setting takes effect with the next
    // chart.
    kw["bins"] = s.attr("param_dict")["numerical"]["bins"]["output"];
    return draw(s, k["chosen_feature"], kw);
  }, "Draws the histogram of a numerical feature into the chart area; returns its options.");
  c.def("_plot_density", {tk::arg("chosen_feature")}, [](tk::Call& k) {
    py::dict kw;
    kw["plot_type"] = "density";
    return draw(k.self(), k["chosen_feature"], kw);
  }, "Draws the density curve of a numerical feature into the chart area; returns its options.");

  c.def("_refresh_table", {}, [click_row](tk::Call& k) {
    py::object s = k.self();
    py::object split = s.attr("data_select").attr("v_model");
    // Each call asks the dataset for a new summary of the split fixed above.
    auto summary = [&] { return s.attr("ds").attr("summary")(py::arg("dataset") = split); };
    py::object result = summary();
    py::object tables = result.attr("table");
    // as objects, so that counts stay whole numbers beside the shares
    py::object overview = tables["summary"].attr("astype")("object").attr("T").attr("reset_index")();
    for (auto kv : py::reinterpret_borrow<py::dict>(s.attr("switch_dict"))) {
      std::string key = py::str(kv.first);
      // Each tab gets its own copy, so that replacing the table here, or the chart in update_plot,
      // does not reach the other tabs.
      py::object copy = tk::lookup("copy.deepcopy")(result);
      if (key == "overall") {
        copy.attr("table") = overview.attr("copy")();
      } else {
        // The tab's key is also the name of its table in the summary. A missing or empty table is
        // stored as None.
        py::object t = tables.attr("get")(py::str(key));
        copy.attr("table") = (t.is_none() || py::len(t) == 0) ? none() : t.attr("reset_index")();
      }
      py::reinterpret_borrow<py::dict>(kv.second)["latest_result"] = copy;
    }
    s.attr("overall_table") = name("TarsicSimpleTable")(py::arg("desserts") = table_rows(overview),
                                                        py::arg("headers") = texts({"Attribute", "Count"}));
    // the frames take a moment on wide data: the chart area says so meanwhile
    in_area(s.attr("plot_out"), [&] {
      clear();
      name("display")(s.attr("circular_progress"));
    });
    s.attr("numerical_table_pd") = summary().attr("table")["numerical"].attr("reset_index")();
    // Codes become names before the counts are joined on below, since top_cells turns the values
    // into text.
    py::object cat = named_tops(s.attr("ds"), summary().attr("table")["categorical"].attr("reset_index")());
    auto has = [](py::handle frame, const std::string& col) {
      return py::bool_(frame.attr("columns").attr("__contains__")(py::str(col))).cast<bool>();
    };
    py::dict added;
    if (py::len(cat) > 0) {
      for (const char* n : {"1", "2", "3"}) {
        std::string top = std::string("top") + n;
        // A missing top column becomes a single NaN, which assign spreads over the rows.
        added[py::str("new_" + top)] = has(cat, top) ? top_cells(cat, top) : tk::lookup("numpy.nan");
      }
    } else {
      // With no rows there are no texts to build, so the columns are just renamed and absent ones
      // added. Both branches end with new_top1 to new_top3, which the selection below requires.
      py::dict relabel;
      for (const char* n : {"1", "2", "3"}) relabel[py::str(std::string("top") + n)] = py::str(std::string("new_top") + n);
      cat = cat.attr("rename")(py::arg("columns") = relabel);
      for (const char* n : {"new_top1", "new_top2", "new_top3"})
        if (!has(cat, n)) added[n] = tk::lookup("numpy.nan");
    }
    // assign, not item assignment: pandas takes a frame set from C for a chained one
    if (py::len(added) > 0) cat = cat.attr("assign")(**added);
    // The whole frame is kept under its own column names, because update_plot reads "name"; the
    // renamed view goes to the widget.
    s.attr("categorical_table_pd") = cat;

    // Headers and columns are matched by position, so the two lists must keep the same length and
    // order: "25%" is shown as Q1 and "median" as Q2.
    py::list num_headers = texts({"Feature", "Missing", "Min", "Q1", "Q2", "Mean", "Q3", "Max"});
    py::list num_cols = texts({"name", "missing", "min", "25%", "median", "mean", "75%", "max"});
    py::dict digits;
    // Rounding is for display: 0.123456 is shown as 0.1235, while numerical_table_pd keeps the
    // full value. The missing counts are not rounded.
    for (const char* col : {"min", "25%", "median", "mean", "75%", "max"}) digits[col] = 4;
    py::object num = s.attr("numerical_table_pd")[num_cols].attr("round")(digits);
    num.attr("columns") = num_headers;
    py::list cat_headers = texts({"Feature", "Missing", "Unique", "Top1", "Top2", "Top3"});
    // Taken as a copy, so the new headers do not rename the columns of the kept frame.
    py::object cat_view = cat[texts({"name", "missing", "unique", "new_top1", "new_top2", "new_top3"})].attr("copy")();
    cat_view.attr("columns") = cat_headers;
    // Takes away the progress circle now that the frames are ready.
    in_area(s.attr("plot_out"), [] { clear(); });

    py::object style = style_text(s);
    // Makes a table widget with its first row selected and stores it under the given attribute.
    // The click handler is bound to the names of table and plot method, so the pair passed here
    // has to belong to the same tab.
    auto selectable = [&](py::handle frame, py::list headers, const char* table, const char* plot) {
      py::object t = name("TarsicRowSelectableTable")(py::arg("desserts") = table_rows(frame), py::arg("headers") = headers,
                                                      py::arg("selected_idx") = 0, py::arg("style_") = style);
      s.attr(table) = t;
      py::object click = tk::closure(click_row, py::make_tuple(s, table, plot));
      t.attr("on_click")(click);
      return click;
    };
    s.attr("click_numerical") = selectable(num, num_headers, "numerical_table", "_update_numerical_plot");
    s.attr("click_categorical") = selectable(cat_view, cat_headers, "categorical_table", "_update_categorical_plot");
    return none();
  }, "Rebuilds the tables and the tabs' results from the summary of the current split.");

  c.def("_plot_bar", {tk::arg("chosen_feature")}, [](tk::Call& k) {
    // No plot type is passed, so the explorer's own choice for the feature applies.
    return draw(k.self(), k["chosen_feature"], py::dict());
  }, "Draws the bar chart of a categorical feature into the chart area; returns its options.");

  c.def("show_panel", {}, [switch_btn, connect_data, change_type, connect_dataset](tk::Call& k) {
    py::object s = k.self();
    // Made first because two places need it: the radio in the top bar, and the dataset handler
    // that rebuilds that radio.
    py::object on_type = tk::closure(change_type, py::make_tuple(s));
    py::object container = name("custom_widgets_container")(top_widgets(s, on_type));
    py::list selects;
    selects.append(s.attr("dataset_select"));
    selects.append(s.attr("data_select"));
    py::list custom;
    custom.append(container);
    s.attr("panel_template")(s.attr("navigator")(py::arg("title") = "Data Summary", py::arg("select_list") = selects,
                                                 py::arg("tab_area") = true, py::arg("custom_widgets") = custom));
    // Errors found by the constructor are shown once the template has been assembled.
    if (py::len(s.attr("error_list")) > 0) tarsic_panels::show_errors(s, s.attr("error_list"));
    s.attr("change_type") = on_type;
    // The handlers are stored on the panel as well as bound to the selects, so they can be reached
    // and called from there.
    s.attr("switch_btn") = tk::closure(switch_btn, py::make_tuple(s));
    s.attr("connect_dataset") = tk::closure(connect_dataset, py::make_tuple(s, on_type));
    s.attr("connect_data") = tk::closure(connect_data, py::make_tuple(s));
    s.attr("selected_item").attr("on_event")("change", s.attr("switch_btn"));
    s.attr("dataset_select").attr("on_event")("change", s.attr("connect_dataset"));
    s.attr("data_select").attr("on_event")("change", s.attr("connect_data"));
    return py::object(s.attr("whole_panel"));
  }, "Assembles the panel and connects its handlers; returns the widget tree.");

  c.finish();
}
