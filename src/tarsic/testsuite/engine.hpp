// The analysis engines behind the test suite, built from the request table.
//
// An engine keeps the dataset and the model (the model list for
// comparisons). For every request of its family it offers a method of the
// same name taking the request's parameters by keyword; the method turns the
// hashable stand-ins back into fresh mutable values, so a test may write into
// them without touching the caller's objects, builds a new test object and
// returns its result unchanged.
#pragma once

#include "requests.hpp"

#include <string>

namespace tarsic::testsuite {

// Keyword-only engine parameters; the collected keywords arrive as one dict.
TARSIC_TK_API std::vector<tk::Param> engine_params(const Request& r);

// The request's arguments, unhashed, in parameter order.
TARSIC_TK_API py::dict unhashed_kwargs(const Request& r, tk::Call& call);

// The keywords `run` of the routed test receives.
TARSIC_TK_API py::dict run_kwargs(const Request& r, tk::Call& call);

// An engine whose requests each build and run one test class.
// `models_field` is "model" for one model, "models" for a model list.
TARSIC_TK_API void test_engine(py::module_ m, const char* cls, Family family, const char* models_field,
                               const char* doc);

}  // namespace tarsic::testsuite
