// What partial dependence, accumulated local effects and the interaction
// statistic share: the checks of their arguments, the seeded row sample, the
// model response, the grids, and the batched evaluation that sends many
// modified copies of the sample to the model in a few large calls.
#pragma once

#include <tarsic_tk/categories.hpp>
#include <tarsic_tk/toolkit.hpp>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/dependence.hpp"
#include "core/model_batches.hpp"
#include "explainer.hpp"

namespace tarsic::testsuite::dependence {

using namespace tarsic::testsuite::explain;

TARSIC_TK_API std::vector<std::string> feature_names(py::handle dataset);

TARSIC_TK_API std::size_t position(const std::vector<std::string>& names, const std::string& f);

// The named features, each a model feature and none twice.
TARSIC_TK_API std::vector<std::string> checked_names(py::handle items, const std::vector<std::string>& names);

// One name, a one-name tuple, or a pair (tuple or list).
TARSIC_TK_API std::vector<std::string> one_or_pair(py::handle features, const std::vector<std::string>& names);

TARSIC_TK_API void check_grid_resolution(py::handle g);

TARSIC_TK_API std::pair<double, double> checked_percentiles(py::handle pc);

// ------------------------------------------------------------------ response

struct Response {
  py::object model;
  py::object fn;    // rows in, one value per row out
  int column = -1;  // the column taken of a 2-D answer; -1: the answer is flat
  std::string label;
};

TARSIC_TK_API bool is_classification(py::handle dataset);

TARSIC_TK_API Response response(py::handle dataset, py::handle model, const std::string& method);

// The response to `rows` rows as one value per row: the model's answer read.
TARSIC_TK_API void read_answer(const Response& r, py::object answer, std::size_t rows, double* out);

// ------------------------------------------------------------------ sample

struct Sample {
  py::array_t<double, py::array::c_style> X;  // n x p, C order
  std::size_t n = 0, p = 0;
  const double* data() const { return X.data(); }
  double at(std::size_t i, std::size_t j) const { return X.data()[i * p + j]; }
};

// At most `size` rows of the split: all of them in order, else a draw of
// distinct rows by a generator of its own seeded with `seed`.
TARSIC_TK_API Sample sample(py::handle dataset, py::handle split, long long size, py::handle seed);

TARSIC_TK_API py::array_t<double> column_of(const Sample& s, std::size_t j);

TARSIC_TK_API bool categorical(py::handle dataset, std::size_t j);

// The grid of one feature as scikit-learn's partial dependence builds it.
TARSIC_TK_API std::vector<double> grid(const Sample& s, std::size_t j, bool is_categorical, std::pair<double, double> pc,
                                       long long resolution);

// ------------------------------------------------------------------ one run

// The documentation of the parameters the three explanations share.
constexpr const char* kSampleDoc =
    "dataset : str, default \"test\"\n    The split the rows come from.\n"
    "sample_size : int, default 5000\n"
    "    The most rows used; a larger split is sampled without replacement.\n";
constexpr const char* kPercentilesDoc =
    "percentiles : tuple, default (0, 1)\n    The low and high quantiles bounding a numerical grid.\n";
constexpr const char* kResponseDoc =
    "response_method : str, default \"auto\"\n"
    "    \"auto\" (the probability of class 1 for a classifier, the prediction for a\n"
    "    regressor), \"predict_proba\" (column 1), \"decision_function\" or \"predict\".\n"
    "random_state : int, default 0\n    The seed of the row sample.\n\n";

// What a run has checked and read before its first prediction.
struct Setup {
  std::vector<std::string> names;     // the model features
  std::vector<std::string> features;  // the chosen ones
  std::vector<std::size_t> cols;      // their columns
  std::vector<bool> cats;             // whether each is categorical
  std::pair<double, double> percentiles{0.0, 1.0};
  long long resolution = 0;
  Response response;
  Sample sample;
};

using Chooser = std::vector<std::string> (*)(py::handle, const std::vector<std::string>&);

// Checks the arguments in the order the refusals are documented, all before
// the split is read or the model called, then draws the sample.
TARSIC_TK_API Setup setup(tk::Call& call, Chooser choose, bool with_percentiles);

// The grids of the chosen features (the partial dependence rule).
TARSIC_TK_API std::vector<std::vector<double>> grids(const Setup& u);

// ------------------------------------------------------------------ batched evaluation

// Receives the predictions of copies first..first+count-1 (count x n values,
// copy after copy), as each batch comes back.
using Take = std::function<void(std::size_t first, std::size_t count, const double* pred)>;

// Predictions for `copies` modified copies of the sample, in the batches of
// run_copies. Only one batch of rows and its predictions are held at a time,
// so a huge grid costs more calls, never more memory.
TARSIC_TK_API void predict_copies(const Response& r, const Sample& s, std::size_t copies, const Fill& fill, const Take& take);

// Predictions on `copies` copies of the sample whose row i of copy c has the
// columns `cols` set to values[(c * n + i) * cols.size() ..], all kept.
TARSIC_TK_API std::vector<double> predict_rows(const Response& r, const Sample& s, const std::vector<std::size_t>& cols,
                                               const std::vector<double>& values, std::size_t copies);

// A feature's grid, or the cells of two features' grids (the first
// feature's value changing slowest), each point one copy of the sample. The
// grids are the run's own; a pair's cells are made point by point as their
// copies are written, never all at once.
struct Grid {
  std::vector<std::size_t> cols;                // one or two
  std::vector<const std::vector<double>*> axes;  // their grids
  std::size_t size() const {
    std::size_t k = axes.empty() ? 0 : 1;
    for (const auto* a : axes) k *= a->size();
    return k;
  }
  void point(std::size_t b, double* out) const {
    if (axes.size() == 1) {
      out[0] = (*axes[0])[b];
    } else {
      out[0] = (*axes[0])[b / axes[1]->size()];
      out[1] = (*axes[1])[b % axes[1]->size()];
    }
  }
};

// Predictions on the sample at every point of several grids, their copies
// one after another (the first grid's points first) and sent to the model
// together, so the points of many features share their calls.
TARSIC_TK_API void predict_grids(const Response& r, const Sample& s, const std::vector<Grid>& grids, const Take& take);

// The mean prediction at every point of the grids, one after another.
TARSIC_TK_API std::vector<double> grid_means(const Response& r, const Sample& s, const std::vector<Grid>& grids);

// ------------------------------------------------------------------ results

template <class T>
py::array_t<T> array(const std::vector<T>& v) { return tk::to_numpy(v); }

TARSIC_TK_API py::array matrix(const std::vector<double>& v, std::size_t rows, std::size_t cols);

// Grid values as chart labels: whole numbers without a decimal point.
TARSIC_TK_API py::list labels(const std::vector<double>& g);

// The one chart of a dependence: a line for a numerical feature, bars for a
// categorical one, a heat map for a pair; the y axis (the colour scale for a
// pair) is named by the response.
// A categorical feature's levels are labelled by their categories.
TARSIC_TK_API py::dict dependence_chart(const std::string& title, const std::vector<std::string>& names,
                                        const std::vector<std::vector<double>>& grids, const std::vector<bool>& cats,
                                        const std::vector<double>& effect, const std::string& response,
                                        py::handle dataset);

TARSIC_TK_API std::string joined(const std::vector<std::string>& names, const char* sep);

}  // namespace tarsic::testsuite::dependence
