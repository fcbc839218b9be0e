// The tracking store as every registry reaches it: one rule for the names
// users give, one check that a folder lies inside the store, one way to
// remove a run with its files.
#pragma once

#include <tarsic_tk/toolkit.hpp>

#include <string>

namespace tarsic {
namespace TARSIC_TK_API tk {
namespace store {

// Refuses a name that could leave its folder or change a run filter: path
// separators, NUL, "." and "..", quotes and backslashes (ValueError naming `what`).
// With `is_path` false, only what could change a filter is refused.
void check_name(const std::string& value, const char* what, bool is_path = true);

// The run's own folder (the parent of its artifact folder) as a pathlib.Path,
// when it lies strictly inside the store's artifact tree; None otherwise.
py::object run_folder(py::handle run);

// Removes the run's folder (only when it lies inside the store), then the run.
void discard_run(py::handle client, py::handle run);

// Points the tracking library at `address` and opens its store now, with the
// tracking library's INFO lines (dozens of database migrations on a new
// store) held back; its warnings and errors still show.
void open(py::handle address);

// Forgets the tracking library's cached stores and the database engine of
// `address`, so the next use opens the database anew (after the store's
// folder was removed).
void forget_cached_stores(const std::string& address);

}  // namespace store
}  // namespace tk
}  // namespace tarsic
