/*
 * Converts a sum of box-shaped leaves into an intercept, one table per feature and one per feature
 * pair, then predicts by bin lookup. build_tables collects the thresholds as bin edges, bins the
 * sample, spreads each leaf over the tables as differences, measures what was lost on leaves with
 * more than two features, and optionally centres the tables. The edges must be complete before
 * anything is binned, and bin_of has to agree with cover_of on which bin a threshold closes.
 * leaves_at bypasses the tables and tests the leaves one by one under the same missing-value
 * rules.
 */
#include "core/fanova_tables.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <utility>

#include "core/errors.hpp"
#include "core/parallel.hpp"

namespace tarsic::core::fanova {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// LightGBM's zero threshold (1e-35f): values this close to zero count as zero
constexpr double kZero = static_cast<double>(1e-35f);

// Rounds to the nearest float and widens again, so that thresholds and inputs rounded this way
// compare in the same precision.
double as_float32(double v) { return static_cast<double>(static_cast<float>(v)); }

// The bins a bound covers: ordinary bins [lo, hi] (empty when lo > hi) and
// perhaps the missing bin.
struct Cover {
  std::size_t lo = 0, hi = 0;
  bool range = false;
  bool missing = false;
  std::size_t missing_bin = 0;
};

// Index of a bound among the edges. build_tables stores every finite bound with the same rounding,
// so the match is exact.
std::size_t edge_pos(const std::vector<double>& e, double v) {
  return static_cast<std::size_t>(std::lower_bound(e.begin(), e.end(), v) - e.begin());
}

Cover cover_of(const std::vector<double>& e, const Bound& b, bool float32) {
  Cover c;
  double lower = float32 && std::isfinite(b.lower) ? as_float32(b.lower) : b.lower;
  double upper = float32 && std::isfinite(b.upper) ? as_float32(b.upper) : b.upper;
  // Bin i ends at edge i, so a lower bound at edge i starts the cover at bin i + 1 and an upper
  // bound there ends it at bin i. With edges {1, 4}, the bound from 1 to 4 covers bin 1 alone, and
  // the one from 4 to infinity covers bin 2.
  std::size_t lo = lower == -kInf ? 0 : edge_pos(e, lower) + 1;
  std::size_t hi = upper == kInf ? e.size() : edge_pos(e, upper);
  // An upper bound of -inf would otherwise find position 0 and seem to cover bin 0.
  if (upper == -kInf || lower == kInf) {
    c.range = false;
  } else {
    // Equal finite bounds give lo = hi + 1, an empty range.
    c.range = lo <= hi;
  }
  c.lo = lo;
  c.hi = hi;
  c.missing = b.missing;
  // With n edges the ordinary bins are 0 to n, and the missing bin follows at n + 1.
  c.missing_bin = e.size() + 1;
  return c;
}

bool covers(const Cover& c, std::size_t bin) {
  return (c.range && bin >= c.lo && bin <= c.hi) || (c.missing && bin == c.missing_bin);
}

// The ranges of bins a cover spans: at most two.
int ranges_of(const Cover& c, std::size_t (&out)[2][2]) {
  int k = 0;
  if (c.range) {
    out[k][0] = c.lo;
    out[k][1] = c.hi;
    ++k;
  }
  if (c.missing) {
    // A range that reaches the last ordinary bin touches the missing bin, so the two merge: with
    // edges {1, 4}, everything above 1 plus missing becomes bins 1 to 3.
    if (k && out[0][1] + 1 == c.missing_bin) {
      out[0][1] = c.missing_bin;
    } else {
      out[k][0] = c.missing_bin;
      out[k][1] = c.missing_bin;
      ++k;
    }
  }
  return k;
}

struct Diff1 {
  std::vector<double> d;
  // The extra slot takes the closing subtraction of a range that ends in the last bin.
  explicit Diff1(std::size_t n = 0) : d(n + 1, 0.0) {}
  void add(const Cover& c, double v) {
    std::size_t r[2][2];
    int k = ranges_of(c, r);
    for (int i = 0; i < k; ++i) {
      d[r[i][0]] += v;
      d[r[i][1] + 1] -= v;
    }
  }
  void add_all(double v) {
    d[0] += v;
    d[d.size() - 1] -= v;
  }
  void finish_into(std::vector<double>& out) const {
    double run = 0;
    // A running sum turns the differences into bin values and adds them to `out`. Adding 5 on bins
    // 1 to 2 of four stores {0, 5, 0, -5, 0}, which sums to 0, 5, 5, 0; the extra slot is not
    // read.
    for (std::size_t i = 0; i + 1 < d.size(); ++i) {
      run += d[i];
      out[i] += run;
    }
  }
};

struct Diff2 {
  std::size_t na = 0, nb = 0;
  std::vector<double> d;
  Diff2() = default;
  Diff2(std::size_t a, std::size_t b) : na(a), nb(b), d((a + 1) * (b + 1), 0.0) {}
  // Both ends are inclusive. Four corner updates stand for the whole rectangle, so the cost of a
  // leaf does not grow with the number of bins it covers.
  void rect(std::size_t r0, std::size_t r1, std::size_t c0, std::size_t c1, double v) {
    std::size_t w = nb + 1;
    d[r0 * w + c0] += v;
    d[r0 * w + c1 + 1] -= v;
    d[(r1 + 1) * w + c0] -= v;
    d[(r1 + 1) * w + c1 + 1] += v;
  }
  void add(const Cover& ca, const Cover& cb, double v) {
    std::size_t ra[2][2], rb[2][2];
    int ka = ranges_of(ca, ra), kb = ranges_of(cb, rb);
    // The ranges of one cover do not overlap, so the up to four rectangles never count a cell
    // twice.
    for (int i = 0; i < ka; ++i)
      for (int j = 0; j < kb; ++j) rect(ra[i][0], ra[i][1], rb[j][0], rb[j][1], v);
  }
  std::vector<double> finish() const {
    std::size_t w = nb + 1;
    std::vector<double> acc(d);
    // Summing along the rows and then down the columns restores the cell values; the extra row and
    // column are dropped when copying out.
    for (std::size_t r = 0; r <= na; ++r)
      for (std::size_t c = 1; c <= nb; ++c) acc[r * w + c] += acc[r * w + c - 1];
    for (std::size_t r = 1; r <= na; ++r)
      for (std::size_t c = 0; c <= nb; ++c) acc[r * w + c] += acc[(r - 1) * w + c];
    std::vector<double> out(na * nb);
    for (std::size_t r = 0; r < na; ++r)
      for (std::size_t c = 0; c < nb; ++c) out[r * nb + c] = acc[r * w + c];
    return out;
  }
};

}  // namespace

std::size_t Tables::bin_of(std::int64_t f, double x) const {
  const std::vector<double>& e = edges[static_cast<std::size_t>(f)];
  Missing m = missing.empty() ? Missing::Nan : missing[static_cast<std::size_t>(f)];
  if (std::isnan(x)) {
    // NaN goes to the missing bin under every rule but NanAsZero, where it is binned as an
    // ordinary 0.
    if (m != Missing::NanAsZero) return e.size() + 1;
    x = 0.0;
  }
  // Near-zero values are caught before rounding and before the edges are searched, so under this
  // rule they never reach an ordinary bin.
  if (m == Missing::ZeroMissing && std::fabs(x) <= kZero) return e.size() + 1;
  if (lookup.round_inputs) x = as_float32(x);
  // The two searches differ for a value equal to an edge: with edges {1, 4}, 4 falls in bin 1 when
  // the right end is included and in bin 2 when it is not.
  auto it = lookup.right_include ? std::lower_bound(e.begin(), e.end(), x) : std::upper_bound(e.begin(), e.end(), x);
  return static_cast<std::size_t>(it - e.begin());
}

const PairTable* Tables::pair(std::int64_t a, std::int64_t b) const {
  // Tables are stored with the smaller feature first, so the arguments may come in either order.
  if (a > b) std::swap(a, b);
  auto it = std::lower_bound(pairs.begin(), pairs.end(), std::make_pair(a, b),
                             [](const PairTable& p, const std::pair<std::int64_t, std::int64_t>& k) {
                               return std::make_pair(p.a, p.b) < k;
                             });
  // The binary search needs `pairs` sorted by (a, b). The result is null for a pair without a
  // table; otherwise it points into the vector and lasts until that changes.
  if (it == pairs.end() || it->a != a || it->b != b) return nullptr;
  return &*it;
}

Tables build_tables(std::int64_t p, const std::vector<Leaf>& leaves, double intercept, const double* sample,
                    std::size_t rows, const BuildOptions& opt) {
  Tables t;
  t.n_features = p;
  t.lookup = opt.lookup;
  auto up = static_cast<std::size_t>(p);
  t.missing = opt.missing.empty() ? std::vector<Missing>(up, Missing::Nan) : opt.missing;
  if (t.missing.size() != up) throw ValueError("one missing-value rule per feature is needed");
  t.edges.assign(up, {});
  for (const Leaf& leaf : leaves)
    for (const Bound& b : leaf.bounds) {
      // Checked before the id is used to index the edges.
      if (b.feature < 0 || b.feature >= p)
        throw ValueError("a leaf splits on feature " + std::to_string(b.feature) + ", outside the model's " +
                         std::to_string(p) + " features");
      auto& e = t.edges[static_cast<std::size_t>(b.feature)];
      // Infinite bounds make no edge, since the outermost bins are open-ended anyway.
      for (double v : {b.lower, b.upper})
        if (std::isfinite(v)) e.push_back(opt.float32_thresholds ? as_float32(v) : v);
    }
  for (auto& e : t.edges) {
    std::sort(e.begin(), e.end());
    e.erase(std::unique(e.begin(), e.end()), e.end());
  }

  // the sample's bins and marginal shares
  std::vector<std::uint32_t> sbin(rows * up);
  std::vector<std::vector<double>> w(up), prefix(up);
  for (std::size_t f = 0; f < up; ++f) w[f].assign(t.bins(static_cast<std::int64_t>(f)), 0.0);
  for (std::size_t i = 0; i < rows; ++i)
    for (std::size_t f = 0; f < up; ++f) {
      // The sample is binned with the finished edges, and the bins are kept so that the leaf check
      // further down need not search again.
      auto b = static_cast<std::uint32_t>(t.bin_of(static_cast<std::int64_t>(f), sample[i * up + f]));
      sbin[i * up + f] = b;
      w[f][b] += 1.0;
    }
  for (std::size_t f = 0; f < up; ++f) {
    prefix[f].assign(w[f].size() + 1, 0.0);
    for (std::size_t k = 0; k < w[f].size(); ++k) {
      if (rows) w[f][k] /= static_cast<double>(rows);
      // prefix[k] is the share of all bins before k, so the share of bins lo to hi is prefix[hi +
      // 1] - prefix[lo]. Without rows every share is zero.
      prefix[f][k + 1] = prefix[f][k] + w[f][k];
    }
  }
  auto share = [&](std::size_t f, const Cover& c) {
    double s = 0;
    if (c.range) s += prefix[f][c.hi + 1] - prefix[f][c.lo];
    if (c.missing) s += w[f][c.missing_bin];
    return s;
  };

  std::vector<Diff1> main_diff;
  for (std::size_t f = 0; f < up; ++f) main_diff.emplace_back(t.bins(static_cast<std::int64_t>(f)));
  std::map<std::pair<std::int64_t, std::int64_t>, Diff2> pair_diff;
  // Creates a pair's table on first use. Callers pass the smaller feature first, so one pair
  // cannot get two tables.
  auto pair_at = [&](std::int64_t a, std::int64_t b) -> Diff2& {
    auto key = std::make_pair(a, b);
    auto it = pair_diff.find(key);
    if (it == pair_diff.end())
      it = pair_diff.emplace(key, Diff2(t.bins(a), t.bins(b))).first;
    return it->second;
  };

  double constant = intercept;
  bool deep = false;
  std::vector<std::vector<Cover>> covers_of(leaves.size());
  std::vector<char> live(leaves.size(), 1);  // 0: the box holds no value at all
  for (std::size_t li = 0; li < leaves.size(); ++li) {
    const Leaf& leaf = leaves[li];
    std::vector<const Bound*> bs;
    for (const Bound& b : leaf.bounds) bs.push_back(&b);
    // Ascending features give pair_at its order and fix the order of the stored covers. The
    // expansion below treats each bound as a separate feature.
    std::sort(bs.begin(), bs.end(), [](const Bound* x, const Bound* y) { return x->feature < y->feature; });
    std::vector<Cover>& cs = covers_of[li];
    bool empty = false;
    for (const Bound* b : bs) {
      cs.push_back(cover_of(t.edges[static_cast<std::size_t>(b->feature)], *b, opt.float32_thresholds));
      // One bound that admits neither a range nor missing values empties the whole box, so the
      // leaf adds nothing here or in the sample check.
      if (!cs.back().range && !cs.back().missing) empty = true;
    }
    if (empty) {
      live[li] = 0;
      continue;
    }
    const std::size_t d = bs.size();
    const double v = leaf.value;
    if (d == 0) {
      constant += v;
    } else if (d == 1) {
      main_diff[static_cast<std::size_t>(bs[0]->feature)].add(cs[0], v);
    } else if (d == 2) {
      pair_at(bs[0]->feature, bs[1]->feature).add(cs[0], cs[1], v);
    } else {
      // the box indicator expanded over feature subsets under the product of
      // the sample's marginals; the terms of order up to two are kept
      deep = true;
      ++t.deep_leaves;
      std::vector<double> pk(d);
      // The sample share of each bound is the mean of its indicator, which the expansion centres
      // on.
      for (std::size_t k = 0; k < d; ++k) pk[k] = share(static_cast<std::size_t>(bs[k]->feature), cs[k]);
      auto product_except = [&](std::size_t x, std::size_t y) {
        double r = 1;
        for (std::size_t k = 0; k < d; ++k)
          if (k != x && k != y) r *= pk[k];
        return r;
      };
      // With v = 10 and shares 0.5, 0.5 and 0.2 this starts at 0.5. The single parts have weights
      // 1, 1 and 2.5 and take 0.5 off three times; the pair parts have weights 2, 5 and 5 and put
      // 0.5 back three times, so it ends at 0.5.
      constant += v * product_except(d, d);
      for (std::size_t k = 0; k < d; ++k) {
        double c = v * product_except(k, d);
        main_diff[static_cast<std::size_t>(bs[k]->feature)].add(cs[k], c);
        constant -= c * pk[k];
      }
      for (std::size_t k = 0; k < d; ++k)
        for (std::size_t l = k + 1; l < d; ++l) {
          double c = v * product_except(k, l);
          // A zero weight adds nothing, and skipping it avoids creating a table for the pair.
          if (c == 0) continue;
          pair_at(bs[k]->feature, bs[l]->feature).add(cs[k], cs[l], c);
          // Centring both indicators of a pair takes its mean over either side out of the mains;
          // the product of the two shares goes back to the constant.
          main_diff[static_cast<std::size_t>(bs[k]->feature)].add(cs[k], -c * pk[l]);
          main_diff[static_cast<std::size_t>(bs[l]->feature)].add(cs[l], -c * pk[k]);
          constant += c * pk[k] * pk[l];
        }
    }
  }

  t.mains.resize(up);
  for (std::size_t f = 0; f < up; ++f) {
    t.mains[f].assign(t.bins(static_cast<std::int64_t>(f)), 0.0);
    main_diff[f].finish_into(t.mains[f]);
  }
  // The map yields its keys in ascending order, which is the order the binary search in
  // Tables::pair relies on.
  for (auto& [key, diff] : pair_diff) t.pairs.push_back(PairTable{key.first, key.second, diff.finish()});
  // Stored before the check below, because predict_raw starts from it.
  t.intercept = constant;

  // Leaves with at most two features are represented exactly apart from rounding, so the gap is
  // measured just when a longer one occurred.
  if (deep && rows) {
    // what the kept orders leave out, on the sample
    std::vector<double> raw(rows, intercept);
    std::size_t workers = thread_budget();
    parallel_ranges(rows, workers, 64, [&](std::size_t begin, std::size_t end) {
      for (std::size_t li = 0; li < leaves.size(); ++li) {
        const Leaf& leaf = leaves[li];
        const std::vector<Cover>& cs = covers_of[li];
        if (!live[li]) continue;
        std::vector<std::size_t> fs;
        for (const Bound& b : leaf.bounds) fs.push_back(static_cast<std::size_t>(b.feature));
        // Covers were stored in ascending feature order, so the ids are sorted the same way to
        // keep cs[k] and fs[k] on one feature.
        std::sort(fs.begin(), fs.end());
        for (std::size_t i = begin; i < end; ++i) {
          bool in = true;
          for (std::size_t k = 0; k < fs.size() && in; ++k) in = covers(cs[k], sbin[i * up + fs[k]]);
          // Writes stay within the rows of the range handed in.
          if (in) raw[i] += leaf.value;
        }
      }
    });
    std::vector<double> approx(rows);
    predict_raw(t, sample, rows, up, approx.data(), workers);
    double mr = 0, md = 0;
    for (std::size_t i = 0; i < rows; ++i) {
      mr += raw[i];
      md += raw[i] - approx[i];
      t.largest_gap = std::max(t.largest_gap, std::fabs(raw[i] - approx[i]));
    }
    mr /= static_cast<double>(rows);
    md /= static_cast<double>(rows);
    double vr = 0, vd = 0;
    for (std::size_t i = 0; i < rows; ++i) {
      vr += (raw[i] - mr) * (raw[i] - mr);
      // The mean gap is removed, so the ratio compares variances: a gap variance of 0.02 against a
      // raw variance of 0.5 gives 0.04. A constant offset shows in largest_gap but not here.
      double r = raw[i] - approx[i] - md;
      vd += r * r;
    }
    t.truncation = vr > 0 ? vd / vr : 0.0;
  }

  if (opt.purify) {
    // one sweep is exact under the product of the marginals: a pair made
    // zero-mean along its rows stays so once its column means are removed
    for (PairTable& pt : t.pairs) {
      auto a = static_cast<std::size_t>(pt.a), b = static_cast<std::size_t>(pt.b);
      std::size_t na = w[a].size(), nb = w[b].size();
      for (std::size_t r = 0; r < na; ++r) {
        double m = 0;
        // Weights include the missing bin, so missing values count in these means.
        for (std::size_t c = 0; c < nb; ++c) m += w[b][c] * pt.values[r * nb + c];
        for (std::size_t c = 0; c < nb; ++c) pt.values[r * nb + c] -= m;
        // What leaves the pair's row enters the first feature's main at the same bin, so
        // predictions keep their value apart from rounding.
        t.mains[a][r] += m;
      }
      for (std::size_t c = 0; c < nb; ++c) {
        double m = 0;
        for (std::size_t r = 0; r < na; ++r) m += w[a][r] * pt.values[r * nb + c];
        for (std::size_t r = 0; r < na; ++r) pt.values[r * nb + c] -= m;
        t.mains[b][c] += m;
      }
    }
    // Mains are centred after the pairs, because each pair has just added to two of them; their
    // means end in the intercept.
    for (std::size_t f = 0; f < up; ++f) {
      double m = 0;
      for (std::size_t k = 0; k < w[f].size(); ++k) m += w[f][k] * t.mains[f][k];
      for (double& x : t.mains[f]) x -= m;
      t.intercept += m;
    }
  }
  return t;
}

void predict_effect(const Tables& t, std::int64_t a, std::int64_t b, const double* X, std::size_t rows,
                    std::size_t stride, double* out) {
  // A negative b asks for the main effect of a. Results overwrite `out` and do not include the
  // intercept.
  if (b < 0) {
    const std::vector<double>& m = t.mains[static_cast<std::size_t>(a)];
    for (std::size_t i = 0; i < rows; ++i) out[i] = m[t.bin_of(a, X[i * stride + static_cast<std::size_t>(a)])];
    return;
  }
  const PairTable* pt = t.pair(a, b);
  // A pair without a table has no joint effect, so it yields zeros.
  if (!pt) {
    std::fill(out, out + rows, 0.0);
    return;
  }
  std::size_t nb = t.bins(pt->b);
  for (std::size_t i = 0; i < rows; ++i) {
    // The ids are read from the table and not from the arguments, which may be in the opposite
    // order to its rows and columns.
    std::size_t r = t.bin_of(pt->a, X[i * stride + static_cast<std::size_t>(pt->a)]);
    std::size_t c = t.bin_of(pt->b, X[i * stride + static_cast<std::size_t>(pt->b)]);
    out[i] = pt->values[r * nb + c];
  }
}

void predict_raw(const Tables& t, const double* X, std::size_t rows, std::size_t stride, double* out,
                 std::size_t workers) {
  auto up = static_cast<std::size_t>(t.n_features);
  parallel_ranges(rows, workers, 2048, [&](std::size_t begin, std::size_t end) {
    // Each range has its own buffer. A row's features are binned once, and the mains and all pairs
    // reuse those bins.
    std::vector<std::size_t> bins(up);
    for (std::size_t i = begin; i < end; ++i) {
      const double* row = X + i * stride;
      double s = t.intercept;
      for (std::size_t f = 0; f < up; ++f) {
        bins[f] = t.bin_of(static_cast<std::int64_t>(f), row[f]);
        s += t.mains[f][bins[f]];
      }
      for (const PairTable& pt : t.pairs)
        s += pt.values[bins[static_cast<std::size_t>(pt.a)] * t.bins(pt.b) + bins[static_cast<std::size_t>(pt.b)]];
      out[i] = s;
    }
  });
}

double leaves_at(const std::vector<Leaf>& leaves, const double* row, const Lookup& lookup,
                 const std::vector<Missing>& missing) {
  // Sums the values of the leaves that hold the row, without any model intercept; a leaf with no
  // bounds counts for every row.
  double sum = 0;
  for (const Leaf& leaf : leaves) {
    bool in = true;
    for (const Bound& b : leaf.bounds) {
      double x = row[b.feature];
      Missing m = missing.empty() ? Missing::Nan : missing[static_cast<std::size_t>(b.feature)];
      bool is_missing = false;
      if (std::isnan(x)) {
        // Under NanAsZero a NaN goes on as 0 and is compared with the bounds; under the other
        // rules the bound's own missing flag decides.
        if (m == Missing::NanAsZero) x = 0.0;
        else is_missing = true;
      }
      // Tested on the unrounded value, as in bin_of, so both agree on what counts as zero.
      if (m == Missing::ZeroMissing && std::fabs(x) <= kZero) is_missing = true;
      if (is_missing) {
        in = b.missing;
      } else {
        if (lookup.round_inputs) x = as_float32(x);
        in = lookup.right_include ? (b.lower < x && x <= b.upper) : (b.lower <= x && x < b.upper);
      }
      // One failed bound excludes the leaf, so the remaining ones are not tested.
      if (!in) break;
    }
    if (in) sum += leaf.value;
  }
  return sum;
}

}  // namespace tarsic::core::fanova
