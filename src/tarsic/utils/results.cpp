// The result object every analysis returns: inputs, values, tables and
// chart options, which it lists, draws and saves by figure name.
#include <tarsic_tk/toolkit.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;
namespace tk = tarsic::tk;

namespace {

using Named = std::pair<py::object, py::object>;  // figure name, chart

bool is_text(py::object v, const char* text) { return v.equal(py::str(text)); }

bool is_chart(py::handle v) { return py::reinterpret_borrow<py::object>(v).contains("chart_id"); }

// The name of key k under a parent path; false when the path has a type that
// cannot be extended (its charts stay unnamed and are skipped).
bool child_name(py::handle parent, py::handle k, py::object& out) {
  if (parent.is_none()) {
    out = py::reinterpret_borrow<py::object>(k);
    return true;
  }
  if (py::isinstance<py::str>(parent) || py::isinstance<py::int_>(parent) ||
      py::isinstance<py::float_>(parent)) {
    out = py::make_tuple(parent, k);
    return true;
  }
  if (py::isinstance<py::tuple>(parent)) {
    out = parent + py::make_tuple(k);
    return true;
  }
  return false;
}

void flatten(py::handle options, py::handle parent, std::vector<Named>& out) {
  if (options.is_none()) {
    out.emplace_back(py::none(), py::none());
    return;
  }
  if (is_chart(options)) {
    out.emplace_back(py::none(), py::reinterpret_borrow<py::object>(options));
    return;
  }
  for (auto item : py::reinterpret_borrow<py::dict>(options)) {
    py::handle k = item.first, v = item.second;
    if (v.is_none()) continue;
    py::object name;
    if (!child_name(parent, k, name)) continue;
    if (is_chart(v))
      out.emplace_back(name, py::reinterpret_borrow<py::object>(v));
    else
      flatten(v, name, out);
  }
}

std::vector<Named> walk(py::handle options) {
  std::vector<Named> out;
  flatten(options, py::none(), out);
  return out;
}

py::object module_attr(const char* name) {
  return tk::import("tarsic.utils.results").attr(name);
}

// A copy of the options that drawing may change: the dicts down to each chart,
// each chart's top level, its toolbox and its y axes. The points are shared, not
// copied. Anything but a plain dict is deep-copied.
py::dict shallow(py::handle d) { return py::reinterpret_steal<py::dict>(PyDict_Copy(d.ptr())); }

py::object drawn_copy(py::handle options) {
  if (!PyDict_CheckExact(options.ptr())) return module_attr("deepcopy")(options);
  if (!is_chart(options)) {
    py::dict out;
    for (auto item : py::reinterpret_borrow<py::dict>(options)) out[item.first] = drawn_copy(item.second);
    return std::move(out);
  }
  py::dict out = shallow(options);
  if (!out) throw py::error_already_set();
  if (out.contains("toolbox") && PyDict_CheckExact(py::object(out["toolbox"]).ptr()))
    out["toolbox"] = shallow(out["toolbox"]);
  if (out.contains("yAxis") && PyList_CheckExact(py::object(out["yAxis"]).ptr())) {
    py::list axes;
    for (auto a : py::reinterpret_borrow<py::list>(out["yAxis"]))
      axes.append(PyDict_CheckExact(a.ptr()) ? py::object(shallow(a)) : module_attr("deepcopy")(a));
    out["yAxis"] = axes;
  }
  return std::move(out);
}

// The entry of a copy of the options (see drawn_copy) that `name` selects.
py::object select(py::handle options, py::handle name) {
  py::object copy = drawn_copy(options);
  if (name.is_none()) return copy;
  bool is_list = py::isinstance<py::list>(name);
  if (!is_list && copy.contains(name)) return copy[name];
  if (is_list || py::isinstance<py::tuple>(name)) {
    py::object entry = copy;
    for (auto k : name) entry = entry[k];
    return entry;
  }
  throw py::value_error("Invalid name; call result.get_figure_names() to get the feasible names.");
}

void set_figsize(py::object chart, py::handle figsize) {
  py::dict size;
  py::object hundred = py::int_(100);
  size["width"] = py::reinterpret_borrow<py::object>(figsize[py::int_(0)]) * hundred;
  size["height"] = py::reinterpret_borrow<py::object>(figsize[py::int_(1)]) * hundred;
  chart["figsize"] = size;
}

// Keeps the last n_bars labels of every category y axis.
void bar_plot_setting(py::handle chart, py::handle n_bars) {
  tk::check_type(chart, "options", tk::Type::Dict);
  py::object slice = tk::import("builtins").attr("slice");
  py::object len = tk::import("builtins").attr("len");
  for (auto axis : py::reinterpret_borrow<py::object>(chart)["yAxis"]) {
    py::object a = py::reinterpret_borrow<py::object>(axis);
    if (!is_text(a["type"], "category")) continue;
    py::object labels = a["data"];
    py::object m = tk::import("builtins").attr("min")(n_bars, len(labels));
    a["data"] = labels[slice(-m, py::none())];
  }
}

py::object escape(py::handle v) { return tk::lookup("html.escape")(py::str(v)); }

// The table's notebook form: pandas' own (cells escaped, cut to pandas' display
// limits), a dict of tables each under its key, anything else as escaped text.
std::string table_html(py::handle table) {
  if (table.is_none()) return "";
  py::object t = py::reinterpret_borrow<py::object>(table);
  if (py::isinstance(t, tk::lookup("pandas.Series"))) t = t.attr("to_frame")();
  if (py::isinstance(t, tk::lookup("pandas.DataFrame"))) {
    py::object html = t.attr("_repr_html_")();  // None where notebook tables are switched off
    return py::str(html.is_none() ? t.attr("to_html")() : html).cast<std::string>();
  }
  if (py::isinstance<py::dict>(t)) {
    std::string out;
    for (auto item : py::reinterpret_borrow<py::dict>(t))
      out += "<h4>" + escape(item.first).cast<std::string>() + "</h4>" + table_html(item.second);
    return out;
  }
  return "<pre>" + escape(py::repr(t)).cast<std::string>() + "</pre>";
}

// How the short text form gives the table: its shape, so a notebook line stays one line.
std::string table_text(py::handle table) {
  if (table.is_none()) return "None";
  if (py::isinstance<py::dict>(table)) return "dict of " + std::to_string(py::len(table)) + " tables";
  if (py::hasattr(table, "shape")) {
    std::string out;
    for (auto n : py::tuple(table.attr("shape"))) out += (out.empty() ? "" : "x") + py::str(n).cast<std::string>();
    return out;
  }
  return py::str(py::type::of(table).attr("__name__")).cast<std::string>();
}

// ------------------------------------------------------------------ chart texts
// A result drawn again (plot(), the notebook display, a report page) would encode every
// chart's points again: the text of each chart last drawn is kept with a fingerprint of the
// chart's whole content (every dict key in order, list length, leaf type and value, floats
// bit for bit), and used again only while the chart's fingerprint is the same. Two
// independent 64-bit mixes make a false match as likely as guessing a 128-bit number.

struct Print {
  std::uint64_t a = 0x243F6A8885A308D3ull, b = 0x13198A2E03707344ull;
  // two multiply-xor mixes with different constants and shifts, cheap enough for every leaf
  void add(std::uint64_t v) {
    a = (a ^ v) * 0x9E3779B97F4A7C15ull;
    a ^= a >> 32;
    b = (b + v) * 0xBF58476D1CE4E5B9ull;
    b ^= b >> 29;
  }
};

enum Tag : std::uint64_t { kDict = 1, kList, kFloat, kInt, kStr, kTrue, kFalse, kNone, kEnd };

void add_text(Print& p, PyObject* s) {
  Py_ssize_t n = 0;
  const char* u = PyUnicode_AsUTF8AndSize(s, &n);
  if (!u) throw py::error_already_set();
  p.add(kStr);
  p.add(static_cast<std::uint64_t>(n));
  for (Py_ssize_t i = 0; i < n; i += 8) {
    std::uint64_t w = 0;
    std::memcpy(&w, u + i, static_cast<std::size_t>(std::min<Py_ssize_t>(8, n - i)));
    p.add(w);
  }
}

// False where a part is not plain data (an array or any other object may change inside
// without a trace): such a chart is encoded every time.
bool fingerprint(PyObject* v, Print& p) {
  if (PyFloat_CheckExact(v)) {
    const double x = PyFloat_AS_DOUBLE(v);
    std::uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    p.add(kFloat);
    p.add(bits);
    return true;
  }
  if (PyList_CheckExact(v)) {
    const Py_ssize_t n = PyList_GET_SIZE(v);
    p.add(kList);
    p.add(static_cast<std::uint64_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i)
      if (!fingerprint(PyList_GET_ITEM(v, i), p)) return false;
    p.add(kEnd);
    return true;
  }
  if (PyDict_CheckExact(v)) {
    p.add(kDict);
    p.add(static_cast<std::uint64_t>(PyDict_GET_SIZE(v)));
    PyObject *k, *val;
    Py_ssize_t pos = 0;
    while (PyDict_Next(v, &pos, &k, &val)) {
      if (!PyUnicode_CheckExact(k)) return false;
      add_text(p, k);
      if (!fingerprint(val, p)) return false;
    }
    p.add(kEnd);
    return true;
  }
  if (PyUnicode_CheckExact(v)) {
    add_text(p, v);
    return true;
  }
  if (v == Py_None || v == Py_True || v == Py_False) {
    p.add(v == Py_None ? kNone : v == Py_True ? kTrue : kFalse);
    return true;
  }
  if (PyLong_CheckExact(v)) {
    int overflow = 0;
    const long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (overflow || (x == -1 && PyErr_Occurred())) {
      PyErr_Clear();
      return false;
    }
    p.add(kInt);
    p.add(static_cast<std::uint64_t>(x));
    return true;
  }
  return false;
}

// The texts of one result's charts, by figure name; `name` is the chart being drawn.
struct ChartTexts {
  struct Entry {
    Print print;
    py::object text;
  };
  py::object name = py::none();
  std::map<std::string, Entry> entries;  // by the repr of the figure name

  std::string key() const { return py::repr(name).cast<std::string>(); }

  py::object get(py::handle option) const {
    auto it = entries.find(key());
    if (it == entries.end()) return py::none();
    Print p;
    if (!fingerprint(option.ptr(), p) || p.a != it->second.print.a || p.b != it->second.print.b)
      return py::none();
    return it->second.text;
  }
  void put(py::handle option, py::handle text) {
    Print p;
    if (fingerprint(option.ptr(), p))
      entries[key()] = Entry{p, py::reinterpret_borrow<py::object>(text)};
    else
      entries.erase(key());
  }
};

// The texts kept for `result`; a fresh, unkept set for a result that cannot be a weak key.
py::object chart_texts(py::handle result) {
  py::object store = module_attr("_chart_texts");
  try {
    py::object keeper = store.attr("get")(result);
    if (keeper.is_none()) {
      keeper = py::cast(ChartTexts());
      store[result] = keeper;
    }
    return keeper;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError)) throw;
    return py::cast(ChartTexts());
  }
}

}  // namespace

PYBIND11_MODULE(results, m) {
  m.doc() = "The result object of every analysis.";
  py::module_ vistrel = py::module_::import("vistrel");
  m.attr("vistrel_plot") = vistrel.attr("vistrel_plot");
  m.attr("vistrel_save") = vistrel.attr("vistrel_save");
  m.attr("vistrel_save_all") = tk::lookup("vistrel.render.save.vistrel_save_all");
  m.attr("HTML") = tk::lookup("IPython.display.HTML");
  m.attr("deepcopy") = tk::lookup("copy.deepcopy");
  // kept beside the results, not in them: a pickled or copied result carries no texts
  m.attr("_chart_texts") = tk::lookup("weakref.WeakKeyDictionary")();
  py::class_<ChartTexts>(m, "_ChartTexts", "The JSON texts of one result's charts last drawn.")
      .def("get", &ChartTexts::get, py::arg("option"))
      .def("put", &ChartTexts::put, py::arg("option"), py::arg("text"));

  using tk::arg;
  using tk::Type;
  py::object none = py::none();
  tk::Class c(m, "ValidationResult");
  c.doc(
      "The result of an analysis.\n\n"
      "Holds the result key, the dataset and model names, the call's inputs, its values,\n"
      "tables, an optional function and the chart options, and lists, draws and saves\n"
      "the charts by figure name.");

  c.def("__init__",
        {arg("key"), arg("data", none), arg("model", none), arg("inputs", none),
         arg("value", none), arg("table", none), arg("func", none), arg("options", none)},
        [](tk::Call& call) {
          py::object self = call.self();
          for (const char* f : {"key", "data", "model", "inputs", "value", "table", "func", "options"})
            py::setattr(self, f, call[f]);
          return py::object(py::none());
        });

  c.def("__repr__", {},
        [](tk::Call& call) {
          py::object self = call.self();
          return py::object(py::str("<ValidationResult key=" + py::repr(self.attr("key")).cast<std::string>() +
                                    " data=" + py::repr(self.attr("data")).cast<std::string>() +
                                    " model=" + py::repr(self.attr("model")).cast<std::string>() +
                                    " table=" + table_text(self.attr("table")) + ">"));
        },
        "The short text form: the key, the dataset and model names and the table's shape.");
  c.def("_repr_html_", {},
        [](tk::Call& call) {
          py::object self = call.self();
          std::string head = "<p><b>" + escape(self.attr("key")).cast<std::string>() + "</b>";
          for (const char* f : {"data", "model"}) {
            py::object v = self.attr(f);
            if (!v.is_none()) head += " &middot; " + std::string(f) + ": " + escape(v).cast<std::string>();
          }
          head += "</p>";
          py::object charts = self.attr("plot")();
          std::string drawn = charts.is_none() ? std::string() : py::str(charts.attr("data")).cast<std::string>();
          return py::object(py::str(head + table_html(self.attr("table")) + drawn));
        },
        "The notebook display: the key, the dataset and model names, the table and the\n"
        "charts as `plot()` draws them.");
  c.def("_flatten_options", {arg("options"), arg("parent_key", none)},
        [](tk::Call& call) {
          std::vector<Named> pairs;
          flatten(call["options"], call["parent_key"], pairs);
          py::list out;
          for (auto& [name, chart] : pairs) out.append(py::make_tuple(name, chart));
          return py::object(py::iter(out));
        },
        "Walk chart options: an iterator of (figure name, chart) pairs.\n\n"
        "A lone chart gives (None, chart); nested dictionaries give names that are\n"
        "their key paths as tuples.");
  c.def("_bar_plot_setting", {arg("options").typed(Type::Dict), arg("n_bars").typed(Type::Int)},
        [](tk::Call& call) {
          bar_plot_setting(call["options"], call["n_bars"]);
          return call["options"];
        },
        "Keep the last `n_bars` labels of every category y axis of one chart, in place.\n\n"
        "Returns\n-------\ndict\n    The chart itself.");
  c.def("get_figure_names", {},
        [](tk::Call& call) {
          py::list names;
          py::object options = call.self().attr("options");
          if (options.is_none()) return py::object(names);
          for (auto& [name, chart] : walk(options))
            if (!chart.is_none()) names.append(name);
          return py::object(names);
        },
        "List the figure names of the charts, in drawing order.\n\n"
        "A lone chart is named None; a chart under a top-level key by that key; a chart\n"
        "further down by the tuple of the keys on its path.");

  c.def("plot",
        {arg("name", none), arg("figsize", py::make_tuple(6, 6)).typed(Type::Tuple),
         arg("display", false), arg("n_bars", none).typed(Type::Int), arg("popup", true), arg("standalone", false)},
        [](tk::Call& call) {
          py::object options = call.self().attr("options");
          if (options.is_none()) return py::object(py::none());
          py::object selected = select(options, call["name"]);
          py::object n_bars = call["n_bars"];
          bool popup = py::bool_(call["popup"]);  // any value, by its truth, as Python would
          py::object silent = py::bool_(!py::bool_(call["display"]));
          py::object vistrel_plot = module_attr("vistrel_plot");
          // one display: the chart library comes once, with the first chart
          py::object group = tk::lookup("vistrel.render.utils.one_display")();
          group.attr("__enter__")();
          struct Leave {
            py::object g;
            ~Leave() {
              try {
                py::object none = py::none();
                g.attr("__exit__")(none, none, none);
              } catch (...) {  // leaving the display cannot fail in a way worth more than the error on its way
              }
            }
          } leave{group};
          py::object keeper = chart_texts(call.self());
          ChartTexts& texts = keeper.cast<ChartTexts&>();
          py::object keep = tk::lookup("vistrel.render.utils.known_texts")(keeper);
          keep.attr("__enter__")();
          Leave leave_texts{keep};
          const bool standalone = py::bool_(call["standalone"]);
          bool gl = false;
          py::list pieces;  // joined once: the texts stay Python strings, never copied to UTF-8 and back
          for (auto& [name, chart] : walk(selected)) {
            if (chart.is_none()) continue;
            if (!n_bars.is_none()) {
              for (auto s : chart["series"]) {
                if (is_text(py::reinterpret_borrow<py::object>(s)["type"], "bar")) {
                  bar_plot_setting(chart, n_bars);
                  break;
                }
              }
            }
            set_figsize(chart, call["figsize"]);
            if (!popup) {
              // a chart without a toolbox gets one that only says so
              if (!chart.contains("toolbox")) chart["toolbox"] = py::dict();
              chart["toolbox"]["popup"] = false;
            }
            py::dict kw;
            kw["return_html"] = true;
            kw["silent"] = silent;
            // a page of its own carries the libraries once, in front, whatever the kernel had
            if (standalone) {
              kw["standalone"] = false;
              gl = gl || py::bool_(tk::lookup("vistrel.render.utils.uses_gl")(chart));
            }
            texts.name = name;
            pieces.append(py::str(vistrel_plot(chart, **kw)));
          }
          py::object html = py::str("").attr("join")(pieces);
          if (standalone && py::len(html))
            html = py::str(tk::lookup("vistrel.render.assets.library_html")(py::arg("gl") = gl)) + html;
          // given afterwards: handed over at construction, the text is first tried as a file path
          py::object out = module_attr("HTML")();
          out.attr("data") = html;
          return out;
        },
        "Draw the selected charts.\n\n"
        "Parameters\n----------\n"
        "name : None, a top-level key, or a tuple or list of keys\n"
        "    Which charts; None draws all of them.\n"
        "figsize : tuple, default (6, 6)\n    Width and height in hundreds of pixels.\n"
        "display : bool, default False\n    Also show each chart in the notebook.\n"
        "n_bars : int, optional\n    Keep only the last n labels of the category axes of bar charts.\n"
        "popup : bool, default True\n    Whether the toolbox offers the popup view.\n"
        "standalone : bool, default False\n"
        "    Whether the HTML carries the chart library itself, once, in front of the\n"
        "    charts, so that it draws when written to a file. Without it, the library\n"
        "    comes once per notebook display and later displays of a kernel leave it out.\n\n"
        "Returns\n-------\nIPython.display.HTML holding all selected charts, or None without charts.");

  c.def("plot_save",
        {arg("name", none), arg("figsize", py::make_tuple(6, 6)).typed(Type::Tuple),
         arg("file_name", none).typed(Type::Str), arg("format", "png").typed(Type::Str)},
        [](tk::Call& call) {
          py::object self = call.self();
          py::object options = self.attr("options");
          if (options.is_none()) return py::object(py::none());
          py::object selected = select(options, call["name"]);
          std::string folder = "images/", base;
          if (call.none("file_name")) {
            base = py::str(self.attr("key")).cast<std::string>();
          } else {
            std::string f = call.as<std::string>("file_name");
            auto slash = f.rfind('/');
            folder = slash == std::string::npos ? "" : f.substr(0, slash + 1);
            base = slash == std::string::npos ? f : f.substr(slash + 1);
          }
          // every image of the call is drawn in one browser session; the images named
          // before a name that cannot be a file are still written
          py::list items;
          py::object save_all = module_attr("vistrel_save_all");
          try {
            for (auto& [name, chart] : walk(selected)) {
              if (chart.is_none()) continue;
              set_figsize(chart, call["figsize"]);
              std::string stem;
              if (name.is_none())
                stem = base;
              else if (py::isinstance<py::str>(name))
                stem = base + "-" + name.cast<std::string>();
              else if (py::isinstance<py::tuple>(name))
                stem = base + "-" + py::str("-").attr("join")(name).cast<std::string>();
              else
                throw py::value_error("Invalid key type");
              items.append(py::make_tuple(chart, folder + stem, call["format"]));
            }
          } catch (...) {
            if (py::len(items)) save_all(items);
            throw;
          }
          save_all(items);
          return py::object(py::none());
        },
        "Save the selected charts as image files.\n\n"
        "Without file_name the images go to images/<key>-<figure name>; with it, to\n"
        "<file_name>-<figure name>. Missing folders on that path are created. All images are\n"
        "drawn in one browser session, with a progress bar when there are more than a few.\n\n"
        "Parameters\n----------\n"
        "name : None, a top-level key, or a tuple or list of keys\n"
        "figsize : tuple, default (6, 6)\n"
        "file_name : str, optional\n    Path and base name of the files, without extension.\n"
        "format : str, default 'png'\n    Image format handed to the charting package.");

  c.finish();
}
