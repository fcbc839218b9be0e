// The HTML report of registered test results: one self-contained page that
// opens offline. The charting scripts are embedded once in the head, so the
// page grows with the number of charts and tables, not with the data rows.
#include <tarsic_tk/toolkit.hpp>

#include <algorithm>
#include <cmath>
#include <string>

namespace py = pybind11;
namespace tk = tarsic::tk;

namespace {

std::string esc(py::handle v) {
  return tk::lookup("html.escape")(py::str(v)).cast<std::string>();
}

py::object loads(py::handle text) { return tk::lookup("json.loads")(text); }

// The entry's dataset or model names as display text.
std::string names_text(py::handle json_text) {
  py::object v = loads(json_text);
  if (v.is_none()) return "";
  if (py::isinstance<py::str>(v)) return py::str(v);
  if (py::isinstance<py::list>(v)) {
    std::string out;
    for (auto x : v) out += (out.empty() ? "" : ", ") + py::str(x).cast<std::string>();
    return out;
  }
  return py::str(json_text);
}

// The inputs as shown: long lists (row positions, say) as their first and last few
// items and their length; the stored record keeps them whole.
constexpr py::ssize_t kLongList = 10, kShownEnds = 3;

std::string shown_value(py::handle v) {
  py::object dumps = tk::lookup("json.dumps");
  if (py::isinstance<py::list>(v)) {
    const py::ssize_t n = py::len(v);
    py::list items = py::reinterpret_borrow<py::list>(v);
    std::string out = "[";
    auto add = [&](py::ssize_t i) { out += (out.size() > 1 ? ", " : "") + shown_value(items[i]); };
    if (n <= kLongList) {
      for (py::ssize_t i = 0; i < n; ++i) add(i);
      return out + "]";
    }
    for (py::ssize_t i = 0; i < kShownEnds; ++i) add(i);
    out += ", \u2026";
    for (py::ssize_t i = n - kShownEnds; i < n; ++i) add(i);
    return out + "] (" + std::to_string(n) + " items)";
  }
  if (py::isinstance<py::dict>(v)) {
    std::string out = "{";
    for (auto kv : py::reinterpret_borrow<py::dict>(v)) {
      if (out.size() > 1) out += ", ";
      out += py::str(dumps(kv.first)).cast<std::string>() + ": " + shown_value(kv.second);
    }
    return out + "}";
  }
  py::dict kw;
  kw["ensure_ascii"] = false;
  return py::str(dumps(v, **kw));
}

std::string inputs_text(py::handle json_text) {
  try {
    return shown_value(loads(json_text));
  } catch (py::error_already_set&) {
    return py::str(json_text);  // not JSON: shown as stored
  }
}

std::string label_text(py::handle label) {
  if (!py::isinstance<py::list>(label) && !py::isinstance<py::tuple>(label)) return py::str(label);
  std::string out;
  for (auto part : label) out += (out.empty() ? "" : " / ") + py::str(part).cast<std::string>();
  return out;
}

std::string cell_text(py::handle v) {
  if (v.is_none()) return "";
  return py::str(v);
}

// A long table (a sample of residuals, say) shows its first rows in a scroll
// box, so the next result stays near; the stored record keeps every row.
constexpr py::ssize_t kShownRows = 20;

// Row labels 0, 1, 2, ... (numbers, or their texts after the store's round trip) are the
// positions a table was given, not names: the page leaves them out rather than show a
// column that says nothing.
bool plain_positions(const py::list& index) {
  const py::ssize_t n = py::len(index);
  for (py::ssize_t i = 0; i < n; ++i) {
    py::handle v = index[i];
    if (py::isinstance<py::bool_>(v)) return false;
    if (py::isinstance<py::int_>(v)) {
      if (v.cast<long long>() != i) return false;
    } else if (!py::isinstance<py::str>(v) || v.cast<std::string>() != std::to_string(i)) {
      return false;
    }
  }
  return true;
}

std::string table_html(py::handle split) {
  py::object t = py::reinterpret_borrow<py::object>(split);
  py::list index = t["index"];
  py::list data = t["data"];
  const bool labels = !plain_positions(index);
  std::string out = "<div class=\"tarsic-table-box\"><table class=\"tarsic-table\"><thead><tr>";
  if (labels) out += "<th></th>";
  for (auto col : t["columns"]) out += "<th>" + esc(py::str(label_text(col))) + "</th>";
  out += "</tr></thead><tbody>";
  const py::ssize_t n = py::len(data), shown = std::min(n, kShownRows);
  for (py::ssize_t i = 0; i < shown; ++i) {
    out += "<tr>";
    if (labels) out += "<th>" + esc(py::str(label_text(index[i]))) + "</th>";
    for (auto cell : data[i]) out += "<td>" + esc(py::str(cell_text(cell))) + "</td>";
    out += "</tr>";
  }
  out += "</tbody></table>";
  if (shown < n)
    out += "<p class=\"tarsic-table-more\">... of " + std::to_string(n) + " rows</p>";
  return out + "</div>";
}

// Charts cannot carry NaN or infinities into the browser: they become gaps.
py::object finite(py::handle v) {
  if (py::isinstance<py::float_>(v) && !std::isfinite(v.cast<double>())) return py::none();
  if (py::isinstance<py::dict>(v)) {
    py::dict out;
    for (auto kv : py::reinterpret_borrow<py::dict>(v)) out[kv.first] = finite(kv.second);
    return std::move(out);
  }
  if (py::isinstance<py::list>(v)) {
    py::list out;
    for (auto x : v) out.append(finite(x));
    return std::move(out);
  }
  return py::reinterpret_borrow<py::object>(v);
}

// The chart library, embedded once in the page head: charts drawn with
// standalone=False carry only their data and wait for it.
std::string library_block(bool gl) {
  return py::str(tk::lookup("vistrel.render.assets.library_html")(py::arg("gl") = gl)).cast<std::string>();
}

const char* STYLE =
    "<style>body{font-family:Arial,Helvetica,sans-serif;margin:24px;color:#222}"
    "section.tarsic-entry{border-top:1px solid #ddd;padding-top:12px;margin-top:24px}"
    "nav.tarsic-contents ol{margin:4px 0 0;padding-left:24px;line-height:1.6}"
    "nav.tarsic-contents a{color:#1f5fa8;text-decoration:none}"
    "table.tarsic-table{border-collapse:collapse;margin:12px 0;font-size:13px}"
    "table.tarsic-table th,table.tarsic-table td{border:1px solid #ccc;padding:4px 8px;text-align:right}"
    "table.tarsic-table thead th{background:#f3f3f3}code{white-space:pre-wrap;word-break:break-all}"
    "div.tarsic-table-box{max-height:480px;max-width:100%;overflow:auto}"
    "p.tarsic-table-more{margin:0 0 12px;font-size:12px;color:#666}"
    // small charts two or three to a row on a wide page, one on a narrow one, with room
    // between them so that no axis name runs into the next chart's title
    "div.tarsic-charts{display:grid;grid-template-columns:repeat(auto-fill,minmax(440px,1fr));"
    "gap:32px 24px;margin:16px 0}"
    "div.tarsic-chart{min-width:0}</style>";

// A fact the result does not have (no model for a drift test, no inputs for a table
// registered by hand) is left out rather than shown blank or as "null".
bool has_value(py::handle json_text) {
  py::object v;
  try {
    v = loads(json_text);
  } catch (py::error_already_set&) {
    return !py::str(json_text).cast<std::string>().empty();
  }
  if (v.is_none()) return false;
  if (py::isinstance<py::str>(v) || py::isinstance<py::list>(v) || py::isinstance<py::dict>(v))
    return py::len(v) > 0;
  return true;
}

// The chart as drawn in the page: as wide as its cell of the chart grid, at its own height.
py::object in_cell(py::handle option) {
  py::object clean = finite(option);
  if (!py::isinstance<py::dict>(clean)) return clean;
  py::dict size;
  py::object old = clean.attr("get")("figsize");
  if (py::isinstance<py::dict>(old)) size = py::dict(old);
  size["width"] = "100%";
  clean["figsize"] = size;
  return clean;
}

std::string report(py::object title, py::object entries) {
  std::string heading = title.is_none() ? "Report" : py::str(title).cast<std::string>() + " Report";
  bool need_chart = false, need_gl = false;
  py::object plot = tk::lookup("vistrel.vistrel_plot");
  py::object uses_gl = tk::lookup("vistrel.render.utils.uses_gl");
  // the suite hands its results newest first; the page reads as they were registered
  py::list shown = py::list(tk::lookup("builtins.list")(entries));
  shown.attr("reverse")();
  std::string contents, body;
  int number = 0;
  for (auto e : shown) {
    py::object entry = py::reinterpret_borrow<py::object>(e);
    const std::string anchor = "result-" + std::to_string(++number);
    contents += "<li><a href=\"#" + anchor + "\">" + esc(entry["name"]) + "</a></li>";
    body += "<section class=\"tarsic-entry\" id=\"" + anchor + "\"><h2>" + esc(entry["name"]) + "</h2>";
    if (has_value(entry["data"]))
      body += "<p><b>Data:</b> " + esc(py::str(names_text(entry["data"]))) + "</p>";
    if (has_value(entry["model"]))
      body += "<p><b>Model:</b> " + esc(py::str(names_text(entry["model"]))) + "</p>";
    if (has_value(entry["inputs"]))
      body += "<p><b>Inputs:</b> <code>" + esc(py::str(inputs_text(entry["inputs"]))) + "</code></p>";
    for (auto t : loads(entry["tables"])) body += table_html(t);
    std::string charts;
    for (auto option : loads(entry["plots"])) {
      py::object clean = in_cell(option);
      py::dict kw;
      kw["return_html"] = true;
      kw["silent"] = true;
      kw["standalone"] = false;
      std::string chart = py::str(plot(clean, **kw));
      need_chart = true;
      need_gl = need_gl || py::bool_(uses_gl(clean));
      charts += "<div class=\"tarsic-chart\">" + chart + "</div>";
    }
    if (!charts.empty()) body += "<div class=\"tarsic-charts\">" + charts + "</div>";
    body += "</section>";
  }
  std::string head = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>" +
                     esc(py::str(heading)) + "</title>" + STYLE;
  if (need_chart) head += library_block(need_gl);
  head += "</head><body><h1>" + esc(py::str(heading)) + "</h1>";
  if (number) head += "<nav class=\"tarsic-contents\"><h2>Contents</h2><ol>" + contents + "</ol></nav>";
  return head + body + "</body></html>\n";
}

}  // namespace

PYBIND11_MODULE(report, m) {
  m.doc() = "The HTML report of registered test results.";
  using tk::arg;
  py::object f = tk::function(
      "create_html_reprt", {arg("title"), arg("entries", py::none())},
      [](tk::Call& call) -> py::object {
        py::object title = call["title"], entries = call["entries"];
        if (entries.is_none() && (py::isinstance<py::list>(title) || py::isinstance<py::tuple>(title))) {
          entries = title;  // the one-argument form: entries only
          title = py::none();
        }
        if (entries.is_none()) entries = py::list();
        return py::str(report(title, entries));
      },
      "The HTML document of a report.\n\n"
      "Parameters\n----------\n"
      "title : str\n    The report's title (the suite's name); \"<title> Report\" heads the page.\n"
      "entries : list of dict\n"
      "    One per result, newest first (as the suite's export hands them), with \"name\"\n"
      "    and the JSON texts \"data\", \"model\", \"inputs\", \"tables\" (split-layout\n"
      "    tables) and \"plots\" (chart options).\n"
      "    Called with one list only, that list is the entries and the title is \"Report\".\n\n"
      "Returns\n-------\nstr\n"
      "    A self-contained page: a contents list linking each result, then the results\n"
      "    in the order they were registered (the reverse of `entries`), each with its\n"
      "    data, model and inputs where it has them, its tables and its charts (side by\n"
      "    side where the page is wide); every text escaped, the charting scripts embedded once;\n"
      "    a table of more than 20 rows shows its first 20 in a scroll box, with\n"
      "    \"... of N rows\".");
  tk::place(f, "tarsic.testsuite.utils.report", "create_html_reprt");
  m.attr("create_html_reprt") = f;
}
