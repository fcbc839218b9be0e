// The dashboard's table widgets and the registry page. Every heading, cell and
// breadcrumb is a text node, never HTML: names come from users. A click reaches
// the kernel as a row position, and the kernel hands its own row to the
// handler, so a stale or forged message cannot make up a row.
#include <tarsic_tk/widgets.hpp>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <utility>

namespace py = pybind11;
namespace tk = tarsic::tk;

namespace {

// Display only: no element has a click, so this table needs no row method on the kernel side. Rows
// and cells are keyed by position, so when the lists change a cell is updated in place instead of
// following its old content.
const char* kSimpleTable = R"tpl(<template>
  <v-simple-table :dense="dense" :style="style_">
    <thead><tr><th v-for="(h, i) in headers" :key="i" class="text-left">{{ h }}</th></tr></thead>
    <tbody><tr v-for="(row, r) in desserts" :key="r"><td v-for="(cell, c) in row" :key="c">{{ cell }}</td></tr></tbody>
  </v-simple-table>
</template>)tpl";

// A click only sends the position; the highlight moves when selected_idx itself changes, so the
// kernel decides what is selected. A selected_idx of -1 or null matches no row and nothing is
// highlighted. The tpl delimiter is needed because click_row(r) followed by a quote would end a
// plain raw string.
const char* kRowSelectableTable = R"tpl(<template>
  <v-simple-table :dense="dense" :style="style_" class="tarsic-row-table">
    <thead><tr><th v-for="(h, i) in headers" :key="i" class="text-left">{{ h }}</th></tr></thead>
    <tbody>
      <tr v-for="(row, r) in desserts" :key="r" @click="click_row(r)"
        :class="r === selected_idx ? 'tarsic-selected blue lighten-5' : ''" style="cursor: pointer">
        <td v-for="(cell, c) in row" :key="c">{{ cell }}</td>
      </tr>
    </tbody>
  </v-simple-table>
</template>)tpl";

// Rows are drawn in `row_order`, the positions of `items` sorted by the kernel.
const char* kRegisterDataTable = R"tpl(<template>
  <v-simple-table :dense="dense" :style="style_">
    <thead><tr><th v-for="(h, i) in headers" :key="i" class="text-left">{{ h.text }}</th></tr></thead>
    <tbody>
      <tr v-for="r in row_order" :key="r">
        <td v-for="(h, i) in headers" :key="i">
          <v-btn v-if="h.value === 'register'" small depressed color="primary" :disabled="disable_btn"
            @click="register(r)">{{ h.text }}</v-btn>
          <span v-else>{{ (items[r] || {})[h.value] }}</span>
        </td>
      </tr>
    </tbody>
  </v-simple-table>
</template>)tpl";

// The open parameter table of a row, {"desserts", "headers"} of `item_to_edit`.
const char* kParamTable = R"tpl(
            <v-simple-table dense class="tarsic-param-table">
              <thead><tr><th v-for="(h, i) in item_to_edit[expanded].headers" :key="i" class="text-left">{{ h }}</th></tr></thead>
              <tbody><tr v-for="(p, k) in item_to_edit[expanded].desserts" :key="k">
                <td v-for="(cell, c) in p" :key="c">{{ cell }}</td></tr></tbody>
            </v-simple-table>
)tpl";

// The list-row tables: cells, a parameter view (when `item_to_edit` holds the
// row's first cell) and one action button; the open parameter table is `expanded`.
std::string list_table(const char* action, const char* disabled) {
  // Both arguments are spliced into the markup as they stand, so they must be fixed text from this
  // code and never row data. The action is used twice, as the last column's heading and as the
  // button's label. The opened row spans row.length + 2 columns: the cells plus the parameter and
  // action columns. The first piece is wrapped in std::string so that each + joins text instead of
  // adding pointers.
  return std::string(R"tpl(<template>
  <v-simple-table :dense="dense" :style="style_">
    <thead><tr><th v-for="(h, i) in headers" :key="i" class="text-left">{{ h }}</th>
      <th class="text-left">Parameters</th><th class="text-left">)tpl") + action + R"tpl(</th></tr></thead>
    <tbody>
      <template v-for="(row, r) in desserts">
        <tr :key="'r' + r">
          <td v-for="(cell, c) in row" :key="c">{{ cell }}</td>
          <td><v-btn v-if="item_to_edit[String(row[0])]" small text color="primary" class="tarsic-param-btn"
            @click="view_param(r)">{{ expanded === String(row[0]) ? 'Hide' : 'Show' }}</v-btn></td>
          <td><v-btn small depressed color="primary" class="tarsic-action-btn" )tpl" + disabled +
         R"tpl( @click="action(r)">)tpl" + action + R"tpl(</v-btn></td>
        </tr>
        <tr v-if="expanded !== '' && expanded === String(row[0]) && item_to_edit[expanded]" :key="'p' + r">
          <td :colspan="row.length + 2">)tpl" + kParamTable + R"tpl(          </td>
        </tr>
      </template>
    </tbody>
  </v-simple-table>
</template>)tpl";
}

// Row dicts under {"text", "value"} headings; "param" and "delete" are the
// parameter view and the delete control; a row's name is its first column.
const std::string kRegisteredDataTable = std::string(R"tpl(<template>
  <v-simple-table :dense="dense" :style="style_">
    <thead><tr><th v-for="(h, i) in headers" :key="i" class="text-left">{{ h.text }}</th></tr></thead>
    <tbody>
      <template v-for="(item, r) in items">
        <tr :key="'r' + r">
          <td v-for="(h, i) in headers" :key="i">
            <v-btn v-if="h.value === 'param'" small text color="primary" class="tarsic-param-btn"
              :disabled="!headers.length || !item_to_edit[String(item[headers[0].value])]"
              @click="view_param(r)">{{ expanded !== '' && expanded === String(item[headers[0].value]) ? 'Hide' : 'Show' }}</v-btn>
            <v-btn v-else-if="h.value === 'delete'" small depressed color="primary" class="tarsic-action-btn"
              @click="action(r)">{{ h.text }}</v-btn>
            <span v-else>{{ item[h.value] }}</span>
          </td>
        </tr>
        <tr v-if="headers.length && expanded !== '' && expanded === String(item[headers[0].value]) && item_to_edit[expanded]"
          :key="'p' + r">
          <td :colspan="headers.length">)tpl") + kParamTable + R"tpl(          </td>
        </tr>
      </template>
    </tbody>
  </v-simple-table>
</template>)tpl";

// Breadcrumbs are sent as positions; their "href" is not followed (a link would
// leave the notebook).
const char* kRegistry = R"tpl(<template>
  <div class="tarsic-registry">
    <div class="v-breadcrumbs theme--light px-2 py-2">
      <template v-for="(b, i) in breadcrumbs">
        <span v-if="i > 0" :key="'s' + i" class="mx-2 text--disabled">/</span>
        <a v-if="!b.disabled" :key="'b' + i" class="tarsic-crumb" @click="go_back(i)">{{ b.text }}</a>
        <span v-else :key="'b' + i" class="tarsic-crumb text--disabled">{{ b.text }}</span>
      </template>
    </div>
    <div class="text-h6 px-2 tarsic-registry-title">{{ title }}</div>
    <v-simple-table dense>
      <thead><tr><th v-for="(h, i) in headers" :key="i" :class="'text-' + (h.align || 'left')">{{ h.text }}</th></tr></thead>
      <tbody>
        <tr v-for="(item, r) in items" :key="r">
          <td v-for="(h, i) in headers" :key="i" :class="'text-' + (h.align || 'left')">
            <v-btn v-if="['view_detail', 'view_processing', 'view_model', 'view_testsuite', 'delete'].indexOf(h.value) >= 0"
              icon small :class="'tarsic-' + h.value" :disabled="!!item['disable_' + h.value.replace('view_', '')]"
              @click="item_action({action: h.value, row: r})">
              <v-icon small>{{ h.value === 'delete' ? 'mdi-delete' : h.value === 'view_detail' ? 'mdi-eye'
                : h.value === 'view_processing' ? 'mdi-settings' : h.value === 'view_model' ? 'mdi-cube-outline'
                : 'mdi-clipboard-check-outline' }}</v-icon>
            </v-btn>
            <span v-else>{{ item[h.value] }}</span>
          </td>
        </tr>
      </tbody>
    </v-simple-table>
  </div>
</template>)tpl";

// Typed as py::object, not py::none, so that lambdas with several returns deduce one and the same
// return type.
py::object none() { return py::none(); }

// The keyword spellings the panels use for one field (disserts, header, ...).
using Aliases = std::vector<std::pair<const char*, const char*>>;

// Replaces the class's constructor with one that renames alias keywords to their field names and
// then runs the inherited one. Keywords that are not in the alias list pass through untouched.
void aliased_init(tk::TemplateWidget& w, Aliases aliases) {
  tk::ClassRef ref = w.cls().ref();
  // The lambda outlives this function, so the class reference and the alias list are captured by
  // value.
  w.cls().def("__init__", {tk::starstar("kwargs")}, [ref, aliases](tk::Call& k) {
    py::dict kw = py::dict(k["kwargs"]);
    for (auto [alias, field] : aliases) {
      if (!kw.contains(alias)) continue;
      // Checked before the assignment, so a value given under the real name is never silently
      // overwritten. It also catches two aliases of one field: with kItemAliases, desserts is
      // first moved to items, and a disserts given beside it then finds items taken and raises.
      if (kw.contains(field))
        tk::raise(PyExc_TypeError, std::string("Arguments '") + alias + "' and '" + field +
                                       "' name the same field; give one of them");
      // pop both reads the value and removes the alias, so the inherited constructor sees only the
      // field name.
      kw[field] = kw.attr("pop")(alias);
    }
    tk::super(ref, k.self(), "__init__")(**kw);
    return none();
  });
}

// The row position a message names, or -1 when it names no current row.
Py_ssize_t position(py::handle data, py::handle rows) {
  // The exact check refuses bool, a subclass of int in Python, so True cannot pass for row 1.
  // Floats, strings and None are refused as well, which lets callers pass on message data without
  // checking its type first.
  if (!PyLong_CheckExact(data.ptr())) return -1;
  Py_ssize_t p = PyLong_AsSsize_t(data.ptr());
  // -1 is both a real value and the error result, so the error flag tells them apart. An integer
  // too large for Py_ssize_t, such as 2**70, sets an OverflowError that must be cleared here, or
  // it would stay pending and surface in some later Python call.
  if (p == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return -1;
  }
  // With three rows, 0 to 2 pass, while 3 and -1 both give -1. Negatives must be refused because
  // Python indexing would take -1 as the last row. The sign test comes first because py::len is
  // unsigned, and a negative p would turn into a huge number in that comparison.
  return (p >= 0 && p < py::len(rows)) ? p : -1;
}

// on_click(func): one handler; a second call replaces the first, None clears it.
void click_handler(tk::TemplateWidget& w, const char* doc) {
  w.callbacks({"_click_handler"});
  w.cls().def("on_click", {tk::arg("func")}, [](tk::Call& c) {
    py::object f = c["func"];
    // The check precedes the assignment, so a call that raises leaves the earlier handler in
    // place.
    if (!f.is_none() && !PyCallable_Check(f.ptr()))
      tk::raise(PyExc_TypeError, "Argument 'func' must be callable or None");
    c.self().attr("_click_handler") = f;
    return none();
  }, doc);
}

// The handler is looked up at the moment of the click, so one set by on_click applies from the
// next click on. With None set, the click is dropped quietly. An exception from the handler is not
// caught here.
void hand_over(py::handle self, py::object payload) {
  py::object f = py::reinterpret_borrow<py::object>(self).attr("_click_handler");
  if (!f.is_none()) f(payload);
}

// vue_<method>(row): hands the kernel's own row of `rows` to the handler unless
// the flag `lock` (when given) is set.
void row_action(tk::TemplateWidget& w, const char* method, const char* rows, const char* lock) {
  // The lambda keeps rows and lock as bare pointers for as long as the class lives, so callers
  // must pass string literals or other text that is never freed.
  w.cls().def(method, {tk::arg("data", py::none())}, [rows, lock](tk::Call& c) {
    py::object self = c.self();
    py::object all = self.attr(rows);
    Py_ssize_t p = position(c["data"], all);
    // The flag is tested here as well as in the template, because a disabled button only stops
    // clicks in the browser, and one sent before the flag's change arrived there would still reach
    // this method. The row comes from the list read above, the same one the position was checked
    // against.
    if (p >= 0 && !(lock && self.attr(lock).cast<bool>())) hand_over(self, all[py::int_(p)]);
    return none();
  });
}

// The name a row's parameter table is filed under: its first cell, as text.
std::string row_name(py::handle cell) {
  // Text is taken unchanged and other values go through Python's str. The integer 7 becomes "7",
  // which is also what String(7) gives in the template, so both sides find the same key in
  // item_to_edit.
  return py::isinstance<py::str>(cell) ? cell.cast<std::string>() : std::string(py::str(cell));
}

// vue_view_param(row): opens that row's parameter table, or closes it when open.
void param_view(tk::TemplateWidget& w, const char* rows, bool dict_rows) {
  // Since expanded holds a single name, opening one row's table closes the one open before. Rows
  // that share a name share the table and open together. The choice of list or dict rows only
  // affects where the name is read from.
  w.cls().def("vue_view_param", {tk::arg("data", py::none())}, [rows, dict_rows](tk::Call& c) {
    py::object self = c.self();
    py::object all = self.attr(rows);
    Py_ssize_t p = position(c["data"], all);
    if (p < 0) return none();
    py::object row = all[py::int_(p)];
    py::object first;
    if (dict_rows) {
      // For dict rows the first column is whatever the first heading's value names, so reordering
      // the headings changes which entry serves as the row's name. With no headings there is no
      // name, and the click does nothing.
      py::list heads = self.attr("headers");
      if (heads.empty()) return none();
      py::object key = heads[0].attr("get")("value");
      first = row.attr("get")(key);
    } else {
      // An empty row has no first cell, so it is left alone instead of raising an index error.
      if (py::len(row) == 0) return none();
      first = row[py::int_(0)];
    }
    std::string name = row_name(first);
    // Closing is tested before the lookup in item_to_edit, so an open row can be closed even after
    // its entry was removed. A name with no entry leaves expanded as it is, and a table open on
    // another row stays open.
    if (self.attr("expanded").cast<std::string>() == name)
      self.attr("expanded") = py::str("");
    else if (py::dict(self.attr("item_to_edit")).contains(py::str(name)))
      self.attr("expanded") = py::str(name);
    return none();
  }, "A row's parameter view: opens its parameter table, or closes it when open.");
}

// Display order of the register leaderboard: by `sort_metric`, best first, where
// `sort_asc` says larger values are better (the tuning panel's flag); numbers
// before texts, rows without a value last, ties in their given order.
py::list display_order(py::handle items, py::handle metric, bool larger_first) {
  // Positions are sorted, not the items themselves, so the items keep their places and each
  // position in the result still indexes the kernel's list. With no metric, or an empty one, the
  // result is simply 0 to n - 1.
  Py_ssize_t n = py::len(items);
  std::vector<Py_ssize_t> order(static_cast<size_t>(n));
  std::iota(order.begin(), order.end(), 0);
  if (!metric.is_none() && py::len(metric) > 0) {
    py::object real = tk::lookup("numbers.Real");
    struct Key {
      int kind;  // 0 number, 1 text, 2 missing
      double num;
      std::string text;
    };
    // Keys are worked out once per row before sorting, so the comparison makes no Python calls and
    // cannot raise halfway through the sort.
    std::vector<Key> keys(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      py::object item = items[py::int_(i)];
      // Starts as missing and is upgraded only when a usable value is found, so a row that is not
      // a dict, lacks the metric, or holds None or some other type ends up last.
      Key k{2, 0.0, {}};
      if (py::isinstance<py::dict>(item)) {
        py::object v = item.attr("get")(metric);
        if (py::isinstance<py::str>(v)) {
          k = {1, 0.0, v.cast<std::string>()};
        } else if (!v.is_none() && py::isinstance(v, real)) {
          double d = tk::to_float(v);
          // NaN stays in the missing group. It compares false with every number, which would break
          // the consistent ordering std::stable_sort requires and make the sort's behaviour
          // undefined.
          if (!std::isnan(d)) k = {0, d, {}};
        }
      }
      keys[static_cast<size_t>(i)] = std::move(k);
    }
    // For the values 0.7, "n/a", None and 0.9, larger_first gives the positions 3, 0, 1, 2, and
    // the opposite direction gives 0, 3, 1, 2. The comparisons must stay strict: equal keys answer
    // false both ways, which is how the stable sort keeps ties in their given order.
    std::stable_sort(order.begin(), order.end(), [&](Py_ssize_t a, Py_ssize_t b) {
      const Key& x = keys[static_cast<size_t>(a)];
      const Key& y = keys[static_cast<size_t>(b)];
      // The direction is not applied to the kind, so numbers lead and missing values trail
      // whichever way the sort runs.
      if (x.kind != y.kind) return x.kind < y.kind;
      if (x.kind == 0) return larger_first ? x.num > y.num : x.num < y.num;
      // Texts compare character by character, not by numeric value, so "10" comes before "9" when
      // smaller is first.
      if (x.kind == 1) return larger_first ? x.text > y.text : x.text < y.text;
      return false;
    });
  }
  py::list out;
  for (Py_ssize_t i : order) out.append(py::int_(i));
  return out;
}

const Aliases kListAliases = {{"disserts", "desserts"}, {"header", "headers"}};
// Two spellings lead to items, because these widgets name their rows items where the list tables
// say desserts.
const Aliases kItemAliases = {{"desserts", "items"}, {"disserts", "items"}, {"header", "headers"}};

// A table of list rows with a parameter view and one action, `lock` (when
// given) the flag that switches the action off.
void list_row_table(py::module_& m, const char* name, const char* action, const char* lock, const char* doc,
                    const char* click_doc) {
  using tk::trait;
  std::vector<tk::TraitSpec> fields = {trait("desserts", "List", py::list()), trait("headers", "List", py::list()),
                                       trait("item_to_edit", "Dict", py::dict())};
  // The same name serves as the field, as the expression in the template's disabled binding and as
  // the flag row_action reads, so all three must come from lock. Without a lock the widget has no
  // such field at all.
  if (lock) fields.push_back(trait(lock, "Bool", py::bool_(false)));
  for (auto t : {trait("expanded", "Unicode", py::str("")), trait("style_", "Unicode", py::str("")),
                 trait("dense", "Bool", py::bool_(true))})
    fields.push_back(t);
  // For the lock disable_click this gives :disabled="disable_click", which goes inside the
  // button's tag. Without a lock it is empty and the button is always enabled.
  std::string disabled = lock ? std::string(":disabled=\"") + lock + "\"" : std::string();
  tk::TemplateWidget w(m, name, list_table(action, disabled.c_str()), fields);
  w.cls().doc(doc);
  aliased_init(w, kListAliases);
  click_handler(w, click_doc);
  param_view(w, "desserts", false);
  // The fixed name vue_action matches the action(r) call in the template, whatever label the
  // button carries.
  row_action(w, "vue_action", "desserts", lock);
  w.finish();
}

}  // namespace

// Each widget is set up in the same order: the template and its fields first, then the
// documentation, the constructor and any handlers, and finish() last. The helpers refer to fields
// by name as plain text, so renaming a field means changing the template and these strings
// together.
PYBIND11_MODULE(table, m) {
  m.doc() = "The dashboard's table widgets and its registry page widget.";
  using tk::trait;
  {
    tk::TemplateWidget w(m, "TarsicSimpleTable", kSimpleTable,
                         {trait("headers", "List", py::list()), trait("desserts", "List", py::list()),
                          trait("dense", "Bool", py::bool_(true)), trait("style_", "Unicode", py::str(""))});
    w.cls().doc("A plain table of rows under column headings.");
    aliased_init(w, kListAliases);
    w.finish();
  }
  {
    tk::TemplateWidget w(m, "TarsicRowSelectableTable", kRowSelectableTable,
                         {trait("desserts", "List", py::list()), trait("headers", "List", py::list()),
                          trait("selected_idx", "Int", py::int_(0), true), trait("style_", "Unicode", py::str("")),
                          trait("dense", "Bool", py::bool_(true))});
    w.cls().doc("A table whose rows can be clicked; `selected_idx` is the highlighted row.\n\n"
                "`on_click(f)` makes a row click call f(row_position); the handler sets `selected_idx`.");
    aliased_init(w, kListAliases);
    click_handler(w, "Calls func(row_position) on a row click; replaces the previous handler.");
    // Unlike the other row methods this one passes on the position, not the row, and leaves
    // selected_idx alone. A handler that does not set it leaves the highlight where it was.
    w.cls().def("vue_click_row", {tk::arg("data", py::none())}, [](tk::Call& c) {
      py::object self = c.self();
      Py_ssize_t p = position(c["data"], self.attr("desserts"));
      if (p >= 0) hand_over(self, py::int_(p));
      return none();
    });
    w.finish();
  }
  {
    tk::TemplateWidget w(m, "TarsicRegisterDataTable", kRegisterDataTable,
                         {trait("items", "List", py::list()), trait("headers", "List", py::list()),
                          trait("sort_metric", "Unicode", py::str(""), true), trait("sort_asc", "Bool", py::bool_(false)),
                          trait("disable_btn", "Bool", py::bool_(false)), trait("row_order", "List", py::list()),
                          trait("style_", "Unicode", py::str("")), trait("dense", "Bool", py::bool_(true))});
    w.cls().doc("A leaderboard of row dicts with a register button per row (the heading valued \"register\").\n\n"
                "Rows show best first by `sort_metric`: `sort_asc` true when larger values are better.\n"
                "`disable_btn` switches the buttons off; `on_click(func)` makes a register click call\n"
                "func(row_dict).");
    aliased_init(w, kItemAliases);
    click_handler(w, "Calls func(row_dict) on a register click; replaces the previous handler.");
    // Runs again when the rows, the metric or the direction change. It writes only row_order,
    // which is not among the observed fields, so the assignment does not trigger it again.
    w.observer("_sort_rows", {"items", "sort_metric", "sort_asc"}, [](tk::Call& c) {
      py::object self = c.self();
      self.attr("row_order") =
          display_order(self.attr("items"), self.attr("sort_metric"), self.attr("sort_asc").cast<bool>());
      return none();
    });
    // The template sends a position in items, not the place on screen. With row_order 3, 0, 1, 2,
    // a click on the top row sends 3 and the handler gets items[3], so sorting never changes which
    // row is registered.
    row_action(w, "vue_register", "items", "disable_btn");
    w.finish();
  }
  list_row_table(m, "TarsicRegisterTable", "Register", "disable_click",
                 "Trained models, one list of cells per row, with a register action per row.\n\n"
                 "`item_to_edit` maps a model name (a row's first cell) to its parameter table\n"
                 "{\"desserts\", \"headers\"}; `disable_click` switches the register action off;\n"
                 "`on_click(h)` makes a register click call h(list_of_row_cells).",
                 "Calls h(list_of_row_cells) on a register click; replaces the previous handler.");
  // The null lock means that no flag field is created, the button has no disabled binding and each
  // delete click on a current row goes to the handler.
  list_row_table(m, "TarsicRegisteredTable", "Delete", nullptr,
                 "Registered models, one list of cells per row, with a parameter view and a delete action.\n\n"
                 "`on_click(h)` makes a delete click call h(list_of_row_cells), the first cell the model name.",
                 "Calls h(list_of_row_cells) on a delete click; replaces the previous handler.");
  {
    tk::TemplateWidget w(m, "TarsicRegisteredDataTable", kRegisteredDataTable,
                         {trait("items", "List", py::list()), trait("headers", "List", py::list()),
                          trait("item_to_edit", "Dict", py::dict()), trait("expanded", "Unicode", py::str("")),
                          trait("style_", "Unicode", py::str("")), trait("dense", "Bool", py::bool_(true))});
    w.cls().doc("Registered models as row dicts under {\"text\", \"value\"} headings; the headings valued\n"
                "\"param\" and \"delete\" are a row's parameter view and its delete control.\n\n"
                "`on_click(func)` makes a delete click call func(row_dict).");
    aliased_init(w, kItemAliases);
    click_handler(w, "Calls func(row_dict) on a delete click; replaces the previous handler.");
    // The true selects dict rows, so the row's name is read through the first heading, the same
    // way the template computes it.
    param_view(w, "items", true);
    row_action(w, "vue_action", "items", nullptr);
    w.finish();
  }
  {
    tk::TemplateWidget w(m, "RegistryWidget", kRegistry,
                         {trait("headers", "List", py::list()), trait("items", "List", py::list()),
                          trait("title", "Unicode", py::str("")), trait("breadcrumbs", "List", py::list())});
    w.cls().doc("A registry page: a title, breadcrumbs and a table of row dicts with action columns.\n\n"
                "Columns valued \"view_detail\", \"view_processing\", \"view_model\", \"view_testsuite\" and\n"
                "\"delete\" call handle_<value>_item(row_dict) unless the row's \"disable_<action>\" is\n"
                "true; a breadcrumb that is not disabled calls handle_go_back(text).");
    aliased_init(w, {{"header", "headers"}});
    // These names must match those built in vue_item_action from "handle_", the action and
    // "_item", so a new action column needs an entry here, in that method's list of actions and in
    // the template.
    w.callbacks({"handle_go_back", "handle_view_detail_item", "handle_view_processing_item",
                 "handle_view_model_item", "handle_view_testsuite_item", "handle_delete_item"});
    w.cls().def("vue_go_back", {tk::arg("data", py::none())}, [](tk::Call& c) {
      py::object self = c.self();
      py::object crumbs = self.attr("breadcrumbs");
      Py_ssize_t p = position(c["data"], crumbs);
      if (p < 0) return none();
      py::object crumb = crumbs[py::int_(p)];
      // The disabled mark is checked again here, since the template merely draws such a crumb
      // without a link. Any truthy value counts as disabled, and a crumb without the key is
      // enabled.
      if (!py::isinstance<py::dict>(crumb) || py::bool_(crumb.attr("get")("disabled", false))) return none();
      tk::call_owner(self, "handle_go_back", py::make_tuple(crumb.attr("get")("text")));
      return none();
    });
    // The message is a dict with an action and a row, and each part is checked before use. A
    // message that fails a check is ignored without an error.
    w.cls().def("vue_item_action", {tk::arg("data", py::none())}, [](tk::Call& c) {
      py::object self = c.self();
      py::object data = c["data"];
      if (!py::isinstance<py::dict>(data)) return none();
      py::object action = data.attr("get")("action");
      if (!py::isinstance<py::str>(action)) return none();
      std::string a = action.cast<std::string>();
      // The action becomes part of a handler name further down, so only these five exact words may
      // go on.
      if (a != "view_detail" && a != "view_processing" && a != "view_model" && a != "view_testsuite" && a != "delete")
        return none();
      // the action must be one the page shows
      bool shown = false;
      // Headings that are not dicts are skipped. An action whose column is absent from the current
      // headings is refused, even if its handler is set.
      for (auto h : py::list(self.attr("headers")))
        if (py::isinstance<py::dict>(h) && py::reinterpret_borrow<py::dict>(h).attr("get")("value").equal(action))
          shown = true;
      if (!shown) return none();
      py::object items = self.attr("items");
      // A message without a row yields None here, which position refuses like any other value that
      // is not an integer.
      Py_ssize_t p = position(data.attr("get")("row"), items);
      if (p < 0) return none();
      py::object item = items[py::int_(p)];
      // Drops the five characters of "view_" when the action starts with them, as the template
      // does for its button: view_model reads disable_model, while delete reads disable_delete.
      std::string flag = "disable_" + (a.rfind("view_", 0) == 0 ? a.substr(5) : a);
      if (py::isinstance<py::dict>(item) && py::bool_(item.attr("get")(flag, false))) return none();
      std::string handler = "handle_" + a + "_item";
      tk::call_owner(self, handler.c_str(), py::make_tuple(item));
      return none();
    });
    w.finish();
  }
}
