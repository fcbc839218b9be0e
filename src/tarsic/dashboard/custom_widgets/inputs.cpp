// The dashboard's four small input widgets and their change protocol.
#include <tarsic_tk/widgets.hpp>

namespace py = pybind11;
namespace tk = tarsic::tk;

namespace {

// Templates draw ipyvuetify 1.x (Vuetify 2); the newer attribute names are kept
// beside the ones that take effect there, so either generation draws them.
const char* kNumberField = R"tpl(<template>
  <v-text-field :label="label" :class="class_" :style="style_" :outlined="outlined" :dense="dense"
    :hide-details="hide_details" type="number" v-model="v_model" :disabled="disabled"
    :min="min" :max="max" :step="step" @change="change_func(v_model)" @input="input"></v-text-field>
</template>)tpl";

// The slider and both number fields bind to the same v_model: element 0 is the low end and element
// 1 the high end. check_range_slider holds a value given at construction to that order.
const char* kRangeSlider = R"tpl(<template>
  <v-range-slider :label="label" :class="class_" :style="style_" :hide-details="hide_details" v-model="v_model"
    :dense="dense" :disabled="disabled" :max="max" :min="min" :step="step" @change="change_func(v_model)">
    <template v-slot:prepend>
      <v-text-field v-model="v_model[0]" type="number" variant="outlined" outlined :step="step"
        style="width: 70px" hide-details single-line density="compact" dense></v-text-field>
    </template>
    <template v-slot:append>
      <v-text-field v-model="v_model[1]" type="number" variant="outlined" outlined :step="step"
        style="width: 70px" hide-details single-line></v-text-field>
    </template>
  </v-range-slider>
</template>)tpl";

// The slot is drawn once per chosen entry. With 9 entries and max_display 6, indexes 0 to 5 become
// chips, index 6 draws "(+3 others)" and indexes 7 and 8 draw nothing. The close control drops the
// entry in the browser first and then calls remove, which reaches vue_remove.
const char* kChipSelect = R"tpl(<template>
  <v-combobox v-model="v_model" :items="items" :label="label" :class="class_" :style="style_"
    :outlined="outlined" :dense="dense" :hide-details="hide_details" variant="solo" :disabled="disabled"
    chips clearable multiple @change="change_func(v_model)">
    <template v-slot:selection="{ attrs, item, index, select, selected }">
      <v-chip v-if="index < max_display" v-bind="attrs" :model-value="selected" :input-value="selected"
        color="primary" small closable close @click="select" @click:close="v_model = v_model.filter(v => v !== item); remove(item)">
        <strong>{{ item }}</strong>&nbsp;
      </v-chip>
      <span v-if="index === max_display" class="text-grey text-caption align-self-center">(+{{ v_model.length - max_display }} others)</span>
    </template>
  </v-combobox>
</template>)tpl";

// Texts longer than max_text_length are cut: at 8, "Temperature" shows as "Temperat...", while a
// text of exactly 8 characters stays whole. String() lets numbers among the items be measured and
// cut too. Entries past max_display are counted once, as in the chip select.
const char* kMultiSelect = R"tpl(<template>
  <v-combobox @change="change_func(v_models)" v-model="v_models" :items="items" :label="label" :class="class_"
    :style="style_" :outlined="outlined" :dense="dense" :disabled="disabled" :hide-details="hide_details"
    variant="solo" :clearable="clearable" multiple>
    <template v-slot:selection="{ attrs, item, index, select, selected }">
      <container>
        <span v-if="index < max_display" class="text-grey text-caption align-self-center">&nbsp;{{ String(item).length > max_text_length ? String(item).slice(0, max_text_length) + '...' : item }}&nbsp;</span>
        <span v-if="index === max_display" class="text-grey text-caption align-self-center">&nbsp;(+{{ v_models.length - max_display }})&nbsp;</span>
      </container>
    </template>
  </v-combobox>
</template>)tpl";

py::object none() { return py::none(); }
py::object text(const char* s = "") { return py::str(s); }
py::object yes() { return py::bool_(true); }
py::object no() { return py::bool_(false); }

// The traits every input template here binds. `class_` carries an underscore because `class` is a
// reserved word in Python; the templates pass it on as the class attribute.
std::vector<tk::TraitSpec> common_tail() {
  return {tk::trait("class_", "Unicode", text()), tk::trait("style_", "Unicode", text()),
          tk::trait("disabled", "Bool", no())};
}

// Takes the head by value and appends the common traits, so a widget's own traits come first and
// the caller's list is untouched.
std::vector<tk::TraitSpec> with_tail(std::vector<tk::TraitSpec> head) {
  for (auto& t : common_tail()) head.push_back(t);
  return head;
}

// A number given to a widget, or nothing: None, an empty text.
bool numeric(py::handle v) {
  // Python's bool is a subclass of int, so it has to be turned away before the integer test or
  // True would pass as 1. None and an empty text give false as well, so callers that allow them
  // test for them first.
  if (py::isinstance<py::bool_>(v)) return false;
  if (py::isinstance<py::int_>(v) || py::isinstance<py::float_>(v) ||
      py::isinstance(v, tk::lookup("numpy.number")))
    return true;
  // A text counts when Python's float() can read it: "1e3" and " 2 " pass, "abc" does not. Any
  // error float() raises for the text is taken as a no.
  if (!py::isinstance<py::str>(v)) return false;
  try {
    tk::lookup("builtins.float")(v);
    return true;
  } catch (py::error_already_set&) {
    return false;
  }
}

// Expects a value that numeric() accepted; for others float() raises its own Python error instead
// of the widget's message.
double as_number(py::handle v) { return tk::lookup("builtins.float")(v).cast<double>(); }

// min above max gives a field no value can satisfy; refused at construction.
void check_bounds(const char* widget, py::dict kw) {
  // Both bounds are checked as numbers first, because the comparison below converts them. A bound
  // that is left out or None is skipped, but an empty text is refused.
  for (const char* k : {"min", "max"})
    if (kw.contains(k) && !kw[k].is_none() && !numeric(kw[k]))
      tk::raise(PyExc_ValueError, std::string(widget) + ": " + k + " must be a number, got " +
                                      py::repr(kw[k]).cast<std::string>() + ".");
  // Compared as numbers and not as texts, so min "10" with max "9" is refused although "10" sorts
  // before "9". Equal bounds pass, and with one bound missing there is nothing to compare.
  if (kw.contains("min") && kw.contains("max") && !kw["min"].is_none() && !kw["max"].is_none() &&
      as_number(kw["min"]) > as_number(kw["max"]))
    tk::raise(PyExc_ValueError, std::string(widget) + ": min " + py::repr(kw["min"]).cast<std::string>() +
                                    " is above max " + py::repr(kw["max"]).cast<std::string>() + ".");
}

// __init__ that checks the keywords before the widget is built.
void checked_init(tk::TemplateWidget& w, void (*check)(py::dict)) {
  // The class reference is captured so that super() starts the search above this very class, even
  // when self is an instance of a subclass.
  tk::ClassRef ref = w.cls().ref();
  w.cls().def("__init__", {tk::starstar("kwargs")}, [ref, check](tk::Call& k) {
    py::dict kw = py::dict(k["kwargs"]);
    // Runs before the base __init__, so a refused keyword leaves no half-built widget. The check
    // sees just the keywords the caller gave, not the defaults of the traits.
    check(kw);
    tk::super(ref, k.self(), "__init__")(**kw);
    return py::object(py::none());
  });
}

void check_number_field(py::dict kw) {
  check_bounds("TarsicNumberField", kw);
  if (kw.contains("v_model")) {
    py::object v = kw["v_model"];
    // None and an empty text both mean an empty field and are let through before numeric() could
    // refuse them.
    const bool empty = v.is_none() || (py::isinstance<py::str>(v) && py::len(v) == 0);
    if (!empty && !numeric(v))
      tk::raise(PyExc_ValueError, "TarsicNumberField: v_model must be a number (or empty), got " +
                                      py::repr(v).cast<std::string>() + ".");
  }
}

void check_range_slider(py::dict kw) {
  check_bounds("TarsicRangeSlider", kw);
  if (!kw.contains("v_model")) return;
  py::object v = kw["v_model"];
  // Taken before any test, since the three messages below share it and the value may still be of
  // any type.
  const std::string shown = py::repr(v).cast<std::string>();
  if (!py::isinstance<py::list>(v) && !py::isinstance<py::tuple>(v))
    tk::raise(PyExc_ValueError, "TarsicRangeSlider: v_model must be a list [low, high], got " + shown + ".");
  // An empty list is the trait's own default and means that no range is set, so it is not an
  // error.
  if (py::len(v) == 0) return;
  // The length is tested first, so element 1 is not read from a shorter list. Texts are refused
  // separately because numeric() accepts "3", which is fine for a bound but not for a slider
  // position.
  if (py::len(v) != 2 || !numeric(v[py::int_(0)]) || !numeric(v[py::int_(1)]) ||
      py::isinstance<py::str>(v[py::int_(0)]) || py::isinstance<py::str>(v[py::int_(1)]))
    tk::raise(PyExc_ValueError, "TarsicRangeSlider: v_model must be two numbers [low, high], got " + shown + ".");
  // [0.8, 0.2] is refused, while [0.5, 0.5] is a valid range of zero width.
  if (as_number(v[py::int_(0)]) > as_number(v[py::int_(1)]))
    tk::raise(PyExc_ValueError, "TarsicRangeSlider: v_model " + shown + " has its low above its high.");
}

}  // namespace

PYBIND11_MODULE(inputs, m) {
  m.doc() = "Input widgets of the dashboard: number field, range slider, chip select, multi-select.";
  using tk::trait;

  {
    tk::TemplateWidget w(m, "TarsicNumberField", kNumberField,
                         with_tail({trait("label", "Unicode", text()), trait("v_model", "Unicode", text()),
                                    trait("min", "Any", none(), true), trait("max", "Any", none(), true),
                                    trait("step", "Float", py::float_(0.1)), trait("outlined", "Bool", yes()),
                                    trait("dense", "Bool", yes()), trait("hide_details", "Bool", yes())}));
    w.change_protocol(true);
    // per-keystroke input reaches the kernel and is ignored: changes travel on "change"
    w.cls().def("vue_input", {tk::arg("data", py::none())}, [](tk::Call&) { return py::object(py::none()); });
    w.cls().doc("A number entry field.");
    // Set before finish(), like the rest of the class. The number field and the range slider get
    // this checking __init__; the two multiple-choice boxes do not.
    checked_init(w, check_number_field);
    w.finish();
  }
  {
    tk::TemplateWidget w(m, "TarsicRangeSlider", kRangeSlider,
                         with_tail({trait("label", "Unicode", text()), trait("v_model", "List", py::list()),
                                    trait("min", "Float", py::float_(0.0)), trait("max", "Float", py::float_(1.0)),
                                    trait("step", "Float", py::float_(0.1)), trait("hide_details", "Bool", yes()),
                                    trait("dense", "Bool", yes())}));
    w.change_protocol(true);
    w.cls().doc("A two-handle range slider with a number field at each end.");
    checked_init(w, check_range_slider);
    w.finish();
  }
  {
    tk::TemplateWidget w(m, "TarsicChipSelect", kChipSelect,
                         with_tail({trait("label", "Unicode", text()), trait("v_model", "Any", none(), true),
                                    trait("items", "List", py::list()), trait("max_display", "Int", py::int_(6)),
                                    trait("hide_details", "Bool", yes()), trait("dense", "Bool", yes()),
                                    trait("outlined", "Bool", yes())}));
    w.change_protocol(true);
    // a chip's close control: the entry leaves the choice, reported as one change
    w.cls().def("vue_remove", {tk::arg("item")}, [](tk::Call& c) {
      // Builds a new list instead of editing the old one, because traitlets sees an assignment but
      // not a change inside a list. Entries are compared by Python equality: removing "b" from
      // ["a", "b", "c"] leaves ["a", "c"]. If the browser's filtered list arrived first, nothing
      // more is dropped and the result is the same.
      py::object self = c.self();
      py::list kept;
      py::object now = self.attr("v_model");
      if (!now.is_none())
        for (auto v : now)
          if (!v.equal(c["item"])) kept.append(v);
      self.attr("v_model") = kept;
      // Setting v_model from Python fires no change event in the template, so the change handler
      // is called directly.
      self.attr("vue_change_func")(kept);
      return py::object(py::none());
    });
    w.cls().doc("A multiple-choice box showing the chosen entries as chips.");
    w.finish();
  }
  {
    // The choice lives in `v_models` here, not in `v_model` as in the other three widgets; the
    // template passes that name to change_func.
    tk::TemplateWidget w(m, "TarsicMultiSelect", kMultiSelect,
                         with_tail({trait("label", "Unicode", text()), trait("v_models", "Any", none(), true),
                                    trait("items", "List", py::list()), trait("max_display", "Int", py::int_(6)),
                                    trait("hide_details", "Bool", yes()), trait("max_text_length", "Int", py::int_(8)),
                                    trait("dense", "Bool", yes()), trait("outlined", "Bool", yes()),
                                    trait("clearable", "Bool", yes())}));
    w.change_protocol(true);
    w.cls().doc("A multiple-choice box showing the chosen entries as short grey texts.");
    w.finish();
  }
}
