// The records of a test's result: the drift gauge's "data_info" keywords and
// the ValidationResult itself.
#pragma once

#include "basics.hpp"

#include <cstdint>
#include <vector>

namespace tarsic::testsuite::held {

TARSIC_HELD_API py::list int_list(const std::vector<int64_t>& v);
TARSIC_HELD_API std::vector<int64_t> complement(const std::vector<int64_t>& taken, std::size_t n);

// The keywords of the drift test comparing rows of one split with the rest.
TARSIC_HELD_API py::dict data_info(const std::string& split_name, const std::vector<int64_t>& rows, std::size_t n,
                                   const char* name1, const char* name2);

TARSIC_HELD_API py::object result(py::handle self, const tk::Call& call, py::object value, py::object table,
                                  py::object options);

}  // namespace tarsic::testsuite::held
