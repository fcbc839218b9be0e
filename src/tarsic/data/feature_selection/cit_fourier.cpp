// Feature selection by randomized conditional-independence tests on random
// Fourier features, inside a forward-backward search with early dropping.
//
// The static members call one another through the class, so a replaced
// member is the one used. A forward iteration tests its candidates through
// one hook, `_forward_tests`: the class's own computes the conditioning and
// target sides of the tests once and only each candidate's own side per
// candidate, on all cores, with the numbers of `_forward_tests_alone`, the
// plain hook that calls `cit_fourier` once per candidate.
#include "core/fourier_independence.hpp"
#include "core/parallel.hpp"
#include "tarsic/data/feature_selection/selector.hpp"

#include <tarsic_tk/hooks.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>

namespace py = pybind11;
namespace tk = tarsic::tk;
namespace data = tarsic::data;
namespace core = tarsic::core;
namespace fr = tarsic::core::fourier;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kTwoPi = 2.0 * 3.14159265358979323846;

py::module_ np() { return tk::import("numpy"); }

// ------------------------------------------------------------------ arrays

fr::Matrix matrix_of(py::handle obj, const char* what) {
  // The values are copied into a matrix of their own, so later work on it neither changes the
  // caller's array nor needs the GIL.
  auto v = tk::view<double>(obj);
  if (v.array.ndim() != 2)
    tk::raise(PyExc_ValueError, std::string(what) + " needs a two-dimensional array (n_samples x n_features), got " +
                                    std::to_string(v.array.ndim()) + " dimension(s).");
  fr::Matrix m(static_cast<std::size_t>(v.array.shape(0)), static_cast<std::size_t>(v.array.shape(1)));
  std::copy(v.data, v.data + v.size, m.v.begin());
  return m;
}

py::array_t<double> array_of(const fr::Matrix& m) {
  py::array_t<double> out({static_cast<py::ssize_t>(m.rows), static_cast<py::ssize_t>(m.cols)});
  std::copy(m.v.begin(), m.v.end(), out.mutable_data());
  return out;
}

// One variable as an n x 1 column of doubles.
fr::Matrix column_of(py::handle obj) {
  auto v = tk::view<double>(obj);
  fr::Matrix m(static_cast<std::size_t>(v.size), 1);
  std::copy(v.data, v.data + v.size, m.v.begin());
  return m;
}

// The row count as numpy sees it, taken before column_of flattens the input. It becomes the factor
// r handed to the test statistics, and a scalar, which has no rows, is refused.
std::size_t first_dim(py::handle obj) {
  py::tuple shape = np().attr("shape")(obj);
  if (py::len(shape) == 0) tk::raise(PyExc_ValueError, "A tested variable needs at least one dimension.");
  return shape[0].cast<std::size_t>();
}

fr::Matrix normalized(const fr::Matrix& a) {
  fr::Matrix out(a.rows, a.cols);
  fr::normalize(a.v.data(), a.rows, a.cols, a.cols, out.v.data());
  return out;
}

// The kernel width is measured on the leading rows in stored order, not on a random sample: 200
// rows use all 200, 10000 rows only the first 500. Reordering the rows of a long split can
// therefore change the width and every figure built on it.
double width(const fr::Matrix& a) {
  return fr::median_distance(a.v.data(), std::min<std::size_t>(a.rows, 500), a.cols, a.cols);
}

// The comparison is false for a NaN variance as well as for zero, so a column holding NaN counts
// as constant and takes the degenerate route instead of spreading NaN through the feature maps.
bool varies(const fr::Matrix& a) { return fr::variance(a.v.data(), a.v.size()) > 0.0; }

// ------------------------------------------------------------------ random features

// The draws of one feature map, in numpy's order from default_rng(seed):
// `normal` for w (k x d), then `uniform` for b.
struct Draws {
  std::vector<double> w, b;
};

Draws draw(py::handle random_state, std::size_t k, std::size_t d) {
  // A fresh generator per call makes the draws depend only on an integer seed and the sizes k and
  // d. That is what lets Engine draw once and still match separate calls. Both draws come from one
  // stream, so asking for b before w would change all the numbers.
  py::object rng = np().attr("random").attr("default_rng")(random_state);
  Draws out;
  auto w = tk::view<double>(rng.attr("normal")(0, 1, py::make_tuple(k, d)));
  out.w.assign(w.data, w.data + w.size);
  py::dict kw;
  kw["size"] = k;
  auto b = tk::view<double>(rng.attr("uniform")(**kw));
  out.b.assign(b.data, b.data + b.size);
  // Uniform draws in [0, 1) become phases in [0, 2 pi): 0.25 turns into about 1.571.
  for (double& v : out.b) v *= kTwoPi;
  return out;
}

// sqrt(2) cos(x w^T / sigma + b); a zero width counts as 1.
fr::Matrix features(const fr::Matrix& x, const Draws& dr, double sigma) {
  if (sigma == 0.0) sigma = 1.0;
  const double scale = 1.0 / sigma;
  // The weights are scaled in a copy because Engine shares one Draws among candidates of different
  // widths. Dividing w by sigma gives the same products as dividing x, without copying the data
  // matrix.
  std::vector<double> w(dr.w);
  for (double& v : w) v *= scale;
  const std::size_t k = dr.b.size();
  fr::Matrix out(x.rows, k);
  fr::fourier_features(x.v.data(), x.rows, x.cols, x.cols, w.data(), dr.b.data(), k, out.v.data());
  return out;
}

// ------------------------------------------------------------------ p-values

// 1 - lpb4(weights, stat); hbe when lpb4 raises or gives NaN; within [0, 1].
py::object p_value(py::module_ m, const std::vector<double>& weights, double stat) {
  // The approximations are looked up on the module at each call, so a replaced `lpb4` or `hbe` is
  // the one used. They are Python calls, hence this function needs the GIL.
  py::array_t<double> w = tk::to_numpy(weights);
  py::float_ s(stat);
  double p = kNaN;
  try {
    p = 1.0 - py::float_(m.attr("lpb4")(w, s)).cast<double>();
  } catch (py::error_already_set& e) {
    // Ordinary exceptions leave p as NaN and lead to hbe; a KeyboardInterrupt is not an Exception
    // and goes on to the caller.
    if (!e.matches(PyExc_Exception)) throw;
  }
  if (std::isnan(p)) p = 1.0 - py::float_(m.attr("hbe")(w, s)).cast<double>();
  // An approximation can overshoot slightly, so 1.0002 is cut to 1.0 and -0.0001 to 0. A NaN from
  // hbe fails both comparisons and is returned as it is; the forward search then drops that
  // column.
  if (p < 0.0) return py::int_(0);
  if (p > 1.0) return py::float_(1.0);
  return py::float_(p);
}

// An independent shallow copy (py::list of a list is the same object).
py::list copy_of(py::handle seq) { return py::reinterpret_steal<py::list>(PySequence_List(seq.ptr())); }

// The answer for a variable that carries no information: p-value 1 and statistic 0. With a
// threshold below 1 such a column fails the forward test, and the backward pass removes it.
py::tuple degenerate() { return py::make_tuple(1, 0); }

// ------------------------------------------------------------------ the members

struct Members {
  // What the static bodies need to reach Python: the module for its replaceable attributes and the
  // class for its members. cls_obj is asked at call time, so a member replaced on the class after
  // import is found.
  py::module_ m;
  std::shared_ptr<py::object> cls;
  py::object cls_obj() const { return *cls; }
};

py::object normalize_body(tk::Call& call) {
  return array_of(normalized(matrix_of(call["x"], "normalize")));
}

py::object rff_body(tk::Call& call) {
  // The array's column count fixes d, the number of weights per Fourier feature, so an n x 3 input
  // with n_fourier 25 draws a 25 x 3 w and returns n x 25.
  const fr::Matrix x = matrix_of(np().attr("asarray")(call["x"]), "random_fourier_features");
  const double sigma = tk::to_float(call["sigma"]);
  const std::size_t k = call.as<std::size_t>("n_fourier");
  return array_of(features(x, draw(call["random_state"], k, x.cols), sigma));
}

// Standardises both variables, takes their widths, maps each to random features, standardises
// those and hands the pair to the unconditional statistic. The steps that a user may replace go
// through the class, at the price of conversions between Matrix and numpy.
py::tuple rit_of(const Members& mb, py::handle x_in, py::handle y_in, py::handle n_fourier2, py::handle random_state) {
  py::object cls = mb.cls_obj();
  const double r = static_cast<double>(first_dim(x_in));
  fr::Matrix x = column_of(x_in), y = column_of(y_in);
  // Constant inputs leave before the widths and maps are computed.
  if (!varies(x) || !varies(y)) return degenerate();
  py::object xn = cls.attr("normalize")(array_of(x)), yn = cls.attr("normalize")(array_of(y));
  const double sx = width(matrix_of(xn, "rit")), sy = width(matrix_of(yn, "rit"));
  auto fmap = [&](py::object a, double s) {
    py::dict kw;
    kw["n_fourier"] = n_fourier2;
    kw["sigma"] = s;
    kw["random_state"] = random_state;
    return matrix_of(cls.attr("normalize")(cls.attr("random_fourier_features")(a, **kw)), "rit");
  };
  // Both maps use the same seed, count and input width of one column, so x and y share the same w
  // and b and differ only in their data and sigma. Engine relies on this when it uses dx for y.
  const fr::Matrix fx = fmap(xn, sx), fy = fmap(yn, sy);
  if (fx.rows != fy.rows) tk::raise(PyExc_ValueError, "x and y need the same number of rows.");
  const fr::TestStat t = fr::unconditional(fx, fy, r);
  return py::make_tuple(p_value(mb.m, t.weights, t.stat), t.stat);
}

// Tests x against y given z. Without a usable z it hands over to `rit`; otherwise it maps z, x and
// the joined y and z to random features and takes the partial statistic. Engine::test repeats
// these steps natively, so a change to the order, seeds or counts here has to be made there as
// well.
py::tuple cit_of(const Members& mb, tk::Call& call) {
  py::object cls = mb.cls_obj();
  py::handle x_in = call["x"], y_in = call["y"];
  py::object z_in = call["z"];
  const std::size_t n = first_dim(x_in);
  const double r = static_cast<double>(n);
  py::object x = array_of(column_of(x_in)), y = array_of(column_of(y_in));
  if (z_in.is_none()) {
    py::dict kw;
    kw["n_fourier2"] = call["n_fourier2"];
    kw["random_state"] = call["random_state"];
    return cls.attr("rit")(x, y, **kw);
  }
  py::object za = np().attr("asarray")(z_in, "float64");
  // A flat z is cut into rows of the tested variable's length: 12 values with n = 6 become 6 x 2.
  // A length that n does not divide makes numpy raise.
  if (za.attr("ndim").cast<int>() < 2) za = za.attr("reshape")(n, -1);
  const fr::Matrix z = matrix_of(za, "cit_fourier");
  // Constant conditioning columns are left out before the draw, since the number of columns
  // decides the shape of w. Engine filters by the same variance test, so both draw the same
  // weights.
  std::vector<std::size_t> keep;
  for (std::size_t j = 0; j < z.cols; ++j)
    if (fr::variance(z.v.data() + j, z.rows, z.cols) > 0.0) keep.push_back(j);
  // An n x 0 array, which the first forward iteration passes, ends here and not in the None
  // branch. The difference is that n_fourier2 is not handed on, so `rit` uses its default of 5.
  if (keep.empty()) {
    py::dict kw;
    kw["random_state"] = call["random_state"];
    return cls.attr("rit")(x, y, **kw);
  }
  fr::Matrix zk(z.rows, keep.size());
  for (std::size_t i = 0; i < z.rows; ++i)
    for (std::size_t j = 0; j < keep.size(); ++j) zk.at(i, j) = z.at(i, keep[j]);
  // Tested after the hand-over, because `rit` makes this check for itself.
  if (!varies(column_of(x)) || !varies(column_of(y))) return degenerate();
  const fr::Matrix xn = matrix_of(cls.attr("normalize")(x), "cit_fourier");
  const fr::Matrix yn = matrix_of(cls.attr("normalize")(y), "cit_fourier");
  const fr::Matrix zn = matrix_of(cls.attr("normalize")(array_of(zk)), "cit_fourier");
  if (yn.rows != zn.rows || xn.rows != yn.rows) tk::raise(PyExc_ValueError, "x, y and z need the same number of rows.");
  // The target side is y joined with the conditioning columns, y first: three kept columns of z
  // give a matrix four wide. The column order has to match Engine's, because each column meets the
  // weight at its own position in w.
  fr::Matrix ya(yn.rows, 1 + zn.cols);
  for (std::size_t i = 0; i < yn.rows; ++i) {
    ya.at(i, 0) = yn.at(i, 0);
    for (std::size_t j = 0; j < zn.cols; ++j) ya.at(i, 1 + j) = zn.at(i, j);
  }
  auto fmap = [&](const fr::Matrix& a, const char* count) {
    py::dict kw;
    kw["n_fourier"] = call[count];
    kw["sigma"] = width(a);
    kw["random_state"] = call["random_state"];
    return matrix_of(cls.attr("normalize")(cls.attr("random_fourier_features")(array_of(a), **kw)), "cit_fourier");
  };
  // The conditioning side gets its own, larger default count of 25 features, while the tested and
  // target sides use n_fourier2. Each width is measured on the standardised input of that map.
  const fr::Matrix fz = fmap(zn, "n_fourier"), fx = fmap(xn, "n_fourier2"), fy = fmap(ya, "n_fourier2");
  fr::TestStat t;
  {
    // From here to the closing brace only C++ matrices are used, so other Python threads may run.
    // p_value comes after it because it calls Python again.
    py::gil_scoped_release release;
    const fr::Conditioning c = fr::conditioning(fz);
    t = fr::conditional(c, fr::target(c, fy), fx, r);
  }
  return py::make_tuple(p_value(mb.m, t.weights, t.stat), t.stat);
}

// ------------------------------------------------------------------ the shared forward iteration

// The tests of one forward iteration when no member is replaced: the
// standardised columns and their widths are cached across iterations.
class Engine {
 public:
  // Checks the shapes and finds which columns vary, but standardises only y; the columns of x wait
  // for prepare. A forward run thus pays for a column when a test first needs it and not again in
  // later iterations.
  Engine(py::handle x, py::handle y, py::handle random_state)
      : X_(tk::view<double>(x)), seed_(py::reinterpret_borrow<py::object>(random_state)) {
    if (X_.array.ndim() != 2) tk::raise(PyExc_ValueError, "x needs a two-dimensional array (n_samples x n_features).");
    n_ = static_cast<std::size_t>(X_.array.shape(0));
    p_ = static_cast<std::size_t>(X_.array.shape(1));
    y_ = column_of(y);
    if (y_.rows != n_) tk::raise(PyExc_ValueError, "y needs one value per row of x.");
    y_varies_ = varies(y_);
    if (y_varies_) yn_ = normalized(y_);
    cols_.resize(p_);
    // The NaN widths are placeholders, to be read only after prepare has set a column's ready
    // flag.
    widths_.assign(p_, kNaN);
    ready_.assign(p_, 0);
    varies_.assign(p_, 0);
    // Column j of the row-major data starts at offset j and steps by p_: with p_ = 4, column 2 is
    // read at 2, 6, 10 and so on.
    for (std::size_t j = 0; j < p_; ++j) varies_[j] = fr::variance(X_.data + j, n_, p_) > 0.0;
  }

  // (p-value, statistic) of every candidate given the sorted conditioning list.
  std::vector<py::object> test(const Members& mb, const std::vector<std::size_t>& candidates,
                               const std::vector<std::size_t>& cond, std::size_t m, std::size_t q) {
    // Dropping constant columns here mirrors cit_of, and the remaining order is kept so that
    // columns and weights pair up as they do there.
    std::vector<std::size_t> zc;
    for (std::size_t j : cond)
      if (varies_[j]) zc.push_back(j);
    const bool unconditional = zc.empty();
    const std::size_t qx = unconditional ? 5 : q;  // the hand-over to rit uses its own default
    // All draws need Python and are made before the GIL is released. The tested side is one column
    // wide for each candidate, so a single dx serves them all, whereas separate `cit_fourier`
    // calls would draw the same numbers again from the same integer seed.
    const Draws dx = draw(seed_, qx, 1);
    Draws dz, dy;
    if (!unconditional) {
      dz = draw(seed_, m, zc.size());
      // One more column than dz, for y in front of the conditioning columns.
      dy = draw(seed_, q, 1 + zc.size());
    }
    std::vector<fr::TestStat> stats(candidates.size());
    // One char per candidate and not vector<bool>, whose packed bits would make neighbouring tasks
    // write to the same byte.
    std::vector<char> degenerate_(candidates.size(), 0);
    {
      py::gil_scoped_release release;
      const std::size_t threads = core::thread_budget();
      // The conditioning columns have to be ready before the shared matrices are filled from them.
      // A candidate among them is later only read, because its ready flag is already set.
      core::parallel_for(zc.size(), threads, [&](std::size_t k) { prepare(zc[k]); });
      // the sides shared by every candidate
      fr::Matrix fy;
      fr::Conditioning c;
      fr::Target t;
      if (y_varies_) {
        if (unconditional) {
          // dx is right for y as well, since `rit` maps both variables with the same seed, count
          // and single column.
          fy = normalized(features(yn_, dx, width(yn_)));
        } else {
          fr::Matrix zn(n_, zc.size()), ya(n_, 1 + zc.size());
          for (std::size_t i = 0; i < n_; ++i) {
            ya.at(i, 0) = yn_.at(i, 0);
            // One pass fills both matrices: the value goes to column j of zn and, shifted by one
            // for y, to column 1 + j of ya.
            for (std::size_t j = 0; j < zc.size(); ++j) ya.at(i, 1 + j) = zn.at(i, j) = cols_[zc[j]].v[i];
          }
          c = fr::conditioning(normalized(features(zn, dz, width(zn))));
          t = fr::target(c, normalized(features(ya, dy, width(ya))));
        }
      }
      // The tasks share c, t, fy and dx read-only, and each writes only slot k and its own
      // column's cache. This needs the candidates to be distinct, as the forward search makes
      // them.
      core::parallel_for(candidates.size(), threads, [&](std::size_t k) {
        const std::size_t j = candidates[k];
        if (!y_varies_ || !varies_[j]) {
          degenerate_[k] = 1;
          return;
        }
        prepare(j);
        const fr::Matrix fx = normalized(features(cols_[j], dx, widths_[j]));
        stats[k] = unconditional ? fr::unconditional(fx, fy, static_cast<double>(n_))
                                 : fr::conditional(c, t, fx, static_cast<double>(n_));
      });
    }
    // The GIL is held again here, as building tuples and calling lpb4 or hbe require. The results
    // follow the order of `candidates`, which forward uses to match them to columns.
    std::vector<py::object> out;
    out.reserve(candidates.size());
    for (std::size_t k = 0; k < candidates.size(); ++k)
      out.push_back(degenerate_[k] ? py::object(degenerate())
                                   : py::object(py::make_tuple(p_value(mb.m, stats[k].weights, stats[k].stat),
                                                               stats[k].stat)));
    return out;
  }

  std::size_t features_count() const { return p_; }

 private:
  // Each task touches only its own column's slots.
  void prepare(std::size_t j) {
    if (ready_[j]) return;
    fr::Matrix col(n_, 1);
    fr::normalize(X_.data + j, n_, 1, p_, col.v.data());
    widths_[j] = width(col);
    cols_[j] = std::move(col);
    ready_[j] = 1;
  }

  // The view is read again at every iteration, so the values of x must not change while the engine
  // lives; standardised columns already cached would not follow.
  tk::View<double> X_;
  py::object seed_;
  std::size_t n_ = 0, p_ = 0;
  fr::Matrix y_, yn_;
  bool y_varies_ = false;
  std::vector<fr::Matrix> cols_;
  std::vector<double> widths_;
  // Chars again, so that parallel prepare calls on different columns write to different bytes.
  std::vector<char> ready_, varies_;
};

// The engine of the forward run under way, offered to the hook calls it
// makes with the very x, y and seed; made on the first of them.
tk::Offers<std::unique_ptr<Engine>> open_engines;

// The engine for these arguments: the forward run's, or a new one held by `own`.
Engine& engine_for(py::handle x, py::handle y, py::handle seed, std::unique_ptr<Engine>& own) {
  // The match is by object identity, not by equal values: an equal copy of x gets an engine of its
  // own. The forward run holds references to all three objects, so their addresses cannot be
  // reused while the offer stands.
  std::unique_ptr<Engine>* run = open_engines.find({x.ptr(), y.ptr(), seed.ptr()});
  std::unique_ptr<Engine>& slot = run ? *run : own;
  // The slot starts empty, so a run whose hook has been replaced never builds an engine.
  if (!slot) slot = std::make_unique<Engine>(x, y, seed);
  return *slot;
}

std::vector<std::size_t> positions_of(py::handle seq, std::size_t p, const char* what) {
  std::vector<std::size_t> out;
  for (py::handle v : seq) {
    const long j = v.cast<long>();
    // Negative positions are refused and not counted from the end: with p = 4 only 0 to 3 pass.
    // The engine indexes raw memory with these numbers, so the check has to come first.
    if (j < 0 || static_cast<std::size_t>(j) >= p)
      tk::raise(PyExc_ValueError, std::string(what) + " holds " + std::to_string(j) + ", not a column of x.");
    out.push_back(static_cast<std::size_t>(j));
  }
  return out;
}

// ------------------------------------------------------------------ the search

struct Search {
  // The arguments of one search, with the forward and backward passes over them. mb is a
  // reference, so a Search must not outlive the Members it was made from.
  const Members& mb;
  py::object x, y, n_fourier, n_fourier2, threshold_obj, random_state;
  double threshold;

  py::dict test_kwargs() const {
    py::dict kw;
    kw["n_fourier"] = n_fourier;
    kw["n_fourier2"] = n_fourier2;
    kw["random_state"] = random_state;
    return kw;
  }

  // The test of column c under the conditioning list through the class.
  py::object test_one(std::size_t c, const py::list& cond) const {
    py::dict kw = test_kwargs();
    // Taking a one-element list keeps the result two-dimensional, n x 1. An empty cond likewise
    // gives n x 0 and not None, which decides the branch `cit_fourier` takes.
    py::list one;
    one.append(c);
    py::dict axis;
    axis["axis"] = 1;
    kw["x"] = np().attr("take")(x, one, **axis);
    kw["y"] = y;
    kw["z"] = np().attr("take")(x, cond, **axis);
    return mb.cls_obj().attr("cit_fourier")(**kw);
  }

  static std::pair<double, double> pair_of(py::handle result) {
    py::sequence s = py::reinterpret_borrow<py::sequence>(result);
    // The hook and the test can be replaced by users, so the shape of what they return is checked
    // before it is read.
    if (py::len(s) != 2) tk::raise(PyExc_ValueError, "An independence test must return (p-value, statistic).");
    return {py::float_(s[0]).cast<double>(), py::float_(s[1]).cast<double>()};
  }

  // Each turn tests the candidates, keeps those that pass, selects the strongest and goes on with
  // the rest. It ends when none passes or none is left. `selected` is the caller's own list and
  // grows in place.
  py::tuple forward(py::list selected) const {
    const std::size_t p = static_cast<std::size_t>(np().attr("shape")(x).cast<py::tuple>()[1].cast<std::size_t>());
    py::list logs;
    std::vector<std::size_t> candidates;
    {
      // Columns already selected are marked so that they are not tested against themselves; the
      // others enter in ascending order.
      std::vector<char> taken(p, 0);
      for (py::handle s : selected) {
        const long j = s.cast<long>();
        if (j >= 0 && static_cast<std::size_t>(j) < p) taken[j] = 1;
      }
      for (std::size_t j = 0; j < p; ++j)
        if (!taken[j]) candidates.push_back(j);
    }
    if (candidates.empty()) return py::make_tuple(selected, logs);
    // the run's columns, standardised once, for the class's own hook
    std::unique_ptr<Engine> engine;
    // Declared after the engine, so it is destroyed first: the offer is withdrawn before the
    // engine it points to goes, also when a test raises.
    const tk::Offers<std::unique_ptr<Engine>>::Scope scope(open_engines, {x.ptr(), y.ptr(), random_state.ptr()},
                                                           &engine);
    while (!candidates.empty()) {
      std::vector<long> cond_l;
      for (py::handle s : selected) cond_l.push_back(s.cast<long>());
      // Columns are paired with random weights by position, so the order of the conditioning list
      // changes the numbers. Sorting makes them depend on which columns are selected and not on
      // the order they were found in.
      std::sort(cond_l.begin(), cond_l.end());
      // Full-length vectors start as NaN, so a column not tested in this iteration stays NaN in
      // the record and fails the comparison with the threshold.
      std::vector<double> pv(p, kNaN), st(p, kNaN);
      py::list cond, cands;
      for (long j : cond_l) cond.append(j);
      for (std::size_t c : candidates) cands.append(c);
      py::dict kw = test_kwargs();
      kw["x"] = x;
      kw["y"] = y;
      kw["candidates"] = cands;
      kw["selected"] = cond;
      py::list res(mb.cls_obj().attr("_forward_tests")(**kw));
      if (res.size() != candidates.size())
        tk::raise(PyExc_ValueError, "_forward_tests must return one (p-value, statistic) per candidate.");
      for (std::size_t k = 0; k < candidates.size(); ++k) {
        const auto pr = pair_of(res[k]);
        // Results arrive in candidate order, which after the first turn is by falling statistic,
        // so they are put back at their column positions.
        pv[candidates[k]] = pr.first;
        st[candidates[k]] = pr.second;
      }
      // early dropping: what fails (or gives NaN) is not tested again in this run
      std::vector<std::size_t> passing;
      // With threshold 0.01, p-values {0.001, 0.5, 0.002, NaN} and statistics {12, 1, 20, NaN},
      // columns 0 and 2 pass. Column 2 is selected and only column 0 is tested in the next turn; 1
      // and 3 are out for this run.
      for (std::size_t j = 0; j < p; ++j)
        if (pv[j] <= threshold) passing.push_back(j);
      if (passing.empty()) break;
      // the largest statistic first; among equal ones the later column
      std::stable_sort(passing.begin(), passing.end(), [&](std::size_t a, std::size_t b) { return st[a] < st[b]; });
      std::reverse(passing.begin(), passing.end());
      selected.append(py::int_(passing.front()));
      py::dict record;
      // A copy, because later turns append to the same list and would otherwise change the records
      // already made.
      record["selected"] = copy_of(selected);
      record["p-value"] = tk::to_numpy(pv);
      record["statistic"] = tk::to_numpy(st);
      logs.append(record);
      candidates.assign(passing.begin() + 1, passing.end());
    }
    return py::make_tuple(selected, logs);
  }

  py::tuple backward(py::list selected) const {
    const std::size_t p = static_cast<std::size_t>(np().attr("shape")(x).cast<py::tuple>()[1].cast<std::size_t>());
    py::list logs;
    // The walk goes over a reversed copy, since removing from the list being iterated would skip
    // entries.
    py::list order = copy_of(selected);
    order.attr("reverse")();
    for (py::handle f : order) {
      // the set difference, in the set's own order
      py::set rest(selected);
      rest.attr("discard")(f);
      py::list cond(rest);
      const auto pr = pair_of(test_one(f.cast<std::size_t>(), cond));
      // Strictly above, the counterpart of the forward rule: a p-value equal to the threshold
      // passes there and stays here. A NaN also fails this comparison, so the column stays.
      if (pr.first > threshold) {
        // Only the removed column carries figures in this record; the rest are NaN. A re-test that
        // keeps its column leaves no record.
        std::vector<double> pv(p, kNaN), st(p, kNaN);
        pv[f.cast<std::size_t>()] = pr.first;
        st[f.cast<std::size_t>()] = pr.second;
        selected.attr("remove")(f);
        py::dict record;
        record["selected"] = copy_of(selected);
        record["p-value"] = tk::to_numpy(pv);
        record["statistic"] = tk::to_numpy(st);
        logs.append(record);
      }
    }
    return py::make_tuple(selected, logs);
  }
};

Search search_of(const Members& mb, tk::Call& call) {
  return Search{mb, call["x"], call["y"], call["n_fourier"], call["n_fourier2"], call["threshold"],
                call["random_state"], py::float_(call["threshold"]).cast<double>()};
}

// A tuple or array is refused and not converted, because the passes change the list in place and a
// conversion would change a copy the caller never sees.
py::list list_arg(tk::Call& call) {
  py::object s = call["selected"];
  if (!py::isinstance<py::list>(s)) tk::raise_type("selected", "list", s);
  return py::reinterpret_borrow<py::list>(s);
}

// ------------------------------------------------------------------ run

const char* kStatuses[] = {"Selected", "Candidate", "Pruned"};

// Reads the split, refuses missing and infinite values, runs the search through `fbedk` and turns
// its step logs into a status table and a heatmap. The search works on column positions; names
// come back only here.
py::object run_body(const Members& mb, tk::Call& call) {
  py::object self = call.self();
  py::dict inputs = data::selector::inputs(call);
  const double threshold = call.as<double>("threshold");
  py::object ds = self.attr("dataset");
  const data::selector::Split split = data::selector::read(ds, call["dataset"]);
  py::object X = split.X, y = split.y;
  data::selector::refuse_non_finite(X, y, ds.attr("feature_names"), call["dataset"], "feature_select_cit_fourier");
  py::dict skw;
  skw["threshold"] = call["threshold"];
  skw["n_fourier"] = call["n_fourier"];
  skw["n_fourier2"] = call["n_fourier2"];
  skw["n_forwards"] = call["n_forwards"];
  skw["random_state"] = call["random_state"];
  // Called on the object, so an override in a subclass or a replaced member is honoured. Both
  // inputs become float arrays first, as the tests compute in doubles.
  py::object found = self.attr("fbedk")(np().attr("asarray")(X).attr("astype")("float"),
                                        np().attr("asarray")(y).attr("astype")("float"), **skw);
  if (py::len(found) != 2) tk::raise(PyExc_ValueError, "fbedk must return the selection and the step logs.");
  py::sequence pair = py::reinterpret_borrow<py::sequence>(found);
  py::object selection = pair[0], logs = pair[1];
  py::list names = copy_of(ds.attr("feature_names"));
  py::list chosen;
  // Positions are translated in the order of selection, so the first name is the first feature
  // chosen that survived the backward pass.
  for (py::handle j : selection) chosen.append(names[j]);
  py::dict value;
  value["step_logs"] = logs;
  value["selected"] = chosen;

  const std::size_t S = py::len(logs), P = py::len(names);
  py::list status;
  // One row per step and one column per feature, filled through a flat pointer: step 1 of 4
  // features puts feature 2 at 1 * 4 + 2 = 6.
  py::array_t<double> codes({static_cast<py::ssize_t>(S), static_cast<py::ssize_t>(P)});
  double* code = codes.mutable_data();
  std::size_t s = 0;
  for (py::handle rec : logs) {
    auto pv = tk::view<double>(rec["p-value"]);
    std::vector<int> st(P, 2);
    for (std::size_t j = 0; j < P && j < static_cast<std::size_t>(pv.size); ++j)
      st[j] = pv.data[j] <= threshold ? 1 : 2;  // NaN and above: pruned
    // Applied last, so a selected feature shows as such whatever its p-value says, including those
    // selected earlier, whose p-value is NaN in this step. at() raises for a position beyond the
    // features.
    for (py::handle j : rec["selected"]) st.at(j.cast<std::size_t>()) = 0;
    py::list row;
    for (std::size_t j = 0; j < P; ++j) {
      row.append(kStatuses[st[j]]);
      // Selected, Candidate and Pruned become -1, 0 and 1. A step with p-values {0.001, 0.5,
      // 0.002, NaN}, threshold 0.01 and feature 2 selected gives the codes 0, 1, -1, 1.
      code[s * P + j] = st[j] == 0 ? -1.0 : st[j] == 1 ? 0.0 : 1.0;
    }
    status.append(row);
    ++s;
  }
  py::module_ pd = tk::import("pandas");
  py::dict fkw;
  fkw["index"] = pd.attr("RangeIndex")(S);
  fkw["columns"] = names;
  fkw["dtype"] = "object";
  py::object frame = pd.attr("DataFrame")(S ? py::object(status) : py::object(py::list()), **fkw);
  // The chart library and the result class are read from the module at call time, so replacing
  // those attributes changes what is used here.
  py::object chart = mb.m.attr("mc").attr("heatmap")(codes);
  py::dict ykw;
  ykw["data"] = names;
  chart.attr("set_yaxis")(**ykw);
  chart.attr("set_xaxis")("Steps");
  py::dict tkw;
  tkw["precision"] = 4;
  chart.attr("set_tooltip")(**tkw);
  chart.attr("set_title")("Feature Selection (CitFourier)");
  py::object options = chart.attr("render")();
  // The frame was built with steps as rows; the returned table is turned so that each feature is a
  // row. With no steps it still lists every feature and has no columns.
  py::object table = frame.attr("T");
  py::setattr(table.attr("index"), "name", py::str("Names"));
  py::setattr(table.attr("columns"), "name", py::str("Steps"));
  py::dict rkw;
  rkw["key"] = self.attr("key");
  rkw["data"] = ds.attr("name");
  rkw["inputs"] = inputs;
  rkw["table"] = table;
  rkw["value"] = value;
  rkw["options"] = options;
  return mb.m.attr("ValidationResult")(**rkw);
}

const char* kRunDoc =
    "Select the model features that carry the information about the target, by\n"
    "randomized conditional-independence tests inside a forward-backward search with\n"
    "early dropping (FBED-k).\n\n"
    "Parameters\n----------\n"
    "dataset : str, default 'train'\n    The split: 'main', 'train', 'test' or an extra dataset.\n"
    "threshold : float, default 1e-6\n"
    "    A tested feature passes when its p-value is at most the threshold.\n"
    "n_fourier : int, default 25\n    Random Fourier features drawn for the conditioning features.\n"
    "n_fourier2 : int, default 5\n    Random Fourier features drawn for the tested feature and for the target.\n"
    "n_forwards : int, default 2\n    The largest number of forward runs.\n"
    "random_state : int, default 0\n    The seed of every feature map.\n\n"
    "Method\n------\n"
    "Each forward run tests every remaining feature given the features selected so far\n"
    "(without any, by the unconditional test), drops the features that fail for the rest\n"
    "of the run and selects the passing one with the largest statistic; a run that adds\n"
    "nothing ends the forward runs. One backward pass then re-tests each selected feature,\n"
    "the last selected first, given the others, and removes it when its p-value exceeds the\n"
    "threshold. The statistic is the row count times the squared partial cross-covariance\n"
    "of random Fourier features (Gaussian kernels, widths the median distance over the\n"
    "first 500 rows); its p-value comes from a weighted chi-square approximation\n"
    "(momentchi2's lpb4, hbe when lpb4 fails), kept within [0, 1]. A constant feature, or\n"
    "one holding NaN or infinity, gets p-value 1 and is never selected.\n\n"
    "Returns\n-------\n"
    "ValidationResult with key 'data_fs_cit_fourier':\n"
    "value : {'step_logs': one record per change of the selection ('selected', 'p-value',\n"
    "    'statistic', NaN where untested), 'selected': the names, in order of selection}\n"
    "table : the status ('Selected', 'Candidate', 'Pruned') of every feature (rows\n"
    "    'Names') after every step (columns 'Steps', 0 ...)\n"
    "options : the heatmap of the same statuses.";

}  // namespace

PYBIND11_MODULE(cit_fourier, m) {
  m.doc() = "Feature selection by randomized conditional-independence tests.";
  m.attr("np") = tk::import("numpy");
  m.attr("pd") = tk::import("pandas");
  // These attributes are more than a convenience: the bodies read `mc`, `lpb4`, `hbe` and
  // `ValidationResult` back from the module, so renaming one breaks them at call time.
  m.attr("mc") = tk::import("vistrel");
  m.attr("lpb4") = tk::lookup("momentchi2.lpb4");
  m.attr("hbe") = tk::lookup("momentchi2.hbe");
  m.attr("ValidationResult") = tk::lookup("tarsic.utils.results.ValidationResult");
  using tk::arg;
  const auto& analysis = data::find(data::analyses(), "feature_select_cit_fourier");
  tk::Class c(m, "FeatureSelectCitFourier");
  // Shared by the lambdas below, each of which holds a copy of the pointer and so keeps the module
  // and class references alive.
  auto members = std::make_shared<Members>(Members{m, c.ref()});
  c.doc("Selects features by randomized conditional-independence tests on random Fourier features.");
  data::selector::define_init(c, "data_fs_cit_fourier");
  c.def_static("normalize", {arg("x")}, normalize_body,
               "Columns standardised: minus their means, over their deviations (divisor n; 0 counts as 1).");
  c.def_static("random_fourier_features",
               {arg("x"), arg("n_fourier", 25), arg("sigma", 1), arg("random_state", py::none())}, rff_body,
               "sqrt(2) cos(x w^T + b): random Fourier features of a Gaussian kernel of width sigma; w and b\n"
               "are drawn from numpy's default_rng(random_state), w first.");
  c.def_static("rit", {arg("x"), arg("y"), arg("n_fourier2", 5), arg("random_state", 0)},
               [members](tk::Call& call) -> py::object {
                 return rit_of(*members, call["x"], call["y"], call["n_fourier2"], call["random_state"]);
               },
               "Randomized independence test of two variables: (p-value, statistic); (1, 0) for a constant\n"
               "variable or one holding NaN or infinity.");
  c.def_static("cit_fourier",
               {arg("x"), arg("y"), arg("z", py::none()), arg("n_fourier", 25), arg("n_fourier2", 5),
                arg("random_state", 0)},
               [members](tk::Call& call) -> py::object { return cit_of(*members, call); },
               "Randomized conditional-independence test of x and y given z: (p-value, statistic).");
  // The threshold of 0.01 serves direct calls to the search members. `run` takes its defaults from
  // the analysis entry and passes its threshold on explicitly.
  const std::vector<tk::Param> common = {arg("n_fourier", 25), arg("n_fourier2", 5), arg("threshold", 0.01),
                                         arg("random_state", 0)};
  // Puts a member's own parameters in front of the common ones; head is taken by value, so each
  // call builds a fresh list.
  auto with = [&](std::vector<tk::Param> head) {
    head.insert(head.end(), common.begin(), common.end());
    return head;
  };
  const std::vector<tk::Param> tests = {arg("x"), arg("y"), arg("candidates"), arg("selected"),
                                        arg("n_fourier", 25), arg("n_fourier2", 5), arg("random_state", 0)};
  c.def_static("_forward_tests", tests,
               [members](tk::Call& call) -> py::object {
                 // Holds the engine of a call made outside a forward run and frees it on return.
                 // Inside a run it stays empty, since engine_for then uses the run's slot.
                 std::unique_ptr<Engine> own;
                 Engine& engine = engine_for(call["x"], call["y"], call["random_state"], own);
                 const std::size_t p = engine.features_count();
                 const std::vector<std::size_t> cands = positions_of(call["candidates"], p, "candidates");
                 const std::vector<std::size_t> cond = positions_of(call["selected"], p, "selected");
                 py::list out;
                 for (py::object r : engine.test(*members, cands, cond, call.as<std::size_t>("n_fourier"),
                                                 call.as<std::size_t>("n_fourier2")))
                   out.append(r);
                 return out;
               },
               "The hook a forward iteration tests its candidates through: one (p-value, statistic)\n"
               "per column of x in candidates, given the columns in selected (sorted). `forward`\n"
               "always calls it; this one computes the sides the tests share once and each\n"
               "candidate's own side on all cores, the numbers of `_forward_tests_alone`. Replace\n"
               "it by `_forward_tests_alone` for `forward` to call replaced members (`cit_fourier`\n"
               "and the members it calls).");
  c.def_static("_forward_tests_alone", tests,
               [members](tk::Call& call) -> py::object {
                 // test_one does not look at the threshold, so both threshold fields are filled
                 // with 0.
                 Search s{*members,          call["x"],         call["y"], call["n_fourier"], call["n_fourier2"],
                          py::float_(0.0), call["random_state"], 0.0};
                 py::list cond(call["selected"]), out;
                 for (py::handle c : call["candidates"]) out.append(s.test_one(c.cast<std::size_t>(), cond));
                 return out;
               },
               "The plain hook: each candidate tested alone through `cit_fourier`.");
  c.def_static("forward", with({arg("x"), arg("y"), arg("selected")}),
               [members](tk::Call& call) -> py::object { return search_of(*members, call).forward(list_arg(call)); },
               "One forward run with early dropping; appends to `selected` and returns (selected, step_logs).");
  c.def_static("forward_k", with({arg("x"), arg("y"), arg("n_forwards", 2)}),
               [members](tk::Call& call) -> py::object {
                 py::object cls = members->cls_obj();
                 py::list selected, logs;
                 const long runs = call.as<long>("n_forwards");
                 for (long k = 0; k < runs; ++k) {
                   py::dict kw;
                   for (const char* n : {"x", "y", "n_fourier", "n_fourier2", "threshold", "random_state"})
                     kw[n] = call[n];
                   // forward appends to the list it is given. Without the copy both lengths
                   // compared below would belong to one list, and the loop would stop after its
                   // first run.
                   kw["selected"] = copy_of(selected);
                   py::tuple got = cls.attr("forward")(**kw);
                   py::list sel_new = got[0];
                   for (py::handle r : got[1].cast<py::list>()) logs.append(r);
                   // From [2] to [2, 0] the length goes from 1 to 2 and another run follows; an
                   // unchanged length means nothing passed. With n_forwards at 0 the loop is
                   // skipped and the selection is empty.
                   if (py::len(sel_new) == py::len(selected)) break;
                   selected = sel_new;
                 }
                 return py::make_tuple(selected, logs);
               },
               "Up to n_forwards forward runs, each from every column not yet selected.");
  c.def_static("backward", with({arg("x"), arg("y"), arg("selected")}),
               [members](tk::Call& call) -> py::object { return search_of(*members, call).backward(list_arg(call)); },
               "One backward pass, last selected first; removes from `selected` and returns (selected, step_logs).");
  c.def_static("fbedk", with({arg("x"), arg("y"), arg("n_forwards", 2)}),
               [members](tk::Call& call) -> py::object {
                 py::object cls = members->cls_obj();
                 py::dict kw;
                 for (const char* n : {"x", "y", "n_forwards", "n_fourier", "n_fourier2", "threshold", "random_state"})
                   kw[n] = call[n];
                 py::tuple fw = cls.attr("forward_k")(**kw);
                 // backward has no such parameter, so it is taken out before the same arguments
                 // are used again.
                 kw.attr("pop")("n_forwards");
                 kw["selected"] = fw[0];
                 py::tuple bw = cls.attr("backward")(**kw);
                 // The forward records come first and the backward ones after them, so the steps
                 // in the table follow the order of the changes.
                 py::list logs = copy_of(fw[1]);
                 for (py::handle r : bw[1].cast<py::list>()) logs.append(r);
                 return py::make_tuple(bw[0], logs);
               },
               "The whole search: forward_k, then backward; returns (selected, step_logs).");
  // The parameters and defaults come from the shared analysis entry and not from a list here, so a
  // change there reaches this method.
  c.def("run", analysis.params(), [members](tk::Call& call) -> py::object { return run_body(*members, call); },
        kRunDoc);
  c.finish();
}
