// The two-sample Kolmogorov-Smirnov test's reported statistic and p value,
// as scipy.stats.ks_2samp gives them with its defaults: shared by the
// distance measures and the fairness test's distribution charts.
#pragma once

#include <tarsic_tk/toolkit.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace tarsic::testsuite::ks {

namespace py = pybind11;
namespace tk = tarsic::tk;

// The statistic as ks_2samp reports it: for samples it treats exactly, the
// nearest multiple of 1 / lcm(n1, n2).
inline double ks_reported_statistic(std::size_t n1, std::size_t n2, double d) {
  if (std::max(n1, n2) > 10000) return d;
  const long g = std::gcd(static_cast<long>(n1), static_cast<long>(n2));
  const long lcm = (static_cast<long>(n1) / g) * static_cast<long>(n2);
  const double h = std::nearbyint(d * static_cast<double>(lcm));  // half to even, as numpy rounds
  return h * 1.0 / static_cast<double>(lcm);
}

// The p value of the two-sided two-sample test, as scipy's ks_2samp gives it
// with its defaults: exact for samples of up to 10000 values, else Smirnov's
// asymptotic distribution. `d` becomes the statistic scipy reports.
inline double ks_pvalue(std::size_t n1, std::size_t n2, double& d) {
  const long g = std::gcd(static_cast<long>(n1), static_cast<long>(n2));
  bool exact = std::max(n1, n2) <= 10000;
  double p = std::numeric_limits<double>::quiet_NaN();
  if (exact) {
    py::object attempt = tk::lookup("scipy.stats._stats_py._attempt_exact_2kssamp");
    py::tuple r = attempt(n1, n2, g, d, "two-sided");
    d = r[1].cast<double>();
    p = r[2].cast<double>();
    exact = r[0].cast<bool>();
  }
  if (!exact) {
    const double m = static_cast<double>(std::max(n1, n2)), n = static_cast<double>(std::min(n1, n2));
    const double en = m * n / (m + n);
    p = tk::lookup("scipy.stats.kstwo").attr("sf")(d, std::nearbyint(en)).cast<double>();
  }
  if (!std::isnan(p)) p = std::min(1.0, std::max(0.0, p));
  return p;
}

}  // namespace tarsic::testsuite::ks
