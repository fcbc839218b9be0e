#include "core/segment_equity.hpp"

#include "core/equity.hpp"
#include "core/parallel.hpp"
#include "core/segment_tally.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif

namespace tarsic {
namespace core {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Rows go in blocks (their codes and terms gathered once for every feature)
// inside ranges fixed by n alone; each range keeps its own counts, which
// place its rows in the position lists.
constexpr std::size_t kBlock = 128, kRange = 32768;
// A block's columns lie kPad apart: a stride of a power of two would put
// every column's run in the same few cache sets.
constexpr std::size_t kPad = kBlock + 8;
constexpr uint8_t kNone8 = 255;
// The most cells of a pair's joint table (32-bit counts: 32 KiB, near the
// first cache).
constexpr std::size_t kPairCells = 8192;

std::size_t terms_of(FairnessMeasure m) { return m == FairnessMeasure::AIR ? 4 : 6; }

// One group's terms as the group measures form them: AIR (wp, wp o, wr, wr o)
// with o the favourable outcome; PR and RR (wp, wr, wp tp, wr tp, wp x, wr x)
// with x the false positive (PR) or false negative (RR) indicator.
inline void rate_terms(double* t, double wp, double wr, double o) {
  t[0] = wp;
  t[1] = wp * o;
  t[2] = wr;
  t[3] = wr * o;
}
inline void label_terms(double* t, double wp, double wr, double tp, double x) {
  t[0] = wp;
  t[1] = wr;
  t[2] = wp * tp;
  t[3] = wr * tp;
  t[4] = wp * x;
  t[5] = wr * x;
}

// Every group's terms of the rows [start, start + m), K per group, labels
// recoded with the predictions for favourable outcome 0.
void row_terms(const SegmentEquityInput& in, std::size_t start, std::size_t m, double* out) {
  const std::size_t G = in.groups.size(), K = terms_of(in.measure), KG = K * G;
  const bool fz = in.favorable_zero;
  for (std::size_t i = 0; i < m; ++i) {
    const std::size_t r = start + i;
    double* t = out + i * KG;
    const double p0 = in.prediction[r];
    if (in.measure == FairnessMeasure::AIR) {
      const double o = fz ? 1.0 - p0 : p0;
      for (std::size_t g = 0; g < G; ++g, t += 4)
        rate_terms(t, in.groups[g].protected_w[r], in.groups[g].reference_w[r], o);
      continue;
    }
    const double y0 = in.y[r];
    const double y = fz ? 1.0 - y0 : y0, p = fz ? 1.0 - p0 : p0;
    const double tp = y * p;
    const double x = in.measure == FairnessMeasure::PR ? p - tp : y - tp;
    for (std::size_t g = 0; g < G; ++g, t += 6)
      label_terms(t, in.groups[g].protected_w[r], in.groups[g].reference_w[r], tp, x);
  }
}

inline double ratio_of(double num, double den) { return den > 0 ? num / den : kNaN; }

// The measure of one group from its K sums, as equity.hpp forms it.
double measure_of(FairnessMeasure m, const double* s) {
  if (m == FairnessMeasure::AIR) {
    const double p = ratio_of(s[1], s[0]), r = ratio_of(s[3], s[2]);
    return r > 0 ? p / r : kNaN;
  }
  Confusion pc, rc;
  pc.tp = s[2];
  rc.tp = s[3];
  if (m == FairnessMeasure::PR) {
    pc.fp = s[4];
    rc.fp = s[5];
  } else {
    pc.fn = s[4];
    rc.fn = s[5];
  }
  const bool precision = m == FairnessMeasure::PR;
  const double p = s[0] > 0 ? (precision ? pc.precision() : pc.recall()) : kNaN;
  const double r = s[1] > 0 ? (precision ? rc.precision() : rc.recall()) : kNaN;
  return score_ratio(p, r);
}

bool zero_or_one(double v) { return v == 0.0 || v == 1.0; }

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TARSIC_AVX2_PLACE 1
bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
  return yes;
}

// Rows [0, m) of a block, eight at a time: keep[i] the code of row i, or
// kNone8 outside [0, k); cells[i] its histogram cell, copy i % 4 of segment
// code and pattern pat[i] (copy * stride + code * 2^bits + pattern), or
// `none`. Returns the rows done (a multiple of eight).
__attribute__((target("avx2"))) std::size_t block_cells_avx2(const int32_t* __restrict codes,
                                                            const uint8_t* __restrict pat, std::size_t m, int32_t k,
                                                            int bits, int32_t stride, int32_t none,
                                                            uint8_t* __restrict keep, int32_t* __restrict cells) {
  const __m256i kv = _mm256_set1_epi32(k), below = _mm256_set1_epi32(-1), nonev = _mm256_set1_epi32(none);
  const __m256i nonecode = _mm256_set1_epi32(kNone8);
  const __m256i copy = _mm256_setr_epi32(0, stride, 2 * stride, 3 * stride, 0, stride, 2 * stride, 3 * stride);
  // byte 0 of every 32-bit lane to the low four bytes of each half
  const __m256i low_bytes = _mm256_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,  //
                                             0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i shift = _mm_cvtsi32_si128(bits);
  std::size_t i = 0;
  for (; i + 8 <= m; i += 8) {
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes + i));
    const __m256i valid = _mm256_and_si256(_mm256_cmpgt_epi32(kv, c), _mm256_cmpgt_epi32(c, below));
    const __m256i p = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(pat + i)));
    const __m256i cell = _mm256_add_epi32(_mm256_add_epi32(_mm256_sll_epi32(c, shift), p), copy);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(cells + i), _mm256_blendv_epi8(nonev, cell, valid));
    const __m256i b = _mm256_shuffle_epi8(_mm256_blendv_epi8(nonecode, c, valid), low_bytes);
    const uint32_t lo = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm256_castsi256_si128(b)));
    const uint32_t hi = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm256_extracti128_si256(b, 1)));
    const uint64_t both = static_cast<uint64_t>(lo) | static_cast<uint64_t>(hi) << 32;
    std::memcpy(keep + i, &both, sizeof both);
  }
  return i;
}

// The byte codes of eight rows of 32-bit codes c (kNone8 where not valid).
__attribute__((target("avx2"))) inline uint64_t byte_codes(__m256i c, __m256i valid) {
  const __m256i low_bytes = _mm256_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,  //
                                             0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m256i b = _mm256_shuffle_epi8(_mm256_blendv_epi8(_mm256_set1_epi32(kNone8), c, valid), low_bytes);
  const uint32_t lo = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm256_castsi256_si128(b)));
  const uint32_t hi = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm256_extracti128_si256(b, 1)));
  return static_cast<uint64_t>(lo) | static_cast<uint64_t>(hi) << 32;
}

// Rows [0, m) of a block for two features at once, eight at a time: keep_a[i]
// and keep_b[i] the rows' codes (kNone8 outside [0, ka) and [0, kb)), cells[i]
// their cell of the pair's joint table, ((a * (kb + 1) + b) * 2^bits +
// pattern), a code outside its range standing as ka or kb. Returns the rows
// done (a multiple of eight).
__attribute__((target("avx2"))) std::size_t pair_cells_avx2(const int32_t* __restrict a, const int32_t* __restrict b,
                                                           const uint8_t* __restrict pat, std::size_t m, int32_t ka,
                                                           int32_t kb, int bits, uint8_t* __restrict keep_a,
                                                           uint8_t* __restrict keep_b, int32_t* __restrict cells) {
  const __m256i kav = _mm256_set1_epi32(ka), kbv = _mm256_set1_epi32(kb), below = _mm256_set1_epi32(-1);
  const __m256i width = _mm256_set1_epi32(kb + 1);
  const __m128i shift = _mm_cvtsi32_si128(bits);
  std::size_t i = 0;
  for (; i + 8 <= m; i += 8) {
    const __m256i ca = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
    const __m256i cb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
    const __m256i va = _mm256_and_si256(_mm256_cmpgt_epi32(kav, ca), _mm256_cmpgt_epi32(ca, below));
    const __m256i vb = _mm256_and_si256(_mm256_cmpgt_epi32(kbv, cb), _mm256_cmpgt_epi32(cb, below));
    const __m256i ra = _mm256_blendv_epi8(kav, ca, va), rb = _mm256_blendv_epi8(kbv, cb, vb);
    const __m256i p = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(pat + i)));
    const __m256i at = _mm256_add_epi32(_mm256_mullo_epi32(ra, width), rb);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(cells + i), _mm256_add_epi32(_mm256_sll_epi32(at, shift), p));
    const uint64_t ba = byte_codes(ca, va), bb = byte_codes(cb, vb);
    std::memcpy(keep_a + i, &ba, sizeof ba);
    std::memcpy(keep_b + i, &bb, sizeof bb);
  }
  return i;
}
#endif

// One value of a row's pattern: x[r] (1 - x[r] when flipped) sets bit `bit`
// where it is 1.
struct PatternField {
  const double* x;
  bool flip;
  unsigned bit;
};

#if defined(TARSIC_AVX2_PLACE)
// block_patterns of four rows at a time; returns the rows done (a multiple
// of four), `ok` false where one of them has a value other than 0 and 1.
__attribute__((target("avx2"))) std::size_t block_patterns_avx2(const PatternField* fields, std::size_t nf,
                                                                std::size_t start, std::size_t m, uint8_t* out,
                                                                bool& ok) {
  const __m256d one = _mm256_set1_pd(1.0), zero = _mm256_setzero_pd();
  __m256d good = _mm256_cmp_pd(zero, zero, _CMP_EQ_OQ);
  std::size_t i = 0;
  for (; i + 4 <= m; i += 4) {
    __m256i q = _mm256_setzero_si256();
    for (std::size_t t = 0; t < nf; ++t) {
      __m256d x = _mm256_loadu_pd(fields[t].x + start + i);
      if (fields[t].flip) x = _mm256_sub_pd(one, x);
      const __m256d is1 = _mm256_cmp_pd(x, one, _CMP_EQ_OQ);
      good = _mm256_and_pd(good, _mm256_or_pd(is1, _mm256_cmp_pd(x, zero, _CMP_EQ_OQ)));
      q = _mm256_or_si256(q, _mm256_and_si256(_mm256_castpd_si256(is1),
                                              _mm256_set1_epi64x(static_cast<long long>(1) << fields[t].bit)));
    }
    alignas(32) int64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), q);
    for (std::size_t j = 0; j < 4; ++j) out[i + j] = static_cast<uint8_t>(lanes[j]);
  }
  ok = ok && _mm256_movemask_pd(good) == 0xF;
  return i;
}
#endif

// The pattern of each of rows [start, start + m) into out: the bits of its
// fields that are 1. False when some field of a row is neither 0 nor 1 (its
// pattern then means nothing).
bool block_patterns(const std::vector<PatternField>& fields, std::size_t start, std::size_t m, uint8_t* out) {
  bool ok = true;
  std::size_t i = 0;
#if defined(TARSIC_AVX2_PLACE)
  if (has_avx2()) i = block_patterns_avx2(fields.data(), fields.size(), start, m, out, ok);
#endif
  for (; i < m; ++i) {
    unsigned q = 0;
    for (const PatternField& f : fields) {
      const double v = f.flip ? 1.0 - f.x[start + i] : f.x[start + i];
      ok &= zero_or_one(v);
      q |= static_cast<unsigned>(v == 1.0) << f.bit;
    }
    out[i] = static_cast<uint8_t>(q);
  }
  return ok;
}

// accumulate (segment_tally.hpp) of the rows' terms, KG per cell, fixed at
// compile time for the usual one to three groups.
AccumulateFn add_for(std::size_t kg) {
  switch (kg) {
    case 4: return accumulate<4, false>;
    case 6: return accumulate<6, false>;
    case 8: return accumulate<8, false>;
    case 12: return accumulate<12, false>;
    case 16: return accumulate<16, false>;
    case 18: return accumulate<18, false>;
    default: return accumulate<0, false>;
  }
}

// Rows [start, start + m) of every column into xs, column f at f * kPad.
// Columns of one row-major table are read row by row, each row's cache line
// once for all of them; others column by column.
void gather_block(const std::vector<Strided>& columns, std::size_t start, std::size_t m, double* __restrict xs) {
  const std::size_t F = columns.size();
  bool rows = F > 1 && F <= 64;
  for (std::size_t f = 0; f < F && rows; ++f)
    rows = columns[f].stride == columns[0].stride && columns[f].stride > 1 &&
           static_cast<std::size_t>(columns[0].stride) <= 64 &&
           std::abs(columns[f].data - columns[0].data) < columns[0].stride;
  if (!rows) {
    for (std::size_t f = 0; f < F; ++f) copy_run(columns[f], start, m, xs + f * kPad);
    return;
  }
  const std::ptrdiff_t st = columns[0].stride;
  std::ptrdiff_t offset[64];  // F <= stride <= 64
  const double* base = columns[0].data;
  for (std::size_t f = 0; f < F; ++f) offset[f] = columns[f].data - base;
  for (std::size_t i = 0; i < m; ++i) {
    const double* __restrict row = base + static_cast<std::ptrdiff_t>(start + i) * st;
    for (std::size_t f = 0; f < F; ++f) xs[f * kPad + i] = row[offset[f]];
  }
}

}  // namespace

bool segment_equity_exact(const SegmentEquityInput& in) {
  if (in.measure == FairnessMeasure::SMD) return false;
  const bool labels = in.measure != FairnessMeasure::AIR;
  // whole weights with totals below 2^52: every partial sum of any order is
  // exact. (v + 2^52) - 2^52 == v holds for whole v in [0, 2^52] alone.
  const double limit = 4503599627370496.0;
  std::vector<const double*> weights;
  for (const EquityGroup& g : in.groups) {
    weights.push_back(g.protected_w);
    weights.push_back(g.reference_w);
  }
  constexpr std::size_t kPiece = 1 << 16;
  const std::size_t pieces = (in.n + kPiece - 1) / kPiece;
  std::vector<char> ok(pieces, 1);
  std::vector<double> totals(pieces * weights.size(), 0.0);
  parallel_for(pieces, in.workers, [&](std::size_t q) {
    const std::size_t begin = q * kPiece, end = std::min(in.n, begin + kPiece);
    // comparisons joined without branches, and four running totals: one
    // total waited on every addition before it. Whole numbers add up exactly
    // in any order below 2^53, and a total above that stays above the limit.
    bool good = true;
    auto binary = [&](const double* x) {
      for (std::size_t i = begin; i < end; ++i) good &= (x[i] == 0.0) | (x[i] == 1.0);
    };
    binary(in.prediction);
    if (labels) binary(in.y);
    for (std::size_t w = 0; w < weights.size() && good; ++w) {
      const double* x = weights[w];
      double t[4] = {0.0, 0.0, 0.0, 0.0};
      std::size_t i = begin;
      for (; i + 4 <= end; i += 4)
        for (std::size_t j = 0; j < 4; ++j) {
          const double v = x[i + j];
          good &= (v >= 0.0) & (v <= limit) & ((v + limit) - limit == v);
          t[j] += v;
        }
      for (; i < end; ++i) {
        const double v = x[i];
        good &= (v >= 0.0) & (v <= limit) & ((v + limit) - limit == v);
        t[0] += v;
      }
      totals[q * weights.size() + w] = (t[0] + t[1]) + (t[2] + t[3]);
    }
    ok[q] = good;
  });
  if (!std::all_of(ok.begin(), ok.end(), [](char c) { return c != 0; })) return false;
  for (std::size_t w = 0; w < weights.size(); ++w) {
    double total = 0.0;
    for (std::size_t q = 0; q < pieces; ++q) total += totals[q * weights.size() + w];
    if (!(total <= limit)) return false;
  }
  return true;
}

SegmentEquity::SegmentEquity(const std::vector<Strided>& columns, const std::vector<Cutter>& cutters,
                             const SegmentEquityInput& in)
    : n_(in.n), workers_(std::max<std::size_t>(1, in.workers)) {
  const std::size_t F = columns.size(), G = in.groups.size(), K = terms_of(in.measure), KG = K * G;
  const std::size_t n = in.n, ranges = (n + kRange - 1) / kRange;
  segments_.resize(F);
  for (std::size_t f = 0; f < F; ++f) {
    segments_[f] = static_cast<std::size_t>(std::max(cutters[f].segments(), 0));
    narrow_ = narrow_ && segments_[f] <= kNone8;
  }
  if (narrow_)
    codes8_.resize(F * n);
  else
    codes32_.resize(F * n);
  range_counts_.resize(F);
  for (std::size_t f = 0; f < F; ++f) range_counts_[f].assign(ranges * segments_[f], 0);

  // Rows whose weights are all 0 or 1 take one of at most 2^bits patterns of
  // terms: such blocks count rows per segment and pattern (one addition per
  // row and feature) and the counts are turned into sums at the end. Every
  // sum is a whole number either way, so the two kinds of block add up alike.
  const bool labels = in.measure != FairnessMeasure::AIR;
  const std::size_t bits = (labels ? 2 : 1) + 2 * G;
  const std::size_t P = bits <= 8 ? std::size_t(1) << bits : 0;
  const int pattern_bits = static_cast<int>(bits);
#if defined(TARSIC_AVX2_PLACE)
  // every cell index of a histogram fits 32 bits
  const bool vector_cells = has_avx2() && kTallyCopies * kNone8 * (P + 1) < (std::size_t{1} << 31);
#endif
  std::vector<double> pattern_terms(P * KG);
  for (std::size_t q = 0; q < P; ++q) {
    // bit 0: the favourable outcome (AIR) or the label, bit 1 the prediction
    // (PR, RR); then each group's protected and reference weights
    const double a = static_cast<double>(q & 1), b = static_cast<double>((q >> 1) & 1);
    const std::size_t first = labels ? 2 : 1;
    for (std::size_t g = 0; g < G; ++g) {
      const double wp = static_cast<double>((q >> (first + 2 * g)) & 1);
      const double wr = static_cast<double>((q >> (first + 2 * g + 1)) & 1);
      double* t = pattern_terms.data() + q * KG + g * K;
      if (!labels) {
        rate_terms(t, wp, wr, a);
      } else {
        const double tp = a * b, x = in.measure == FairnessMeasure::PR ? b - tp : a - tp;
        label_terms(t, wp, wr, tp, x);
      }
    }
  }
  // the values a pattern is made of: bit 0 the favourable outcome (AIR) or
  // the label, bit 1 the prediction (PR, RR), then each group's weights
  std::vector<PatternField> fields;
  if (P > 0) {
    const bool fz = in.favorable_zero;
    fields.push_back({labels ? in.y : in.prediction, fz, 0});
    if (labels) fields.push_back({in.prediction, fz, 1});
    const unsigned first = labels ? 2 : 1;
    for (std::size_t g = 0; g < G; ++g) {
      fields.push_back({in.groups[g].protected_w, false, first + 2 * static_cast<unsigned>(g)});
      fields.push_back({in.groups[g].reference_w, false, first + 2 * static_cast<unsigned>(g) + 1});
    }
  }
  // the pattern of rows [start, start + m), false when a row has none
  auto patterns = [&](std::size_t start, std::size_t m, uint8_t* out) {
    if (P == 0) return false;
    return block_patterns(fields, start, m, out);
  };

  // Features go two at a time where their joint table of cells (every pair
  // of codes, a row of no segment in a spare one, by pattern) is small:
  // each row then adds once into its pair's cell instead of once per
  // feature, and each feature's counts are the sums of the table's margins.
  std::vector<char> pair_first(F, 0);
#if defined(TARSIC_AVX2_PLACE)
  if (vector_cells && narrow_ && P > 0)
    for (std::size_t f = 0; f + 1 < F; f += 2)
      pair_first[f] = (segments_[f] + 1) * (segments_[f + 1] + 1) * P <= kPairCells;
#endif
  auto joint_size = [&](std::size_t f) { return (segments_[f] + 1) * (segments_[f + 1] + 1) * P; };

  // per range and feature: the K G sums of every segment
  std::vector<std::vector<std::vector<double>>> part(ranges);
  const AccumulateFn add = add_for(KG);
  std::vector<char> range_counted(ranges, 1);
  parallel_for(ranges, workers_, [&](std::size_t r) {
    std::vector<std::vector<double>> acc(F);
    std::vector<std::vector<int64_t>> cnt(F);
    std::vector<std::vector<int32_t>> hist(F);  // [(copy * k + segment) * P + pattern]
    for (std::size_t f = 0; f < F; ++f) {
      acc[f].assign(kTallyCopies * segments_[f] * KG, 0.0);
      cnt[f].assign(kTallyCopies * segments_[f], 0);
      hist[f].assign(kTallyCopies * segments_[f] * P + 1, 0);  // the last: rows of no segment
    }
    std::vector<std::vector<int32_t>> joint(F);  // [f]: the table of the pair f, f + 1
    for (std::size_t f = 0; f < F; ++f)
      if (pair_first[f]) joint[f].assign(joint_size(f), 0);
    std::vector<double> xs(F * kPad), terms(kBlock * KG);
    std::vector<int32_t> codes(kBlock), second(kBlock);  // one feature's at a time, or a pair's
    std::vector<uint8_t> pattern(kBlock);
    std::vector<int32_t> cells(kBlock);
    const std::size_t end = std::min(n, (r + 1) * kRange);
    for (std::size_t start = r * kRange; start < end; start += kBlock) {
      const std::size_t m = std::min(kBlock, end - start);
      gather_block(columns, start, m, xs.data());
      const bool counted = patterns(start, m, pattern.data());
      if (!counted) range_counted[r] = 0;
      if (!counted) row_terms(in, start, m, terms.data());
      for (std::size_t f = 0; f < F; ++f) {
        int32_t* c = codes.data();
        cutters[f].codes(Strided{xs.data() + f * kPad, 1, m}, c);
        const uint32_t k = static_cast<uint32_t>(segments_[f]);
#if defined(TARSIC_AVX2_PLACE)
        if (counted && pair_first[f]) {
          int32_t* c2 = second.data();
          cutters[f + 1].codes(Strided{xs.data() + (f + 1) * kPad, 1, m}, c2);
          const int32_t ka = static_cast<int32_t>(k), kb = static_cast<int32_t>(segments_[f + 1]);
          uint8_t* __restrict keep_a = codes8_.data() + f * n + start;
          uint8_t* __restrict keep_b = codes8_.data() + (f + 1) * n + start;
          int32_t* __restrict h = joint[f].data();
          int32_t* __restrict at = cells.data();
          std::size_t i = pair_cells_avx2(c, c2, pattern.data(), m, ka, kb, pattern_bits, keep_a, keep_b, at);
          for (; i < m; ++i) {
            const bool in_a = static_cast<uint32_t>(c[i]) < k;
            const bool in_b = static_cast<uint32_t>(c2[i]) < static_cast<uint32_t>(kb);
            keep_a[i] = in_a ? static_cast<uint8_t>(c[i]) : kNone8;
            keep_b[i] = in_b ? static_cast<uint8_t>(c2[i]) : kNone8;
            at[i] = (((in_a ? c[i] : ka) * (kb + 1) + (in_b ? c2[i] : kb)) << pattern_bits) + pattern[i];
          }
          for (i = 0; i < m; ++i) ++h[at[i]];
          ++f;  // the pair's second feature is done
          continue;
        }
#endif
        if (counted && narrow_) {
          // the kept code and the pattern count of each row in one pass; every
          // size in a local, as the byte stores may alias anything else
          uint8_t* __restrict keep = codes8_.data() + f * n + start;
          int32_t* __restrict h = hist[f].data();
          const int32_t* __restrict cs = c;
          const uint8_t* __restrict pat = pattern.data();
          const std::size_t stride = segments_[f] * P, width = P, none = kTallyCopies * stride;
          // row i counts in copy i % 4, a row of no segment in the spare cell
          auto cell = [&](std::size_t i, std::size_t copy) {
            const uint32_t sg = static_cast<uint32_t>(cs[i]);  // a negative code wraps past k
            const bool in = sg < k;
            keep[i] = in ? static_cast<uint8_t>(sg) : kNone8;
            return in ? copy * stride + sg * width + pat[i] : none;
          };
          static_assert(kTallyCopies == 4, "four rows a step");
          std::size_t i = 0;
#if defined(TARSIC_AVX2_PLACE)
          if (vector_cells) {
            // the codes and cells formed eight at a time; the counts added after
            int32_t* __restrict at = cells.data();
            i = block_cells_avx2(cs, pat, m, static_cast<int32_t>(k), pattern_bits, static_cast<int32_t>(stride),
                                 static_cast<int32_t>(none), keep, at);
            for (std::size_t j = 0; j < i; j += 4) {
              ++h[at[j]];
              ++h[at[j + 1]];
              ++h[at[j + 2]];
              ++h[at[j + 3]];
            }
          }
#endif
          for (; i + 4 <= m; i += 4) {
            const std::size_t a = cell(i, 0), b = cell(i + 1, 1), c2 = cell(i + 2, 2), d = cell(i + 3, 3);
            ++h[a];
            ++h[b];
            ++h[c2];
            ++h[d];
          }
          for (; i < m; ++i) ++h[cell(i, i & 3)];
          continue;
        }
        if (narrow_) {
          uint8_t* keep = codes8_.data() + f * n + start;
          for (std::size_t i = 0; i < m; ++i) keep[i] = static_cast<uint32_t>(c[i]) < k ? static_cast<uint8_t>(c[i]) : kNone8;
        } else {
          int32_t* keep = codes32_.data() + f * n + start;
          for (std::size_t i = 0; i < m; ++i) keep[i] = static_cast<uint32_t>(c[i]) < k ? c[i] : -1;
        }
        if (!counted) {
          add(cnt[f].data(), acc[f].data(), segments_[f], c, m, terms.data(), KG, nullptr);
          continue;
        }
        int32_t* h = hist[f].data();
        for (std::size_t i = 0; i < m; ++i) {
          const uint32_t sg = static_cast<uint32_t>(c[i]);
          if (sg >= k) continue;
          ++h[((i & (kTallyCopies - 1)) * segments_[f] + sg) * P + pattern[i]];
        }
      }
    }
    // each pair's margins into its features' tables (copy 0; a row of no
    // segment in one feature still counts in the other)
    for (std::size_t f = 0; f < F; ++f) {
      if (!pair_first[f]) continue;
      const std::size_t ka = segments_[f], kb = segments_[f + 1];
      const int32_t* t = joint[f].data();
      int32_t* ha = hist[f].data();
      int32_t* hb = hist[f + 1].data();
      for (std::size_t a = 0; a <= ka; ++a)
        for (std::size_t b = 0; b <= kb; ++b)
          for (std::size_t q = 0; q < P; ++q) {
            const int32_t rows = t[(a * (kb + 1) + b) * P + q];
            if (a < ka) ha[a * P + q] += rows;
            if (b < kb) hb[b * P + q] += rows;
          }
    }
    part[r].resize(F);
    for (std::size_t f = 0; f < F; ++f) {
      const std::size_t k = segments_[f];
      std::vector<double>& sums = part[r][f];
      sums.assign(k * KG, 0.0);
      for (std::size_t copy = 0; copy < kTallyCopies; ++copy)
        for (std::size_t s = 0; s < k; ++s) {
          range_counts_[f][r * k + s] += cnt[f][copy * k + s];
          for (std::size_t j = 0; j < KG; ++j) sums[s * KG + j] += acc[f][(copy * k + s) * KG + j];
          for (std::size_t q = 0; q < P; ++q) {
            const int32_t rows = hist[f][(copy * k + s) * P + q];
            if (rows == 0) continue;
            range_counts_[f][r * k + s] += rows;
            for (std::size_t j = 0; j < KG; ++j) sums[s * KG + j] += rows * pattern_terms[q * KG + j];
          }
        }
    }
  });

  counts_.resize(F);
  values_.resize(F);
  for (std::size_t f = 0; f < F; ++f) {
    const std::size_t k = segments_[f];
    std::vector<double> total(k * KG, 0.0);
    counts_[f].assign(k, 0);
    for (std::size_t r = 0; r < ranges; ++r) {
      for (std::size_t s = 0; s < k; ++s) counts_[f][s] += range_counts_[f][r * k + s];
      for (std::size_t j = 0; j < k * KG; ++j) total[j] += part[r][f][j];
    }
    values_[f].assign(G * k, kNaN);
    for (std::size_t s = 0; s < k; ++s)
      if (counts_[f][s] > 0)
        for (std::size_t g = 0; g < G; ++g) values_[f][g * k + s] = measure_of(in.measure, total.data() + s * KG + g * K);
  }
  counted_all_ = P > 0 && std::all_of(range_counted.begin(), range_counted.end(), [](char c) { return c != 0; });
}

namespace {

#if defined(TARSIC_AVX2_PLACE)

// kSpread[b]: the places 0 .. 7 of the set bits of b, in order (the rest 0).
struct Spread {
  alignas(32) int64_t at[256][8];
  Spread() {
    for (unsigned b = 0; b < 256; ++b) {
      unsigned k = 0;
      for (unsigned j = 0; j < 8; ++j)
        if (b >> j & 1u) at[b][k++] = j;
      for (; k < 8; ++k) at[b][k] = 0;
    }
  }
};
const Spread& spread() {
  static const Spread table;
  return table;
}

// The rows [begin, end) whose code is s, as ascending positions from out on;
// the next free place. Thirty-two codes are compared at once and each eight
// rows' matches written as one run of eight positions (the places past the
// matches are written again by the next run), so a segment's positions go
// out in one sequential stream with the cursor in a register. Never writes
// at or past `stop`: the runs near it go row by row.
__attribute__((target("avx2,popcnt"))) int64_t* place_segment_avx2(const uint8_t* __restrict code, std::size_t begin,
                                                                  std::size_t end, uint8_t s, int64_t* __restrict out,
                                                                  const int64_t* stop) {
  const Spread& sp = spread();
  const __m256i want = _mm256_set1_epi8(static_cast<char>(s));
  std::size_t i = begin;
  for (; i + 32 <= end; i += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(code + i));
    uint32_t mask = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, want)));
    if (mask == 0) continue;
    for (std::size_t q = 0; q < 4; ++q, mask >>= 8) {
      const uint32_t b = mask & 0xffu;
      const int64_t row = static_cast<int64_t>(i + 8 * q);
      if (out + 8 <= stop) {
        const __m256i base = _mm256_set1_epi64x(row);
        const __m256i* at = reinterpret_cast<const __m256i*>(sp.at[b]);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_add_epi64(_mm256_load_si256(at), base));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4), _mm256_add_epi64(_mm256_load_si256(at + 1), base));
        out += _mm_popcnt_u32(b);
      } else {
        for (uint32_t j = 0; j < 8; ++j)
          if (b >> j & 1u) *out++ = row + j;
      }
    }
  }
  for (; i < end; ++i)
    if (code[i] == s) *out++ = static_cast<int64_t>(i);
  return out;
}
#endif

}  // namespace

void SegmentEquity::positions(const std::vector<std::vector<int64_t*>>& out, std::size_t copies) const {
  const std::size_t F = segments_.size(), ranges = (n_ + kRange - 1) / kRange;
  if (F > 0 && n_ > 0 && codes8_.empty() && codes32_.empty()) throw std::logic_error("SegmentEquity: the codes were dropped");
  // A task places kLanes neighbouring ranges, one row of each in turn: each
  // range has its own cursors, so rows of one segment in a row of a range do
  // not wait on each other's cursor (the same places as range by range).
  constexpr std::size_t kLanes = 4;
  const std::size_t tasks = (ranges + kLanes - 1) / kLanes;
  parallel_for(F * tasks, workers_, [&](std::size_t task) {
    const std::size_t f = task / tasks, r0 = (task % tasks) * kLanes, k = segments_[f];
    if (out[f].empty()) return;  // a feature not asked for
    const std::size_t lanes = std::min(kLanes, ranges - r0);
    std::vector<int64_t> at(k, 0);  // where a range's rows of each segment begin
    for (std::size_t q = 0; q < r0; ++q)
      for (std::size_t s = 0; s < k; ++s) at[s] += range_counts_[f][q * k + s];
    // the next place of every copy of every segment, lane by lane
    std::vector<int64_t*> next(kLanes * copies * k, nullptr);
    for (std::size_t l = 0; l < lanes; ++l) {
      for (std::size_t c = 0; c < copies; ++c)
        for (std::size_t s = 0; s < k; ++s) next[(l * copies + c) * k + s] = out[f][c * k + s] + at[s];
      for (std::size_t s = 0; s < k; ++s) at[s] += range_counts_[f][(r0 + l) * k + s];
    }
    const std::size_t first = r0 * kRange;
    const std::size_t full = lanes == kLanes && first + kLanes * kRange <= n_ ? kRange : 0;
#if defined(TARSIC_AVX2_PLACE)
    if (narrow_ && copies == 1 && has_avx2()) {
      // segment by segment over the task's rows: each segment's places are
      // one run of the output, written in order
      const uint8_t* code = codes8_.data() + f * n_;
      const std::size_t begin = first, end = std::min(n_, (r0 + lanes) * kRange);
      for (std::size_t s = 0; s < k; ++s) {
        int64_t* const from = next[s];
        int64_t rows = 0;
        for (std::size_t l = 0; l < lanes; ++l) rows += range_counts_[f][(r0 + l) * k + s];
        if (rows == 0) continue;
        place_segment_avx2(code, begin, end, static_cast<uint8_t>(s), from, from + rows);
      }
      return;
    }
#endif
    auto run = [&](const auto* code, auto none, auto&& segment) {
      if (copies == 1 && full) {
        int64_t** __restrict c0 = next.data();
        int64_t** __restrict c1 = c0 + k;
        int64_t** __restrict c2 = c1 + k;
        int64_t** __restrict c3 = c2 + k;
        const auto* __restrict x0 = code + first;
        const auto* __restrict x1 = x0 + kRange;
        const auto* __restrict x2 = x1 + kRange;
        const auto* __restrict x3 = x2 + kRange;
        for (std::size_t i = 0; i < full; ++i) {
          const int64_t p = static_cast<int64_t>(first + i);
          if (x0[i] != none) *c0[segment(x0[i])]++ = p;
          if (x1[i] != none) *c1[segment(x1[i])]++ = p + static_cast<int64_t>(kRange);
          if (x2[i] != none) *c2[segment(x2[i])]++ = p + static_cast<int64_t>(2 * kRange);
          if (x3[i] != none) *c3[segment(x3[i])]++ = p + static_cast<int64_t>(3 * kRange);
        }
        return;
      }
      for (std::size_t l = 0; l < lanes; ++l) {
        int64_t** cursor = next.data() + l * copies * k;
        const std::size_t begin = (r0 + l) * kRange, end = std::min(n_, begin + kRange);
        for (std::size_t i = begin; i < end; ++i) {
          if (code[i] == none) continue;
          const std::size_t s = segment(code[i]);
          for (std::size_t c = 0; c < copies; ++c) *cursor[c * k + s]++ = static_cast<int64_t>(i);
        }
      }
    };
    if (narrow_)
      run(codes8_.data() + f * n_, kNone8, [](uint8_t v) { return static_cast<std::size_t>(v); });
    else
      run(codes32_.data() + f * n_, int32_t(-1), [](int32_t v) { return static_cast<std::size_t>(v); });
  });
}

}  // namespace core
}  // namespace tarsic
