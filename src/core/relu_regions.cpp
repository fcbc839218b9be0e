/*
 * Groups rows by which hidden units are switched on in a ReLU network; within one such pattern the
 * network is a single affine function of the raw features. find_regions runs the forward pass,
 * numbers the patterns by falling row count, derives each one's bias and weights, and lists its
 * rows. The moments, errors and importances read that Regions result, so they must be given the
 * same rows in the same order. fingerprint stands apart and condenses a network and its rows into
 * two 64-bit words.
 */
#include "relu_regions.hpp"

#include <algorithm>
#include <cstring>
#include <cmath>
#include <numeric>
#include <string>
#include <unordered_map>

#include "errors.hpp"
#include "hash_mix.hpp"
#include "parallel.hpp"

namespace tarsic::core::relu {

namespace {

// The last layer is the output and has no on/off bit. Writing l + 1 < size avoids wrapping below
// zero when there are no layers.
std::size_t hidden_units(const Network& net) {
  std::size_t h = 0;
  for (std::size_t l = 0; l + 1 < net.layers.size(); ++l) h += net.layers[l].out;
  return h;
}

// What every pattern's affine map shares: the first layer's pre-activation
// at the scaled origin (the input scaler's -mean / scale).
std::vector<double> origin_preactivation(const Network& net) {
  // The first layer's own bias is not included here; local_model adds it with those of the other
  // hidden layers. Weights are stored by input, then output: weight[j * out + o].
  const Layer& L = net.layers.front();
  std::vector<double> c(L.out, 0.0);
  for (std::size_t j = 0; j < net.p; ++j) {
    const double v = -net.mean[j] / net.scale[j];
    for (std::size_t o = 0; o < L.out; ++o) c[o] += v * L.weight[j * L.out + o];
  }
  return c;
}

// The affine map of one pattern (bias, then a weight per raw feature),
// propagated back from the one output unit: g_l = D_l W_{l+1} g_{l+1}, the
// weights diag(1/scale) W_1 g_1 and the bias b_out + sum_l g_l . b_l + g_1 . c.
void local_model(const Network& net, const std::vector<double>& c, const std::uint64_t* pattern, double* out) {
  const std::size_t p = net.p, hidden = net.layers.size() - 1;
  std::size_t bit = 0;
  // Bits run layer by layer, as find_regions sets them: hidden layers of 3 and 2 units start at
  // bits 0 and 3.
  std::vector<std::size_t> first_bit(hidden);
  for (std::size_t l = 0; l < hidden; ++l) {
    first_bit[l] = bit;
    bit += net.layers[l].out;
  }
  auto on = [pattern](std::size_t b) { return ((pattern[b / 64] >> (b % 64)) & 1u) != 0; };
  const Layer& last = net.layers.back();
  if (hidden == 0) {  // no hidden layer: one affine map of the scaled input
    out[0] = last.bias[0];
    for (std::size_t j = 0; j < p; ++j) {
      out[0] += last.weight[j] * (-net.mean[j] / net.scale[j]);
      out[1 + j] = last.weight[j] / net.scale[j];
    }
    return;
  }
  // With a single output unit, the last weight matrix is just one value per input, so it can start
  // the backward pass as it is.
  std::vector<double> g(last.weight, last.weight + last.in), up;
  double bias = last.bias[0];
  for (std::size_t l = hidden; l-- > 0;) {
    const Layer& L = net.layers[l];  // g is over this layer's outputs
    for (std::size_t o = 0; o < L.out; ++o) {
      // The gradient of an off unit must be cleared before the next line, or its bias would be
      // counted.
      if (!on(first_bit[l] + o)) g[o] = 0.0;
      bias += g[o] * L.bias[o];
    }
    // Stops with g over the first layer's outputs, which the closing step combines with c and the
    // input scaling.
    if (l == 0) break;
    up.assign(L.in, 0.0);
    for (std::size_t i = 0; i < L.in; ++i) {
      const double* w = L.weight + i * L.out;
      double t = 0;
      for (std::size_t o = 0; o < L.out; ++o) t += w[o] * g[o];
      up[i] = t;
    }
    g.swap(up);
  }
  const Layer& first = net.layers.front();
  for (std::size_t o = 0; o < first.out; ++o) bias += g[o] * c[o];
  out[0] = bias;
  for (std::size_t j = 0; j < p; ++j) {
    const double* w = first.weight + j * first.out;
    double t = 0;
    for (std::size_t o = 0; o < first.out; ++o) t += w[o] * g[o];
    // Dividing by the scale makes the weight apply to the unscaled feature, so region_mse can
    // multiply X directly.
    out[1 + j] = t / net.scale[j];
  }
}

}  // namespace

// Region 0 is the one with the most rows. Thread timing does not affect the numbering, because
// patterns are numbered in a serial pass over the rows.
Regions find_regions(const Network& net, const double* X, std::size_t n) {
  if (net.layers.empty() || net.layers.back().out != 1)
    throw ValueError("The network must end in one output unit.");
  for (std::size_t l = 0; l < net.layers.size(); ++l)
    if (net.layers[l].in != (l == 0 ? net.p : net.layers[l - 1].out))
      throw ValueError("The network's layer sizes do not chain.");
  // Rounds up to whole words: 64 units need one, 65 need two. Without hidden units the keys are
  // empty and all rows share one region.
  const std::size_t words = (hidden_units(net) + 63) / 64;
  // the forward pass of every row, in parallel: one pattern per row
  std::vector<std::uint64_t> all(n * words, 0);
  parallel_ranges(n, thread_budget(), 512, [&](std::size_t begin, std::size_t end) {
    // Scratch activations belong to one range, so threads never share them and rows reuse their
    // memory.
    std::vector<double> a, b;
    for (std::size_t r = begin; r < end; ++r) {
      const double* x = X + r * net.p;
      std::uint64_t* pattern = all.data() + r * words;
      a.resize(net.p);
      for (std::size_t j = 0; j < net.p; ++j) a[j] = (x[j] - net.mean[j]) / net.scale[j];
      std::size_t bit = 0;
      for (std::size_t l = 0; l + 1 < net.layers.size(); ++l) {
        const Layer& L = net.layers[l];
        b.assign(L.bias, L.bias + L.out);
        for (std::size_t i = 0; i < L.in; ++i) {
          const double ai = a[i];
          // Units switched off in the layer before pass on exact zeros, which add nothing to the
          // sums.
          if (ai == 0.0) continue;
          const double* w = L.weight + i * L.out;
          for (std::size_t o = 0; o < L.out; ++o) b[o] += ai * w[o];
        }
        for (std::size_t o = 0; o < L.out; ++o) {
          // The test is strict: a pre-activation of exactly 0 counts as off, and so does NaN. The
          // stored bit and the activation passed on are decided together, so the pattern matches
          // the pass.
          if (b[o] > 0.0) pattern[(bit + o) / 64] |= std::uint64_t{1} << ((bit + o) % 64);
          else b[o] = 0.0;
        }
        bit += L.out;
        a.swap(b);
      }
    }
  });
  std::unordered_map<std::string, std::int64_t> seen;
  std::vector<std::size_t> first_row;  // a row of each pattern, in order of appearance
  std::vector<std::int64_t> first_ids(n);
  for (std::size_t r = 0; r < n; ++r) {
    // The key is the whole bit pattern, so two patterns are never merged by a hash collision.
    std::string key(reinterpret_cast<const char*>(all.data() + r * words), words * sizeof(std::uint64_t));
    // For a pattern already seen, emplace keeps the earlier id; a new one gets the next number.
    auto found = seen.emplace(std::move(key), static_cast<std::int64_t>(first_row.size()));
    if (found.second) first_row.push_back(r);
    first_ids[r] = found.first->second;
  }
  const std::size_t k = first_row.size();
  std::vector<std::int64_t> size(k, 0);
  for (std::int64_t id : first_ids) ++size[static_cast<std::size_t>(id)];
  std::vector<std::size_t> order(k);
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Stability leaves patterns of equal size in their order of first appearance.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t i, std::size_t j) { return size[i] > size[j]; });
  // Inverts order: sizes {2, 5, 3} give order {1, 2, 0} and rank {2, 0, 1}.
  std::vector<std::int64_t> rank(k);
  for (std::size_t t = 0; t < k; ++t) rank[order[t]] = static_cast<std::int64_t>(t);

  Regions out;
  out.count = k;
  out.region_of_row.resize(n);
  for (std::size_t r = 0; r < n; ++r) out.region_of_row[r] = rank[static_cast<std::size_t>(first_ids[r])];
  out.sizes.resize(k);
  out.bias_weight.assign(k * (1 + net.p), 0.0);
  for (std::size_t t = 0; t < k; ++t) out.sizes[t] = size[order[t]];
  const std::vector<double> origin = net.layers.size() > 1 ? origin_preactivation(net) : std::vector<double>();
  parallel_ranges(k, thread_budget(), 64, [&](std::size_t begin, std::size_t end) {
    for (std::size_t t = begin; t < end; ++t)
      local_model(net, origin, all.data() + first_row[order[t]] * words, out.bias_weight.data() + t * (1 + net.p));
  });
  // Running totals of the sizes: {5, 3, 2} gives {0, 5, 8, 10}, so region t owns rows[offsets[t]]
  // up to rows[offsets[t + 1]].
  out.offsets.assign(k + 1, 0);
  for (std::size_t t = 0; t < k; ++t) out.offsets[t + 1] = out.offsets[t] + out.sizes[t];
  out.rows.resize(n);
  // The next free slot of each region. Rows are placed in ascending order, so each region's list
  // is ascending too.
  std::vector<std::int64_t> fill(out.offsets.begin(), out.offsets.end() - 1);
  for (std::size_t r = 0; r < n; ++r)
    out.rows[static_cast<std::size_t>(fill[static_cast<std::size_t>(out.region_of_row[r])]++)] =
        static_cast<std::int64_t>(r);
  return out;
}

namespace {

// Two independent lanes over the words of a buffer, chained from `f`.
void absorb(Fingerprint& f, const double* v, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    std::uint64_t w;
    // Copies the bits rather than the value, so 0.0 and -0.0 count as different.
    std::memcpy(&w, v + i, sizeof w);
    f.a = mix64(f.a ^ (w + 0x9e3779b97f4a7c15ULL));
    f.b = (f.b ^ w) * 0x100000001b3ULL + (f.b >> 29);
  }
}

// Hashing the sizes as well separates networks whose numbers are equal in sequence but split
// differently into layers.
void absorb_size(Fingerprint& f, std::size_t k) {
  const double d = static_cast<double>(k);
  absorb(f, &d, 1);
}

}  // namespace

Fingerprint fingerprint(const Network& net, const double* X, std::size_t n) {
  Fingerprint f{0x243f6a8885a308d3ULL, 0x13198a2e03707344ULL};
  absorb_size(f, net.p);
  absorb(f, net.mean, net.p);
  absorb(f, net.scale, net.p);
  for (const Layer& L : net.layers) {
    absorb_size(f, L.in);
    absorb_size(f, L.out);
    absorb(f, L.weight, L.in * L.out);
    absorb(f, L.bias, L.out);
  }
  absorb_size(f, n);
  // the rows in chunks hashed in parallel, then chained in order
  constexpr std::size_t kChunk = 1 << 14;
  // Rounds up: 40000 values make 3 chunks, the last holding 7232. The chunk size is part of the
  // result; the thread count is not.
  const std::size_t total = n * net.p, chunks = (total + kChunk - 1) / kChunk;
  std::vector<Fingerprint> part(chunks);
  parallel_for(chunks, thread_budget(), [&](std::size_t c) {
    // Starting from the chunk's number makes equal chunks at different places hash differently.
    Fingerprint g{c + 1, ~static_cast<std::uint64_t>(c)};
    const std::size_t begin = c * kChunk;
    absorb(g, X + begin, std::min(kChunk, total - begin));
    part[c] = g;
  });
  for (const Fingerprint& g : part) {
    f.a = mix64(f.a ^ g.a);
    f.b = mix64(f.b + g.b);
  }
  return f;
}

// y is indexed by the original row number. The deviation divides by the row count, so a region of
// one row gets 0; an empty region keeps NaN in both outputs.
void region_moments(const Regions& r, const double* y, std::vector<double>& mean, std::vector<double>& sd) {
  mean.assign(r.count, std::nan(""));
  sd.assign(r.count, std::nan(""));
  for (std::size_t t = 0; t < r.count; ++t) {
    const auto b = static_cast<std::size_t>(r.offsets[t]), e = static_cast<std::size_t>(r.offsets[t + 1]);
    if (b == e) continue;
    double s = 0;
    for (std::size_t i = b; i < e; ++i) s += y[r.rows[i]];
    const double m = s / static_cast<double>(e - b);
    double q = 0;
    for (std::size_t i = b; i < e; ++i) q += (y[r.rows[i]] - m) * (y[r.rows[i]] - m);
    mean[t] = m;
    sd[t] = std::sqrt(q / static_cast<double>(e - b));
  }
}

// Tests the affine model of each of the largest `top` regions twice: on all n rows for global, and
// on the region's own rows for local. A top above the region count is cut down to it.
void region_mse(const Regions& r, const double* X, const double* y, std::size_t n, std::size_t p, std::size_t top,
                std::vector<double>& local, std::vector<double>& global) {
  top = std::min(top, r.count);
  local.assign(top, std::nan(""));
  global.assign(top, std::nan(""));
  parallel_for(top, thread_budget(), [&](std::size_t t) {
    const double* bw = r.bias_weight.data() + t * (1 + p);
    auto err = [&](std::size_t i) {
      double v = bw[0];
      for (std::size_t j = 0; j < p; ++j) v += X[i * p + j] * bw[1 + j];
      return (y[i] - v) * (y[i] - v);
    };
    double all = 0, own = 0;
    for (std::size_t i = 0; i < n; ++i) all += err(i);
    const auto b = static_cast<std::size_t>(r.offsets[t]), e = static_cast<std::size_t>(r.offsets[t + 1]);
    for (std::size_t k = b; k < e; ++k) own += err(static_cast<std::size_t>(r.rows[k]));
    if (n > 0) global[t] = all / static_cast<double>(n);
    if (e > b) local[t] = own / static_cast<double>(e - b);
  });
}

// A row adds |weight * (value - column mean)| under its own region's weights, and the sums are
// then scaled to shares: {3, 1} becomes {0.75, 0.25}.
std::vector<double> feature_importance(const Regions& r, const double* X, std::size_t n, std::size_t p) {
  std::vector<double> mean(p, 0.0), score(p, 0.0);
  if (n == 0) return score;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < p; ++j) mean[j] += X[i * p + j];
  for (double& m : mean) m /= static_cast<double>(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The final + 1 steps over the bias stored ahead of the weights.
    const double* w = r.bias_weight.data() + static_cast<std::size_t>(r.region_of_row[i]) * (1 + p) + 1;
    for (std::size_t j = 0; j < p; ++j) score[j] += std::fabs(w[j] * (X[i * p + j] - mean[j]));
  }
  double total = 0;
  for (double s : score) total += s;
  // When no feature contributes, the total is 0 and the scores stay 0 instead of becoming 0 / 0.
  for (double& s : score) s = total > 0 ? s / total : 0.0;
  return score;
}

}  // namespace tarsic::core::relu
