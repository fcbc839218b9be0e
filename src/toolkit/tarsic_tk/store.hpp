// The tracking store as every registry reaches it: one rule for the names
// users give, one check that a folder lies inside the store, one way to
// remove a run with its files.
#pragma once

#include <tarsic_tk/toolkit.hpp>

#include <string>

namespace tarsic {
namespace TARSIC_TK_API tk {
namespace store {

// The package modules above the toolkit hand the store what it reads of them when
// they load: the settings module (its get_mlflow_config and _store_checkpoint, read
// at each use, so a patched one is seen) and the exceptions module (its StoreError).
// The toolkit names nothing of the package itself.
void provide_settings(py::handle settings_module);
void provide_errors(py::handle exceptions_module);

// Refuses a name that could leave its folder or change a run filter: path
// separators, NUL, "." and "..", quotes and backslashes (ValueError naming `what`).
// With `is_path` false, only what could change a filter is refused.
void check_name(const std::string& value, const char* what, bool is_path = true);
// The refusal check_name raises, as text; "" for a name it takes. With `is_path`
// a name is also at most kMaxNameBytes bytes (UTF-8) long.
constexpr std::size_t kMaxNameBytes = 200;
std::string name_problem(const std::string& value, const char* what, bool is_path = true);
// The rule for a name a person types (a model or dataset name in a panel): not
// empty, no white space, no "," or ":", then the rule above. "" when it holds.
std::string typed_name_problem(const std::string& value, const char* what);

// The run's own folder (the parent of its artifact folder) as a pathlib.Path,
// when it lies strictly inside the store's artifact tree; None otherwise.
py::object run_folder(py::handle run);

// Removes the run's folder (only when it lies inside the store), then the run.
void discard_run(py::handle client, py::handle run);

// Points the tracking library at `address` and opens its store now, with the
// tracking library's INFO lines (dozens of database migrations on a new
// store) held back; its warnings and errors still show.
void open(py::handle address);

// Whether the run's record is complete: writers mark a run finished only
// after its last file is written, so a run a killed process left behind
// (still running) is never taken for a record.
bool finished(py::handle run);

// The run's artifact folder as a pathlib.Path, read through the run's own
// address. A run whose address lies outside the current home (a home copied
// or moved elsewhere keeps its old absolute addresses) is read from the same
// place inside the home when it is there; otherwise a StoreError says so.
py::object artifacts(py::handle run);

// Refuses (StoreError, nothing written) to write into a run whose files
// would land outside the current home.
void check_inside_home(py::handle run, const std::string& what);

// Runs `body`; a failure of the store itself (disk full, read-only store or
// database) reaches the caller as one StoreError saying what failed and that
// nothing was registered, with the original error as its cause.
py::object guarded(const std::string& what, const std::function<py::object()>& body);

// A named point between the writes of a record. Tests set
// tarsic.utils.mlflow._store_checkpoint to a callable to fail or kill a
// writer there; None (the default) costs one attribute read.
void checkpoint(const char* point);

// Forgets the tracking library's cached stores and the database engine of
// `address`, so the next use opens the database anew (after the store's
// folder was removed).
void forget_cached_stores(const std::string& address);

}  // namespace store
}  // namespace tk
}  // namespace tarsic
