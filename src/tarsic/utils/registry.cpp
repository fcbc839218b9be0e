// Listing and deleting registered models of the tracking store. Models are
// registered by many zoos, so nothing here filters by experiment: readers
// filter by the version tag "dataset".
#include <tarsic_tk/toolkit.hpp>
#include <tarsic_tk/store.hpp>

#include "tarsic/utils/registry_listing.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace py = pybind11;
namespace tk = tarsic::tk;

namespace {

// Matching goes through the Python exception class, so subclasses of MlflowException count too.
// Callers rethrow whatever does not match.
bool is_mlflow_error(py::error_already_set& e) {
  return e.matches(tk::lookup("mlflow.exceptions.MlflowException"));
}

// Every page of a paged search.
std::vector<py::object> all_pages(py::object search) {
  // Collects the whole result before returning, so callers never deal with page tokens. The search
  // runs at least once, with a None token for the first page.
  std::vector<py::object> out;
  py::object token = py::none();
  while (true) {
    py::dict kw;
    kw["page_token"] = token;
    py::object page = search(**kw);
    // Iterating yields borrowed handles; taking a reference keeps each item alive after its page
    // is released.
    for (auto item : page) out.push_back(py::reinterpret_borrow<py::object>(item));
    token = page.attr("token");
    // Either None or an empty string marks the last page. Testing only one of them would send the
    // other back as a token and repeat the search.
    if (token.is_none() || py::str(token).cast<std::string>().empty()) break;
  }
  return out;
}

// Versions of every registered model, by model name, newest first.
std::map<std::string, std::vector<py::object>> versions_by_name(py::object client) {
  // Only names that have at least one version get a key, so a registered model without versions is
  // absent and callers must handle a missed lookup.
  std::map<std::string, std::vector<py::object>> out;
  for (auto& v : all_pages(client.attr("search_model_versions")))
    out[py::str(v.attr("name")).cast<std::string>()].push_back(v);
  for (auto& kv : out)
    std::sort(kv.second.begin(), kv.second.end(), [](const py::object& a, const py::object& b) {
      // Versions are compared as integers: as text, "9" would sort ahead of "10". Because of this
      // order, front() is the latest version.
      return py::int_(a.attr("version")).cast<long>() > py::int_(b.attr("version")).cast<long>();
    });
  return out;
}

py::dict row(py::handle name, py::object version, py::object tags) {
  py::dict r;
  r["Name"] = name;
  r["Version"] = version;
  r["Tags"] = tags;
  return r;
}

// Converting through int gives the Version column a number even if the client reports the version
// as text.
py::dict version_row(const py::object& v) {
  return row(v.attr("name"), py::int_(v.attr("version")), py::dict(v.attr("tags")));
}

py::object list_models(tk::Call& c) {
  std::string format = py::str(c["format"]);
  // Checked before the store is queried, so a bad format fails without any search.
  if (format != "frame" && format != "records")
    throw py::value_error("Unsupported format: " + format);
  py::object client = c["mlflow_client"];
  // One search covers all models; the rows below are then built by lookup instead of a query per
  // model.
  auto versions = versions_by_name(client);
  py::list rows;
  if (c.none("name")) {
    bool flat = py::bool_(c["flat"]);
    // Example: model a has versions 3, 2, 1 and model b has none. Without flat the rows are a/3
    // and b/None with empty tags; with flat they are a/3, a/2, a/1 and b gives no row.
    for (auto& rm : all_pages(client.attr("search_registered_models"))) {
      std::string name = py::str(rm.attr("name"));
      auto it = versions.find(name);
      if (it == versions.end() || it->second.empty()) {
        if (!flat) rows.append(row(rm.attr("name"), py::none(), py::dict()));
        continue;
      }
      if (flat)
        for (auto& v : it->second) rows.append(version_row(v));
      else
        rows.append(version_row(it->second.front()));
    }
  } else {
    // With a name given, flat is not read, and a name without versions yields an empty result
    // instead of an error.
    auto it = versions.find(py::str(c["name"]).cast<std::string>());
    if (it != versions.end())
      for (auto& v : it->second) rows.append(version_row(v));
  }
  if (format == "records") return std::move(rows);
  py::list columns;
  // These must equal the keys set in row(), since pandas picks the dict values by column name.
  // Passing them explicitly also keeps the three columns when there are no rows.
  for (const char* k : {"Name", "Version", "Tags"}) columns.append(k);
  py::dict kw;
  kw["columns"] = columns;
  return tk::lookup("pandas.DataFrame")(rows, **kw);
}

py::object run_folder(py::object run) { return tk::store::run_folder(run); }

py::object delete_model(tk::Call& c) {
  py::object client = c["mlflow_client"];
  py::object name = c["name"];
  py::object dataset = c["dataset"];
  // Looked up before anything is deleted: an MlflowException here ends the call with the store
  // unchanged, while other errors reach the caller.
  try {
    client.attr("get_registered_model")(name);
  } catch (py::error_already_set& e) {
    if (is_mlflow_error(e)) return py::none();
    throw;
  }
  auto versions = versions_by_name(client);
  std::string key = py::str(name);
  std::vector<py::object> mine = versions[key];
  // Example: version 1 (run A) and version 3 (run B) carry the dataset, version 2 (run A) another
  // one. Versions 1 and 3 go and A and B are collected; the second listing still finds A under
  // version 2, so only B is removed, and remaining is 1, so the model stays. A set handles a run
  // shared by several deleted versions once.
  std::set<std::string> doomed_runs;
  long remaining = 0;
  for (auto& v : mine) {
    py::object tag = py::dict(v.attr("tags")).attr("get")("dataset");
    // A version without the tag counts as remaining, so passing None as the dataset matches
    // nothing.
    if (!tag.is_none() && tag.equal(dataset)) {
      client.attr("delete_model_version")(name, v.attr("version"));
      if (!v.attr("run_id").is_none()) doomed_runs.insert(py::str(v.attr("run_id")));
    } else {
      ++remaining;
    }
  }
  // a run that still carries another version keeps its folder
  for (auto& kv : versions_by_name(client))
    for (auto& v : kv.second)
      if (!v.attr("run_id").is_none()) doomed_runs.erase(py::str(v.attr("run_id")).cast<std::string>());
  for (const std::string& run_id : doomed_runs) {
    py::object run;
    try {
      run = client.attr("get_run")(run_id);
    } catch (py::error_already_set& e) {
      // A run the client cannot fetch is skipped, so the other runs are still cleaned up.
      if (is_mlflow_error(e)) continue;
      throw;
    }
    // The folder is worked out from the fetched run and removed before the run itself is deleted.
    // File errors are ignored, so they do not stop delete_run.
    py::object folder = run_folder(run);
    if (!folder.is_none() && py::bool_(folder.attr("exists")())) {
      py::dict kw;
      kw["ignore_errors"] = true;
      tk::lookup("shutil.rmtree")(folder, **kw);
    }
    client.attr("delete_run")(run_id);
  }
  // Also true when the model had no versions to begin with, so an empty registered model is
  // removed whatever the dataset.
  if (remaining == 0) client.attr("delete_registered_model")(name);
  return py::none();
}

}  // namespace

PYBIND11_MODULE(registry, m) {
  m.doc() = "Listing and deleting registered models, and listing registered test results.";
  // the settings module sets up the store for the clients handed to these functions
  tk::import("tarsic.utils.mlflow");
  using tk::arg;
  py::object none = py::none();
  const std::string mod = "tarsic.utils.registry";
  auto add = [&](const char* name, py::object f) {
    tk::place(f, mod, name);
    m.attr(name) = f;
  };
  add("list_registered_models_",
      tk::function("list_registered_models_",
                   {arg("mlflow_client"), arg("name", none), arg("experiment_id", none),
                    arg("format", "frame").typed(tk::Type::Str), arg("flat", false)},
                   list_models,
                   "The registered models of the store.\n\n"
                   "Parameters\n----------\nmlflow_client : MlflowClient\n"
                   "name : str, optional\n"
                   "    None: one row per registered model with its latest version; a name: one\n"
                   "    row per version of that model, newest first.\n"
                   "experiment_id : str, optional\n"
                   "    Accepted and ignored: models of every zoo are listed.\n"
                   "format : {'frame', 'records'}, default 'frame'\n"
                   "flat : bool, default False\n"
                   "    With name None, one row per version of every model.\n\n"
                   "Returns\n-------\nDataFrame with columns 'Name', 'Version', 'Tags', or a list of row dicts."));
  add("list_registered_tests_",
      tk::function("list_registered_tests_",
                   {arg("mlflow_client"), arg("name", none), arg("experiment_id", none)},
                   [](tk::Call& c) {
                     return tarsic::registry::list_registered_tests(c["mlflow_client"], c["name"],
                                                                     c["experiment_id"]);
                   },
                   "The registered test results of an experiment: one row per active run (only the\n"
                   "runs named `name` when given), oldest first, with the columns \"Experiment Id\",\n"
                   "\"Name\", \"Id\", \"Start Time\" and \"Tags\"."));
  add("delete_registered_model_",
      tk::function("delete_registered_model_",
                   {arg("mlflow_client"), arg("name"), arg("dataset"), arg("experiment_id", none)},
                   delete_model,
                   "Delete every version of a registered model whose tag 'dataset' is `dataset`,\n"
                   "with the run folders and runs no other version uses; the registered model\n"
                   "goes when no version remains. An unknown name changes nothing."));
}
