// The batches in which model-bound explanations send rows to a model: many
// modified copies of one sample stacked in a buffer. A model whose call costs
// a fixed amount besides its rows (a boosted-tree library starts its threads
// for every call) gets as many per call as one memory budget allows, so few
// large calls bring a run close to the model's own time for its rows; a cheap
// model gets batches that stay in cache. The budget keeps a huge grid from
// allocating without limit.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/parallel.hpp"

namespace tarsic::core {

// The most bytes of stacked rows one model call is given: 256 MB, or
// TARSIC_BATCH_MB megabytes (a positive whole number) on a machine whose
// memory is scarcer or more plentiful.
inline std::size_t batch_bytes() {
  constexpr std::size_t kDefaultMB = 256, kMostMB = std::size_t(1) << 20;
  std::size_t mb = kDefaultMB;
  if (const char* text = std::getenv("TARSIC_BATCH_MB")) {
    char* end = nullptr;
    const long long v = std::strtoll(text, &end, 10);
    if (end != text && *end == '\0' && v > 0) mb = std::min(static_cast<std::size_t>(v), kMostMB);
  }
  return mb << 20;
}

// Rows enough for one call: past about a million rows a model's fixed cost
// per call is a few per cent of its time, and larger batches would only hold
// more memory (a split of a million rows goes one copy at a time).
constexpr std::size_t kEnoughRows = std::size_t(1) << 20;

// The batch a cheap model is given (3 MB): small enough to stay in cache
// while the model reads it, and below the size at which BLAS spreads a
// matrix-vector product over its threads (460,800 values), which on a busy
// machine costs a hundred times more than it saves.
constexpr std::size_t kCacheBytes = std::size_t(3) << 20;

// A model that takes longer than this a row on a cache-sized batch does work
// of its own, or pays a fixed cost for every call (a boosted-tree library
// starting its threads), that the batch's memory traffic does not approach.
constexpr double kOwnSecondsPerRow = 100e-9;

// How many of `copies` copies of `rows` rows and `values` doubles each go in
// one call under `bytes`: as many as fit, no more than make enough rows, and
// at least one, so a copy larger than the budget still goes whole.
inline std::size_t copies_within(std::size_t bytes, std::size_t rows, std::size_t values, std::size_t copies) {
  const std::size_t per = std::max<std::size_t>(1, values) * sizeof(double);
  const std::size_t enough = (kEnoughRows + std::max<std::size_t>(1, rows) - 1) / std::max<std::size_t>(1, rows);
  return std::min(copies, std::max<std::size_t>(1, std::min(bytes / per, enough)));
}

inline std::size_t copies_per_call(std::size_t rows, std::size_t values, std::size_t copies) {
  return copies_within(batch_bytes(), rows, values, copies);
}

// The batches of one run. The first call takes a cache-sized batch; when
// the model took longer than kOwnSecondsPerRow a row on it (or on the rows
// it was timed on before, or in an earlier run), the rest go in batches up to
// the budget, else they stay cache-sized, where a cheap model is fastest. Which batches a
// model gets never changes what it is asked: only how many rows a call holds.
class BatchPlan {
 public:
  BatchPlan(std::size_t rows, std::size_t values, std::size_t copies)
      : copies_(copies),
        small_(copies_within(std::min(kCacheBytes, batch_bytes()), rows, values, copies)),
        large_(copies_per_call(rows, values, copies)) {}

  // The copies the call starting at copy `first` takes.
  std::size_t next(std::size_t first) const { return std::min(copies_ - first, decided_ && costly_ ? large_ : small_); }

  // The most copies any call may take: the size of a buffer that serves all.
  std::size_t most() const { return decided_ && costly_ ? large_ : small_; }

  // A call of `rows` rows took `seconds`; the first timing decides.
  void took(double seconds, std::size_t rows) {
    if (!decided_) known(seconds > kOwnSecondsPerRow * static_cast<double>(std::max<std::size_t>(rows, 1)));
  }

  // Decided from what an earlier run of the same model showed.
  void known(bool costly) {
    decided_ = true;
    costly_ = costly;
  }

  bool decided() const { return decided_; }
  bool costly() const { return costly_; }

 private:
  std::size_t copies_, small_, large_;
  bool decided_ = false, costly_ = false;
};

// A buffer of `slots` copies of a row-major sample (n x p) in which each copy
// has a few columns changed. A slot remembers the columns its last copy
// changed, so reusing it for a copy that changes other columns first puts
// those back from the sample; copies that change the same columns cost only
// the writes of their own values.
class CopyBuffer {
 public:
  // The slots are filled on up to `workers` threads (a copy a task).
  CopyBuffer(const double* X, std::size_t n, std::size_t p, std::size_t slots, double* buffer, std::size_t workers = 1)
      : X_(X), n_(n), p_(p), buffer_(buffer), changed_(slots) {
    if (n * p == 0) return;
    parallel_for(slots, workers, [&](std::size_t c) { std::memcpy(buffer + c * n * p, X, n * p * sizeof(double)); });
  }

  // Slot c made ready for a copy that changes the columns cols[0..k): the
  // columns its last copy changed and this one does not are the sample's again.
  double* prepare(std::size_t c, const std::size_t* cols, std::size_t k) {
    double* block = buffer_ + c * n_ * p_;
    std::vector<std::size_t>& before = changed_[c];
    for (std::size_t j : before)
      if (std::find(cols, cols + k, j) == cols + k)
        for (std::size_t i = 0; i < n_; ++i) block[i * p_ + j] = X_[i * p_ + j];
    before.assign(cols, cols + k);
    return block;
  }

  // Slot c holding the sample with the columns cols[0..k) set to values[0..k).
  void set_point(std::size_t c, const std::size_t* cols, std::size_t k, const double* values) {
    double* block = prepare(c, cols, k);
    for (std::size_t i = 0; i < n_; ++i)
      for (std::size_t t = 0; t < k; ++t) block[i * p_ + cols[t]] = values[t];
  }

  // Slot c holding the sample whose row i has the columns cols[0..k) set to
  // values[i * k .. i * k + k).
  void set_rows(std::size_t c, const std::size_t* cols, std::size_t k, const double* values) {
    double* block = prepare(c, cols, k);
    for (std::size_t i = 0; i < n_; ++i)
      for (std::size_t t = 0; t < k; ++t) block[i * p_ + cols[t]] = values[i * k + t];
  }

  // Slot c holding the sample with column j read through `index`: row i
  // takes the value of row index[i] (a shuffle of the column).
  void set_permuted(std::size_t c, std::size_t j, const std::int64_t* index) {
    double* block = prepare(c, &j, 1);
    for (std::size_t i = 0; i < n_; ++i) block[i * p_ + j] = X_[static_cast<std::size_t>(index[i]) * p_ + j];
  }

  // Slot c holding the sample unchanged.
  void set_plain(std::size_t c) { prepare(c, nullptr, 0); }

 private:
  const double* X_;
  std::size_t n_, p_;
  double* buffer_;
  std::vector<std::vector<std::size_t>> changed_;
};

}  // namespace tarsic::core
