// The plain table widget: headings and cells are text nodes, never HTML.
#include <tarsic_tk/widgets.hpp>

namespace py = pybind11;
namespace tk = tarsic::tk;

namespace {

const char* kSimpleTable = R"tpl(<template>
  <v-simple-table :dense="dense" :style="style_">
    <thead><tr><th v-for="(h, i) in headers" :key="i" class="text-left">{{ h }}</th></tr></thead>
    <tbody><tr v-for="(row, r) in desserts" :key="r"><td v-for="(cell, c) in row" :key="c">{{ cell }}</td></tr></tbody>
  </v-simple-table>
</template>)tpl";

}  // namespace

PYBIND11_MODULE(table, m) {
  m.doc() = "The dashboard's table widgets.";
  using tk::trait;
  tk::TemplateWidget w(m, "TarsicSimpleTable", kSimpleTable,
                       {trait("headers", "List", py::list()), trait("desserts", "List", py::list()),
                        trait("dense", "Bool", py::bool_(true)), trait("style_", "Unicode", py::str(""))});
  w.cls().doc("A plain table of rows under column headings.");
  // accepts the keyword spellings the panels use: disserts for desserts, header for headers
  tk::ClassRef ref = w.cls().ref();
  w.cls().def("__init__", {tk::starstar("kwargs")}, [ref](tk::Call& k) {
    py::dict kw = py::dict(k["kwargs"]);
    if (kw.contains("disserts")) kw["desserts"] = kw.attr("pop")("disserts");
    if (kw.contains("header")) kw["headers"] = kw.attr("pop")("header");
    tk::super(ref, k.self(), "__init__")(**kw);
    return py::object(py::none());
  });
  w.finish();
}
