// The dataset's analyses: for each method of the dataset, its parameters
// (names, defaults, declared kinds), the class that does the work and the
// module it lives in. The dataset class and its components share this one
// table, so their signatures cannot drift apart. The table is compiled once,
// into libtarsic_data.
#pragma once

#include <tarsic_tk/toolkit.hpp>

#include <string>
#include <vector>

namespace tarsic::data {

namespace py = pybind11;

struct Analysis {
  const char* method;      // the dataset's (and the component's) method name
  const char* component;   // the component attribute it goes through
  const char* module;      // where the class doing the work lives
  const char* cls;         // that class; its `run` does the work
  const char* label;       // how errors name the analysis
  std::vector<tk::Param> (*params)();
};

// In the dataset's class order.
TARSIC_TK_API const std::vector<Analysis>& analyses();

// The four preprocessing steps, in recording order of the class.
TARSIC_TK_API const std::vector<Analysis>& steps();

// The class doing an analysis, imported on first use. A module that is not
// built yet makes the analysis a clear NotImplementedError; any other import
// failure (a missing optional package) passes through.
TARSIC_TK_API py::object analysis_class(const Analysis& a);

// The documentation of the class's run, or a note when it is not built yet.
TARSIC_TK_API py::object analysis_doc(const Analysis& a);

TARSIC_TK_API const Analysis& find(const std::vector<Analysis>& table, const std::string& method);

}  // namespace tarsic::data
