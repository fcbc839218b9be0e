/*
 * Measures how far apart rows lie by the trees that put them in different leaves, and picks
 * representative rows from a finished distance matrix. leaf_hamming fills the distances from the
 * rows to chosen sample rows, k_medoids picks medoids from a square matrix, and nearest_medoid
 * labels rows straight from the leaves. k_medoids returns positions in its own matrix, so when
 * that covers only a sample they must be mapped back to rows of the leaf table before
 * nearest_medoid reads them. Each parallel block writes its own output slots, so the blocks need
 * no locking.
 */
#include "core/leaf_distance.hpp"

#include "core/errors.hpp"
#include "core/parallel.hpp"

#include <algorithm>
#include <limits>
#include <numeric>

namespace tarsic {
namespace core {

namespace {

// Adds each comparison as 0 or 1, so the count is an exact integer until a caller scales it.
inline std::size_t differ(const int32_t* a, const int32_t* b, std::size_t trees) {
  std::size_t d = 0;
  for (std::size_t t = 0; t < trees; ++t) d += a[t] != b[t];
  return d;
}

// Rows per parallel task; the last block is cut to n, so 130 rows make blocks of 64, 64 and 2.
constexpr std::size_t kRowBlock = 64;

}  // namespace

void leaf_hamming(const int32_t* leaves, std::size_t n, std::size_t trees, const int64_t* cols, std::size_t m,
                  double* out, bool counts) {
  if (n == 0 || m == 0) return;
  // Checked before the threads start, so the loop below can index without tests and a bad position
  // leaves `out` untouched.
  for (std::size_t j = 0; j < m; ++j)
    if (cols[j] < 0 || static_cast<std::size_t>(cols[j]) >= n) throw ValueError("A column position lies outside the rows.");
  // With no trees the share would be 0 times 1/0, which is NaN; such rows count as identical
  // instead.
  if (trees == 0) {
    std::fill(out, out + n * m, 0.0);
    return;
  }
  const double scale = counts ? 1.0 : 1.0 / static_cast<double>(trees);
  const std::size_t blocks = (n + kRowBlock - 1) / kRowBlock;
  parallel_for(blocks, thread_budget(), [&](std::size_t b) {
    const std::size_t lo = b * kRowBlock, hi = std::min(n, lo + kRowBlock);
    // columns outer within a block: one sample row stays hot for the block
    for (std::size_t j = 0; j < m; ++j) {
      const int32_t* c = leaves + static_cast<std::size_t>(cols[j]) * trees;
      for (std::size_t i = lo; i < hi; ++i) out[i * m + j] = differ(leaves + i * trees, c, trees) * scale;
    }
  });
}

void nearest_medoid(const int32_t* leaves, std::size_t n, std::size_t trees, const int64_t* medoids,
                    std::size_t k, int64_t* labels) {
  if (n == 0) return;
  if (k == 0) throw ValueError("No medoid to assign rows to.");
  for (std::size_t j = 0; j < k; ++j)
    if (medoids[j] < 0 || static_cast<std::size_t>(medoids[j]) >= n) throw ValueError("A medoid lies outside the rows.");
  const std::size_t blocks = (n + kRowBlock - 1) / kRowBlock;
  parallel_for(blocks, thread_budget(), [&](std::size_t b) {
    const std::size_t lo = b * kRowBlock, hi = std::min(n, lo + kRowBlock);
    for (std::size_t i = lo; i < hi; ++i) {
      // Starts above any possible count, so the first medoid is taken at once and a later one must
      // be strictly nearer: counts 3, 1, 1 give label 1.
      std::size_t best = std::numeric_limits<std::size_t>::max();
      int64_t arg = 0;
      for (std::size_t j = 0; j < k; ++j) {
        // integer counts: ties are exact, as with the scaled distances
        std::size_t d = differ(leaves + i * trees, leaves + static_cast<std::size_t>(medoids[j]) * trees, trees);
        if (d < best) {
          best = d;
          arg = static_cast<int64_t>(j);
        }
      }
      labels[i] = arg;
    }
  });
}

namespace {

// Finds each row's nearest medoid, the distance to it and the distance to the runner-up, which pam
// needs to price the loss of a medoid. Distances 0.5, 0.2, 0.3 give label 1, near 0.2 and second
// 0.3. With a single medoid, second stays infinite.
void assign(const double* dist, std::size_t m, const std::vector<int64_t>& med, std::vector<std::size_t>& label,
            std::vector<double>& near, std::vector<double>& second) {
  for (std::size_t j = 0; j < m; ++j) {
    double d1 = std::numeric_limits<double>::infinity(), d2 = d1;
    std::size_t l = 0;
    for (std::size_t k = 0; k < med.size(); ++k) {
      double d = dist[static_cast<std::size_t>(med[k]) * m + j];
      if (d < d1) {
        d2 = d1;
        d1 = d;
        l = k;
      } else if (d < d2) {
        d2 = d;
      }
    }
    label[j] = l;
    near[j] = d1;
    second[j] = d2;
  }
}

}  // namespace

std::vector<int64_t> k_medoids(const double* dist, std::size_t m, std::size_t k, const std::string& method,
                               std::size_t max_iter) {
  if (method != "pam" && method != "alternate")
    throw ValueError("method=" + method + " is not supported. Supported methods are 'pam' and 'alternate'.");
  if (k == 0) throw ValueError("n_clusters should be a positive integer. 0 was given.");
  if (k > m)
    throw ValueError("The number of medoids (" + std::to_string(k) + ") must be less than the number of samples " +
                     std::to_string(m) + ".");
  // initial medoids: the most central rows
  std::vector<double> sums(m, 0.0);
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t j = 0; j < m; ++j) sums[i] += dist[i * m + j];
  std::vector<int64_t> order(m);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](int64_t a, int64_t b) { return sums[a] < sums[b]; });
  std::vector<int64_t> med(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(k));

  std::vector<std::size_t> label(m);
  std::vector<double> near(m), second(m);
  if (method == "alternate") {
    for (std::size_t it = 0; it < max_iter; ++it) {
      assign(dist, m, med, label, near, second);
      std::vector<std::vector<int64_t>> members(k);
      for (std::size_t j = 0; j < m; ++j) members[label[j]].push_back(static_cast<int64_t>(j));
      bool moved = false;
      for (std::size_t c = 0; c < k; ++c) {
        const auto& rows = members[c];
        // Medoids that are identical rows tie at distance 0 and the first takes the members, so a
        // later cluster can be empty; it keeps its medoid.
        if (rows.empty()) continue;
        double current = 0;
        for (int64_t j : rows) current += dist[static_cast<std::size_t>(med[c]) * m + static_cast<std::size_t>(j)];
        double best = std::numeric_limits<double>::infinity();
        int64_t arg = med[c];
        for (int64_t a : rows) {
          double cost = 0;
          for (int64_t j : rows) cost += dist[static_cast<std::size_t>(a) * m + static_cast<std::size_t>(j)];
          if (cost < best) {
            best = cost;
            arg = a;
          }
        }
        // A medoid moves only for a strictly lower cost, so equally good rows cannot keep the
        // rounds going.
        if (best < current && arg != med[c]) {
          med[c] = arg;
          moved = true;
        }
      }
      if (!moved) break;
    }
    return med;
  }
  // pam: the swap (medoid c, row h) of largest cost decrease, while one lowers it
  std::vector<uint8_t> is_med(m, 0);
  for (int64_t x : med) is_med[static_cast<std::size_t>(x)] = 1;
  const std::size_t workers = thread_budget();
  for (std::size_t it = 0; it < max_iter; ++it) {
    assign(dist, m, med, label, near, second);
    std::vector<double> best_of(m, std::numeric_limits<double>::infinity());
    std::vector<std::size_t> arg_of(m, 0);
    parallel_for((m + 63) / 64, workers, [&](std::size_t b) {
      std::vector<double> delta(k);
      for (std::size_t h = b * 64; h < std::min(m, b * 64 + 64); ++h) {
        if (is_med[h]) continue;
        const double* dh = dist + h * m;
        double base = 0;
        std::fill(delta.begin(), delta.end(), 0.0);
        for (std::size_t j = 0; j < m; ++j) {
          // What j saves if h joins and no medoid leaves. This part is the same for all k swaps,
          // so base holds it once and delta only corrects for the medoid that goes. With near 0.2
          // and second 0.5, a dh of 0.3 gives gain 0 and correction 0.1; a dh of 0.1 gives gain
          // -0.1 and correction 0.
          double gain = std::min(dh[j] - near[j], 0.0);
          base += gain;
          // losing j's own medoid: j goes to h or to its second nearest
          delta[label[j]] += std::min(dh[j], second[j]) - near[j] - gain;
        }
        for (std::size_t c = 0; c < k; ++c) {
          double t = base + delta[c];
          if (t < best_of[h]) {
            best_of[h] = t;
            arg_of[h] = c;
          }
        }
      }
    });
    // The winner is picked in row order after the pass, so thread timing cannot change it. The
    // 1e-12 margin keeps rounding noise from counting as progress, and bh left at m means no swap
    // helps.
    double best = 0;
    std::size_t bh = m;
    for (std::size_t h = 0; h < m; ++h)
      if (best_of[h] < best - 1e-12) {
        best = best_of[h];
        bh = h;
      }
    if (bh == m) break;
    // The new medoid takes over the old one's slot, so the other clusters keep their numbers;
    // label, near and second are stale until assign runs again.
    const std::size_t c = arg_of[bh];
    is_med[static_cast<std::size_t>(med[c])] = 0;
    med[c] = static_cast<int64_t>(bh);
    is_med[bh] = 1;
  }
  return med;
}

}  // namespace core
}  // namespace tarsic
