// The report page: every registered result of a test suite with its
// heading, data, model, inputs, table and charts, on one widget page.
#include <tarsic_tk/handed.hpp>
#include <tarsic_tk/toolkit.hpp>

#include <string>

namespace py = pybind11;
namespace tk = tarsic::tk;

namespace {

// Builds a test suite's report page as nested Vuetify widgets. show_panel loads the listed results
// from the suite by name and appends each one's heading, labelled rows, tables and charts to one
// flat list of blocks, which ends up inside a scrolling card. prepare_table turns a data frame
// into a table widget, and chart_column draws one chart option into an output area of its own. The
// constructor stores the suite, the panel height and the overflow style, and picks the chart
// width; show_panel reads them from the instance on each call, so later changes to those
// attributes take effect.
py::module_ vue() { return tk::import("ipyvuetify"); }

const char* kCol = "padding:0px; font-size:13px; font-family: Consolas,monospace;";

py::object text_col(int cols, py::object text) {
  return vue().attr("Col")(py::arg("style_") = kCol, py::arg("cols") = cols, py::arg("children") = py::make_tuple(text));
}

py::object labelled_row(const char* label, py::object text) {
  // The widths 1 and 11 fill Vuetify's grid of 12 columns, so label and text stay on one line.
  return vue().attr("Row")(py::arg("children") = py::make_tuple(text_col(1, py::str(label)), text_col(11, text)));
}

// Replaces from left to right and resumes the search after the inserted text, so a `to` that
// contains `from` cannot loop. With from "_md_S" and to "_md", "a_md_S_md_S" becomes "a_md_md_S"
// and then "a_md_md". An empty `from` would match at every position, hence the early return.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  if (from.empty()) return s;
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) s.replace(pos, from.size(), to);
  return s;
}

py::object prepare_table(py::object frame) {
  py::module_ np = tk::import("numpy");
  // The rounding below assigns into the frame, so it works on a copy and the registered result
  // keeps its full precision.
  frame = frame.attr("copy")();
  py::object numeric = frame.attr("select_dtypes")(py::arg("include") = np.attr("number")).attr("columns");
  if (py::len(numeric) > 0) frame[numeric] = frame[numeric].attr("round")(6);
  // The index becomes one or more leading columns, so that row labels show up in a widget that is
  // given only headers and row values.
  frame = frame.attr("reset_index")();
  py::list headers = py::list(frame.attr("columns"));
  py::list rows = frame.attr("values").attr("tolist")();
  py::object first = headers.size() ? py::object(headers[0]) : py::object(py::none());
  // pandas uses "level_0" for the first level of an unnamed multi-level index, or for an unnamed
  // index when a column "index" already exists. That column is dropped from the headers and from
  // each row alike; cutting only one of them would shift the values under the wrong headers.
  if (py::isinstance<py::str>(first) && std::string(py::str(first)) == "level_0") {
    headers = py::list(headers[py::slice(1, py::len(headers), 1)]);
    py::list cut;
    for (auto r : rows) cut.append(py::list(py::reinterpret_borrow<py::object>(r))[py::slice(1, py::len(r), 1)]);
    rows = cut;
  } else if (first.equal(py::make_tuple("index", ""))) {
    // With two-level columns the restored index is headed by the tuple ("index", ""), which would
    // otherwise be shown as the text of a tuple.
    headers[0] = py::str("index");
  }
  py::list labels;
  // Column names can be numbers or tuples, so each is turned into text for the widget.
  for (auto h : headers) labels.append(py::str(h));
  return tk::lookup("tarsic.dashboard.custom_widgets.table.TarsicSimpleTable")(
      py::arg("headers") = labels, py::arg("desserts") = rows, py::arg("dense") = true, py::arg("style_") = "width:100%;");
}

py::object table_row(py::object table) {
  return vue().attr("Row")(py::arg("align") = "center", py::arg("class_") = "my-2", py::arg("children") = py::make_tuple(table));
}

// One chart drawn in its own output area; an error stays in that area when the area handles it.
py::object chart_column(py::dict option, py::object width) {
  py::object out = tk::lookup("ipywidgets.Output")();
  // filled by the kernel, so an executing front end has nothing to answer
  py::object filled = tk::lookup("vistrel.render.capture.into")(out);
  // The context manager is driven by hand, as a `with` statement would do it: one __exit__ call
  // follows on the normal path and one on the error path.
  filled.attr("__enter__")();
  try {
    py::dict size;
    size["height"] = 400;
    size["width"] = width;
    // Written into the caller's option itself, as are the style and the item height below.
    option["figsize"] = size;
    py::object vm = option["visualMap"];
    if (!vm.is_none() && py::bool_(vm["show"])) {
      py::object top;
      bool with_title = true;
      // The top margin comes from the 3D grid when there is one, else from the plain grid. Only an
      // option with neither "grid3D" nor "text" is measured as having no title.
      if (option.contains("grid3D")) top = option["grid3D"]["top"];
      else if (option.contains("text")) top = option["grid"]["top"];
      else { top = option["grid"]["top"]; with_title = false; }
      vm["itemHeight"] = tk::lookup("vistrel.plot.utils.get_itemheight")(
          py::arg("top") = top, py::arg("bottom") = "20%", py::arg("height") = 400, py::arg("with_title") = with_title);
    }
    py::dict style;
    style["overflow"] = "hidden";
    option["style"] = style;
    tk::lookup("vistrel.vistrel_plot")(option);
    filled.attr("__exit__")(py::none(), py::none(), py::none());
  } catch (py::error_already_set& e) {
    // an error raised in the core may carry no traceback object: hand the area None then
    py::object value = e.value();
    py::object trace = e.trace() ? py::reinterpret_borrow<py::object>(e.trace()) : py::getattr(value, "__traceback__", py::none());
    py::object handled = filled.attr("__exit__")(e.type(), value, trace);
    // A true answer means the area has taken the error: the column is still built below, and the
    // remaining charts of the page are drawn. Otherwise the error ends show_panel.
    if (!py::bool_(handled)) throw;
  }
  py::object box = vue().attr("Html")(py::arg("tag") = "div", py::arg("style_") = "width:100%", py::arg("children") = py::make_tuple(out));
  // Half of the 12 columns from the small breakpoint up gives two charts side by side; on narrower
  // screens each takes the full row.
  return vue().attr("Col")(py::arg("class_") = "d-flex py-0", py::arg("cols") = "12", py::arg("sm") = "6",
                           py::arg("children") = py::make_tuple(box));
}

}  // namespace

PYBIND11_MODULE(report_layout, m) {
  m.doc() = "The report page of a test suite's registered results.";
  tk::Class c(m, "ReportLayout");
  c.doc("The report page: one block per registered result, with its table and charts.");

  c.def("__init__",
        {tk::arg("ts"), tk::arg("panel_height", 800).typed(tk::Type::Int), tk::arg("overflow_y", "scroll").typed(tk::Type::Str)},
        [](tk::Call& k) {
          py::object s = k.self();
          s.attr("ts") = k["ts"];
          s.attr("panel_height") = k["panel_height"];
          s.attr("overflow_y") = k["overflow_y"];
          s.attr("whole_panel") = py::none();
          // Looks only at the modules already loaded, so Colab is detected without trying to
          // import its package elsewhere.
          py::dict loaded = py::module_::import("sys").attr("modules");
          if (loaded.contains("google.colab")) {
            tk::lookup("IPython.display.display")(
                tk::lookup("ipyvue.Html")(py::arg("tag") = "span", py::arg("style_") = "display: none"));
            // show_panel passes this on as the chart width, which is therefore a number in Colab
            // and a percentage string elsewhere.
            s.attr("flex_width") = py::int_(500);
          } else {
            s.attr("flex_width") = py::str("99%");
          }
          return py::object(py::none());
        });

  c.def("show_panel", {tk::arg("component_list")}, [](tk::Call& k) {
    py::object s = k.self();
    py::object ts = s.attr("ts");
    std::string suite = py::str(ts.attr("name"));
    py::list blocks;
    for (auto entry : k["component_list"]) {
      // A bare name in the list shows both table and charts; only a dict entry can switch them
      // off.
      py::object name, result, table_flag = py::bool_(true), plot_flag = py::bool_(true);
      std::string heading;
      // Drops the last dash-separated part of a name with two or more dashes: "a-b-c" is headed
      // "a-b", while "a-b" has one dash and stays whole. Only the heading is shortened; the lookup
      // uses the full name.
      auto head = [](std::string n) {
        size_t count = 0;
        for (char ch : n) count += ch == '-';
        if (count >= 2) n = n.substr(0, n.rfind('-'));
        return n;
      };
      if (py::isinstance<py::dict>(entry)) {
        py::dict e = py::reinterpret_borrow<py::dict>(entry);
        // A dict entry must hold `name`, `display_table` and `display_plot`, since a missing key
        // raises; `run_id` may be left out and is then passed as None.
        name = e["name"];
        table_flag = e["display_table"];
        plot_flag = e["display_plot"];
        py::object run_id = e.contains("run_id") ? py::object(e["run_id"]) : py::object(py::none());
        heading = head(name.cast<std::string>());
        result = ts.attr("load_registered_test")(py::arg("name") = name, py::arg("run_id") = run_id);
        // One unknown name stops the whole page, and `whole_panel` keeps its earlier value because
        // it is assigned only at the end.
        if (result.is_none()) tk::raise(py::handle(PyExc_ValueError), "No registered testsuite " + std::string(py::str(name)));
      } else {
        name = py::reinterpret_borrow<py::object>(entry);
        result = ts.attr("load_registered_test")(py::arg("name") = name);
        if (result.is_none()) tk::raise(py::handle(PyExc_ValueError), "No registered testsuite " + std::string(py::str(name)));
        heading = head(py::str(name));
      }
      // Takes the suite's own name out of the shown data name: for suite "S", "train_md_S" is
      // shown as "train_md".
      std::string data = replace_all(py::str(result["data"]), "_md_" + suite, "_md");
      blocks.append(vue().attr("Row")(py::arg("children") = py::make_tuple(
                                          vue().attr("Html")(py::arg("tag") = "h3", py::arg("children") = py::make_tuple(heading)))));
      blocks.append(labelled_row("Data:", py::str(data)));
      blocks.append(labelled_row("Model:", py::str(result["model"])));
      blocks.append(labelled_row("Inputs:", py::str(result["inputs"])));
      py::object table = result["table"];
      if (py::bool_(table_flag) && !table.is_none()) {
        if (py::isinstance<py::dict>(table)) {
          // several tables: one per entry, headed by its key
          for (auto kv : py::reinterpret_borrow<py::dict>(table)) {
            blocks.append(vue().attr("Row")(py::arg("children") = py::make_tuple(vue().attr("Html")(
                                                py::arg("tag") = "h4", py::arg("children") = py::make_tuple(py::str(kv.first))))));
            blocks.append(table_row(prepare_table(py::reinterpret_borrow<py::object>(kv.second))));
          }
        } else {
          blocks.append(table_row(prepare_table(table)));
        }
      }
      py::list charts;
      py::object options = result["options"];
      if (py::bool_(plot_flag) && !options.is_none()) {
        py::dict opts = options;
        // A `chart_id` at the top marks a single chart rather than a dict of charts. Wrapping it
        // under a throwaway key lets the loop below treat both shapes alike; the key is not
        // displayed.
        if (opts.contains("chart_id")) {
          py::dict wrapped;
          wrapped["tmp"] = opts;
          opts = wrapped;
        }
        for (auto kv : opts) {
          py::dict option = py::reinterpret_borrow<py::dict>(kv.second);
          // The length test matters because `nested` starts true: an empty option would otherwise
          // count as nested and draw nothing, whereas now it goes to chart_column.
          if (!option.contains("chart_id") && py::len(option) > 0) {
            // nested one level deeper: each inner chart is drawn
            bool nested = true;
            for (auto inner : option) nested = nested && py::isinstance<py::dict>(inner.second);
            if (nested) {
              for (auto inner : option) charts.append(chart_column(py::reinterpret_borrow<py::dict>(inner.second), s.attr("flex_width")));
              continue;
            }
          }
          charts.append(chart_column(option, s.attr("flex_width")));
        }
      }
      // Added even when there are no charts, so each result ends with the same row and divider.
      blocks.append(vue().attr("Row")(py::arg("align") = "center", py::arg("class_") = "my-2", py::arg("children") = charts));
      blocks.append(vue().attr("Divider")(py::arg("class_") = "my-4"));
    }
    py::object area = vue().attr("Html")(py::arg("tag") = "div", py::arg("children") = blocks);
    py::object title = vue().attr("Row")(py::arg("children") = py::make_tuple(vue().attr("Html")(
        py::arg("tag") = "h2", py::arg("style_") = "margin-bottom: 10px;",
        py::arg("children") = py::make_tuple("testsuite-generated Report: " + suite))));
    py::object divider = vue().attr("Row")(py::arg("children") = py::make_tuple(vue().attr("Divider")(py::arg("class_") = "my-4")));
    py::object header = vue().attr("Container")(py::arg("children") = py::make_tuple(title, divider, area));
    // The outer boxes get a little more room than the panel height: at 800 the inner container is
    // limited to 804px and the card to 815px.
    int h = k.self().attr("panel_height").cast<int>();
    py::object inner = vue().attr("Container")(
        py::arg("style_") = "padding-top:0px; padding-bottom:0px; max-height:" + std::to_string(h + 4) + "px",
        py::arg("children") = py::make_tuple(header));
    py::object scroll = vue().attr("Html")(py::arg("tag") = "div", py::arg("class_") = "m-0 p-0",
                                           py::arg("style_") = "overflow-y: " + std::string(py::str(s.attr("overflow_y"))) + "; padding-left:2px",
                                           py::arg("children") = py::make_tuple(inner));
    py::object card = vue().attr("Card")(py::arg("style_") = "padding: 0px 20px;margin: 2px;max-height:" + std::to_string(h + 15) + "px",
                                         py::arg("children") = py::make_tuple(scroll));
    s.attr("whole_panel") = card;
    return card;
  });
  c.finish();
  // the test suite shows its results on this page without reading the dashboard
  tk::hand_down("report page", m.attr("ReportLayout"));
}
