// The multivariate exploration panel: correlation heatmap, PCA loadings and
// scatter, UMAP scatter of one dataset split.
#include "explore_panel.hpp"

#include <algorithm>
#include <cstdint>

namespace py = pybind11;
namespace tk = tarsic::tk;
namespace ex = tarsic_panels::explore;

namespace {

// Defines the Python panel that draws a correlation heatmap, a PCA tab and a UMAP tab for one
// dataset split. The constructor fills the settings, output areas and tab table (switch_dict);
// panel methods build the cards, and update methods compute, draw and store latest_result for
// registration. PCA and UMAP runs stay on the panel and are reused while their parameters and
// run_key match, so a new axis or colour redraws without a new run. A dataset change raises
// _dataset_loads, which retires the kept runs, and resets umap_sign, which puts off the next UMAP
// drawing.
const ex::Names names{"tarsic.dashboard.panels.multivar_panel"};

// Gives the Python type object itself, such as int or float, which the settings rows store under
// "type".
py::object builtin(const char* name) { return tk::import("builtins").attr(name); }

// Callers add optional keys such as "control", "bounds" or "hide" to the returned dict afterwards,
// so each call has to hand out a dict of its own.
py::dict setting_row(py::object def, py::object type, py::object info, const char* label) {
  py::dict row;
  row["default"] = def;
  row["type"] = type;
  row["info"] = info;
  row["label"] = label;
  return row;
}

py::dict number_range(double step, int lo, int hi) {
  py::dict d;
  // A step of exactly 1 goes in as a Python int; taken from the double it would be the float 1.0.
  // So number_range(1, 1, 20) gives step 1 and number_range(0.01, 0, 1) gives step 0.01.
  if (step == 1.0) d["step"] = 1;
  else d["step"] = step;
  d["min"] = lo;
  d["max"] = hi;
  return d;
}

// One projection tab's settings: five axis choices whatever the component count.
py::dict projection_settings(const char* prefix, py::handle cols, bool neighbours) {
  // With prefix "PC" the names run from PC1 to PC5, with "C" from C1 to C5, and the first three
  // are the defaults of X, Y and Z. draw_scatter must be given the same prefix, since it passes it
  // to ex::axis_index along with the chosen name.
  py::list axes;
  for (int i = 1; i <= 5; ++i) axes.append(py::str(std::string(prefix) + std::to_string(i)));
  py::object str = builtin("str");
  py::dict t;
  t["feature_x"] = setting_row(axes[0], str, axes, "Coordinate-X");
  // Y and Z take their own copies of the list, so an edit to the choices of one axis does not
  // reach the others.
  t["feature_y"] = setting_row(axes[1], str, py::list(axes), "Coordinate-Y");
  t["feature_z"] = setting_row(axes[2], str, py::list(axes), "Coordinate-Z");
  // "None" is text here, one of the choices, not Python's None; the dataset handler resets the
  // colour to the same text.
  t["feature_color"] = setting_row(py::str("None"), str, ex::choices_with_none(cols), "Color");
  py::dict method = setting_row(py::str("Random"), str, py::list(py::make_tuple("Random", "None")), "Sampling Method");
  py::dict ctl;
  ctl["sample_size"] = py::list(py::make_tuple("Random"));
  method["control"] = ctl;
  t["sample_method"] = method;
  // Defaults are text even for numbers, with the Python type beside them. The default 0.01 stands
  // for one row in a hundred.
  t["sample_size"] = setting_row(py::str("0.01"), builtin("float"), number_range(0.01, 0, 1), "Sampling Proportion");
  t["sample_size"]["bounds"] = "(]";  // a share of no rows draws nothing
  // Up to 20 components may be asked for while the axis lists stay at five names;
  // usable_components may lower the number before a run.
  t["n_components"] = setting_row(py::str("5"), builtin("int"), number_range(1, 1, 20), "Num of Components");
  if (neighbours) {
    // The range starts at 1 but the open lower bound leaves that out, so whole numbers from 2 to
    // 50 remain.
    py::dict nn = setting_row(py::str("10"), builtin("int"), number_range(1, 1, 50), "Num of Neighbors");
    nn["hide"] = true;
    nn["bounds"] = "(]";  // UMAP takes two neighbours at least
    t["n_neighbors"] = nn;
  }
  return t;
}

// The pixel size of a card spanning the row (cols 1) or of one of two side by side.
py::object figsize(py::handle self, int cols) { return tarsic_panels::figure_size(self, cols).dict(); }

// The loadings drawn whole in their card: below the title, the heatmap over the
// variance bars, each leaving room for its axis names; with the colour scale
// hidden the heatmap no longer needs the card's right edge.
void fit_loadings(py::handle options) {
  py::object grids = options.attr("get")("grid");
  // Anything but a list of two grids is left as it came, because the grids are then picked by
  // position: 0 for the bars, 1 for the heatmap.
  if (!py::isinstance<py::list>(grids) || py::len(grids) != 2) return;
  auto place = [](py::handle grid, const char* top, const char* height) {
    grid["left"] = "10%";
    grid["width"] = "85%";
    grid["top"] = top;
    grid["height"] = height;
  };
  // The bars cover 66% to 91% of the height and the heatmap 8% to 58%, which leaves 8% between
  // them and 9% at the bottom for axis names. Across, 10% plus 85% leaves 5% at the right edge. A
  // change to one number means checking these sums again.
  place(grids[py::int_(0)], "66%", "25%");  // the bars, their "Components" name below them
  place(grids[py::int_(1)], "8%", "50%");   // the heatmap, under the title
}

// A 3-D scatter drawn whole in its card: its box centred below the title and seen
// from far enough that its axis labels stay inside the card, whose height (the
// same for both card widths) or half-row width would cut them.
void fit_scatter(py::handle options) {
  py::object grid = options.attr("get")("grid3D");
  if (!py::isinstance<py::dict>(grid)) return;
  // Top and height add up to 100%, so the box reaches from below the title to the lower edge of
  // the card.
  grid["top"] = "6%";
  grid["height"] = "94%";
  py::object view = grid.attr("get")("viewControl");
  // A view that is already there keeps its other entries. Where there is none, a new dict is
  // attached to the grid first, so that the distance written below ends up in the chart.
  if (!py::isinstance<py::dict>(view)) {
    view = py::dict();
    grid["viewControl"] = view;
  }
  view["distance"] = 320;
}

// No more components than the features a projection can use (mixed ones take no part).
py::object usable_components(py::handle ds, py::handle requested) {
  long long usable = 0;
  // With four numerical, two categorical and one mixed feature usable becomes 6: a request for 10
  // components gives 6, a request for 5 stays 5.
  for (auto t : ds.attr("all_feature_types")) {
    std::string type = py::str(t);
    if (type == "numerical" || type == "categorical") ++usable;
  }
  long long n = requested.cast<long long>();
  // With no usable feature the request goes through unchanged instead of becoming 0. Callers
  // compare and keep this lowered number, so going from 10 to 12 on six usable features starts no
  // new run.
  return py::int_(usable > 0 ? std::min(n, usable) : n);
}

// What ties a kept projection run to its data: the split and the dataset load.
py::object run_key(py::handle self) {
  // Two datasets can both have a split of the same name, so the split alone would let a run on the
  // former dataset pass for one on the new. The load counter tells them apart.
  return py::make_tuple(self.attr("data_select").attr("v_model"), self.attr("_dataset_loads"));
}

// The scatter of a kept projection run, drawn in `area`; None when it failed there.
py::object draw_scatter(py::handle self, const char* tab, const char* prefix, const char* method_name, py::handle view,
                        py::handle result, py::handle area, int cols) {
  py::object options = py::none();
  tarsic_panels::in_area(area, [&] {
    names("clear_output")();
    // The row count goes in as a callable, which leaves reading ds.shape to ex::sampling.
    auto [method, size] = ex::sampling(ex::setting(self, tab, "sample_method"), ex::setting(self, tab, "sample_size"),
                                       [&] { return py::int_(self.attr("ds").attr("shape")[py::int_(0)]).cast<py::ssize_t>(); });
    // Points come from the kept run's table, while axes, colour and sampling are read from the
    // settings at this moment; that is why changing those needs no new run.
    py::object scatter = view.attr(method_name)(
        result.attr("table").attr("values"), ex::axis_index(ex::setting(self, tab, "feature_x"), prefix),
        ex::axis_index(ex::setting(self, tab, "feature_y"), prefix), ex::axis_index(ex::setting(self, tab, "feature_z"), prefix),
        py::arg("feature_color") = ex::setting(self, tab, "feature_color"), py::arg("sample_method") = method,
        py::arg("sample_size") = size);
    options = scatter.attr("options");
    options["figsize"] = figsize(self, cols);
    fit_scatter(options);
    names("vistrel").attr("vistrel_plot")(options);
  });
  // In a kernel in_area shows an error in the card and absorbs it, and options is still None if no
  // chart was made. Raising here stops the update before it replaces latest_result, so the tab
  // keeps the result it had.
  if (options.is_none())
    tk::raise(py::handle(PyExc_RuntimeError), std::string("The ") + tab + " scatter could not be drawn; its card shows why.");
  return options;
}

// A copy of a kept run's result for registration: the chart options given and
// the table's first 15 rows. The memo hands the copy those instead of copying
// the whole table and the kept charts.
py::object registrable_copy(py::handle result, py::object options) {
  py::object table = result.attr("table");
  // A table of fewer than 15 rows is taken whole, since an iloc slice stops at the end. The
  // explicit copy cuts these rows loose from the kept table.
  py::object head = table.attr("iloc")[py::slice(0, 15, 1)].attr("copy")();
  py::dict memo;
  // deepcopy looks an object up in the memo by its id, in CPython its address, and takes the entry
  // found there instead of copying. None is left out because it is one shared object: an entry for
  // it could put the chart in place of other None values in the result.
  auto replace = [&](py::handle original, py::handle by) {
    if (!original.is_none()) memo[py::int_(reinterpret_cast<std::uintptr_t>(original.ptr()))] = by;
  };
  replace(table, head);
  replace(result.attr("options"), options);
  py::object copy = names("deepcopy")(result, memo);
  // Set outright as well, because original options of None got no memo entry and would come out of
  // the copy as None.
  copy.attr("options") = options;
  copy.attr("table") = head;
  return copy;
}

// Replaces what the container held with one new register button. Used after a dataset change;
// show_panel makes the first button itself.
void show_register_button(py::handle self) {
  ex::custom_container(self).attr("children") = py::list(py::make_tuple(ex::register_button(self, names)));
}

}  // namespace

PYBIND11_MODULE(multivar_panel, m) {
  m.doc() = "The multivariate exploration panel.";
  // bound at import, looked up on the module at call time; the UMAP view is
  // imported by its update, so the panel loads without it
  ex::bind_common_names(m, {"register_btn_popup", "custom_widgets_container"});
  // The code reaches these through names(...), so an attribute dropped here fails at the first
  // call that uses it, not at import.
  m.attr("deepcopy") = tk::lookup("copy.deepcopy");
  m.attr("display") = tk::lookup("IPython.display.display");
  m.attr("PcaView") = tk::lookup("tarsic.data.exploration.pca_view.PcaView");

  // BasePanel is read from the module, so bind_common_names has to run before the class is made.
  tk::Class c(m, "MultivarPanel", py::make_tuple(m.attr("BasePanel")));
  c.doc("Panel for multivariate EDA: correlation heatmap, PCA and UMAP of a dataset split.");
  c.attr("_on_setting_change", py::staticmethod(tarsic_data_panels::setting_change(
                                     "tarsic.dashboard.panels.multivar_panel", "MultivarPanel._on_setting_change")));

  c.def("__init__", tarsic_data_panels::constructor_params(), [](tk::Call& k) {
          py::object self = k.self();
          ex::start_panel(names, k);
          // Defaults are made when the caller gave no settings. Their colour choices come from the
          // dataset's feature names, so start_panel has to come first.
          if (k.none("param_dict")) {
            py::list cols = ex::feature_names(self.attr("ds"));
            py::dict table;
            table["corr"] = py::dict();
            table["pca"] = projection_settings("PC", cols, false);
            table["umap"] = projection_settings("C", cols, true);
            self.attr("param_dict") = table;
            self.attr("sort_out_param")();
          }
          // The update methods and param_dict use these same keys, so a tab renamed here has to be
          // renamed there too.
          py::dict tabs;
          using tarsic_panels::tab_entry;
          tabs["corr"] = tab_entry("Correlation", self.attr("_corr_panel"), self.attr("_update_corr"), "mdi-grid");
          tabs["pca"] = tab_entry("PCA", self.attr("_pca_panel"), self.attr("_update_pca"), "mdi-alpha-p-box-outline");
          tabs["umap"] = tab_entry("UMAP", self.attr("_umap_panel"), self.attr("_update_umap"), "mdi-alpha-u-box-outline");
          self.attr("switch_dict") = tabs;
          for (const char* out : {"right_out", "left_out", "umap_out", "corr_out"}) self.attr(out) = names("Output")();
          // 0 means the UMAP tab has not been shown since construction or the last dataset change;
          // _umap_panel turns it into 1.
          self.attr("umap_sign") = 0;
          // None equals no component count, so the first update cannot take these blanks for a
          // kept run.
          py::dict up;
          up["n_components"] = py::none();
          up["n_neighbors"] = py::none();
          self.attr("umap_params") = up;
          py::dict pp;
          pp["n_components"] = py::none();
          self.attr("pca_params") = pp;
          for (const char* a : {"pca_obj", "pca_result", "umap_obj", "umap_result"}) self.attr(a) = py::none();
          // kept runs remember the split and the count of dataset loads they were made on
          self.attr("_dataset_loads") = 0;
          self.attr("_pca_key") = py::none();
          self.attr("_umap_key") = py::none();
          return py::object(py::none());
        });

  c.def("_corr_panel", {}, [](tk::Call& k) {
    py::object self = k.self();
    py::dict entry = self.attr("switch_dict")["corr"];
    // Cards already built are left alone, without a redraw. Later changes reach them through
    // _update_corr, which writes into the same Output widget.
    if (py::len(entry["output_area"]) > 0) return py::object(py::none());
    py::object card = self.attr("display_card")(self.attr("corr_out"), py::arg("lg") = 12, py::arg("padding_x") = true);
    py::list area;
    area.append(names("Row")(py::arg("children") = py::make_tuple(card)));
    // The area is stored after the update: if the update throws, output_area stays empty and the
    // next showing tries again.
    self.attr("_update_corr")();
    entry["output_area"] = area;
    return py::object(py::none());
  }, "Builds the correlation tab's card once and draws it.");

  c.def("_pca_panel", {}, [](tk::Call& k) {
    py::object self = k.self();
    py::dict entry = self.attr("switch_dict")["pca"];
    if (py::len(entry["output_area"]) > 0) return py::object(py::none());
    py::list area;
    // The loadings go to the left card and the scatter to the right one, as _update_pca draws
    // them.
    area.append(names("Row")(py::arg("children") = py::make_tuple(self.attr("display_card")(self.attr("left_out")),
                                                                  self.attr("display_card")(self.attr("right_out")))));
    self.attr("_update_pca")();
    entry["output_area"] = area;
    return py::object(py::none());
  }, "Builds the PCA tab's two cards once and draws them.");

  c.def("_umap_panel", {}, [](tk::Call& k) {
    py::object self = k.self();
    // the first showing after construction or a dataset change only counts:
    // the tab rule then runs the update once
    if (self.attr("umap_sign").cast<int>() == 1) self.attr("_update_umap")();
    else self.attr("umap_sign") = py::int_(self.attr("umap_sign")) + py::int_(1);
    py::dict entry = self.attr("switch_dict")["umap"];
    if (py::len(entry["output_area"]) > 0) return py::object(py::none());
    py::object card = self.attr("display_card")(self.attr("umap_out"), py::arg("lg") = 12, py::arg("padding_x") = true);
    py::list area;
    area.append(names("Row")(py::arg("children") = py::make_tuple(card)));
    entry["output_area"] = area;
    return py::object(py::none());
  }, "Builds the UMAP tab's card once; draws from its second call on.");

  // handlers, closed over the panel
  py::object switch_btn = tk::function(
      "switch_btn", {tk::arg("panel"), tk::arg("widget"), tk::arg("event"), tk::arg("data")}, [](tk::Call& k) {
        py::object self = k["panel"];
        tarsic_data_panels::guarded(self, [&] { self.attr("switch_tab_general")(k["data"]); });
        return py::object(py::none());
      });
  py::object connect_dataset = tk::function(
      "connect_dataset", {tk::arg("panel"), tk::arg("widget"), tk::arg("event"), tk::arg("data")}, [](tk::Call& k) {
        py::object self = k["panel"];
        tarsic_data_panels::guarded(self, [&] {
          // Both counters change before the load, so the kept runs no longer match run_key even if
          // loading throws.
          self.attr("umap_sign") = 0;
          self.attr("_dataset_loads") = py::int_(self.attr("_dataset_loads")) + py::int_(1);
          // A name of None skips the load, and the steps below then work on the dataset the panel
          // already holds.
          py::object name = self.attr("get_registered_data_name")(k["data"]);
          if (!name.is_none()) self.attr("load_experiment_data")(py::arg("name") = name);
          py::object ds = self.attr("ds");
          self.attr("data_select").attr("items") = ds.attr("get_data_list")();
          // Needs at least one split. The first becomes the choice and enters run_key for the
          // updates that follow.
          self.attr("data_select").attr("v_model") = ds.attr("get_data_list")()[py::int_(0)];
          show_register_button(self);
          for (const char* tab : {"pca", "umap"}) {
            // This is the row inside param_dict, not a copy, so the edits reach the settings. The
            // choices are renewed before the check below, which tests the chosen colour against
            // the new list.
            py::dict color = self.attr("param_dict")[tab]["feature_color"];
            color["default"] = "None";
            color["info"] = ex::choices_with_none(ds.attr("all_feature_names"));
            // a colour column of the dataset shown before is no choice on this one
            if (color.contains("output") && !color["output"].is_none() &&
                !py::list(color["info"]).contains(color["output"]))
              color.attr("pop")("output");
          }
          // Comes after the colour rows are changed and before the widgets are refreshed. The
          // correlation tab has no settings, so just the two projection tabs are refreshed.
          self.attr("sort_out_param")();
          self.attr("refresh_setting_widgets")("pca");
          self.attr("refresh_setting_widgets")("umap");
          self.attr("initialize_panel")();
        });
        return py::object(py::none());
      });
  py::object connect_data = tk::function(
      "connect_data", {tk::arg("panel"), tk::arg("widget"), tk::arg("event"), tk::arg("data")}, [](tk::Call& k) {
        py::object self = k["panel"];
        tarsic_data_panels::guarded(self, [&] {
          // A split change updates the three tabs whether shown or not, and the new split keeps
          // both kept runs from matching run_key. An error that leaves one update skips those
          // after it.
          self.attr("_update_corr")();
          self.attr("_update_pca")();
          self.attr("_update_umap")();
        });
        return py::object(py::none());
      });

  c.def("show_panel", {}, [switch_btn, connect_dataset, connect_data](tk::Call& k) {
    py::object self = k.self();
    py::object container = names("custom_widgets_container")(py::list(py::make_tuple(ex::register_button(self, names))));
    py::object nav = self.attr("navigator")(
        py::arg("title") = "EDA Multivariate",
        py::arg("select_list") = py::list(py::make_tuple(self.attr("dataset_select"), self.attr("data_select"))),
        py::arg("tab_area") = true, py::arg("custom_widgets") = py::list(py::make_tuple(container)));
    self.attr("panel_template")(nav);
    self.attr("initialize_panel")();
    // The closures supply the panel as first argument; the widget event supplies widget, event and
    // data.
    py::tuple me = py::make_tuple(self);
    self.attr("selected_item").attr("on_event")("change", tk::closure(switch_btn, me));
    self.attr("dataset_select").attr("on_event")("change", tk::closure(connect_dataset, me));
    self.attr("data_select").attr("on_event")("change", tk::closure(connect_data, me));
    return py::object(self.attr("whole_panel"));
  }, "Assembles the panel, shows the first tab, binds the handlers and returns the widget tree.");

  c.def("_update_corr", {}, [](tk::Call& k) {
    py::object self = k.self();
    py::object area = self.attr("corr_out");
    if (ex::shows_loading_errors(self, names, {area})) return py::object(py::none());
    py::object result = self.attr("ds").attr("corr_view")(py::arg("dataset") = self.attr("data_select").attr("v_model"));
    // Stored before drawing, so the result can be registered even when the drawing fails. No run
    // is kept for this tab: the view is computed at each update.
    self.attr("switch_dict")["corr"]["latest_result"] = result;
    py::object options = result.attr("options");
    options["visualMap"]["itemHeight"] = names("vistrel").attr("plot").attr("utils").attr("get_itemheight")(
        py::arg("top") = options["grid"]["top"], py::arg("bottom") = "20%", py::arg("height") = self.attr("flex_height")());
    options["figsize"] = figsize(self, 1);
    tarsic_panels::in_area(area, [&] {
      names("clear_output")();
      names("vistrel").attr("vistrel_plot")(options);
    });
    return py::object(py::none());
  }, "Draws the correlation heatmap of the chosen split and keeps its result.");

  c.def("_update_pca", {}, [](tk::Call& k) {
    py::object self = k.self();
    py::object left = self.attr("left_out"), right = self.attr("right_out");
    if (ex::shows_loading_errors(self, names, {left, right})) return py::object(py::none());
    py::object ds = self.attr("ds");
    py::object n = usable_components(ds, ex::setting(self, "pca", "n_components"));
    py::object key = run_key(self);
    // Both the component count and the run key have to match. On the first update the count is
    // still None, so a run follows.
    bool reuse = py::object(self.attr("pca_params")["n_components"]).equal(n) && py::object(self.attr("_pca_key")).equal(key);
    if (!reuse) {
      // The view is kept along with its result because draw_scatter calls the plotting method on
      // it.
      self.attr("pca_obj") = names("PcaView")(ds);
      self.attr("pca_result") = self.attr("pca_obj").attr("run")(py::arg("n_components") = n,
                                                                  py::arg("dataset") = self.attr("data_select").attr("v_model"));
      py::dict params;
      params["n_components"] = n;
      // Written after the run has returned: if it throws, this count and key stay unrecorded, and
      // another update with the same settings runs again.
      self.attr("pca_params") = params;
      self.attr("_pca_key") = key;
    }
    py::object result = self.attr("pca_result");
    py::object loading = result.attr("options");
    loading["visualMap"]["show"] = false;
    loading["figsize"] = figsize(self, 2);
    fit_loadings(loading);
    // An error absorbed by the left card does not end the update; the scatter is still drawn on
    // the right.
    tarsic_panels::in_area(left, [&] {
      names("clear_output")();
      names("vistrel").attr("vistrel_plot")(loading);
    });
    py::object scatter = draw_scatter(self, "pca", "PC", "visualize_pca_scatter", self.attr("pca_obj"), result, right, 2);
    // PCA registers two charts, so the options become a dict of both, where UMAP hands over its
    // one chart directly.
    py::dict charts;
    charts["loading"] = loading;
    charts["scatter"] = scatter;
    self.attr("switch_dict")["pca"]["latest_result"] = registrable_copy(result, charts);
    return py::object(py::none());
  }, "Draws the PCA loadings and scatter, reusing the kept run while components, split and dataset stay.");

  c.def("_update_umap", {}, [](tk::Call& k) {
    py::object self = k.self();
    // Imported before the card is touched, so a failing import leaves what it shows.
    py::object view_cls = py::module_::import("tarsic.data.exploration.umap_view").attr("UmapView");
    py::object area = self.attr("umap_out");
    if (ex::shows_loading_errors(self, names, {area})) return py::object(py::none());
    py::object ds = self.attr("ds");
    py::object n = usable_components(ds, ex::setting(self, "umap", "n_components"));
    py::object neighbours = ex::setting(self, "umap", "n_neighbors");
    py::object key = run_key(self);
    // This is the dict held by self.umap_params, so the writes after the run update the panel,
    // where PCA puts a new dict in place.
    py::dict params = self.attr("umap_params");
    bool reuse = py::object(params["n_components"]).equal(n) && py::object(params["n_neighbors"]).equal(neighbours) &&
                 py::object(self.attr("_umap_key")).equal(key);
    if (!reuse) {
      self.attr("umap_obj") = view_cls(ds);
      // an embedding of thousands of rows takes a while: the card says it is on its way
      tarsic_panels::in_area(area, [&] {
        names("clear_output")();
        names("display")(self.attr("circular_progress"));
      });
      // On failure the progress circle is cleared, or it would go on turning with nothing to come.
      // The error then goes on to the caller.
      try {
        self.attr("umap_result") = self.attr("umap_obj").attr("run")(
            py::arg("n_components") = n, py::arg("dataset") = self.attr("data_select").attr("v_model"),
            py::arg("n_neighbors") = neighbours);
      } catch (py::error_already_set&) {
        tarsic_panels::in_area(area, [&] { names("clear_output")(); });
        throw;
      }
      params["n_components"] = n;
      params["n_neighbors"] = neighbours;
      self.attr("_umap_key") = key;
    }
    py::object result = self.attr("umap_result");
    // Drawing clears the area first, which also removes the progress circle.
    py::object scatter = draw_scatter(self, "umap", "C", "visualize_umap_scatter", self.attr("umap_obj"), result, area, 1);
    self.attr("switch_dict")["umap"]["latest_result"] = registrable_copy(result, scatter);
    return py::object(py::none());
  }, "Draws the UMAP scatter, reusing the kept embedding while its parameters, split and dataset stay.");

  c.finish();
}
