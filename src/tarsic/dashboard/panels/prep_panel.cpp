// The data processing panel: the feature table of a registered dataset with its
// types and roles, the per-feature processing plan, and the run that applies
// the plan, subsamples, splits and registers the processed dataset.
#include "data_panels.hpp"

#include <tarsic_tk/toolkit.hpp>

#include <cmath>
#include <string>
#include <vector>

namespace py = pybind11;
namespace tk = tarsic::tk;

namespace {

// Turns a dataset's summary into an editable plan and runs that plan on the dataset. The plan is
// the frame summary_table: _generate_summary_table_ creates it with "-" in the step cells,
// _set_preprocess_ writes the choosers' texts into it, and read_run parses it. _select_dataset_
// prepares the panel for a dataset, and _select_features_ must have stored the active features
// before _split_ runs. _split_ checks the plan and the dialog first, then changes the dataset. A
// run that fails while applying is undone by replaying `_applied`, the state of the last
// successful run.
const char* kModule = "tarsic.dashboard.panels.prep_panel";
// These are column names of the plan as well as step names, and their order is the order in which
// one feature's steps are recorded. plan_steps treats whatever is not one of the first three as
// scaling, so a new name needs its own branch there.
const char* kSteps[] = {"imputation", "binning", "encoding", "scaling"};

// A module-level name, looked up at call time so that it can be replaced.
py::object name(const char* n) { return tk::import(kModule).attr(n); }

py::object none() { return py::none(); }

// Raised as a Python ValueError so that `reported` can pass the message to the status line.
[[noreturn]] void bad(const std::string& message) { tk::raise(py::handle(PyExc_ValueError), message); }

std::string text(py::handle v) { return py::str(v); }

std::string strip(const std::string& s) {
  // Both searches fail together on an empty or blank text, so testing one is enough. For " a b "
  // they give 1 and 3, and the three characters "a b" remain.
  size_t a = s.find_first_not_of(" \t\r\n"), b = s.find_last_not_of(" \t\r\n");
  return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

std::string lower(std::string s) {
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char holds for bytes outside ASCII on many platforms.
  for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

// The whole text as an int (Python's int(), so "007" and " 3 " are taken); no
// value when it is none.
bool parse_int(const std::string& s, long long& out) {
  try {
    // Python does the parsing, so "1_000" gives 1000 while "3.0" is refused.
    out = tk::lookup("builtins.int")(py::str(s)).cast<long long>();
    return true;
  } catch (py::error_already_set&) {
    return false;
  } catch (py::cast_error&) {
    // Reached when Python accepts the number but it does not fit a long long, such as
    // 9223372036854775808.
    return false;
  }
}

bool parse_float(const std::string& s, double& out) {
  try {
    out = tk::lookup("builtins.float")(py::str(s)).cast<double>();
    // Python's float() also takes "nan" and "inf"; both are refused here, so a caller that gets
    // true holds a finite number.
    return std::isfinite(out);
  } catch (py::error_already_set&) {
    return false;
  }
}

// One plan cell as (method, argument): the method before the first ":",
// stripped and lower-cased; the argument after it with only its surrounding
// blanks removed, so "New York" and "12:30" survive.
struct Cell {
  std::string method;
  // Tells "quantile:" (true, with an empty argument) from "quantile" (false). The first is refused
  // as a bin count, the second simply names no count.
  bool has_arg = false;
  std::string arg;
};

Cell parse_cell(const std::string& cell) {
  Cell c;
  size_t colon = cell.find(':');
  // Without a colon the count is npos, so substr takes the whole cell as the method. "Constant:
  // 12:30" splits at its first colon into "constant" and "12:30".
  c.method = lower(strip(cell.substr(0, colon)));
  if (colon != std::string::npos) {
    c.has_arg = true;
    c.arg = strip(cell.substr(colon + 1));
  }
  return c;
}

// The comparison is exact, so callers pass text that parse_cell has already lower-cased.
bool one_of(const std::string& s, std::initializer_list<const char*> names) {
  for (const char* n : names)
    if (s == n) return true;
  return false;
}

// One recorded step of the plan: the dataset method and its keywords.
struct Step {
  // Points at a string literal, which lives as long as the module, so a Step can be copied without
  // owning the text.
  const char* op;
  py::dict kwargs;
};

// The plan's steps, every cell parsed and checked before the dataset is touched.
std::vector<Step> plan_steps(py::handle table) {
  std::vector<Step> steps;
  // One dict per row, in table order. The steps therefore run feature by feature: all steps of the
  // first row come before those of the second.
  py::list rows = table.attr("to_dict")("records");
  for (auto r : rows) {
    py::dict row = py::reinterpret_borrow<py::dict>(r);
    std::string feature = text(row["name"]);
    bool numerical = text(row["type"]) == "numerical";
    for (const char* col : kSteps) {
      std::string cell = text(row[col]);
      // "-" is the mark typed_rows puts in a cell without a step.
      if (strip(cell) == "-") continue;
      Cell c = parse_cell(cell);
      std::string where = "the " + std::string(col) + " of '" + feature + "'";
      // A new dict for each step, since it is kept in the Step and later in the panel's saved
      // state; a shared one would give all steps the last cell's keywords.
      py::dict kw;
      py::list features;
      features.append(row["name"]);
      kw["features"] = features;
      const char* op = nullptr;
      if (std::string(col) == "imputation") {
        op = "impute_missing";
        // The cell may spell the method with a blank, while the dataset is given the underscore
        // form.
        std::string m = c.method == "most frequent" ? "most_frequent" : c.method;
        if (!one_of(m, {"mean", "median", "most_frequent", "constant"}))
          bad("Unknown imputation method '" + c.method + "' for " + where + ".");
        // a constant of blanks fills nothing: refused before the dataset is touched
        if (m == "constant" && c.arg.empty())
          bad("The constant for " + where + " must not be empty or only blanks.");
        kw["method"] = m;
        // Stays None when the cell has no argument. In a numerical column "5" becomes the int 5,
        // "5.5" the float 5.5 and "abc" stays text; in any other column "5" stays the text "5".
        // The int is tried first because float() would accept "5" as well.
        py::object fill = none();
        if (c.has_arg && !c.arg.empty()) {
          long long i;
          double d;
          // a number written into a numerical column stays a number
          if (numerical && parse_int(c.arg, i)) fill = py::int_(i);
          else if (numerical && parse_float(c.arg, d)) fill = py::float_(d);
          else fill = py::str(c.arg);
        }
        kw["fill_value"] = fill;
      } else if (std::string(col) == "binning") {
        op = "bin_numerical";
        if (!one_of(c.method, {"uniform", "quantile"}))
          bad("Unknown binning method '" + c.method + "' for " + where + ".");
        kw["method"] = c.method;
        // Without an argument the "bins" keyword is left out, so the dataset method's own default
        // applies. "quantile: 5" sends bins=5.
        if (c.has_arg) {
          long long bins;
          if (!parse_int(c.arg, bins) || bins < 1)
            bad("The number of bins for " + where + " must be a whole number of at least 1, got '" + c.arg + "'.");
          kw["bins"] = py::int_(bins);
        }
      } else if (std::string(col) == "encoding") {
        op = "encode_categorical";
        if (!one_of(c.method, {"ordinal", "onehot"}))
          bad("Unknown encoding method '" + c.method + "' for " + where + ".");
        kw["method"] = c.method;
      } else {
        op = "scale_numerical";
        if (!one_of(c.method, {"standardize", "minmax"}))
          bad("Unknown scaling method '" + c.method + "' for " + where + ".");
        kw["method"] = c.method;
        py::object range = none();
        if (c.has_arg) {
          std::string a = c.arg;
          // The brackets are optional: "[0, 1]" and "0, 1" both leave "0, 1". The comma at
          // position 1 then splits it into "0" and " 1", and int() ignores the blank. With no
          // second comma the computed length is far too large, and substr cuts it at the end of
          // the text.
          size_t b = a.find_first_not_of("[]"), e = a.find_last_not_of("[]");
          a = b == std::string::npos ? std::string() : a.substr(b, e - b + 1);
          size_t comma = a.find(',');
          long long lo, hi;
          if (comma == std::string::npos || !parse_int(a.substr(0, comma), lo) ||
              !parse_int(a.substr(comma + 1, a.find(',', comma + 1) - comma - 1), hi))
            bad("The range for " + where + " must be two whole numbers as [low, high], got '" + c.arg + "'.");
          // Equal bounds are refused too, since [1, 1] would leave a range of no width.
          if (lo >= hi) bad("The range for " + where + " must have its low bound below its high bound.");
          range = py::make_tuple(lo, hi);
        }
        // Passed for both scaling methods, as None when the cell names no range.
        kw["minmax_range"] = range;
      }
      steps.push_back({op, kw});
    }
  }
  return steps;
}

double ratio_of(py::handle settings, const char* what) {
  double r;
  std::string s = text(settings["ratio"]);
  // Both ends are excluded: 0 would take no rows and 1 would take all of them. The setting is read
  // as text first, so a number and a typed "0.2" follow the same path.
  if (!parse_float(s, r) || !(r > 0.0 && r < 1.0))
    bad("The " + std::string(what) + " ratio must be a number strictly between 0 and 1, got '" + s + "'.");
  return r;
}

long long seed_of(py::handle settings, const char* what) {
  long long seed;
  // Goes through parse_int, so "42" passes and "4.2" is refused.
  std::string s = text(settings["random_state"]);
  if (!parse_int(s, seed)) bad("The " + std::string(what) + " random state must be a whole number, got '" + s + "'.");
  return seed;
}

// The summary's rows of each type, reduced to "missing" and "unique", with their
// type and no step: one frame indexed by column name, numerical rows first.
py::object typed_rows(py::handle ds) {
  // The summary is asked for anew on each call, so a changed feature type shows in the next table.
  py::object tables = ds.attr("summary")().attr("table");
  py::list parts;
  for (const char* type : {"numerical", "categorical"}) {
    py::list cols;
    cols.append("missing");
    cols.append("unique");
    py::dict extra;
    extra["type"] = type;
    for (const char* col : kSteps) extra[col] = "-";
    // assign spreads the single type and the "-" marks over all rows of the frame. The column
    // names stay in the index, which rows_for needs for its lookup.
    parts.append(tables[type][cols].attr("assign")(**extra));
  }
  return name("pd").attr("concat")(parts);
}

// The rows of `stacked` for `names`, in that order, skipping names it lacks
// (a column of mixed type stands in neither summary table), index as "name".
py::object rows_for(py::handle stacked, py::list names) {
  py::object index = stacked.attr("index");
  // Names are filtered first because pandas raises a KeyError when a list given to loc holds a
  // label the index lacks.
  py::list kept;
  for (auto n : names)
    if (py::bool_(index.attr("__contains__")(n))) kept.append(n);
  // Selecting by list gives the order of `names`, not the numerical-first order of `stacked`. The
  // index then becomes the column "name" that plan_steps and _set_preprocess_ read.
  return stacked.attr("loc")[kept].attr("rename_axis")("name").attr("reset_index")();
}

// A type other than "numerical" counts as classification.
std::string task_for(py::handle type) { return text(type) == "numerical" ? "Regression" : "Classification"; }

void set_task_settings(py::handle dp) {
  // Built as a new dict and assigned whole. Call this after changing the target, the task or the
  // weight in code, since apply_run copies these entries into the run's payload.
  py::dict s;
  for (const char* k : {"target_feature", "task_type", "sample_weight"}) s[k] = dp.attr(k);
  dp.attr("settings") = s;
}

py::object choosers(py::handle dp) {
  py::list out;
  for (const char* w : {"impute_widget", "binning_widget", "encoding_widget", "scaling_widget"}) out.append(dp.attr(w));
  return out;
}

py::dict header(const char* text, const char* value, const char* align, bool sortable) {
  py::dict h;
  h["text"] = text;
  // An absent "align" or "sortable" key leaves the widget's default in force, so a null `align`
  // and a true `sortable` write nothing.
  if (align) h["align"] = align;
  h["value"] = value;
  if (!sortable) h["sortable"] = false;
  return h;
}

void rebuild_rows(py::handle self) {
  py::object dp = self.attr("dp");
  // Both calls also replace summary_table, so their order matters: the last one leaves the plan
  // without the sample-weight column. With no weight the exclusion list holds only None, which
  // matches no name. The new tables have "-" in all step cells, so choices made earlier are
  // dropped here.
  dp.attr("rows") = self.attr("_generate_summary_table_")();
  py::list excludes;
  excludes.append(dp.attr("sample_weight"));
  dp.attr("used_rows") = self.attr("_generate_summary_table_")(py::arg("excludes") = excludes);
}

// What a run does, read from the plan and the dialog before anything changes.
struct Run {
  std::vector<Step> steps;
  py::object active;
  // The ratio and the seed of a stage are meaningful only when its flag is true; otherwise they
  // keep their zeros.
  bool sample = false, split = false;
  double sample_ratio = 0, split_ratio = 0;
  long long sample_seed = 0, split_seed = 0;
  std::string name;  // registered name, when the run registers
};

// The registered name of the processed dataset, refused before any work
// when the store or the experiment's comma-joined tag could not hold it.
std::string register_name(py::handle self, py::dict payload) {
  std::string typed = text(payload["register"]["name"]);
  std::string wrong = tarsic_panels::name_problem(typed, "dataset name");
  // With "sales" typed and an experiment "exp" the full name is "sales_exp". The typed part is
  // checked by itself first, so a message about it quotes what the person entered, and the joined
  // name is checked after.
  std::string full = typed + "_" + text(self.attr("experiment").attr("name"));
  if (wrong.empty()) wrong = tarsic_panels::name_problem(full, "dataset name");
  if (!wrong.empty()) bad(wrong);
  return full;
}

// Every cell and setting parsed and checked: a bad one leaves the dataset as it was.
Run read_run(py::handle self, py::dict payload) {
  Run run;
  // A key missing from the payload means that stage is not wanted, so `name` stays empty for a run
  // that registers nothing.
  if (payload.contains("register")) run.name = register_name(self, payload);
  run.active = self.attr("active_features");
  run.steps = plan_steps(self.attr("summary_table"));
  // Sampling happens only for the method "Random"; with another method the ratio and the seed are
  // not even read.
  if (payload.contains("sample") && text(payload["sample"]["method"]) == "Random") {
    run.sample = true;
    run.sample_ratio = ratio_of(payload["sample"], "sample");
    run.sample_seed = seed_of(payload["sample"], "sample");
  }
  if (payload.contains("split")) {
    run.split = true;
    run.split_ratio = ratio_of(payload["split"], "test");
    run.split_seed = seed_of(payload["split"], "split");
  }
  return run;
}

// The registration of the processed dataset with its plan, then its link to the experiment.
void register_processed(py::handle self, const Run& run, py::dict payload, py::handle weight) {
  py::object ds = self.attr("ds"), exp = self.attr("experiment");
  // The plan leaves out the sample-weight column, so its row is added back here with "-" in the
  // step cells. The registered tags then describe the weight as well as the planned features.
  py::list kept;
  if (!weight.is_none())
    for (auto n : ds.attr("all_feature_names"))
      if (py::reinterpret_borrow<py::object>(n).equal(weight)) kept.append(n);
  py::list features = self.attr("summary_table").attr("to_dict")("records");
  for (auto r : rows_for(typed_rows(ds), kept).attr("to_dict")("records")) features.append(r);
  py::dict pre, tags;
  pre["features"] = features;
  // By now apply_run has merged the target, task, weight and active features into the payload, so
  // the tags record them too.
  pre["global_settings"] = payload;
  tags["preprocessing"] = pre;
  py::str reg(run.name);
  ds.attr("register")(py::arg("name") = reg, py::arg("tags") = tags, py::arg("override") = true);
  // The old link is removed before the new one is made, so the experiment's link is set again
  // after the registration it refers to was replaced.
  exp.attr("unlink_dataset")(py::arg("name") = reg, py::arg("md") = true);
  exp.attr("link_dataset")(py::arg("name") = reg, py::arg("md") = true);
}

// What a run sets on the dataset, kept as the panel's `_applied` once it
// succeeded, so that a failed run can put that processing back.
py::dict run_state(const Run& run, py::handle dp) {
  py::dict state;
  state["active"] = run.active;
  state["task"] = dp.attr("task_type");
  state["target"] = dp.attr("target_feature");
  state["weight"] = dp.attr("sample_weight");
  py::list steps;
  // Stored as tuples of name and keywords because the state is kept as a Python attribute of the
  // panel, which can not hold the C++ Step.
  for (auto& step : run.steps) steps.append(py::make_tuple(py::str(step.op), step.kwargs));
  state["steps"] = steps;
  // Both start as None, meaning not done; apply_run fills them in once the dataset is prepared.
  state["sample_idx"] = py::none();
  state["split"] = py::none();
  return state;
}

// Applies a run's processing to the dataset from its raw data.
void prepare(py::handle ds, py::dict state) {
  // Starting from the raw data keeps a second run from stacking its steps on those of the first.
  ds.attr("reset_preprocess")();
  // the target first: the target of the load then leaves the features
  ds.attr("set_target")(state["target"]);
  ds.attr("set_task_type")(state["task"]);
  if (!state["weight"].is_none()) ds.attr("set_sample_weight")(state["weight"]);
  // Comes after the target and the weight, since the active list names those columns too.
  ds.attr("set_active_features")(state["active"]);
  for (auto step : state["steps"]) {
    py::dict kw = py::reinterpret_borrow<py::tuple>(step)[1];
    ds.attr(py::str(py::reinterpret_borrow<py::tuple>(step)[0]))(**kw);
  }
  // Has to be last: the calls above only hand over what to do, and this one carries it out.
  ds.attr("preprocess")();
}

void sample_and_split(py::handle ds, py::dict state) {
  // The rows are chosen before the split, so the split works on the sample. They are set by stored
  // index and not drawn again, which gives a replay the same rows.
  if (!state["sample_idx"].is_none()) ds.attr("set_active_samples")(py::arg("sample_idx") = state["sample_idx"]);
  py::object split = state["split"];
  if (!split.is_none())
    ds.attr("set_random_split")(py::arg("test_ratio") = split[py::int_(0)], py::arg("random_state") = split[py::int_(1)]);
}

// After a failed run, the dataset as the last run that succeeded left it
// (raw, as loaded, before any).
void restore(py::handle self) {
  py::object ds = self.attr("ds");
  // The attribute is missing until a first run succeeds, hence the default of None.
  py::object last = py::getattr(self, "_applied", py::none());
  try {
    if (last.is_none()) {
      ds.attr("reset_preprocess")();
      return;
    }
    // Replays the saved state through the same two functions a run uses, so both paths set up the
    // dataset in the same order.
    prepare(ds, last);
    sample_and_split(ds, last);
  } catch (py::error_already_set&) {
    // the run's own error is the one to report
  }
}

void apply_run(py::handle self, const Run& run, py::dict payload) {
  py::object ds = self.attr("ds"), dp = self.attr("dp");
  py::dict state = run_state(run, dp);
  prepare(ds, state);
  // Changes the caller's dict in place; an entry of the same key already in the payload is
  // overwritten.
  for (auto kv : py::reinterpret_borrow<py::dict>(dp.attr("settings"))) payload[kv.first] = kv.second;
  payload["active"] = run.active;
  if (run.sample) {
    // Drawn after prepare, so the sampler sees the processed dataset. The drawn row indices go
    // into the state for sample_and_split and for a later restore.
    py::object drawn = name("SubSampling")(ds).attr("subsample_random")(
        py::arg("dataset") = "main", py::arg("sample_size") = run.sample_ratio, py::arg("random_state") = run.sample_seed);
    state["sample_idx"] = drawn.attr("value")["sample_idx"];
  }
  if (run.split) state["split"] = py::make_tuple(run.split_ratio, run.split_seed);
  sample_and_split(ds, state);
  py::object weight = dp.attr("sample_weight");
  if (payload.contains("register")) register_processed(self, run, payload, weight);
  // Set last, after registering as well. An error on the way leaves the earlier state in place,
  // and that is what restore needs.
  self.attr("_applied") = state;
}

// "The processed dataset keeps the features a, b (target y)."
std::string kept_features(py::handle ds) {
  std::string out = "The processed dataset keeps the features ";
  // Still true after the loop when there were no features, which then reads "keeps the features
  // (none)".
  bool first = true;
  for (auto n : ds.attr("feature_names")) {
    out += (first ? "" : ", ") + text(n);
    first = false;
  }
  if (first) out += "(none)";
  py::object target = ds.attr("target_feature_name");
  if (!target.is_none()) out += " (target " + text(target) + ")";
  return out + ".";
}

// Runs `body`; any error is first reported through `fail` with its text, then goes on.
template <class F, class G>
void reported(F&& body, G&& fail) {
  try {
    body();
  } catch (py::error_already_set& e) {
    // The Python error has to be caught first because it is a std::exception too, whose what() can
    // carry the traceback. The value's own text is just the message.
    fail(e.value());
    throw;
  } catch (std::exception& e) {
    fail(py::str(e.what()));
    throw;
  }
}

}  // namespace

PYBIND11_MODULE(prep_panel, m) {
  m.doc() = "The data processing panel.";
  // Code above reaches these through `name`, so each name it asks for must be an attribute of this
  // module before a panel is built.
  m.attr("pd") = tk::import("pandas");
  m.attr("BasePanel") = tk::lookup("tarsic.dashboard.panels.base.BasePanel");
  for (const char* w : {"ImputationWidget", "BinningWidget", "ScalingWidget", "SplitAndSampleWidget", "EncodingWidget",
                        "DataProcessWidget"})
    m.attr(w) = tk::import("tarsic.dashboard.custom_widgets.process").attr(w);
  m.attr("SubSampling") = tk::lookup("tarsic.data.subsampling.base.SubSampling");

  py::object connect_data = tk::function(
      "connect_data", {tk::arg("panel"), tk::arg("widget"), tk::arg("event"), tk::arg("data")},
      [](tk::Call& k) {
        py::object p = k["panel"];
        tarsic_data_panels::guarded(p, [&] {
          py::object registered = p.attr("get_registered_data_name")(k["data"]);
          // When the selection has no registered name nothing is loaded, but the error check below
          // still runs.
          if (!registered.is_none()) p.attr("load_experiment_data")(py::arg("name") = registered);
          // a selection without data shows why instead of an empty table
          py::object errors = p.attr("get_loading_error")();
          // Stored on the panel before the early return. On an error the table and the plan are
          // left as they were.
          p.attr("error_list") = errors;
          if (py::len(errors) > 0) {
            tarsic_panels::show_errors(p, errors);
            return;
          }
          p.attr("initialize_panel")();
          p.attr("_select_dataset_")();
        });
        return none();
      },
      "A dataset change: load it, then reset the table and the plan for it.");
  tk::place(connect_data, kModule, "connect_data");

  tk::Class c(m, "PrepPanel", py::make_tuple(m.attr("BasePanel")));
  c.doc("Panel for data processing");

  c.def("__init__", tarsic_data_panels::constructor_params(), [](tk::Call& k) {
    py::object s = k.self();
    // The base comes first: the lines below use the dataset and the methods it sets up.
    tarsic_data_panels::init_base(name("BasePanel"), k);
    s.attr("get_dataset_select")();
    // The panel starts from raw data, which is also the state restore returns to while no run has
    // succeeded.
    s.attr("ds").attr("reset_preprocess")();
    py::dict tab = tarsic_panels::tab_entry("Processing", s.attr("_processing_panel"), none(), nullptr);
    tab.attr("pop")("icon");  // the one tab of the panel shows no icon
    py::dict tabs;
    tabs["processing"] = tab;
    s.attr("switch_dict") = tabs;
    std::vector<py::object> made;
    for (const char* w : {"ImputationWidget", "BinningWidget", "ScalingWidget", "EncodingWidget"})
      made.push_back(name(w)(py::arg("features") = py::list(), py::arg("disabled") = false));
    py::object split = name("SplitAndSampleWidget")();
    py::list headers;
    headers.append(header("Feature", "name", "start", true));
    headers.append(header("Type", "type", nullptr, true));
    headers.append(header("Unique", "unique", nullptr, true));
    headers.append(header("Missing", "missing", nullptr, true));
    headers.append(header("Imputation", "imputation", nullptr, false));
    headers.append(header("Binning", "binning", nullptr, false));
    headers.append(header("Encoding", "encoding", nullptr, false));
    headers.append(header("Scaling", "scaling", nullptr, false));
    // The indices follow the build order above, where scaling (2) comes before encoding (3).
    py::object dp = name("DataProcessWidget")(
        py::arg("headers") = headers, py::arg("rows") = py::list(), py::arg("impute_widget") = made[0],
        py::arg("binning_widget") = made[1], py::arg("encoding_widget") = made[3],
        py::arg("scaling_widget") = made[2], py::arg("other_setting_widget") = split,
        py::arg("target_features") = py::list());
    s.attr("dp") = dp;
    // The widgets know nothing of the dataset; these callbacks are how a click in them reaches the
    // panel's methods.
    for (auto& w : made) w.attr("parent_set_func") = s.attr("_set_preprocess_");
    split.attr("parent_process_func") = s.attr("_process_");
    split.attr("parent_split_func") = s.attr("_split_");
    dp.attr("handle_select_feature_func") = s.attr("_select_features_");
    dp.attr("handle_change_feature_type") = s.attr("_change_feature_type_");
    dp.attr("update_table_func") = s.attr("_update_table_");
    s.attr("error_list") = s.attr("get_loading_error")();
    return none();
  });

  c.def("_processing_panel", {}, [](tk::Call& k) {
    py::object s = k.self();
    py::dict tab = s.attr("switch_dict")["processing"];
    // The area doubles as the built mark, so a second showing adds no second table.
    if (py::len(tab["output_area"]) == 0) {
      py::list area;
      area.append(s.attr("dp"));
      tab["output_area"] = area;
    }
    return none();
  }, "Places the feature table in the tab once.");

  c.def("_select_dataset_", {}, [](tk::Call& k) {
    py::object s = k.self(), dp = s.attr("dp"), ds = s.attr("ds");
    py::list names = py::list(ds.attr("all_feature_names"));
    py::list types = py::list(ds.attr("all_feature_types"));
    dp.attr("target_features") = names;
    py::list weights;
    // Written as i + 1 < size because size - 1 would wrap around for an unsigned zero. With
    // columns a, b, y the weights offered are a and b, and y becomes the target.
    for (size_t i = 0; i + 1 < names.size(); ++i) weights.append(names[i]);
    dp.attr("sample_weights") = weights;
    py::object last = names.size() ? py::object(names[names.size() - 1]) : none();
    dp.attr("target_feature") = last;
    // Names and types run in parallel, so the position of the target gives its type. A dataset
    // without columns has no target and falls back to classification.
    dp.attr("task_type") =
        py::str(last.is_none() ? "Classification" : task_for(types[names.attr("index")(last).cast<size_t>()]));
    // Cleared before rebuild_rows, which reads it to decide which column to leave out.
    dp.attr("sample_weight") = none();
    rebuild_rows(s);
    set_task_settings(dp);
    dp.attr("status") = "init";
    // the choosers start empty: plans of the old dataset must not reach the new one
    for (auto w : choosers(dp)) {
      w.attr("features") = py::list();
      w.attr("settings") = py::dict();
    }
    // The run dialog stays closed off until _select_features_ reports at least one ticked row.
    dp.attr("other_setting_widget").attr("disabled") = true;
    py::object registered = s.attr("get_registered_data_name")(s.attr("dataset_select").attr("v_model"));
    // A dataset without a registered name proposes its own name, so "sales" is offered as
    // "sales_md".
    if (registered.is_none()) registered = ds.attr("name");
    dp.attr("other_setting_widget").attr("register_name") = py::str(text(registered) + "_md");
    return none();
  }, "Resets target, task, weight, table, plan, status, choosers and dialog for the dataset in ds.");

  c.def("_change_feature_type_", {tk::arg("feature"), tk::arg("type_")}, [](tk::Call& k) {
    py::object s = k.self(), dp = s.attr("dp");
    py::object feature = k["feature"]["name"];
    try {
      // The rebuild is passed in as a callback, to run as part of the type change. It also clears
      // the step choices made so far.
      tarsic_data_panels::change_feature_type(s.attr("ds"), feature, k["type_"], [&] { rebuild_rows(s); });
    } catch (py::error_already_set& e) {
      // the panel's status line says why; the table keeps the old type
      dp.attr("msg") = py::str(tarsic_data_panels::error_text(e));
      dp.attr("status") = "fail";
      // The error ends here instead of going on to the widget, and the task settings keep their
      // old values.
      return none();
    }
    // the task follows the target's type
    if (feature.equal(dp.attr("target_feature"))) {
      dp.attr("task_type") = py::str(task_for(k["type_"]));
      set_task_settings(dp);
    }
    return none();
  }, "Records a column's new type and rebuilds the table.");

  c.def("_update_table_", {}, [](tk::Call& k) {
    rebuild_rows(k.self());
    return none();
  }, "Rebuilds all rows and the shown rows after a target or sample-weight change.");

  c.def("_select_features_", {tk::arg("features")}, [](tk::Call& k) {
    py::object s = k.self(), dp = s.attr("dp");
    py::list active, num, cat, all;
    for (auto r : k["features"]) {
      active.append(r["name"]);
      // Rows that are neither numerical nor categorical stay in `all` and `active` but reach
      // neither the binning nor the encoding chooser.
      all.append(r);
      std::string type = text(r["type"]);
      if (type == "numerical") num.append(r);
      else if (type == "categorical") cat.append(r);
    }
    // The target and the weight are added whether or not they were ticked, since prepare gives
    // this list to the dataset as its complete set of active columns.
    active.append(dp.attr("target_feature"));
    if (!dp.attr("sample_weight").is_none()) active.append(dp.attr("sample_weight"));
    s.attr("active_features") = active;
    dp.attr("status") = "init";
    dp.attr("impute_widget").attr("features") = all;
    dp.attr("binning_widget").attr("features") = num;
    dp.attr("encoding_widget").attr("features") = cat;
    dp.attr("scaling_widget").attr("features") = py::list(all);
    dp.attr("other_setting_widget").attr("disabled") = py::len(all) == 0;
    return none();
  }, "The ticked rows become the active features and the choosers' features.");

  c.def("_set_preprocess_", {tk::arg("ops_type"), tk::arg("settings")}, [](tk::Call& k) {
    py::object s = k.self(), dp = s.attr("dp");
    py::object table = s.attr("summary_table");
    std::string ops = text(k["ops_type"]);
    py::object names = table["name"], types = table["type"];
    py::object target = dp.attr("target_feature");
    for (auto kv : py::reinterpret_borrow<py::dict>(k["settings"])) {
      py::object feature = py::reinterpret_borrow<py::object>(kv.first);
      py::object cell = py::reinterpret_borrow<py::object>(kv.second);
      py::object mask = names.attr("__eq__")(feature);
      // A chooser can name a column the plan does not hold, such as the sample weight; it is
      // skipped.
      if (!py::bool_(mask.attr("any")())) continue;
      if (feature.equal(target)) {
        std::string type = text(types.attr("__getitem__")(mask).attr("iloc")[py::int_(0)]);
        // A categorical target is neither one-hot encoded nor scaled, so such a choice leaves its
        // cell as it was. Other steps, and a numerical target, go on to the write below.
        if (type == "categorical" && (text(cell) == "Onehot" || ops == "scaling")) continue;
      }
      // a binning text belongs to numerical rows, an encoding text to categorical ones
      if (ops == "binning") mask = mask.attr("__and__")(types.attr("__eq__")(py::str("numerical")));
      if (ops == "encoding") mask = mask.attr("__and__")(types.attr("__eq__")(py::str("categorical")));
      // If the type test has emptied the mask, no row is written. The frame is edited in place, so
      // read_run finds the choice there without another step.
      table.attr("loc").attr("__setitem__")(py::make_tuple(mask, py::str(ops)), cell);
    }
    dp.attr("used_rows") = table.attr("to_dict")("records");
    return none();
  }, "Writes a chooser's choices into the plan and redraws the table.");

  c.def("_process_", {}, [](tk::Call&) { return none(); }, "The dialog's opening needs no work.");

  c.def("_split_", {tk::arg("other_settings").typed(tk::Type::Dict)}, [](tk::Call& k) {
    py::object s = k.self(), dp = s.attr("dp");
    py::object dialog = dp.attr("other_setting_widget");
    py::dict payload = k["other_settings"];
    auto fail = [&](py::object message) {
      // The dialog closes first, since the message appears on the panel's status line behind it.
      dialog.attr("dialog") = false;
      dp.attr("msg") = py::str(message);
      dp.attr("status") = "fail";
    };
    Run run;
    // A failure here needs no restore, because reading and checking have not touched the dataset.
    reported([&] { run = read_run(s, payload); }, fail);
    // shown before the long work, so the browser gets it first
    dialog.attr("dialog") = false;
    dp.attr("msg") = none();
    dp.attr("status") = "processing";
    reported([&] {
      try {
        apply_run(s, run, payload);
      } catch (...) {
        // Runs inside `reported`, so the dataset is back in its earlier state before the failure
        // is shown. The rethrow lets `fail` see the run's own error.
        restore(s);
        throw;
      }
    }, fail);
    // Read from the dataset after the run, so the message lists what was kept and not what was
    // ticked.
    dp.attr("msg") = py::str(kept_features(s.attr("ds")));
    dp.attr("status") = "success";
    return none();
  }, "Applies the plan, subsamples, splits and registers the processed dataset.");

  c.def("_generate_summary_table_", {tk::arg("excludes", py::list())}, [](tk::Call& k) {
    py::object s = k.self(), ds = s.attr("ds");
    py::object excludes = k["excludes"];
    py::list features;
    for (auto n : ds.attr("all_feature_names"))
      if (!excludes.contains(n)) features.append(n);
    py::object table = rows_for(typed_rows(ds), features);
    // Replaces the plan, so calling this method discards the step choices, not just the displayed
    // rows.
    s.attr("summary_table") = table;
    return py::object(table.attr("to_dict")("records"));
  }, "The feature rows of the dataset's columns but `excludes`, kept as the plan summary_table.");

  c.def("show_panel", {}, [connect_data](tk::Call& k) {
    py::object s = k.self();
    py::object on_dataset = tk::closure(connect_data, py::make_tuple(s));
    s.attr("panel_template")(s.attr("navigator")(py::arg("title") = "Data Processing", py::arg("tab_area") = false,
                                                 py::arg("custom_widgets") = py::list()));
    s.attr("initialize_panel")();
    if (py::len(s.attr("error_list")) > 0)
      tarsic_panels::show_errors(s, s.attr("error_list"));
    else
      on_dataset(none(), none(), none());
    s.attr("connect_data") = on_dataset;
    // Connected after the first filling, and with the same closure that is kept on the panel.
    s.attr("dataset_select").attr("on_event")("change", on_dataset);
    return py::object(s.attr("whole_panel"));
  }, "Assembles the panel, fills the table and connects the dataset selector; returns the widget tree.");

  c.finish();
}
