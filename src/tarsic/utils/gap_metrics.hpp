// What the two units of tarsic.utils.gap_metrics share: the distances
// (gap_metrics.cpp) and the feature-by-feature report with its charts
// (gap_metrics_report.cpp).
#pragma once

#include <tarsic_tk/toolkit.hpp>

#include <cstddef>
#include <string>
#include <vector>

namespace tarsic::utils::gap_metrics {

namespace py = pybind11;
namespace tk = tarsic::tk;

inline const char* const kModule = "tarsic.utils.gap_metrics";

inline py::module_ np() { return tk::import("numpy"); }

// Integers, unsigned, floats or complex numbers: what the measures take as is.
bool numeric_kind(py::handle array);

// Column i of a sample. Columns of a float matrix are copied out a block at a
// time in one sweep over the rows (same values as X[:, i], contiguous);
// other samples hand out X[:, i] itself.
class Columns {
 public:
  explicit Columns(py::object array);
  py::object operator[](py::ssize_t i);

 private:
  static constexpr py::ssize_t kBlock = 8;  // 8 doubles: one cache line of a row

  void load(py::ssize_t first);

  py::object array_;
  py::object block_ = py::none();
  py::ssize_t first_ = 0;
  bool blocked_ = false;
};

// A two-dimensional array of native 64-bit floats, read in place.
struct FloatMatrix {
  py::array_t<double> array;
  const double* data = nullptr;
  std::size_t rows = 0, cols = 0;
  std::ptrdiff_t row_step = 0, col_step = 0;  // in elements
};

bool float_matrix(py::handle a, FloatMatrix& m);

constexpr std::size_t kBlock = 8;  // 8 doubles: one cache line of a row-major row

// Refuses a distance metric the report does not know, with its message.
void check_metric(const std::string& metric);

// The report's scores of the first n features, through the module's hook
// `_distance_scores`.
std::vector<double> hook_scores(const py::module_& m, py::handle X, py::handle Y, std::size_t n,
                                py::handle metric, py::handle psi_method, py::handle psi_bins);

// A function of the module, placed under its path.
inline void add(py::module_& m, const char* name, py::object f) {
  tk::place(f, kModule, name);
  m.attr(name) = f;
}

// The report's own parts of the module: the charting package's density
// kernels, handed to it as the module loads, and `get_data_distance`.
void hand_chart_kernels();
void add_report(py::module_& m);

}  // namespace tarsic::utils::gap_metrics
