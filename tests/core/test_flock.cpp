// Edge layouts of the particle-swarm kernels: empty and one-row inputs,
// strided and Fortran-ordered positions, NaN, halves, sizes around the
// vector width.
#include "check.hpp"
#include "core/errors.hpp"
#include "core/flock.hpp"

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

namespace flock = tarsic::core::flock;
using flock::Kind;

// Returns false both when nothing is thrown and when the message lacks the needle. Exceptions of
// other types pass through to the caller.
template <class F>
bool throws_value_error(F f, const char* needle) {
  try {
    f();
  } catch (const tarsic::core::ValueError& e) {
    return std::string(e.what()).find(needle) != std::string::npos;
  }
  return false;
}

// One parameter may span several dimensions, with one lower and one upper bound for each.
flock::ParamSpec real(std::vector<double> lo, std::vector<double> hi, Kind k = Kind::Real) {
  flock::ParamSpec p;
  p.kind = k;
  p.lower = std::move(lo);
  p.upper = std::move(hi);
  return p;
}

// Category c owns the unit interval around c, so n categories span -0.5 to n - 0.5. With n = 0 the
// span is empty, which the geometry test uses as a rejected input.
flock::ParamSpec categorical(std::size_t n) {
  flock::ParamSpec p = real({-0.5}, {static_cast<double>(n) - 0.5}, Kind::Categorical);
  p.n_categories = n;
  return p;
}

void geometry() {
  flock::Geometry empty = flock::make_geometry({}, {});
  CHECK(empty.dimensions == 0 && empty.offset.empty());

  flock::Geometry g = flock::make_geometry(
      {real({0, 1, 2}, {1, 2, 3}), categorical(3), real({1}, {5}, Kind::Int)}, {"a", "b", "c"});
  CHECK(g.dimensions == 5);
  // Offsets and sizes have one entry per parameter, whereas bounds, kinds and category counts have
  // one per dimension. The vector parameter takes dimensions 0 to 2, so the categorical one sits
  // at index 3.
  CHECK((g.offset == std::vector<std::size_t>{0, 3, 4}));
  CHECK((g.size == std::vector<std::size_t>{3, 1, 1}));
  CHECK((g.lower == std::vector<double>{0, 1, 2, -0.5, 1}));
  CHECK((g.upper == std::vector<double>{1, 2, 3, 2.5, 5}));
  CHECK(g.kind[3] == Kind::Categorical && g.n_categories[3] == 3 && g.kind[4] == Kind::Int);

  CHECK(throws_value_error([] { flock::make_geometry({categorical(0)}, {"k"}); }, "'k'"));
  CHECK(throws_value_error([] { flock::make_geometry({real({0, 0}, {1})}, {"v"}); }, "'v'"));
  double inf = std::numeric_limits<double>::infinity();
  CHECK(throws_value_error([inf] { flock::make_geometry({real({0}, {inf})}, {"x"}); }, "finite"));
  CHECK(throws_value_error([] { flock::make_geometry({real({std::nan("")}, {1})}, {"x"}); }, "finite"));
}

// Treats the coordinates as rows of a one-dimensional geometry, so g must have exactly one
// dimension. The -99 filler makes a row that was not written stand out.
std::vector<double> decode_column(const flock::Geometry& g, const std::vector<double>& coords) {
  std::vector<double> out(coords.size(), -99.0);
  flock::decode(coords.data(), coords.size(), 1, 1, g, out.data());
  return out;
}

void decoding() {
  flock::Geometry cat3 = flock::make_geometry({categorical(3)}, {"k"});
  // Halves round to the even neighbour, so 0.5 gives 0 while 1.5 and 2.5 both give 2. Positions
  // outside the range take the nearest category: 7 gives 2 and -9 gives 0.
  CHECK((decode_column(cat3, {0.49, 0.5, 1.5, 2.5, 7.0, -9.0}) == std::vector<double>{0, 0, 2, 2, 2, 0}));
  flock::Geometry cat1 = flock::make_geometry({categorical(1)}, {"k"});
  CHECK((decode_column(cat1, {0.5, -0.5, 3.0}) == std::vector<double>{0, 0, 0}));

  flock::Geometry ints = flock::make_geometry({real({1}, {5}, Kind::Int)}, {"n"});
  // Rounding and clipping combine: 7.3 ends at the upper bound 5 and -3 at the lower bound 1,
  // while 2.5 goes to 2 and 3.5 to 4.
  CHECK((decode_column(ints, {7.3, 2.5, 3.5, -3.0, 4.5, 1.5}) == std::vector<double>{5, 2, 4, 1, 4, 2}));
  flock::Geometry neg = flock::make_geometry({real({-10}, {10}, Kind::Int)}, {"n"});
  CHECK((decode_column(neg, {-2.5, -3.5, -0.5, 0.5}) == std::vector<double>{-2, -4, 0, 0}));
  flock::Geometry huge = flock::make_geometry({real({-1e300}, {1e300}, Kind::Int)}, {"n"});
  std::vector<double> h = decode_column(huge, {1e299, -1e299});
  CHECK(h[0] <= 9.3e18 && h[1] >= -9.3e18);  // stays convertible to int64

  flock::Geometry reals = flock::make_geometry({real({0.01}, {1.0})}, {"x"});
  CHECK((decode_column(reals, {1.7, 0.5, -1.0}) == std::vector<double>{1.0, 0.5, 0.01}));
  // a lost particle decodes to its lower bound, whatever the kind
  double nan = std::nan("");
  CHECK(decode_column(reals, {nan})[0] == 0.01);
  CHECK(decode_column(ints, {nan})[0] == 1.0);
  CHECK(decode_column(cat3, {nan})[0] == 0.0);

  // no rows: nothing written
  std::vector<double> untouched(3, -7.0);
  flock::decode(nullptr, 0, 5, 1, flock::make_geometry({real({0}, {1})}, {"x"}), untouched.data());
  CHECK(untouched[0] == -7.0);
}

// Sizes around the vector width; a row-major, a strided and a Fortran-ordered
// copy of the same positions decode alike.
void layouts() {
  for (std::size_t dims : {1u, 3u, 7u, 8u, 9u, 16u, 17u, 33u}) {
    std::vector<flock::ParamSpec> specs;
    std::vector<std::string> names;
    for (std::size_t d = 0; d < dims; ++d) {
      Kind k = d % 3 == 0 ? Kind::Int : Kind::Real;
      // The categorical rule wins where both apply, as at d = 9, which would otherwise be an
      // integer.
      specs.push_back(d % 5 == 4 ? categorical(4) : real({-1.0 - d}, {1.0 + d}, k));
      names.push_back("p" + std::to_string(d));
    }
    flock::Geometry g = flock::make_geometry(specs, names);
    for (std::size_t rows : {1u, 2u, 5u, 64u, 65u}) {
      std::vector<double> pos(rows * dims), strided(rows * dims * 2), fortran(rows * dims);
      for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t d = 0; d < dims; ++d) {
          // The amplitude 3 + d exceeds the numeric bounds of 1 + d, so some positions can fall
          // outside and need clipping.
          double v = std::sin(0.7 * static_cast<double>(r * dims + d)) * (3.0 + d);
          pos[r * dims + d] = v;
          strided[r * dims * 2 + d * 2] = v;
          fortran[d * rows + r] = v;
        }
      std::vector<double> a(rows * dims), b(rows * dims), c(rows * dims);
      // Strides count doubles, not bytes: first the step between rows, then between dimensions.
      // The output is dense and row-major in all three calls, so the results compare element by
      // element.
      flock::decode(pos.data(), rows, static_cast<std::ptrdiff_t>(dims), 1, g, a.data());
      flock::decode(strided.data(), rows, static_cast<std::ptrdiff_t>(dims * 2), 2, g, b.data());
      flock::decode(fortran.data(), rows, 1, static_cast<std::ptrdiff_t>(rows), g, c.data());
      CHECK(a == b && a == c);
      for (std::size_t i = 0; i < a.size(); ++i) {
        std::size_t d = i % dims;
        CHECK(a[i] >= g.lower[d] - 0.5 && a[i] <= g.upper[d] + 0.5);
        // Integer and categorical results stay doubles but must hold whole numbers.
        if (g.kind[d] != Kind::Real) CHECK(a[i] == std::floor(a[i]));
      }
    }
  }
}

void costs() {
  double nan = std::nan("");
  double inf = std::numeric_limits<double>::infinity();
  std::vector<double> scores = {9.0, 8.0, -1.0, nan, 2.5};
  std::vector<double> c = flock::costs(scores.data(), scores.size(), 3);
  // The last three scores are used, with the sign flipped so that a higher score is a lower cost.
  // NaN becomes infinity and cannot win.
  CHECK(c.size() == 3 && c[0] == 1.0 && c[1] == inf && c[2] == -2.5);
  CHECK(flock::costs(scores.data(), scores.size(), 0).empty());
  CHECK(flock::costs(nullptr, 0, 0).empty());
  CHECK(throws_value_error([&] { flock::costs(scores.data(), 2, 3); }, "fewer"));

  std::vector<double> some = {inf, 3.0, nan, 1.0};
  CHECK(flock::improves(some.data(), some.size(), 2.0));
  // A tie is no improvement; the cost must be strictly below the best so far.
  CHECK(!flock::improves(some.data(), some.size(), 1.0));
  // An infinite best stands for no result yet, so a finite cost beats it, but another infinity or
  // a NaN does not.
  CHECK(flock::improves(some.data(), some.size(), inf));
  std::vector<double> none = {inf, inf};
  CHECK(!flock::improves(none.data(), none.size(), inf));
  std::vector<double> nans = {nan, nan};
  CHECK(!flock::improves(nans.data(), nans.size(), inf));
  CHECK(!flock::improves(nullptr, 0, inf));
  // A leading NaN must not hide the 0.5 behind it, as it would in a running minimum started from
  // the first element.
  std::vector<double> first_nan = {nan, 0.5};
  CHECK(flock::improves(first_nan.data(), first_nan.size(), 1.0));
}

TEST("flock: box geometry") { geometry(); }
TEST("flock: decoding of positions") { decoding(); }
TEST("flock: empty, one-row, strided and Fortran-ordered layouts") { layouts(); }
TEST("flock: costs") { costs(); }
