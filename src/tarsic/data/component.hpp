// The components a dataset builds around itself: each keeps the dataset and
// runs an analysis by building its class on the dataset and returning what
// the class's run returns for the same keywords.
#pragma once

#include "tarsic/data/analyses.hpp"

namespace tarsic::data {

TARSIC_TK_API py::object keep_dataset(tk::Call& call);

TARSIC_TK_API void build_component(py::module_ m, const char* name, const char* component, const char* doc);

// An analysis whose work is not built yet: its class exists with the
// documented run, which says so instead of pretending to work.
TARSIC_TK_API void build_pending_analysis(py::module_ m, const Analysis& a, const char* doc);

}  // namespace tarsic::data
