// What the exploration panels share: drawing into an output area as a
// notebook does, the sampling and axis rules of their settings, the loading
// message of a panel without data, and the whole bivariate / 3-D panel, which
// differ only in the points listed in ViewSpec.
#pragma once

#include <tarsic_tk/toolkit.hpp>

#include "data_panels.hpp"
#include "panel_support.hpp"

#include <cmath>
#include <exception>
#include <string>
#include <utility>

namespace tarsic_panels {
namespace explore {

namespace py = pybind11;
namespace tk = tarsic::tk;

// The module-level names of a panel module, read at call time so that a
// replaced name (a fake view, a recording vistrel) is the one used.
struct Names {
  std::string module;
  py::object operator()(const char* name) const { return tk::import(module.c_str()).attr(name); }
};

// The names every exploration panel module binds at import: its widgets, the
// clear-output call, the charting package, the panel base and its components.
inline void bind_common_names(py::module_ m, std::initializer_list<const char*> components) {
  m.attr("Output") = tk::lookup("ipywidgets.Output");
  m.attr("clear_output") = tk::lookup("IPython.display.clear_output");
  m.attr("Row") = tk::lookup("ipyvuetify.Row");
  m.attr("vistrel") = tk::import("vistrel");
  for (const char* name : components) m.attr(name) = tk::import("tarsic.dashboard.panels.component").attr(name);
  m.attr("BasePanel") = tk::lookup("tarsic.dashboard.panels.base.BasePanel");
}

// The view's sampling arguments from a method setting (None: every point) and
// a proportion of the dataset's whole row count, cut toward zero; the rows
// are counted only when a sample is due.
template <class Rows>
std::pair<py::object, py::object> sampling(py::handle method, py::handle proportion, Rows rows) {
  if (method.is_none()) return {py::str("random"), py::none()};
  py::object lower = py::str(method).attr("lower")();
  double size = std::trunc(static_cast<double>(rows()) * tk::to_float(proportion));
  return {lower, py::int_(static_cast<long long>(size))};
}

// "PC3" with prefix "PC" gives 2: the text after the last prefix, less one.
inline py::object axis_index(py::handle value, const char* prefix) {
  py::list parts = py::str(value).attr("split")(prefix);
  return py::int_(py::int_(parts[py::len(parts) - 1]).cast<long long>() - 1);
}

using tarsic_panels::setting;

// A panel without data shows the base's loading message in its areas and
// draws nothing. True when it did.
inline bool shows_loading_errors(py::handle panel, const Names& names, std::initializer_list<py::handle> areas) {
  py::list errors = panel.attr("get_loading_error")();
  if (errors.empty()) return false;
  for (py::handle area : areas)
    in_area(area, [&] {
      names("clear_output")();
      tk::lookup("IPython.display.display")(*errors);
    });
  return true;
}

// Setting widgets without their own show/hide (plain selects) take the input
// widgets' class rule, so one rule decides what " d-none" means.
inline void set_shown(py::handle widget, bool shown) {
  const char* op = shown ? "show" : "hide";
  if (py::hasattr(widget, op)) widget.attr(op)();
  else tk::lookup("tarsic.dashboard.custom_widgets.TarsicNumberField").attr(op)(widget);
}

// Construction steps every exploration panel starts with: the base by keyword,
// the dataset selector (which loads `ds`) and the split selector.
inline void start_panel(const Names& names, tk::Call& k) {
  py::object self = k.self();
  tarsic_data_panels::init_base(names("BasePanel"), k);
  self.attr("get_dataset_select")();
  self.attr("data_select") = self.attr("get_data_select")();
}

// The register button of the top bar, bound to the panel's registration.
inline py::object register_button(py::handle panel, const Names& names) {
  return names("register_btn_popup")(py::arg("experiment") = panel.attr("experiment").attr("name"),
                                     py::arg("register_func") = panel.attr("register_test_general"));
}

// The container of the top bar's own widgets (register button first).
inline py::object custom_container(py::handle panel) {
  return panel.attr("whole_panel").attr("children")[py::int_(0)].attr("children")[py::int_(-1)].attr("children")[py::int_(0)];
}

inline py::object choices_with_none(py::handle names_list) {
  py::list out;
  out.append("None");
  for (auto n : names_list) out.append(n);
  return std::move(out);
}

// ------------------------------------------------------------ bivariate / 3-D

struct ViewSpec {
  const char* module;      // the panel's module path
  const char* cls;         // the panel class
  const char* doc;
  const char* view;        // module-level name of the view class
  const char* tab;         // tab key
  const char* display;     // tab display name
  const char* out;         // output area attribute
  const char* title;       // top bar title
  bool three_d;
};

inline py::object str_type() { return tk::lookup("builtins.str"); }

// The columns of the dataset the panel shows (none while it holds no data).
inline py::list feature_names(py::handle ds) {
  if (py::getattr(ds, "data", py::none()).is_none()) return py::list();
  return py::list(ds.attr("all_feature_names"));
}

// The coordinate entries of the settings table from the column names.
inline void feature_entries(py::dict table, py::handle cols, bool three_d) {
  py::list names = py::list(py::reinterpret_borrow<py::object>(cols));
  py::ssize_t n = static_cast<py::ssize_t>(names.size());
  auto at = [&](py::ssize_t i) -> py::object { return n ? py::object(names[std::min(i, n - 1)]) : py::object(py::str("")); };
  auto coordinate = [&](const char* label, py::object def) {
    py::dict row;
    row["default"] = def;
    row["type"] = str_type();
    row["info"] = names;
    row["label"] = label;
    return row;
  };
  auto set = [&](const char* key, py::dict fresh) {
    if (table.contains(key)) {
      py::dict row = table[key];
      row["default"] = fresh["default"];
      row["info"] = fresh["info"];
      // a column of the dataset shown before is no choice on this one
      if (row.contains("output") && !row["output"].is_none() && !py::list(row["info"]).contains(row["output"]))
        row.attr("pop")("output");  // sort_out_param then takes the new default
    } else {
      table[key] = fresh;
    }
  };
  set("feature_x", coordinate("Coordinate-X", at(0)));
  set("feature_y", coordinate("Coordinate-Y", three_d ? at(1) : at(n - 1)));
  if (three_d) set("feature_z", coordinate("Coordinate-Z", at(n - 1)));
  py::dict color = coordinate("Color", py::str("None"));
  color["info"] = choices_with_none(names);
  set("feature_color", color);
}

inline py::dict view_settings(py::handle cols, bool three_d) {
  py::object builtins = tk::import("builtins");
  py::dict table;
  feature_entries(table, cols, three_d);
  py::dict method;
  method["default"] = "Random";
  method["type"] = str_type();
  method["info"] = py::list(py::make_tuple("Random", "None"));
  method["label"] = "Sampling Method";
  py::dict ctl;
  ctl["sample_size"] = py::list(py::make_tuple("Random"));
  method["control"] = ctl;
  table["sample_method"] = method;
  py::dict size;
  size["default"] = "0.01";
  size["type"] = builtins.attr("float");
  py::dict range;
  range["step"] = 0.01;
  range["min"] = 0;
  range["max"] = 1;
  size["info"] = range;
  size["label"] = "Sampling Proportion";
  size["bounds"] = "(]";  // a share of no rows draws nothing
  table["sample_size"] = size;
  if (!three_d) {
    py::dict order;
    order["default"] = "2";
    order["type"] = builtins.attr("int");
    order["info"] = py::list(py::make_tuple("1", "2", "3"));
    order["label"] = "Smoother Order";
    table["smoother_order"] = order;
  }
  return table;
}

inline void define_view_panel(py::module_ m, const ViewSpec& spec) {
  const Names names{spec.module};
  const ViewSpec s = spec;
  tk::Class c(m, s.cls, py::make_tuple(m.attr("BasePanel")));
  c.doc(s.doc);
  c.attr("_on_setting_change",
         py::staticmethod(tarsic_data_panels::setting_change(s.module, std::string(s.cls) + "._on_setting_change")));
  c.def("__init__", tarsic_data_panels::constructor_params(), [s, names](tk::Call& k) {
          py::object self = k.self();
          start_panel(names, k);
          if (s.three_d) self.attr("eda_api") = names(s.view)(self.attr("ds"));
          if (k.none("param_dict")) {
            py::dict table;
            table[s.tab] = view_settings(feature_names(self.attr("ds")), s.three_d);
            self.attr("param_dict") = table;
            self.attr("sort_out_param")();
          }
          if (!s.three_d) self.attr("eda_api") = names(s.view)(self.attr("ds"));
          py::dict entry = tab_entry(s.display, self.attr("_eda_panel"), self.attr("_update_eda"), nullptr);
          entry.attr("pop")("icon");  // the one tab of the panel shows no icon
          py::dict tabs;
          tabs[s.tab] = entry;
          self.attr("switch_dict") = tabs;
          self.attr(s.out) = names("Output")();
          return py::object(py::none());
        });

  c.def("_update_eda", {}, [s, names](tk::Call& k) {
    py::object self = k.self();
    if (!s.three_d) self.attr("_hide_widgets")();
    py::object area = self.attr(s.out);
    in_area(area, [&] {
      names("clear_output")();
      py::list errors = self.attr("get_loading_error")();
      if (!errors.empty()) {
        tk::lookup("IPython.display.display")(*errors);
        return;
      }
      py::object ds = self.attr("ds");
      auto [method, size] = sampling(setting(self, s.tab, "sample_method"), setting(self, s.tab, "sample_size"),
                                     [&] { return py::len(ds.attr("data")); });
      py::dict kw;
      kw["feature_x"] = setting(self, s.tab, "feature_x");
      kw["feature_y"] = setting(self, s.tab, "feature_y");
      if (s.three_d) kw["feature_z"] = setting(self, s.tab, "feature_z");
      kw["dataset"] = self.attr("data_select").attr("v_model");
      kw["sample_size"] = size;
      kw["sample_method"] = method;
      if (!s.three_d) kw["smoother_order"] = setting(self, s.tab, "smoother_order");
      kw["feature_color"] = setting(self, s.tab, "feature_color");
      py::object result = self.attr("eda_api").attr("run")(**kw);
      self.attr("switch_dict")[s.tab]["latest_result"] = result;
      py::object options = result.attr("options");
      py::dict figsize = figure_size(self).dict();
      if (s.three_d) {
        options["figsize"] = figsize;
        options["style"]["overflow"] = "hidden";
      } else {
        options["style"]["overflow"] = "hidden";
        options["figsize"] = figsize;
      }
      py::object scale = options["visualMap"];
      if (!scale.is_none())
        scale["itemHeight"] = names("vistrel").attr("plot").attr("utils").attr("get_itemheight")(
            py::arg("top") = options[s.three_d ? "grid3D" : "grid"]["top"], py::arg("bottom") = "20%",
            py::arg("height") = self.attr("flex_height")(), py::arg("with_title") = true);
      names("vistrel").attr("vistrel_plot")(options);
    });
    return py::object(py::none());
  }, "Draws the tab's chart from its settings and keeps the view's result for registration.");

  c.def("_eda_panel", {}, [s, names](tk::Call& k) {
    py::object self = k.self();
    py::dict entry = self.attr("switch_dict")[s.tab];
    if (py::len(entry["output_area"]) > 0) return py::object(py::none());
    py::object card = self.attr("display_card")(self.attr(s.out), py::arg("lg") = 12, py::arg("padding_x") = true);
    py::object row = names("Row")(py::arg("children") = py::make_tuple(card));
    py::list area;
    area.append(row);
    if (s.three_d) {
      self.attr("_update_eda")();
      entry["output_area"] = area;
    } else {
      entry["output_area"] = area;
      self.attr("_update_eda")();
    }
    return py::object(py::none());
  }, "Builds the tab's card once and draws into it.");

  if (!s.three_d)
    c.def("_hide_widgets", {}, [s](tk::Call& k) {
      py::object self = k.self(), ds = self.attr("ds");
      py::object area = self.attr("whole_panel").attr("children")[py::int_(0)].attr("children")[self.attr("param_loc")];
      py::list kids = py::list(area.attr("children"));
      // the settings reach the area when the first showing of the tab ends;
      // show_panel applies the rule right after it
      if (kids.size() < 6) return py::object(py::none());
      auto numerical = [&](const char* key) {
        py::list cols = py::list(ds.attr("all_feature_names"));
        py::object pos = cols.attr("index")(setting(self, s.tab, key));
        return std::string(py::str(py::list(ds.attr("all_feature_types"))[pos])) == "numerical";
      };
      bool shown = !ds.attr("data").is_none() && numerical("feature_x") && numerical("feature_y");
      for (int i = 2; i <= 5; ++i) set_shown(kids[i], shown);
      return py::object(py::none());
    }, "Shows the colour, sampling and smoother settings only for two numerical features of a dataset with data.");

  // handlers: each a function of the panel and the widget event, closed over the panel
  py::object change_type = tk::function(
      "change_type", {tk::arg("panel"), tk::arg("widget"), tk::arg("event"), tk::arg("data")}, [](tk::Call& k) {
        py::object panel = k["panel"];
        tarsic_data_panels::guarded(panel, [&] {
          tarsic_data_panels::change_feature_type(panel.attr("ds"), py::str(k["widget"].attr("name")),
                                                  py::str(k["data"]), [&] { panel.attr("_update_eda")(); });
        });
        return py::object(py::none());
      });
  py::object connect_data = tk::function(
      "connect_data", {tk::arg("panel"), tk::arg("widget"), tk::arg("event"), tk::arg("data")}, [](tk::Call& k) {
        py::object panel = k["panel"];
        tarsic_data_panels::guarded(panel, [&] { panel.attr("_update_eda")(); });
        return py::object(py::none());
      });
  py::object connect_dataset = tk::function(
      "connect_dataset", {tk::arg("panel"), tk::arg("change_type"), tk::arg("widget"), tk::arg("event"), tk::arg("data")},
      [s, names](tk::Call& k) {
        py::object self = k["panel"];
        tarsic_data_panels::guarded(self, [&] {
          py::object name = self.attr("get_registered_data_name")(k["data"]);
          if (!name.is_none()) self.attr("load_experiment_data")(py::arg("name") = name);
          py::object ds = self.attr("ds");
          py::list splits = py::list(ds.attr("get_data_list")());
          self.attr("data_select").attr("items") = splits;
          self.attr("data_select").attr("v_model") = splits[0];
          py::object radio = names("type_change_radio")(py::arg("ds") = ds, py::arg("type_change_func") = k["change_type"]);
          py::object button = register_button(self, names);
          feature_entries(self.attr("param_dict")[s.tab], ds.attr("all_feature_names"), s.three_d);
          custom_container(self).attr("children") = py::list(py::make_tuple(button, radio));
          self.attr("sort_out_param")();
          self.attr("refresh_setting_widgets")(s.tab);
          self.attr("eda_api") = names(s.view)(ds);
          self.attr("initialize_panel")();
          // the split handler bound by show_panel stays: binding it again would redraw twice per change
          if (!s.three_d) self.attr("_hide_widgets")();
        });
        return py::object(py::none());
      });

  c.def("show_panel", {}, [s, names, change_type, connect_data, connect_dataset](tk::Call& k) {
    py::object self = k.self();
    py::object on_type = tk::closure(change_type, py::make_tuple(self));
    py::object radio = names("type_change_radio")(py::arg("ds") = self.attr("ds"), py::arg("type_change_func") = on_type);
    py::object button = register_button(self, names);
    py::object container = names("custom_widgets_container")(py::list(py::make_tuple(button, radio)));
    py::object nav = self.attr("navigator")(
        py::arg("title") = s.title,
        py::arg("select_list") = py::list(py::make_tuple(self.attr("dataset_select"), self.attr("data_select"))),
        py::arg("custom_widgets") = py::list(py::make_tuple(container)));
    self.attr("panel_template")(nav);
    self.attr("initialize_panel")();
    if (!s.three_d) self.attr("_hide_widgets")();
    self.attr("dataset_select").attr("on_event")("change", tk::closure(connect_dataset, py::make_tuple(self, on_type)));
    self.attr("data_select").attr("on_event")("change", tk::closure(connect_data, py::make_tuple(self)));
    return py::object(self.attr("whole_panel"));
  }, "Assembles the panel, draws the first chart, binds the handlers and returns the widget tree.");

  c.finish();
}

}  // namespace explore
}  // namespace tarsic_panels
