#include "relu_regions.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <unordered_map>

#include "errors.hpp"
#include "parallel.hpp"

namespace tarsic::core::relu {

namespace {

std::size_t hidden_units(const Network& net) {
  std::size_t h = 0;
  for (std::size_t l = 0; l + 1 < net.layers.size(); ++l) h += net.layers[l].out;
  return h;
}

// The affine map of one pattern: weights of the raw features and the bias.
void local_model(const Network& net, const std::vector<std::uint64_t>& pattern, double* out) {
  const std::size_t p = net.p;
  // M (units x p) and v (units) of the current layer, starting from the scaler
  std::vector<double> M(p * p, 0.0), v(p), M2, v2;
  for (std::size_t j = 0; j < p; ++j) {
    M[j * p + j] = 1.0 / net.scale[j];
    v[j] = -net.mean[j] / net.scale[j];
  }
  std::size_t units = p, bit = 0;
  for (std::size_t l = 0; l < net.layers.size(); ++l) {
    const Layer& L = net.layers[l];
    const bool hidden = l + 1 < net.layers.size();
    M2.assign(L.out * p, 0.0);
    v2.assign(L.out, 0.0);
    for (std::size_t o = 0; o < L.out; ++o) {
      const bool on = !hidden || ((pattern[(bit + o) / 64] >> ((bit + o) % 64)) & 1u);
      if (!on) continue;
      double* mo = M2.data() + o * p;
      double vo = L.bias[o];
      for (std::size_t i = 0; i < units; ++i) {
        const double w = L.weight[i * L.out + o];
        if (w == 0.0) continue;
        const double* mi = M.data() + i * p;
        for (std::size_t j = 0; j < p; ++j) mo[j] += w * mi[j];
        vo += w * v[i];
      }
      v2[o] = vo;
    }
    if (hidden) bit += L.out;
    M.swap(M2);
    v.swap(v2);
    units = L.out;
  }
  out[0] = v[0];
  for (std::size_t j = 0; j < p; ++j) out[1 + j] = M[j];
}

}  // namespace

Regions find_regions(const Network& net, const double* X, std::size_t n) {
  if (net.layers.empty() || net.layers.back().out != 1)
    throw ValueError("The network must end in one output unit.");
  for (std::size_t l = 0; l < net.layers.size(); ++l)
    if (net.layers[l].in != (l == 0 ? net.p : net.layers[l - 1].out))
      throw ValueError("The network's layer sizes do not chain.");
  const std::size_t words = (hidden_units(net) + 63) / 64;
  // the forward pass of every row, in parallel: one pattern per row
  std::vector<std::uint64_t> all(n * words, 0);
  parallel_ranges(n, thread_budget(), 512, [&](std::size_t begin, std::size_t end) {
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
          if (ai == 0.0) continue;
          const double* w = L.weight + i * L.out;
          for (std::size_t o = 0; o < L.out; ++o) b[o] += ai * w[o];
        }
        for (std::size_t o = 0; o < L.out; ++o) {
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
    std::string key(reinterpret_cast<const char*>(all.data() + r * words), words * sizeof(std::uint64_t));
    auto found = seen.emplace(std::move(key), static_cast<std::int64_t>(first_row.size()));
    if (found.second) first_row.push_back(r);
    first_ids[r] = found.first->second;
  }
  const std::size_t k = first_row.size();
  std::vector<std::int64_t> size(k, 0);
  for (std::int64_t id : first_ids) ++size[static_cast<std::size_t>(id)];
  std::vector<std::size_t> order(k);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t i, std::size_t j) { return size[i] > size[j]; });
  std::vector<std::int64_t> rank(k);
  for (std::size_t t = 0; t < k; ++t) rank[order[t]] = static_cast<std::int64_t>(t);

  Regions out;
  out.count = k;
  out.region_of_row.resize(n);
  for (std::size_t r = 0; r < n; ++r) out.region_of_row[r] = rank[static_cast<std::size_t>(first_ids[r])];
  out.sizes.resize(k);
  out.bias_weight.assign(k * (1 + net.p), 0.0);
  for (std::size_t t = 0; t < k; ++t) out.sizes[t] = size[order[t]];
  parallel_for(k, thread_budget(), [&](std::size_t t) {
    const std::uint64_t* w = all.data() + first_row[order[t]] * words;
    local_model(net, std::vector<std::uint64_t>(w, w + words), out.bias_weight.data() + t * (1 + net.p));
  });
  out.offsets.assign(k + 1, 0);
  for (std::size_t t = 0; t < k; ++t) out.offsets[t + 1] = out.offsets[t] + out.sizes[t];
  out.rows.resize(n);
  std::vector<std::int64_t> fill(out.offsets.begin(), out.offsets.end() - 1);
  for (std::size_t r = 0; r < n; ++r)
    out.rows[static_cast<std::size_t>(fill[static_cast<std::size_t>(out.region_of_row[r])]++)] =
        static_cast<std::int64_t>(r);
  return out;
}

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

std::vector<double> feature_importance(const Regions& r, const double* X, std::size_t n, std::size_t p) {
  std::vector<double> mean(p, 0.0), score(p, 0.0);
  if (n == 0) return score;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < p; ++j) mean[j] += X[i * p + j];
  for (double& m : mean) m /= static_cast<double>(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double* w = r.bias_weight.data() + static_cast<std::size_t>(r.region_of_row[i]) * (1 + p) + 1;
    for (std::size_t j = 0; j < p; ++j) score[j] += std::fabs(w[j] * (X[i * p + j] - mean[j]));
  }
  double total = 0;
  for (double s : score) total += s;
  for (double& s : score) s = total > 0 ? s / total : 0.0;
  return score;
}

}  // namespace tarsic::core::relu
