// The data-processing widgets: the four step choosers shown in the feature
// table's column headers, the split-and-sample dialog and the feature table.
#include <tarsic_tk/widgets.hpp>

namespace py = pybind11;
namespace tk = tarsic::tk;

namespace {

// One chooser's markup, from its labels and its method-specific pieces.
std::string chooser(const char* label, const char* icon, const char* title, const char* select_label,
                    const char* method, const char* on_method, const std::string& fields, const std::string& boxes,
                    const char* combo_label, const char* picked, const char* on_pick, const char* set_disabled,
                    bool toggles, const char* choices_if) {
  // The words in capitals are slots that the put() calls below fill. The icon that opens the menu
  // is grey and disabled while `features` is empty. Set calls set(), which reaches each chooser's
  // vue_set.
  std::string t = R"tpl(<template>
  <v-menu v-model="show" :close-on-content-click="false" max-width="500" offset-y left>
    <template v-slot:activator="{ on, attrs }">
      <span>LABEL<v-icon dense v-bind="attrs" v-on="on" :color="features.length > 0 ? 'blue' : undefined"
        :disabled="features.length === 0" TOGGLE>ICON</v-icon></span>
    </template>
    <v-card style="width: 500px;">
      <v-card-title class="text-h5 lighten-2">TITLE</v-card-title>
      <v-card-text>
        <v-row class="p-0 m-0">
          <v-col cols="12" sm="12" md="6"><v-select outlined dense hide-details label="SELECT" v-model="METHOD"
            :items="METHODs" @change="ONMETHOD(METHOD)"></v-select></v-col>
          FIELDS
        </v-row>
        <div CHOICES>
          BOXES
          <p>or</p>
          <v-combobox multiple clearable outlined dense small-chips chips label="COMBO" v-model="PICKED"
            :items="features.map(f => f.name)" @change="ONPICK(PICKED)"></v-combobox>
        </div>
      </v-card-text>
      <v-divider></v-divider>
      <v-card-actions>
        <v-spacer></v-spacer>
        <v-btn color="primary" :disabled="SETDISABLED" @click="set()">Set</v-btn>
      </v-card-actions>
    </v-card>
  </v-menu>
</template>)tpl";
  // Replaces every occurrence and searches from the start each time, so a value that contained its
  // own key would never finish. Values already put in are searched again by later calls, so labels
  // and markup must not contain a later key in capitals.
  auto put = [&t](const std::string& key, const std::string& value) {
    for (size_t at; (at = t.find(key)) != std::string::npos;) t.replace(at, key.size(), value);
  };
  put("SETDISABLED", set_disabled);
  // Must come before METHOD, which is part of this key: "ONMETHOD(METHOD)" becomes
  // "select_method(binning_method)", where the other order would leave
  // "ONbinning_method(binning_method)".
  put("ONMETHOD", on_method);
  // Also fills `:items="METHODs"`, which turns into "binning_methods". The trait with the choices
  // must therefore be named like the method's trait with an s added.
  put("METHOD", method);
  put("LABEL", label);
  // When `toggles` is false the slot is emptied, and the menu opens through the activator's own
  // `on` handlers.
  put("TOGGLE", toggles ? "@click=\"show = !show\"" : "");
  put("ICON", icon);
  put("TITLE", title);
  put("SELECT", select_label);
  put("FIELDS", fields);
  // Takes a whole attribute, such as a v-if, and not just its condition; an empty text leaves the
  // choices shown.
  put("CHOICES", choices_if);
  put("BOXES", boxes);
  put("COMBO", combo_label);
  put("ONPICK", on_pick);
  put("PICKED", picked);
  return t;
}

// The trait name serves twice, as the v-model and as the argument of the call: box("all", ...,
// "select_all_features") yields @change="select_all_features(all)". `cond` is a whole attribute as
// well, put before the v-model.
std::string box(const char* trait, const char* label, const char* call, const char* cond = "") {
  return std::string("<v-checkbox dense hide-details ") + cond + " v-model=\"" + trait + "\" label=\"" + label +
         "\" @change=\"" + call + "(" + trait + ")\"></v-checkbox>";
}

// One button does two things: the activator's handlers open the dialog and process() tells the
// owner. The two checkboxes enable the fields beside them, and Run calls split_func(). The
// register name is a disabled field, so it is shown here but set from Python.
const char* kSplit = R"tpl(<template>
  <v-dialog v-model="dialog" width="800">
    <template v-slot:activator="{ on, attrs }">
      <v-btn color="primary" text outlined class="mb-2" :disabled="disabled" v-bind="attrs" v-on="on"
        @click="process()"><v-icon dense>mdi-tune-vertical</v-icon>Process and register</v-btn>
    </template>
    <v-card>
      <v-card-title class="text-h5 grey lighten-4">Process and Register</v-card-title>
      <div style="padding: 16px 24px;">
        <h4>Subsampling</h4>
        <v-row align="center">
          <v-col cols="12" sm="12" md="2"><v-checkbox v-model="sample" style="margin-top: 0px; padding-top: 0px;"></v-checkbox></v-col>
          <v-col cols="12" sm="12" md="3"><v-select dense outlined label="Sampling Method" :items="sample_methods"
            v-model="sample_method" :disabled="!sample"></v-select></v-col>
          <v-col cols="12" sm="12" md="3"><v-text-field v-if="sample_method === 'Random'" dense outlined
            label="Sample Ratio" v-model="sample_ratio" :disabled="!sample"></v-text-field></v-col>
          <v-col cols="12" sm="12" md="3"><v-text-field dense outlined label="Random State"
            v-model="sample_random_state" :disabled="!sample"></v-text-field></v-col>
        </v-row>
        <v-divider></v-divider><br>
        <h4>Train-Test Split</h4>
        <v-row align="center">
          <v-col cols="12" sm="12" md="2"><v-checkbox v-model="split" style="margin-top: 0px; padding-top: 0px;"></v-checkbox></v-col>
          <v-col cols="12" sm="12" md="3"><v-text-field dense outlined label="Test Ratio" v-model="split_ratio"
            :disabled="!split"></v-text-field></v-col>
          <v-col cols="12" sm="12" md="3"><v-text-field dense outlined label="Random State"
            v-model="split_random_state" :disabled="!split"></v-text-field></v-col>
        </v-row>
        <v-divider></v-divider><br>
        <h4>Register</h4><br>
        <v-text-field label="Register Dataset Name" v-model="register_name" disabled dense outlined hide-details></v-text-field>
      </div>
      <v-divider></v-divider>
      <v-card-actions>
        <v-spacer></v-spacer>
        <v-btn color="primary" depressed @click="split_func()">Run</v-btn>
      </v-card-actions>
    </v-card>
  </v-dialog>
</template>)tpl";

// While `used_rows` is empty a hint replaces the table and the task settings. The header slots are
// matched by the `value` of the entries in `headers`, so these need imputation, binning, encoding
// and scaling for the choosers to appear. `selected` is bound one way: ticks travel back through
// item_selected and select_all. Rows are keyed by `name`, which must be unique.
const char* kTable = R"tpl(<template style="padding: 5px;">
  <v-card>
    <v-container>
      <template v-if="used_rows.length > 0">
        <h3>Task Setting</h3>
        <v-row>
          <v-col cols="12" sm="12" md="4"><v-select dense outlined label="Set Target Feature" v-model="target_feature"
            :items="target_features" @change="set_target(target_feature)"></v-select></v-col>
          <v-col cols="12" sm="12" md="4"><v-select dense outlined label="Set Task Type" v-model="task_type"
            :items="task_types"></v-select></v-col>
          <v-col cols="12" sm="12" md="4"><v-select dense outlined clearable label="Set Sample Weight"
            v-model="sample_weight" :items="sample_weights" @change="set_sample_weight(sample_weight)"></v-select></v-col>
        </v-row>
        <v-divider></v-divider><br>
        <v-data-table class="elevation-1" :headers="headers" :items="used_rows" item-key="name" :items-per-page="5"
          show-select :value="selected" @item-selected="item_selected($event)"
          @toggle-select-all="select_all($event.value)">
          <template v-slot:header.imputation><jupyter-widget v-if="impute_widget" :widget="impute_widget"></jupyter-widget></template>
          <template v-slot:header.binning><jupyter-widget v-if="binning_widget" :widget="binning_widget"></jupyter-widget></template>
          <template v-slot:header.encoding><jupyter-widget v-if="encoding_widget" :widget="encoding_widget"></jupyter-widget></template>
          <template v-slot:header.scaling><jupyter-widget v-if="scaling_widget" :widget="scaling_widget"></jupyter-widget></template>
          <template v-slot:item.type="{ item }">
            <v-menu offset-y>
              <template v-slot:activator="{ on, attrs }">
                <div class="d-flex" v-bind="attrs" v-on="on">{{ item.type }}<v-icon style="font-size: 22px;">mdi-menu-down</v-icon></div>
              </template>
              <v-list dense>
                <v-list-item link @click="change_to_numerical(item)"><v-list-item-title>numerical</v-list-item-title></v-list-item>
                <v-list-item link @click="change_to_categorical(item)"><v-list-item-title>categorical</v-list-item-title></v-list-item>
              </v-list>
            </v-menu>
          </template>
        </v-data-table>
        <br>
        <v-row justify="center"><jupyter-widget v-if="other_setting_widget" :widget="other_setting_widget"></jupyter-widget></v-row>
      </template>
      <template v-else>
        <v-row justify="center"><h4>Plese select dataset to get started. Or cannot find any valid features in the selected datasets.</h4></v-row>
      </template>
      <v-alert v-if="status === 'processing'" dense type="info">Processing dataset...<v-progress-circular
        indeterminate color="white" size="20" style="margin-left: 10px;"></v-progress-circular></v-alert>
      <v-alert v-if="status === 'success'" dense type="success">Processing done.<span v-if="msg"> {{ msg }}</span></v-alert>
      <v-alert v-if="status === 'fail'" dense type="error">Processing failed.<span v-if="msg"> {{ msg }}</span></v-alert>
    </v-container>
  </v-card>
</template>)tpl";

py::list texts(std::initializer_list<const char*> items) {
  py::list out;
  for (const char* s : items) out.append(py::str(s));
  return out;
}

py::object none() { return py::none(); }

// Sets each named trait of `self`, in order.
void assign(py::handle self, std::initializer_list<std::pair<const char*, py::object>> values) {
  for (const auto& [name, value] : values) py::setattr(self, name, value);
}

py::object off() { return py::bool_(false); }

// A flag set to None counts as off; other values follow Python's truth test.
bool on(py::handle self, const char* flag) {
  py::object v = py::reinterpret_borrow<py::object>(self).attr(flag);
  return !v.is_none() && py::bool_(v);
}

// The "name" of every record of `features` that passes (all types when `type` is empty).
py::list names_of(py::handle self, const char* type) {
  py::list out;
  for (auto rec : py::reinterpret_borrow<py::object>(self).attr("features")) {
    // An empty `type` ends the test at once, so the record's "type" is not even read. For a
    // numerical `a` and a categorical `b`, "numerical" gives ["a"] and the empty type gives ["a",
    // "b"], in the order of `features`.
    if (*type && !py::object(py::reinterpret_borrow<py::object>(rec)["type"]).equal(py::str(type))) continue;
    out.append(rec["name"]);
  }
  return out;
}

// The shared end of "Set": the plan text into `settings` for every target, the owner's callback, the reset.
py::object plan(py::handle self, const char* step, const py::object& text, const py::list& targets) {
  // This is the dict the trait holds, edited in place, so entries of earlier rounds stay and a
  // feature planned again is overwritten. Traitlets does not notice such an edit; the owner learns
  // of the plan from the callback below.
  py::object settings = py::reinterpret_borrow<py::object>(self).attr("settings");
  for (auto name : targets) settings[name] = text;
  // Called even when no target was found, with the settings as they were. The flags and the
  // selection are reset by the callers after this returns, so the owner still finds them as the
  // user left them.
  tk::call_owner(self, "parent_set_func", py::make_tuple(py::str(step), settings));
  return py::none();
}

// The method comes from the browser, so its type is checked before the choosers' handlers clear
// anything.
void require_text(tk::Call& c) { tk::check_type(c["method"], "method", tk::Type::Str); }

// Makes a handler that switches the named flags off; the name "*" stands for emptying the trait
// `list`, which must then be given. The handler ignores its argument, so unticking a box clears
// the others just as ticking it does.
tk::Body clearer(std::initializer_list<const char*> flags, const char* list) {
  // Copied into strings that the handler owns, because the array behind an initializer_list is
  // gone once this function returns.
  std::vector<std::string> names(flags.begin(), flags.end());
  std::string l = list ? list : "";
  return [names, l](tk::Call& c) {
    py::object self = c.self();
    for (const auto& n : names) {
      if (n == "*") {
        // A new list at each call, so widgets and calls do not share one that somebody might later
        // edit.
        self.attr(l.c_str()) = py::list();
        continue;
      }
      self.attr(n.c_str()) = false;
    }
    return py::object(py::none());
  };
}

// The choice methods of a chooser with one apply-to box (binning, encoding).
void single_box_choices(tk::Class& c) {
  using tk::arg;
  // A new method starts with nothing chosen, so features picked for the former one are not planned
  // by accident.
  c.def("vue_select_method", {arg("method")}, [](tk::Call& call) {
    require_text(call);
    assign(call.self(), {{"all", off()}, {"selected_features", py::list()}});
    return py::object(py::none());
  });
  // This pair keeps the box and the picked features exclusive: using the box empties the list, and
  // picking features switches the box off. vue_set can then read the box first without overruling
  // a later pick.
  c.def("vue_select_all_features", {arg("all")}, clearer({"*"}, "selected_features"));
  c.def("vue_select_features", {arg("fs")}, clearer({"all"}, nullptr));
}

}  // namespace

PYBIND11_MODULE(process, m) {
  m.doc() = "The data-processing widgets: step choosers, the split-and-sample dialog and the feature table.";
  using tk::arg;
  using tk::trait;
  // A function and not a shared spec, so each chooser's `features` starts from a list of its own.
  auto shared_head = [] { return trait("features", "List", py::list()); };
  // Used by the four choosers below. The split dialog declares its own `disabled`, since that one
  // starts as true.
  auto show = trait("show", "Bool", off(), true), all = trait("all", "Bool", off(), true),
       disabled = trait("disabled", "Bool", off(), true), settings = trait("settings", "Dict", py::dict(), true);

  {
    // The markup names traits and handlers by text: "selected_features" must be a trait below, and
    // "select_method" needs a vue_select_method. Set stays disabled until the box is ticked or a
    // feature is picked.
    std::string t = chooser("Binning", "mdi-chart-histogram", "Binning Settings", "Binning Method", "binning_method",
                            "select_method",
                            "<v-col cols=\"12\" sm=\"12\" md=\"6\"><v-text-field outlined dense hide-details "
                            "label=\"Bins\" placeholder=\"Value\" v-model=\"number_bins\"></v-text-field></v-col>",
                            box("all", "Apply to all numerical features", "select_all_features"),
                            "Apply To Features", "selected_features", "select_features",
                            "!all && selected_features.length === 0", false, "");
    // number_bins is a text because it is bound to a text field; it goes into the plan as typed.
    tk::TemplateWidget w(m, "BinningWidget", t,
                         {shared_head(), trait("binning_methods", "List", texts({"Uniform", "Quantile", "None"})),
                          trait("selected_features", "List", py::list()),
                          trait("binning_method", "Unicode", py::str("Uniform")),
                          trait("number_bins", "Unicode", py::str("10")), show, all, disabled, settings});
    w.callbacks({"parent_set_func"});
    tk::Class& c = w.cls();
    c.doc("Plans the binning of numerical features.");
    single_box_choices(c);
    c.def("vue_set", {arg("data", py::none())}, [](tk::Call& call) {
      py::object self = call.self();
      py::object method = self.attr("binning_method");
      // "None" is the word offered in the list, not Python's None, and is planned as "-".
      // Otherwise the defaults give "Uniform: 10".
      py::object text = method.equal(py::str("None"))
                            ? py::object(py::str("-"))
                            : py::object(py::str(method) + py::str(": ") + py::str(self.attr("number_bins")));
      // The box covers numerical features alone, as its label says, whereas picked features are
      // taken whatever their type.
      py::list targets = on(self, "all") ? names_of(self, "numerical") : py::list(self.attr("selected_features"));
      plan(self, "binning", text, targets);
      // Comes after plan(), which needs the targets and lets the owner see the old state.
      // Switching `show` off closes the menu; the method and the number of bins stay for the next
      // round.
      assign(self, {{"all", off()}, {"show", off()}, {"selected_features", py::list()}});
      return py::object(py::none());
    });
    w.finish();
  }
  {
    // The bounds appear for Minmax alone. They are not bound with v-model, since the field yields
    // text and the traits are Int; the text goes through set_scale_min and set_scale_max, which
    // convert it.
    std::string fields =
        "<v-col v-if=\"scaling_method === 'Minmax'\" cols=\"12\" sm=\"12\" md=\"3\"><v-text-field outlined dense "
        "hide-details label=\"Min\" placeholder=\"scale_min\" :value=\"String(scale_min)\" "
        "@change=\"set_scale_min($event)\"></v-text-field></v-col>"
        "<v-col v-if=\"scaling_method === 'Minmax'\" cols=\"12\" sm=\"12\" md=\"3\"><v-text-field outlined dense "
        "hide-details label=\"Max\" placeholder=\"scale_max\" :value=\"String(scale_max)\" "
        "@change=\"set_scale_max($event)\"></v-text-field></v-col>";
    std::string t = chooser("Scaling", "mdi-tune-vertical", "Scaling Settings", "Scaling Method", "scaling_method",
                            "select_method", fields,
                            box("all", "Apply to all features", "select_all_features") +
                                box("numerical_only", "Apply to all numerical features",
                                    "select_all_numerical_features"),
                            "Apply To Features", "selected_features", "select_features",
                            "!all && !numerical_only && selected_features.length === 0", false, "");
    tk::TemplateWidget w(m, "ScalingWidget", t,
                         {shared_head(), trait("scaling_methods", "List", texts({"Standardize", "Minmax", "None"})),
                          trait("selected_features", "List", py::list()),
                          trait("scaling_method", "Unicode", py::str("Standardize")),
                          trait("scale_min", "Int", py::int_(0)), trait("scale_max", "Int", py::int_(1)), show, all,
                          disabled, trait("numerical_only", "Bool", off(), true), settings});
    w.callbacks({"parent_set_func"});
    tk::Class& c = w.cls();
    c.doc("Plans the scaling of features.");
    // Clears both boxes and the picks, the three sources that vue_set chooses its targets from.
    c.def("vue_select_method", {arg("method")}, [](tk::Call& call) {
      require_text(call);
      assign(call.self(), {{"all", off()}, {"numerical_only", off()}, {"selected_features", py::list()}});
      return py::object(py::none());
    });
    // Each of the three ways to choose switches off the other two: this box clears the numerical
    // one and the picks, the next clears `all` and the picks, and picking features clears both
    // boxes.
    c.def("vue_select_all_features", {arg("all")}, clearer({"*", "numerical_only"}, "selected_features"));
    c.def("vue_select_all_numerical_features", {arg("all")}, clearer({"*", "all"}, "selected_features"));
    c.def("vue_select_features", {arg("fs")}, clearer({"all", "numerical_only"}, nullptr));
    // the bounds' fields hold typed text: a whole number is taken, anything else keeps the bound
    for (const char* bound : {"scale_min", "scale_max"}) {
      std::string name = std::string("vue_set_") + bound;
      std::string trait_name = bound;
      // The trait name is captured as a copy, because the loop's own string is gone by the time
      // the handler runs.
      c.def(name, {arg("text")}, [trait_name](tk::Call& call) {
        py::object self = call.self();
        try {
          // Going through str() accepts a number as well as a text: " 3 " and 3 both give 3, while
          // "2.5", an emptied field and None raise the ValueError handled below.
          py::object value = tk::lookup("builtins.int")(py::str(call["text"]).attr("strip")());
          self.attr(trait_name.c_str()) = value;
        } catch (py::error_already_set& e) {
          // Just the failed conversion means "keep the bound"; other Python errors go on to the
          // caller.
          if (!e.matches(PyExc_ValueError)) throw;
          // the field shows the kept value again
          self.attr("send_state")(py::str(trait_name));
        }
        return py::object(py::none());
      });
    }
    c.def("vue_set", {arg("data", py::none())}, [](tk::Call& call) {
      py::object self = call.self();
      py::object method = self.attr("scaling_method");
      py::object text;
      // With the default bounds Minmax is planned as "Minmax: [0, 1]", "None" as "-", and
      // Standardize as its bare name.
      if (method.equal(py::str("None"))) text = py::str("-");
      else if (method.equal(py::str("Minmax")))
        text = py::str("Minmax: [{}, {}]").format(self.attr("scale_min"), self.attr("scale_max"));
      else text = method;
      // Tested from the widest choice down: `all` takes features of every type, numerical_only
      // those marked numerical, and the picked list counts when both boxes are off.
      py::list targets = on(self, "all")              ? names_of(self, "")
                         : on(self, "numerical_only") ? names_of(self, "numerical")
                                                      : py::list(self.attr("selected_features"));
      plan(self, "scaling", text, targets);
      assign(self, {{"all", off()}, {"numerical_only", off()}, {"show", off()}, {"selected_features", py::list()}});
      return py::object(py::none());
    });
    w.finish();
  }
  {
    // No extra fields here: the encoding methods take no parameter, so the slot is filled with
    // nothing.
    std::string t = chooser("Encoding", "mdi-clipboard-list-outline", "Encoding Settings", "Encoding Method",
                            "encoding_method", "select_method", "",
                            box("all", "Apply to all categorical features", "select_all_features"),
                            "Apply To Features", "selected_features", "select_features",
                            "!all && selected_features.length === 0", false, "");
    tk::TemplateWidget w(m, "EncodingWidget", t,
                         {shared_head(), trait("encoding_methods", "List", texts({"Ordinal", "Onehot", "None"})),
                          trait("encoding_method", "Unicode", py::str("Ordinal")),
                          trait("selected_features", "List", py::list()), show, all, disabled, settings});
    w.callbacks({"parent_set_func"});
    tk::Class& c = w.cls();
    c.doc("Plans the encoding of categorical features.");
    single_box_choices(c);
    c.def("vue_set", {arg("data", py::none())}, [](tk::Call& call) {
      py::object self = call.self();
      py::object method = self.attr("encoding_method");
      // The method's name is the whole plan text, with "-" for the word "None".
      py::object text = method.equal(py::str("None")) ? py::object(py::str("-")) : method;
      // The same box trait as in binning, but here it stands for the categorical features.
      py::list targets = on(self, "all") ? names_of(self, "categorical") : py::list(self.attr("selected_features"));
      plan(self, "encoding", text, targets);
      assign(self, {{"all", off()}, {"show", off()}, {"selected_features", py::list()}});
      return py::object(py::none());
    });
    w.finish();
  }
  {
    // The value field is drawn for the Constant method alone, the one case in which vue_set reads
    // const_val.
    std::string fields =
        "<v-col v-if=\"impute_method === 'Constant'\" cols=\"12\" sm=\"12\" md=\"6\"><v-text-field outlined dense "
        "hide-details placeholder=\"Value\" v-model=\"const_val\"></v-text-field></v-col>";
    // Despite its name, the condition holds when the method is neither Mean nor Median. Under
    // those two the boxes for all and for categorical features disappear, and the numerical one
    // stays.
    const char* mean_or_median = "v-if=\"impute_method !== 'Mean' && impute_method !== 'Median'\"";
    std::string boxes =
        box("all", "Apply to all features", "select_all_features", mean_or_median) +
        box("numerical_only", "Apply to all numerical features", "select_numerical_features") +
        box("categorical_only", "Apply to all categorical features", "select_categorical_features", mean_or_median);
    // Set is held back in two cases: Constant without a value, and no box ticked with no feature
    // picked. This chooser is the one that asks for the toggle on its icon, and its choices are
    // hidden while impute_method is empty.
    std::string t = chooser(
        "Imputation", "mdi-basket-fill", "Imputation", "Imputation Method", "impute_method", "select_impute_method",
        fields, boxes, "Apply To Selected Features", "impute_features", "select_impute_features",
        "(impute_method === 'Constant' && !const_val) || (!all && !numerical_only && !categorical_only && "
        "impute_features.length === 0)",
        true, "v-if=\"impute_method\"");
    tk::TemplateWidget w(
        m, "ImputationWidget", t,
        {shared_head(),
         trait("impute_methods", "List", texts({"Mean", "Median", "Most frequent", "Constant", "None"})),
         trait("impute_method", "Unicode", py::str("Mean"), true), trait("const_val", "Unicode", py::str(""), true),
         trait("impute_features", "List", py::list()), show, all, trait("numerical_only", "Bool", off(), true),
         trait("categorical_only", "Bool", off(), true), disabled, settings});
    w.callbacks({"parent_set_func"});
    tk::Class& c = w.cls();
    c.doc("Plans the imputation of missing values.");
    // Clearing the boxes matters here because a change to Mean hides two of them: one left ticked
    // could no longer be seen, yet vue_set would still follow it.
    c.def("vue_select_impute_method", {arg("method")}, [](tk::Call& call) {
      require_text(call);
      assign(call.self(), {{"all", off()}, {"numerical_only", off()}, {"categorical_only", off()},
                           {"impute_features", py::list()}});
      return py::object(py::none());
    });
    // Four ways to choose exclude one another: each box clears the other two and the picks, and
    // picking features clears all three boxes.
    c.def("vue_select_all_features", {arg("all")},
          clearer({"numerical_only", "categorical_only", "*"}, "impute_features"));
    c.def("vue_select_numerical_features", {arg("all")}, clearer({"all", "categorical_only", "*"}, "impute_features"));
    c.def("vue_select_categorical_features", {arg("all")},
          clearer({"numerical_only", "all", "*"}, "impute_features"));
    c.def("vue_select_impute_features", {arg("fs")}, clearer({"all", "numerical_only", "categorical_only"}, nullptr));
    c.def("vue_set", {arg("data", py::none())}, [](tk::Call& call) {
      py::object self = call.self();
      py::object method = self.attr("impute_method");
      py::object text;
      // Constant carries its value, so const_val "0" is planned as "Constant: 0"; the word "None"
      // becomes "-" and the other methods go in by name.
      if (method.equal(py::str("Constant"))) text = py::str("Constant: ") + py::str(self.attr("const_val"));
      else if (method.equal(py::str("None"))) text = py::str("-");
      else text = method;
      // The first flag that is on decides, from all features through the numerical and the
      // categorical ones to the picked list.
      py::list targets = on(self, "all")                ? names_of(self, "")
                         : on(self, "numerical_only")   ? names_of(self, "numerical")
                         : on(self, "categorical_only") ? names_of(self, "categorical")
                                                        : py::list(self.attr("impute_features"));
      plan(self, "imputation", text, targets);
      // const_val goes back to None, which the template treats as missing, so the next Constant
      // needs a value typed anew before Set is enabled. The method itself is kept.
      assign(self, {{"all", off()}, {"numerical_only", off()}, {"categorical_only", off()}, {"show", off()},
                    {"impute_features", py::list()}, {"const_val", none()}});
      return py::object(py::none());
    });
    w.finish();
  }
  {
    // Ratios and random states are texts because text fields edit them; they reach the owner
    // unconverted, which leaves parsing and range checks to it.
    tk::TemplateWidget w(
        m, "SplitAndSampleWidget", kSplit,
        {trait("dialog", "Bool", off(), true), trait("split", "Bool", py::bool_(true), true),
         trait("sample", "Bool", off(), true), trait("disabled", "Bool", py::bool_(true), true),
         trait("sample_methods", "List", texts({"Random"})), trait("sample_method", "Unicode", py::str("Random"), true),
         trait("sample_ratio", "Unicode", py::str("0.2"), true),
         trait("sample_random_state", "Unicode", py::str("0"), true),
         trait("split_ratio", "Unicode", py::str("0.2"), true),
         trait("split_random_state", "Unicode", py::str("0"), true),
         trait("register_name", "Unicode", py::str(""), true)});
    // The first is called when the button that opens the dialog is clicked, the second when Run is
    // clicked.
    w.callbacks({"parent_process_func", "parent_split_func"});
    tk::Class& c = w.cls();
    c.doc("The dialog that sets the subsample, the train/test split and the register name.");
    c.def("vue_process", {arg("data", py::none())}, [](tk::Call& call) {
      return tk::call_owner(call.self(), "parent_process_func", py::tuple());
    });
    c.def("vue_split_func", {arg("data", py::none())}, [](tk::Call& call) {
      // A part that is not ticked is left out of the dict instead of being sent empty, so the
      // owner tests for the key. With the defaults there is a "split" of ratio "0.2" and
      // random_state "0", no "sample", and the "register" entry, which is always present.
      py::object self = call.self();
      py::dict out;
      if (on(self, "split")) {
        py::dict s;
        s["ratio"] = self.attr("split_ratio");
        s["random_state"] = self.attr("split_random_state");
        out["split"] = s;
      }
      if (on(self, "sample")) {
        py::dict s;
        s["method"] = self.attr("sample_method");
        s["ratio"] = self.attr("sample_ratio");
        s["random_state"] = self.attr("sample_random_state");
        out["sample"] = s;
      }
      py::dict reg;
      reg["name"] = self.attr("register_name");
      out["register"] = reg;
      tk::call_owner(self, "parent_split_func", py::make_tuple(out));
      // Closed after the owner's callback has returned, so the dialog stays open while that runs.
      self.attr("dialog") = false;
      return py::object(py::none());
    });
    w.finish();
  }
  {
    // The template shows a banner for the statuses processing, success and fail; the initial
    // "init" matches none of them. The five children are the choosers in the column headers and
    // the widget below the table.
    tk::TemplateWidget w(
        m, "DataProcessWidget", kTable,
        {trait("status", "Unicode", py::str("init")), trait("msg", "Unicode", none(), true),
         trait("selected", "List", py::list()), trait("headers", "List", py::list()), trait("rows", "List", py::list()),
         trait("used_rows", "List", py::list()), trait("target_feature", "Unicode", none(), true),
         trait("target_features", "List", py::list()), trait("task_type", "Unicode", none(), true),
         trait("task_types", "List", texts({"Regression", "Classification"})),
         trait("sample_weight", "Unicode", none(), true), trait("sample_weights", "List", py::list()),
         trait("settings", "Dict", py::dict(), true), tk::child("impute_widget"), tk::child("binning_widget"),
         tk::child("encoding_widget"), tk::child("scaling_widget"), tk::child("other_setting_widget")});
    w.callbacks({"handle_select_feature_func", "handle_change_feature_type", "update_table_func"});
    tk::Class& c = w.cls();
    c.doc("The feature table of the data-processing panel, with its task settings and status banner.");
    // Assigns a new dict, which traitlets can compare with the old one and report; an edit in
    // place would pass unnoticed. Call it last, once the three traits it copies have their final
    // values.
    auto rebuild = [](py::handle self) {
      py::dict s;
      for (const char* k : {"target_feature", "task_type", "sample_weight"})
        s[k] = py::reinterpret_borrow<py::object>(self).attr(k);
      py::setattr(self, "settings", s);
    };
    c.def("vue_set_target", {arg("feature", py::none())}, [rebuild](tk::Call& call) {
      py::object self = call.self(), feature = call["feature"];
      self.attr("target_feature") = feature;
      // The weight choices are the target choices without the target: with a, b and c to choose
      // from and b as the target, a and c remain.
      py::list weights;
      for (auto f : self.attr("target_features"))
        if (!f.equal(feature)) weights.append(f);
      self.attr("sample_weights") = weights;
      // one column cannot be both the target and the sample weight
      if (!feature.is_none() && py::object(self.attr("sample_weight")).equal(feature))
        self.attr("sample_weight") = py::none();
      // Placed before the loop over `rows`, so the task type is read from the rows as the owner's
      // callback leaves them.
      tk::call_owner(self, "update_table_func", py::tuple());
      for (auto row : self.attr("rows")) {
        // Without a row of that name, as when the target was cleared, the task type keeps its
        // former value.
        if (!py::object(row["name"]).equal(feature)) continue;
        // A numerical target suggests Regression and any other type Classification. The user can
        // still change it in its select.
        self.attr("task_type") =
            py::str(py::object(row["type"]).equal(py::str("numerical")) ? "Regression" : "Classification");
      }
      rebuild(self);
      return py::object(py::none());
    });
    c.def("vue_set_sample_weight", {arg("feature", py::none())}, [rebuild](tk::Call& call) {
      py::object self = call.self(), feature = call["feature"];
      // An empty dict is read as a cleared choice, since the weight trait holds a name or None.
      if (py::isinstance<py::dict>(feature) && py::len(feature) == 0) feature = py::none();
      self.attr("sample_weight") = feature;
      tk::call_owner(self, "update_table_func", py::tuple());
      // After the callback, so that `settings` also takes in what the owner may have changed in
      // the three traits.
      rebuild(self);
      return py::object(py::none());
    });
    // the ticked rows live here: the table's own header box ticks only the page in view
    auto tick = [](py::handle self, py::list rows) {
      // The trait is set before the owner is called, so an owner that reads `selected` finds the
      // same rows it is passed.
      py::setattr(self, "selected", rows);
      return tk::call_owner(self, "handle_select_feature_func", py::make_tuple(rows));
    };
    // Replaces the whole selection; None means that nothing is ticked.
    c.def("vue_select_features", {arg("features", py::none())}, [tick](tk::Call& call) {
      py::list rows;
      if (!call["features"].is_none())
        for (auto r : call["features"]) rows.append(r);
      return tick(call.self(), rows);
    });
    c.def("vue_select_all", {arg("value", true)}, [tick](tk::Call& call) {
      py::object self = call.self();
      py::list rows;
      // Reads used_rows, the rows the table shows, and not `rows`. When the value is false the
      // list stays empty, which unticks everything.
      if (py::bool_(call["value"]))
        for (auto r : self.attr("used_rows")) rows.append(r);
      return tick(self, rows);
    }, "The header box: every row of the table ticked (all pages), or none.");
    c.def("vue_item_selected", {arg("data")}, [tick](tk::Call& call) {
      py::object self = call.self();
      // The event carries the row under "item" and the new state of its box under "value".
      py::object item = call["data"]["item"];
      py::list rows;
      // The row is dropped by name first and added again only if ticked, so a repeated tick makes
      // no duplicate. From [a, b], ticking a gives [b, a] and unticking a gives [b]. Names are
      // compared because the row from the browser need not equal the stored one in its other
      // fields.
      for (auto r : self.attr("selected"))
        if (!py::object(r["name"]).equal(item["name"])) rows.append(r);
      if (py::bool_(call["data"]["value"])) rows.append(item);
      return tick(self, rows);
    }, "One row's box ticked or unticked.");
    // Passes the whole row and the new type to the owner and changes nothing here. The two type
    // words are those that names_of and vue_set_target compare with, so the spelling must stay the
    // same.
    c.def("vue_change_to_numerical", {arg("feature")}, [](tk::Call& call) {
      return tk::call_owner(call.self(), "handle_change_feature_type", py::make_tuple(call["feature"], "numerical"));
    });
    c.def("vue_change_to_categorical", {arg("feature")}, [](tk::Call& call) {
      return tk::call_owner(call.self(), "handle_change_feature_type",
                            py::make_tuple(call["feature"], "categorical"));
    });
    w.finish();
  }
}
