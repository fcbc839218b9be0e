// Pairwise association of table columns: Pearson, Spearman, Kendall's tau-b
// and the symmetric xi coefficient for two numeric columns, the symmetric
// uncertainty coefficient (Theil's U) for two coded columns and the
// correlation ratio for a numeric and a coded column.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarsic::core {

enum class NumericMethod { Pearson, Spearman, Kendall, Xi };

// Parses "pearson", "spearman", "kendall" or "xicor"; ValueError otherwise.
NumericMethod parse_numeric_method(const std::string& name);

// One column: numeric values (NaN missing) or category codes (negative missing).
// With `rows`, value i is values[rows[i] * stride]: a split read from the
// whole column, gathered by the worker that measures it (codes are given
// per row, contiguous).
struct AssocColumn {
  const double* values = nullptr;
  std::ptrdiff_t stride = 1;
  const std::int64_t* codes = nullptr;  // contiguous
  const std::int64_t* rows = nullptr;
  bool coded() const { return codes != nullptr; }
  bool in_place() const { return stride == 1 && rows == nullptr; }
};

// The symmetric matrix (row-major, k x k) of the columns' associations, each
// pair measured on the rows where both are present. Diagonal 1 (NaN for a
// column with no value present); NaN for a pair with fewer than 3 rows or a
// column that is constant on them.
std::vector<double> association_matrix(const std::vector<AssocColumn>& columns, std::size_t n_rows,
                                       NumericMethod method, std::size_t workers);

// The association of each column with `target`, as the matrix would give
// the pair (column, target), without the pairs among the columns: each
// column is prepared and let go in turn.
std::vector<double> association_with(const std::vector<AssocColumn>& columns, const AssocColumn& target,
                                      std::size_t n_rows, NumericMethod method, std::size_t workers);

// The single measures on complete rows (no missing value), as the matrix uses them.
double pearson(const double* x, const double* y, std::size_t n);
double kendall_tau_b(const double* x, const double* y, std::size_t n);
double xi_symmetric(const double* x, const double* y, std::size_t n);
// Average ranks from 1 (ties share the mean of their positions); no NaN.
std::vector<double> average_ranks(const double* x, std::size_t n);
double theil_u_symmetric(const std::int64_t* a, const std::int64_t* b, std::size_t n);
double correlation_ratio(const std::int64_t* groups, const double* y, std::size_t n);

}  // namespace tarsic::core
