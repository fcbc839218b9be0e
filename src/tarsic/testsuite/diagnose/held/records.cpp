/*
 * Turns row positions into the Python records of a test result. data_info names one split on both
 * sides and uses complement to fill the second with the rows the first leaves out, while result
 * gathers the test's key, its inputs and its outputs into one object.
 */
#include "records.hpp"

namespace tarsic::testsuite::held {

py::list int_list(const std::vector<int64_t>& v) {
  py::list out;
  for (int64_t x : v) out.append(py::int_(x));
  return out;
}

// Flags the taken rows, then collects the unflagged ones in ascending order: n = 5 and taken {3,
// 1} give {0, 2, 4}. Positions must be distinct and lie in [0, n), as they index the flags
// directly.
std::vector<int64_t> complement(const std::vector<int64_t>& taken, std::size_t n) {
  std::vector<uint8_t> in(n, 0);
  for (int64_t i : taken) in[static_cast<std::size_t>(i)] = 1;
  std::vector<int64_t> rest;
  rest.reserve(n - taken.size());
  for (std::size_t i = 0; i < n; ++i)
    if (!in[i]) rest.push_back(static_cast<int64_t>(i));
  return rest;
}

py::dict data_info(const std::string& split_name, const std::vector<int64_t>& rows, std::size_t n,
                   const char* name1, const char* name2) {
  py::dict d;
  d["dataset1"] = split_name;
  d["dataset2"] = split_name;
  d["sample_idx1"] = int_list(rows);
  d["sample_idx2"] = int_list(complement(rows, n));
  d["name1"] = name1;
  d["name2"] = name2;
  return d;
}

py::object result(py::handle self, const tk::Call& call, py::object value, py::object table,
                  py::object options) {
  // A model without a `name` attribute is recorded as None.
  py::object me = py::reinterpret_borrow<py::object>(self);
  py::object model = me.attr("model");
  return tk::lookup("tarsic.utils.results.ValidationResult")(
      me.attr("key"), py::arg("data") = me.attr("dataset").attr("name"),
      py::arg("model") = py::hasattr(model, "name") ? model.attr("name") : none(), py::arg("inputs") = call.inputs(),
      py::arg("value") = value, py::arg("table") = table, py::arg("options") = options);
}

}  // namespace tarsic::testsuite::held
