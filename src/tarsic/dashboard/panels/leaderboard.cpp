// The compiled part of leaderboard.hpp.
#include "leaderboard.hpp"

#include <string>
#include <vector>

namespace tarsic_panels {
namespace leaderboard_detail {

namespace py = pybind11;
namespace tk = tarsic::tk;

// Scores registered models on a panel's dataset and lays out scores and parameters as tables.
// table_of turns the comparison made by the suite class into a sorted pandas frame;
// registered_leaderboard picks one version per model, loads it and calls the panel's own
// _get_leaderboard. registered_params builds the parameter tables from the same RegistryReads, so
// it must run after registered_leaderboard for both to show the same version. A null problems
// pointer lets errors go on to the caller; otherwise they are collected as text, which
// tell_problems posts as alerts.
py::object suite_class(const tk::ClassRef& cls) {
  py::object module = py::module_::import("sys").attr("modules").attr("get")(cls->attr("__module__"));
  if (!module.is_none())
    for (const char* name : {"StudioTestSuite", "TestSuite"})
      if (py::hasattr(module, name)) return module.attr(name);
  return tk::lookup("tarsic.testsuite.studio_test_suite.StudioTestSuite");
}

// Expects a dict of model name to metrics, each metric holding "train" and "test" scores. A model
// with MSE and MAE becomes [name, train MSE, test MSE, train MAE, test MAE]; metrics that
// kept_metric refuses are dropped.
py::object table_of(py::handle value) {
  py::list rows;
  py::list columns;
  for (auto kv : py::reinterpret_borrow<py::dict>(value)) {
    py::list row, cols;
    row.append(registered_name(kv.first));
    cols.append("Model");
    for (auto mv : py::reinterpret_borrow<py::object>(kv.second).attr("items")()) {
      py::tuple pair = py::reinterpret_borrow<py::tuple>(mv);
      std::string metric = py::str(pair[0]);
      if (!kept_metric(metric)) continue;
      py::object scores = pair[1];
      row.append(scores["train"]);
      row.append(scores["test"]);
      cols.append(py::str("train " + metric));
      cols.append(py::str("test " + metric));
    }
    rows.append(row);
    // The headings are replaced by each model in turn, so the models must report the same metrics
    // in the same order for the rows to line up.
    columns = cols;
  }
  py::object frame_cls = tk::lookup("pandas.DataFrame");
  // A frame without columns is what registered_leaderboard takes to mean that nothing was scored.
  if (rows.empty()) return frame_cls(py::list());
  py::object frame = frame_cls(rows, py::arg("columns") = columns);
  const char* by = columns.contains("test MSE") ? "test MSE" : columns.contains("test AUC") ? "test AUC" : nullptr;
  if (!by) return frame;
  // A lower error is better but a higher AUC is, so only MSE sorts ascending; the stable sort
  // keeps tied models in comparison order.
  return frame.attr("sort_values")(by, py::arg("ascending") = std::string(by) == "test MSE",
                                   py::arg("na_position") = "last", py::arg("kind") = "stable");
}

}  // namespace leaderboard_detail
void def_get_leaderboard(tarsic::tk::Class& c) {
  namespace py = pybind11;
  namespace tk = tarsic::tk;
  tk::ClassRef ref = c.ref();
  c.def("_get_leaderboard", {tk::arg("model_list")},
        [ref](tk::Call& k) {
          py::object suite = leaderboard_detail::suite_class(ref)(k.self().attr("ds"), py::arg("models") = k["model_list"]);
          py::object result = suite.attr("compare_accuracy_table")(
              py::arg("train_dataset") = "train", py::arg("test_dataset") = "test", py::arg("metric") = py::none());
          return leaderboard_detail::table_of(result.attr("value"));
        },
        "The train and test scores of the models, one row per model, best first.");
}

namespace registered {

namespace py = pybind11;
namespace tk = tarsic::tk;

py::object registered_leaderboard(py::handle panel, RegistryReads& reads, bool experiment_only,
                                         std::vector<std::string>* problems) {
  py::object ds_name = panel.attr("ds").attr("name");
  py::list experiment_data;
  if (experiment_only) {
    py::object tags = panel.attr("experiment").attr("get_mlflow_experiment")().attr("tags");
    experiment_data.append(py::str(tags["raw_dataset"]));
    // Both tags together give the allowed names: raw "a" with processed "b,c" allows a, b and c.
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
      // Versions are compared as integers, since as text "9" would beat "10".
      py::object version = tk::lookup("builtins.int")(row["Version"]);
      if (!related.contains(name) || version > related[name]) related[name] = version;
    }
  }
  py::list models, broken;
  for (auto kv : related) {
    // Recording the version before the load lets registered_params show the same one, and tells it
    // that a failed load has already been reported.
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
      // The scores of these single runs are thrown away; they only part the usable models from the
      // broken ones, and the usable ones are compared again together below.
      for (auto m : models) {
        std::string alone;
        if (checks::attempt([&] { panel.attr("_get_leaderboard")(py::make_tuple(m)); }, alone)) {
          scored.append(m);
        } else {
          // The loaded model's name carries its version, so it is cut back to the registered name
          // that the Model column uses.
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
  // Broken models are added after the sort, so they come last, with NaN as their scores. Selecting
  // the board's columns keeps its column order.
  return tk::lookup("pandas.concat")(py::make_tuple(board, rows), py::arg("ignore_index") = true)[board.attr("columns")];
}

py::object value_text(py::handle v) {
  return py::isinstance<py::str>(v) ? py::reinterpret_borrow<py::object>(v) : py::object(py::str(v));
}

// With None for either argument the table has headers but no rows, which is how a model that
// failed to load is shown.
py::dict param_table(py::handle model, py::handle declared) {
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

py::dict registered_params(py::handle panel, RegistryReads& reads,
                                  std::vector<std::string>* problems) {
  py::dict out;
  py::object table = panel.attr("model_param_dict");
  for (auto name : reads.names()) {
    py::object model;
    std::string why;
    if (!problems) {
      model = reads.load_latest(name);
    } else if (!checks::attempt([&] { model = reads.load_latest(name); }, why)) {
      // A chosen version means the leaderboard already tried this load and told its error, so only
      // the message is skipped; the empty table still goes in.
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

void tell_problems(py::handle panel, py::handle slot, const std::vector<std::string>& problems) {
  py::dict book = checks::alert_book(panel);
  // The names are gathered first because a Python dict must not change size while it is iterated.
  // The prefix leaves alerts of other sources, such as "training", in place.
  py::list sources;
  for (auto kv : book)
    if (text(kv.first).rfind("registered:", 0) == 0) sources.append(kv.first);
  for (auto src : sources) checks::withdraw(panel, slot, text(src));
  for (std::size_t i = 0; i < problems.size(); ++i)
    checks::post(panel, slot, "registered:" + std::to_string(i), problems[i]);
}

void def_registered_leaderboard(tk::Class& c) {
  c.def("_get_registered_leaderboard", {}, [](tk::Call& k) {
    RegistryReads reads(k.self().attr("model_zoo"));
    return registered_leaderboard(k.self(), reads, true);
  }, "The registered models of the panel's dataset, when it is one of the experiment's, scored on train and test.");
}

void def_registered_params(tk::Class& c) {
  c.def("_get_registered_model_params", {}, [](tk::Call& k) {
    RegistryReads reads(k.self().attr("model_zoo"));
    return py::object(registered_params(k.self(), reads));
  }, "The parameter table of every registered model the zoo lists, by registered name.");
}

}  // namespace registered
}  // namespace tarsic_panels
