#include "pools.hpp"

#include <algorithm>

namespace tarsic::testsuite::held {

PoolForRows::PoolForRows(std::size_t rows) {
  const std::size_t threads = std::max<std::size_t>(1, std::min(core::thread_budget(), rows / kRowsPerPoolThread));
  hold_ = tk::lookup("threadpoolctl.threadpool_limits")(py::arg("limits") = py::int_(threads),
                                                        py::arg("user_api") = "openmp");
}

PoolForRows::~PoolForRows() {
  // may go while an error is pending: leave it as it was
  PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
  PyErr_Fetch(&type, &value, &trace);
  try {
    hold_.attr("restore_original_limits")();
  } catch (py::error_already_set&) {
  }
  PyErr_Restore(type, value, trace);
}

}  // namespace tarsic::testsuite::held
