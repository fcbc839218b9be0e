// The model batches: how many copies go in one call, and a buffer whose
// slots are reused by copies that change other columns.
#include <cstdint>
#include <cstdlib>
#include <numeric>
#include <vector>

#include "check.hpp"
#include "core/model_batches.hpp"

namespace core = tarsic::core;

namespace {

// The sample with the columns `cols` set to `values` (one value per column).
std::vector<double> changed(std::vector<double> X, std::size_t n, std::size_t p, const std::vector<std::size_t>& cols,
                            const std::vector<double>& values) {
  // X is taken by value, so these writes change the returned copy and leave the caller's sample as
  // it was.
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t t = 0; t < cols.size(); ++t) X[i * p + cols[t]] = values[t];
  return X;
}

// Slot c starts at c * n * p and holds one whole sample, row after row.
std::vector<double> slot(const std::vector<double>& buffer, std::size_t c, std::size_t n, std::size_t p) {
  return std::vector<double>(buffer.begin() + static_cast<std::ptrdiff_t>(c * n * p),
                             buffer.begin() + static_cast<std::ptrdiff_t>((c + 1) * n * p));
}

}  // namespace

TEST(copies_per_call_is_bounded_by_the_bytes_and_the_rows_and_is_at_least_one) {
  // The variable is cleared first because a value set in the surrounding environment would change
  // the counts below.
  unsetenv("TARSIC_BATCH_MB");
  const std::size_t mb = std::size_t(1) << 20;
  CHECK(core::copies_per_call(10, 10, 5) == 5);                     // all fit
  // The default budget is 268435456 bytes and a copy takes 1000 * 100 * 8 = 800000, so 335.5 fit
  // and the count is cut to 335.
  CHECK(core::copies_per_call(1000, 1000 * 100, 1000) == 335);      // 256 MB of 800 kB copies
  // These copies also take 800 kB each, so the bytes alone would allow 335. The bound on rows is
  // the tighter one here.
  CHECK(core::copies_per_call(10000, 10000 * 10, 300) == 105);      // a million rows
  // One copy takes 2^26 * 8 bytes = 512 MB, twice the budget, but a count of 0 would leave the
  // caller unable to make progress.
  CHECK(core::copies_per_call(1 << 21, std::size_t(1) << 26, 7) == 1);  // a copy beyond the budget goes alone
  // A sample without rows has copies of zero bytes, which must not lead to a division by zero.
  CHECK(core::copies_per_call(0, 0, 3) == 3);
  CHECK(core::copies_per_call(4, 8, 0) == 0);
  setenv("TARSIC_BATCH_MB", "2", 1);
  CHECK(core::batch_bytes() == 2 * mb);
  CHECK(core::copies_per_call(1000, 1000 * 100, 1000) == 2);
  // Zero, a negative number, trailing letters and an empty text are not accepted as a size, and
  // the default of 256 MB applies.
  for (const char* bad : {"0", "-3", "2x", ""}) {
    setenv("TARSIC_BATCH_MB", bad, 1);
    CHECK(core::batch_bytes() == 256 * mb);
  }
  setenv("TARSIC_BATCH_MB", "99999999999", 1);  // capped, never overflowing the byte count
  CHECK(core::batch_bytes() == (std::size_t(1) << 40));
  unsetenv("TARSIC_BATCH_MB");
}

// The slots are used again without being refilled from X, so each setter has to undo the columns
// of the slot's previous copy before or while it writes its own. The steps below change the kind
// of copy and the columns from one use to the next.
TEST(a_reused_slot_puts_back_the_columns_its_last_copy_changed) {
  for (std::size_t n : {1u, 5u, 257u}) {
    const std::size_t p = 4;
    std::vector<double> X(n * p);
    std::iota(X.begin(), X.end(), 0.0);
    // The -1.0 fill does not occur in X, so the check after construction proves that the
    // constructor itself copies the sample into the slots.
    std::vector<double> buffer(2 * n * p, -1.0);
    core::CopyBuffer b(X.data(), n, p, 2, buffer.data());
    CHECK(slot(buffer, 1, n, p) == X);
    const std::size_t pair[] = {0, 2}, one[] = {2}, other[] = {3};
    const double at[] = {7.0, 8.0}, at2[] = {9.0};
    b.set_point(0, pair, 2, at);
    b.set_point(1, other, 1, at2);
    CHECK(slot(buffer, 0, n, p) == changed(X, n, p, {0, 2}, {7.0, 8.0}));
    CHECK(slot(buffer, 1, n, p) == changed(X, n, p, {3}, {9.0}));
    b.set_point(0, one, 1, at2);  // column 0 back, column 2 set again
    CHECK(slot(buffer, 0, n, p) == changed(X, n, p, {2}, {9.0}));
    std::vector<double> rows(n);
    std::iota(rows.begin(), rows.end(), 100.0);
    // With a count of 1, just the first entry of pair, column 0, is set, here with one value per
    // row. Column 3 from the slot's previous copy has to return to its original values.
    b.set_rows(1, pair, 1, rows.data());
    std::vector<double> expected = X;
    for (std::size_t i = 0; i < n; ++i) expected[i * p] = 100.0 + static_cast<double>(i);
    CHECK(slot(buffer, 1, n, p) == expected);
    std::vector<std::int64_t> index(n);
    // The index reverses the rows: row i takes its value from row n - 1 - i. The values must come
    // from X, not from the slot being overwritten.
    for (std::size_t i = 0; i < n; ++i) index[i] = static_cast<std::int64_t>(n - 1 - i);
    b.set_permuted(0, 1, index.data());
    expected = X;
    for (std::size_t i = 0; i < n; ++i) expected[i * p + 1] = X[(n - 1 - i) * p + 1];
    CHECK(slot(buffer, 0, n, p) == expected);
    // A plain copy has no changed columns of its own, so what remains to be done is putting back
    // those of the copy before it.
    b.set_plain(0);
    b.set_plain(1);
    CHECK(slot(buffer, 0, n, p) == X && slot(buffer, 1, n, p) == X);
  }
}

TEST(slots_filled_on_several_threads_hold_what_one_thread_writes) {
  const std::size_t n = 37, p = 3, slots = 9;
  std::vector<double> X(n * p);
  std::iota(X.begin(), X.end(), 0.5);
  std::vector<double> one(slots * n * p, -1.0), many(slots * n * p, -2.0);
  // The buffers start with different fills, so they can be equal after construction only if both
  // were overwritten completely, by one thread and by four.
  core::CopyBuffer a(X.data(), n, p, slots, one.data(), 1), b(X.data(), n, p, slots, many.data(), 4);
  CHECK(one == many);
  std::vector<std::int64_t> index(n);
  // 7 and 37 have no common factor, so (i * 7) % 37 reaches each row once and the index is a true
  // permutation.
  for (std::size_t i = 0; i < n; ++i) index[i] = static_cast<std::int64_t>((i * 7) % n);
  const std::size_t col = 2;
  const double v = -3.0;
  // Odd slots get a permuted column and even slots a fixed value, with the permuted column varying
  // by slot. A write into a neighbour's slot would therefore not go unnoticed.
  auto fill = [&](core::CopyBuffer& buf, std::size_t c) {
    if (c % 2) buf.set_permuted(c, c % p, index.data());
    else buf.set_point(c, &col, 1, &v);
  };
  for (std::size_t c = 0; c < slots; ++c) fill(a, c);
  // Each task fills the slot of its own number, so no two tasks write to the same part of the
  // buffer.
  core::parallel_for(slots, 4, [&](std::size_t c) { fill(b, c); });
  CHECK(one == many);
}

TEST(an_empty_sample_writes_nothing) {
  // The 5.0 fill is a marker: with no rows the setters have nothing to write, and the null sample
  // must not be read.
  std::vector<double> buffer(3, 5.0);
  core::CopyBuffer b(nullptr, 0, 3, 2, buffer.data());
  const std::size_t col = 1;
  const double v = 1.0;
  b.set_point(0, &col, 1, &v);
  b.set_plain(1);
  for (double x : buffer) CHECK(x == 5.0);
}

// The argument of next is the number of copies already done, and took reports the seconds and rows
// of a finished call. The first report decides whether later calls may be larger than the
// cache-sized start.
TEST(a_plan_starts_cache_sized_and_grows_for_a_model_that_pays_per_call) {
  unsetenv("TARSIC_BATCH_MB");
  // 400 copies of 2000 rows x 12 values (192 kB): 16 fit in 3 MB, 524 in a million rows
  const std::size_t rows = 2000, values = 2000 * 12, copies = 400;
  core::BatchPlan costly(rows, values, copies), cheap(rows, values, copies);
  // A copy of 24000 doubles takes 192000 bytes, and 3145728 / 192000 = 16.4, so the first call
  // gets 16 copies.
  CHECK(costly.next(0) == 16 && costly.most() == 16);
  costly.took(0.02, 16 * rows);  // 625 ns a row
  // After 16 of 400 copies, 384 are left. The row bound of 524 does not limit them, so they go in
  // one call, and most is held to the 400 copies that exist.
  CHECK(costly.next(16) == 384 && costly.most() == 400);
  costly.took(0.0, 384 * rows);  // only the first timing decides
  CHECK(costly.next(16) == 384);
  // At 10 ns a row the calls stay at 16 copies. Near the end next is cut to what is left: 400 -
  // 392 = 8.
  cheap.took(16 * rows * 10e-9, 16 * rows);
  CHECK(cheap.next(16) == 16 && cheap.next(392) == 8 && cheap.most() == 16);
  // a budget below the cache size holds for both
  setenv("TARSIC_BATCH_MB", "1", 1);
  // With 1 MB, 1048576 / 192000 = 5.5, so 5 copies fit. A slow first call must not lift the plan
  // above this budget.
  core::BatchPlan tight(rows, values, copies);
  tight.took(1.0, rows);
  CHECK(tight.next(0) == 5 && tight.most() == 5);
  unsetenv("TARSIC_BATCH_MB");
  core::BatchPlan none(rows, values, 0);
  CHECK(none.next(0) == 0);
}
