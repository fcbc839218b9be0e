// What the training and ranking panels share: their own copy of the parameter
// table, their zoo, and the registered-model leaderboard with its parameter
// tables. Module-level names are read from the panel's module at each call.
#pragma once

#include <tarsic_tk/toolkit.hpp>

#include <string>
#include <vector>

#include "tarsic/dashboard/panels/field_checks.hpp"
#include "tarsic/dashboard/panels/leaderboard.hpp"

namespace tarsic_panels {
namespace registered {

namespace py = pybind11;
namespace tk = tarsic::tk;

// A name the panel's module binds, as it is bound now.
inline py::object bound(const char* module, const char* name) { return tk::import(module).attr(name); }

inline std::string text(py::handle v) { return py::str(v); }

// The zoo of the panel's dataset in this experiment: "<dataset>:<experiment>".
inline py::object new_zoo(const char* module, py::handle panel) {
  py::object ds = panel.attr("ds");
  return bound(module, "StudioModelZoo")(
      ds, py::arg("experiment_name") = text(ds.attr("name")) + ":" + text(panel.attr("experiment").attr("name")));
}

// Display name to model-type key; of two keys with one display name the later wins.
inline py::dict inverse_names(const char* module) {
  py::dict out;
  for (auto kv : py::reinterpret_borrow<py::dict>(bound(module, "MODEL_NAME_GENERAL"))) out[kv.second] = kv.first;
  return out;
}

// The panel's own parameter table: a deep copy of the module's, so one panel's
// feature choices never reach another panel (the module table is never written).
inline py::object own_param_table(const char* module, py::handle panel, py::handle feature_names) {
  py::object table = tk::lookup("copy.deepcopy")(bound(module, "MODEL_PARAM_DICT"));
  for (auto cls : py::reinterpret_borrow<py::dict>(table)) {
    py::object params = py::reinterpret_borrow<py::object>(cls.second);
    for (const char* mono : {"mono_increasing_list", "mono_decreasing_list"})
      if (params.contains(mono)) params[mono]["info"] = feature_names;
  }
  for (auto cls : py::reinterpret_borrow<py::dict>(table)) {
    for (auto kv : py::reinterpret_borrow<py::object>(cls.second).attr("items")()) {
      py::tuple pair = py::reinterpret_borrow<py::tuple>(kv);
      py::object entry = pair[1];
      entry["output"] = panel.attr("render_param")(entry["default"], entry["type"]);
      if (!entry.contains("label")) entry["label"] = pair[0];
    }
  }
  return table;
}

// A refused `param_dict` names the argument before the base runs.
inline void check_param_dict(py::handle value) { tk::check_type(value, "param_dict", tk::Type::Dict, true); }

// The constructor's signature: (experiment, data_select_disable=False, param_dict=None).
inline std::vector<tk::Param> init_params() {
  return {tk::arg("experiment"), tk::arg("data_select_disable", false).annot("bool"),
          tk::arg("param_dict", py::none()).annot("Optional[dict]")};
}

// The constructor's first steps: the `param_dict` check, the base, the split
// datasets' selector, the zoo and the display-name table.
inline void begin_panel(const char* module, const tk::ClassRef& cls, tk::Call& k) {
  check_param_dict(k["param_dict"]);
  py::object s = k.self();
  tk::super(cls, s, "__init__")(py::arg("experiment") = k["experiment"],
                                py::arg("data_select_disable") = k["data_select_disable"],
                                py::arg("param_dict") = k["param_dict"]);
  s.attr("_loading_message") = py::none();
  s.attr("get_dataset_select")(py::arg("splitted") = true);
  s.attr("model_zoo") = new_zoo(module, s);
  s.attr("inverse_name_dict") = inverse_names(module);
}

// The one tab `key` built by the method `panel_func`; without a settings table
// given, the tab has no settings of the base.
inline void set_tab(py::handle s, bool default_settings, const char* key, const char* panel_func) {
  if (default_settings) {
    py::dict pd;
    pd[key] = py::dict();
    s.attr("param_dict") = pd;
    s.attr("sort_out_param")();
  }
  py::dict tabs;
  tabs[key] = tarsic_panels::tab_entry("Training", s.attr(panel_func), py::none(), "mdi-application");
  s.attr("switch_dict") = tabs;
}

// The registered-model table and its delete handler.
inline void set_registered_table(py::handle s, py::object table, py::object delete_model) {
  s.attr("distribution_msg") = py::none();
  s.attr("leaderboard_out") = table;
  table.attr("on_click")(tk::closure(delete_model, py::make_tuple(s)));
}

// The tab was built (the base's loading message does not count).
inline bool tab_built(py::handle panel, const char* key) {
  py::list area = panel.attr("switch_dict")[key]["output_area"];
  py::object message = panel.attr("_loading_message");
  return !area.empty() && !message.is(area);
}

// The dataset select's change: the named dataset loaded, a new zoo either way.
inline void switch_dataset(const char* module, py::handle panel, py::handle value) {
  py::object name = panel.attr("get_registered_data_name")(value);
  if (!name.is_none()) panel.attr("load_experiment_data")(py::arg("name") = name);
  panel.attr("model_zoo") = new_zoo(module, panel);
}

// The base's loading message when the panel's dataset holds no data, else None.
inline py::object loading_message(py::handle panel) {
  py::list alerts = panel.attr("get_loading_error")();
  return alerts.empty() ? py::object(py::none()) : py::object(alerts);
}

// A tab builder builds once, and shows the base's loading message instead
// while the dataset holds no data: true when the builder has nothing to do.
inline bool skip_build(py::handle panel, const char* key) {
  if (tab_built(panel, key)) return true;
  py::object message = loading_message(panel);
  if (message.is_none()) return false;
  panel.attr("_loading_message") = message;
  panel.attr("switch_dict")[key]["output_area"] = message;
  return true;
}

// What one refresh reads of the registry, shared by its leaderboard and its
// parameter tables: one flat listing of every version (in the order of the
// per-name listings, newest first), each (name, version) loaded once.
class Reads {
 public:
  explicit Reads(py::object zoo) : zoo_(std::move(zoo)) {}

  // The registered names, in the listing's order.
  py::list names() {
    read();
    return names_;
  }
  // The version records {"Name", "Version", "Tags"} of one name.
  py::list versions(py::handle name) {
    read();
    return rows_.contains(name) ? py::list(rows_[name]) : py::list();
  }
  py::object load(py::handle name, py::handle version) {
    py::tuple key = py::make_tuple(name, version);
    if (!models_.contains(key))
      models_[key] = zoo_.attr("load_registered_model")(py::arg("name") = name, py::arg("version") = version);
    return models_[key];
  }
  // The version the leaderboard shows of a name, so its parameter view shows the same one.
  void choose(py::handle name, py::handle version) { chosen_[name] = version; }
  py::object chosen(py::handle name) const {
    return chosen_.contains(name) ? py::object(chosen_[name]) : py::object(py::none());
  }
  // The version the leaderboard shows, else the latest, which a load by name
  // alone gives: a model already read for the leaderboard is not read again.
  py::object load_latest(py::handle name) {
    py::object shown = chosen(name);
    if (!shown.is_none()) return load(name, shown);
    py::object latest = py::none();
    for (auto r : versions(name)) {
      py::object v = tk::lookup("builtins.int")(r["Version"]);
      if (latest.is_none() || v > latest) latest = v;
    }
    if (latest.is_none()) return zoo_.attr("load_registered_model")(name);
    return load(name, latest);
  }

 private:
  void read() {
    if (read_) return;
    read_ = true;
    for (auto r : zoo_.attr("list_registered_models")(py::arg("format") = "records", py::arg("flat") = true)) {
      py::object name = r["Name"];
      if (!rows_.contains(name)) {
        names_.append(name);
        rows_[name] = py::list();
      }
      py::list(rows_[name]).append(r);
    }
  }

  py::object zoo_;
  bool read_ = false;
  py::list names_;
  py::dict rows_;
  py::dict models_;
  py::dict chosen_;
};

// The registered models of the panel's dataset, one version each: the newest
// of those tagged with it (a model registered twice shows what its parameter
// view shows), as the shared comparison table; `experiment_only` also asks that
// the dataset be the experiment's raw dataset or one of its processed ones.
// With `problems` given, a model that cannot be loaded or scored keeps its row
// without scores and its error is told there; without, the error goes on.
inline py::object registered_leaderboard(py::handle panel, Reads& reads, bool experiment_only,
                                         std::vector<std::string>* problems = nullptr) {
  py::object ds_name = panel.attr("ds").attr("name");
  py::list experiment_data;
  if (experiment_only) {
    py::object tags = panel.attr("experiment").attr("get_mlflow_experiment")().attr("tags");
    experiment_data.append(py::str(tags["raw_dataset"]));
    for (auto piece : py::str(tags["md_datasets"]).attr("split")(",")) experiment_data.append(piece);
  }
  py::dict related;
  for (auto name : reads.names()) {
    for (auto row : reads.versions(name)) {
      py::object tags = row["Tags"];
      if (!tags.contains("dataset")) continue;
      py::object dataset = tags["dataset"];
      if (!dataset.equal(ds_name)) continue;
      if (experiment_only && !experiment_data.contains(dataset)) continue;
      py::object version = tk::lookup("builtins.int")(row["Version"]);
      if (!related.contains(name) || version > related[name]) related[name] = version;
    }
  }
  py::list models, broken;
  for (auto kv : related) {
    reads.choose(kv.first, kv.second);
    if (!problems) {
      models.append(reads.load(kv.first, kv.second));
      continue;
    }
    std::string why;
    py::object model;
    if (checks::attempt([&] { model = reads.load(kv.first, kv.second); }, why)) {
      models.append(model);
    } else {
      broken.append(kv.first);
      problems->push_back("Model '" + text(kv.first) + "' (version " + text(kv.second) + ") could not be loaded: " + why);
    }
  }
  py::object frame_cls = tk::lookup("pandas.DataFrame");
  py::object board = frame_cls(py::list());
  if (!models.empty()) {
    std::string why;
    if (!problems) {
      board = panel.attr("_get_leaderboard")(models);
    } else if (!checks::attempt([&] { board = panel.attr("_get_leaderboard")(models); }, why)) {
      // one model spoils the comparison of all: score each alone to find it
      py::list scored;
      for (auto m : models) {
        std::string alone;
        if (checks::attempt([&] { panel.attr("_get_leaderboard")(py::make_tuple(m)); }, alone)) {
          scored.append(m);
        } else {
          py::object name = registered_name(m.attr("name"));
          broken.append(name);
          problems->push_back("Model '" + text(name) + "' could not be scored: " + alone);
        }
      }
      board = frame_cls(py::list());
      if (!scored.empty() &&
          !checks::attempt([&] { board = panel.attr("_get_leaderboard")(scored); }, why))
        problems->push_back("The registered models could not be scored: " + why);
    }
  }
  if (broken.empty()) return board;
  py::dict names;
  names["Model"] = broken;
  py::object rows = frame_cls(names);
  if (py::len(board.attr("columns")) == 0) return rows;
  return tk::lookup("pandas.concat")(py::make_tuple(board, rows), py::arg("ignore_index") = true)[board.attr("columns")];
}

// A parameter's value as the parameter tables show it.
inline py::object value_text(py::handle v) {
  return py::isinstance<py::str>(v) ? py::reinterpret_borrow<py::object>(v) : py::object(py::str(v));
}

// {"desserts": [[name, value text], ...], "headers": ["Parameter", "Value"]} in
// the order of get_params, for the parameters the table lists of the class.
inline py::dict param_table(py::handle model, py::handle declared) {
  py::list rows;
  if (!declared.is_none() && !model.is_none())
    for (auto kv : model.attr("get_params")().attr("items")()) {
      py::tuple pair = py::reinterpret_borrow<py::tuple>(kv);
      if (declared.contains(pair[0])) rows.append(list_of(pair[0], value_text(pair[1])));
    }
  py::dict out;
  out["desserts"] = rows;
  out["headers"] = list_of(py::str("Parameter"), py::str("Value"));
  return out;
}

// The parameter tables of every registered model the zoo lists: the version
// its leaderboard row shows, else the latest. With `problems` given, a model
// that cannot be loaded gets a table without rows and its error told there
// (once: a load the leaderboard already failed is not told again).
inline py::dict registered_params(py::handle panel, Reads& reads, std::vector<std::string>* problems = nullptr) {
  py::dict out;
  py::object table = panel.attr("model_param_dict");
  for (auto name : reads.names()) {
    py::object model;
    std::string why;
    if (!problems) {
      model = reads.load_latest(name);
    } else if (!checks::attempt([&] { model = reads.load_latest(name); }, why)) {
      if (reads.chosen(name).is_none())
        problems->push_back("Model '" + text(name) + "' could not be loaded: " + why);
      out[name] = param_table(py::none(), py::none());
      continue;
    }
    py::object cls = model.get_type().attr("__name__");
    out[name] = param_table(model, table.contains(cls) ? py::object(table[cls]) : py::object(py::none()));
  }
  return out;
}

// The problems of a refresh in the panel's message area, one alert each; the
// alerts of the refresh before leave.
inline void tell_problems(py::handle panel, py::handle slot, const std::vector<std::string>& problems) {
  py::dict book = checks::alert_book(panel);
  py::list sources;
  for (auto kv : book)
    if (text(kv.first).rfind("registered:", 0) == 0) sources.append(kv.first);
  for (auto src : sources) checks::withdraw(panel, slot, text(src));
  for (std::size_t i = 0; i < problems.size(); ++i)
    checks::post(panel, slot, "registered:" + std::to_string(i), problems[i]);
}

// The shown dataset's task type and model features, else the experiment's
// dataset description: a processed dataset may differ from the raw one.
inline std::pair<py::object, py::object> shown_task_and_features(py::handle panel) {
  py::object ds = panel.attr("ds");
  if (!py::getattr(ds, "data", py::none()).is_none())
    return {ds.attr("task_type"), copy_list(ds.attr("feature_names"))};
  py::dict info = panel.attr("experiment").attr("get_dataset_info")();
  return {info["task_type"], info["feature_names"]};
}

// The monotone-constraint choices of every class: the given features.
inline void set_monotone_choices(py::handle table, py::handle features) {
  for (auto cls : py::reinterpret_borrow<py::dict>(table)) {
    py::object params = py::reinterpret_borrow<py::object>(cls.second);
    for (const char* mono : {"mono_increasing_list", "mono_decreasing_list"})
      if (params.contains(mono)) params[mono]["info"] = features;
  }
}

// `_get_registered_leaderboard` and `_get_registered_model_params`, each on a read of its own.
inline void def_registered_leaderboard(tk::Class& c) {
  c.def("_get_registered_leaderboard", {}, [](tk::Call& k) {
    Reads reads(k.self().attr("model_zoo"));
    return registered_leaderboard(k.self(), reads, true);
  }, "The registered models of the panel's dataset, when it is one of the experiment's, scored on train and test.");
}

inline void def_registered_params(tk::Class& c) {
  c.def("_get_registered_model_params", {}, [](tk::Call& k) {
    Reads reads(k.self().attr("model_zoo"));
    return py::object(registered_params(k.self(), reads));
  }, "The parameter table of every registered model the zoo lists, by registered name.");
}

// A frame with its numeric columns rounded to 4 decimals.
inline py::object rounded(py::handle frame) { return frame.attr("round")(4); }

// The frame's cells as widgets send them: a missing score is None, since a
// NaN is no JSON value.
inline py::object sendable(py::handle frame) {
  return frame.attr("astype")("object").attr("where")(frame.attr("notna")(), py::none());
}

// The frame's rows as lists of cells, in column order.
inline py::object row_lists(py::handle frame) { return sendable(frame).attr("values").attr("tolist")(); }

}  // namespace registered
}  // namespace tarsic_panels
