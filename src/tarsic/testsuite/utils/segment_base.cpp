// The base of the segment tests: cut the rows of one split by one feature or
// a pair of features, score every segment with the test's score function,
// flag the weak segments and draw them, for one model or several.
//
// Rows are assigned to segments by the numeric core in one pass per feature
// (a counting sort gives every segment its ascending row positions), so the
// cost of a test is one pass over the rows plus one score call per segment.
#include <tarsic_tk/categories.hpp>
#include <tarsic_tk/collector.hpp>
#include <tarsic_tk/columns.hpp>
#include <tarsic_tk/hooks.hpp>
#include <tarsic_tk/kept.hpp>
#include <tarsic_tk/toolkit.hpp>

#include "../records.hpp"
#include "../segment_kernel.hpp"
#include "tarsic/testsuite/utils/segment_base_parts/charts.hpp"
#include "core/parallel.hpp"
#include "core/segment_scores.hpp"
#include "core/segments.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <limits>
#include <string>
#include <vector>

namespace py = pybind11;
namespace tk = tarsic::tk;
namespace core = tarsic::core;
using tarsic::testsuite::records_frame;
using tarsic::testsuite::interval_label;
using tarsic::testsuite::numerical_record;

namespace {

// The module's import path in one constant.
constexpr const char* kModule = "tarsic.testsuite.utils.segment_base";

py::module_ np() { return tk::import("numpy"); }
py::object constant(const char* name) { return tk::import("tarsic.utils.constants").attr(name); }
// Reads one item through Python subscription, so lists, tuples and numpy arrays all work and the
// item keeps its Python type. An index past the end raises whatever the container raises.
py::object item(py::handle seq, py::ssize_t i) { return py::reinterpret_borrow<py::object>(seq)[py::int_(i)]; }
py::object nan() { return py::float_(std::numeric_limits<double>::quiet_NaN()); }

// The result carries only a raw pointer, a stride and a length. The column it was made from must
// therefore stay in scope for as long as the view is read, above all inside the blocks that run
// without the interpreter lock.
core::Strided strided(const tk::Column& c) {
  return core::Strided{c.data, static_cast<std::ptrdiff_t>(c.stride), static_cast<std::size_t>(c.size)};
}

// ------------------------------------------------------------------ labels

// ------------------------------------------------------------------ cutting

// One feature cut into segments: every row's segment (-1 for none), the
// number of segments and their labels.
struct Cut {
  // One entry per row of X. This member is moved out once the groups exist, so its size is what
  // tells a caller whether codes are still held.
  std::vector<int32_t> codes;
  int k = 0;
  py::list ticks;
  // Holds one more value than there are segments: segment s runs from edges[s] to edges[s + 1]. A
  // categorical cut leaves it empty.
  std::vector<double> edges;  // numerical features
};

// The segments and labels of numeric edges, without the rows' codes.
Cut numerical_segments(py::handle edges_obj, core::Cutter* cutter) {
  // Builds the cutter and the labels together so that both come from the same edge values. Edges
  // 0, 10, 20 with two segments label (0, 10) and (10, 20), and only the last label is made with
  // the closing flag set. No row is read here, which lets a cut made ahead be labelled without
  // cutting again.
  Cut cut;
  tk::Column e = tk::vector(edges_obj);
  // The edges are copied into the cut, so they outlive the column view and can later be compared
  // by value with those of a cut made ahead.
  cut.edges.assign(e.data, e.data + e.size);
  *cutter = core::Cutter::numeric(cut.edges);
  cut.k = cutter->segments();
  for (int s = 0; s < cut.k; ++s)
    cut.ticks.append(interval_label(cut.edges[s], cut.edges[s + 1], s == cut.k - 1));
  return cut;
}

Cut cut_numerical(const py::array& X, py::ssize_t j, py::handle edges_obj) {
  // The full cut of one feature: labels first, then one code per row. The edges are turned into a
  // cutter while Python objects may still be touched, because the cutting itself runs without the
  // interpreter lock.
  core::Cutter cutter;
  Cut cut = numerical_segments(edges_obj, &cutter);
  tk::Column col = tk::column(X, j);
  // The core writes through the raw pointer of this vector and cannot grow it, so it needs its
  // final length, one code per row, before the call.
  cut.codes.resize(static_cast<std::size_t>(col.size));
  {
    // Only C++ values and raw pointers are used in this block. The column is declared outside it
    // and so outlives the read.
    py::gil_scoped_release nogil;
    core::cut_columns({strided(col)}, {cutter}, {cut.codes.data()}, core::thread_budget());
  }
  return cut;
}

bool is_real_number(py::handle v) {
  // Decides whether categories may be compared as doubles. Python bools and ints count, as do
  // numpy integer and floating scalars, while complex ones do not. A numpy bool is not a numpy
  // number, so a single one in the list sends the whole feature down the object path of
  // category_codes.
  if (py::isinstance<py::bool_>(v) || py::isinstance<py::int_>(v) || py::isinstance<py::float_>(v)) return true;
  return py::isinstance(v, np().attr("number")) && !py::isinstance(v, np().attr("complexfloating"));
}

bool is_nan_value(py::handle v) {
  // The type test comes first, so the cast to double is never tried on strings or None. None is
  // not NaN here and stays a category that rows can match.
  return (py::isinstance<py::float_>(v) || py::isinstance(v, np().attr("floating"))) &&
         std::isnan(v.cast<double>());
}

// Category positions of every row. `later_wins` picks the last position of
// a category listed twice. A value without a category gets -1, or raises
// KeyError naming it when `strict`.
std::vector<int32_t> category_codes(const py::array& X, py::ssize_t j, const py::list& cats,
                                    bool later_wins, bool strict) {
  // Two ways lead to the same codes. If the column is numeric and every category is a real number,
  // the core compares doubles; otherwise pandas hashes the values as Python objects. One text
  // category among numbers is enough to choose the second way.
  const char kind = X.dtype().kind();
  bool numeric = kind == 'f' || kind == 'i' || kind == 'u' || kind == 'b';
  for (auto c : cats) numeric = numeric && is_real_number(c);
  const std::size_t n = static_cast<std::size_t>(X.shape(0));
  // Every row starts without a segment, and later steps write only the rows that match. A row
  // nobody touches therefore stays at -1, which is what the strict checks look for.
  std::vector<int32_t> codes(n, -1);
  if (numeric) {
    std::vector<double> values;
    for (auto c : cats) values.push_back(c.cast<double>());
    core::Cutter cutter = core::Cutter::categorical(values, later_wins);
    tk::Column col = tk::column(X, j);
    core::Strided x = strided(col);
    {
      py::gil_scoped_release nogil;
      cutter.codes(x, codes.data());
    }
    if (strict)
      for (std::size_t i = 0; i < n; ++i)
        if (codes[i] < 0) {
          // The first row without a category, in row order, stops the cut. On this path the error
          // carries the value as a Python float, so an integer 3 is reported as 3.0.
          PyErr_SetObject(PyExc_KeyError, py::float_(x[i]).ptr());
          throw py::error_already_set();
        }
    return codes;
  }
  // values compared as Python compares them, NaN equal to nothing; the column is
  // coded once by pandas' hashing, never row by row
  py::list keep_pos, keep_vals;
  // Dropping NaN categories shifts the positions of those after them, so keep_pos remembers where
  // each kept value stood. For 'a', NaN, 'b', 'a' it holds 0, 2, 3. With the first listing
  // winning, 'a' maps to 0 and 'b' to 2; with the last winning, 'b' maps to 2 and 'a' to 3.
  for (py::ssize_t i = 0; i < static_cast<py::ssize_t>(cats.size()); ++i) {
    py::object c = cats[i];
    if (is_nan_value(c)) continue;
    keep_pos.append(py::int_(i));
    keep_vals.append(c);
  }
  py::object col = X[py::make_tuple(py::slice(py::none(), py::none(), py::none()), j)];
  // Object dtype makes pandas match the values as Python objects rather than through a common type
  // that numpy would choose for them.
  py::object values = np().attr("asarray")(col, py::arg("dtype") = "object");
  if (py::len(keep_vals) > 0) {
    py::object index = tk::lookup("pandas.Index")(keep_vals, py::arg("dtype") = "object");
    // get_indexer refuses an index with repeated values, so each category must be cut down to one
    // listing first. Which listing survives is decided here, and this is the only place where
    // later_wins acts on the object path.
    py::object chosen = np().attr("flatnonzero")(
        np().attr("logical_not")(index.attr("duplicated")(py::arg("keep") = later_wins ? "last" : "first")));
    // Stays None when the lookup fails on unhashable values. The mapping is then skipped, all
    // codes remain -1, and a strict call goes on to raise KeyError for the first row.
    py::object found = py::none();
    try {
      found = index[chosen].attr("get_indexer")(values);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_TypeError)) throw;  // unhashable values: none of them is a category
    }
    if (!found.is_none()) {
      auto c = tk::view<int64_t>(found);
      auto f = tk::view<int64_t>(chosen);
      // Translates twice: from a position among the chosen categories to one among the kept ones,
      // then to one in the caller's full list. Doing it once per category leaves a single array
      // read per row in the loop below.
      std::vector<int32_t> where(static_cast<std::size_t>(f.size));
      for (py::ssize_t i = 0; i < f.size; ++i)
        where[static_cast<std::size_t>(i)] = py::int_(keep_pos[static_cast<std::size_t>(f.data[i])]).cast<int32_t>();
      for (py::ssize_t i = 0; i < c.size; ++i)
        if (c.data[i] >= 0) codes[static_cast<std::size_t>(i)] = where[static_cast<std::size_t>(c.data[i])];
    }
  }
  if (strict)
    for (std::size_t r = 0; r < n; ++r)
      if (codes[r] < 0) {
        // Unlike the numeric path, the error carries the row's own Python object, so a text value
        // is named as it stands in the data.
        PyErr_SetObject(PyExc_KeyError, py::object(values[py::int_(r)]).ptr());
        throw py::error_already_set();
      }
  return codes;
}

// ------------------------------------------------------------------ cuts made ahead

// The numerical features of one split cut together ahead of their `_run`
// calls, while a caller holds the capsule `_segment_cuts` returns: the table is
// read once for all of them instead of once per feature, and a score function
// with a native kernel scores every feature's segments on the worker threads.
// A feature's `_eval_1D_numerical` takes its cut only for the very X object,
// the very edges (equal values) and, for the scores, the very score function.
struct AheadFeature {
  // The edges are held both as the caller's object and, in `edges`, as copied numbers. The object
  // gives the identity test, and the numbers reveal that the same object was changed in place
  // after the cut was made.
  py::object name, edges_obj;
  py::ssize_t j = 0;
  std::vector<double> edges;
  core::GroupedCut cut;
  // Set when a set that is not shared hands out this cut. The receiver moves the groups away, so
  // the entry must not match a second time.
  bool taken = false;
};

// A shared set serves every evaluation of its X and edges while it lives
// (several models scored on one cut), not just the first.
struct Ahead {
  // Holding references keeps both objects alive as long as the set. This is what makes the
  // identity tests sound: no new matrix or function can appear at the same address while the set
  // exists.
  py::object X, score_func;
  bool shared = false;
  std::vector<AheadFeature> features;
};

// The list of open sets does not own them. Each set is freed by the destructor of its capsule,
// which first takes the pointer out of this list.
std::vector<Ahead*>& ahead_cuts() {
  static std::vector<Ahead*> open;
  return open;
}

// Python objects are read first: edges, cutters and column views. The rows are then cut and
// grouped without the interpreter lock, by one of two routes, and only a finished set is put on
// the list that ahead_cut searches. The same function serves the free function and the
// `_cut_ahead` hook, and it reads neither `self` nor the extra keywords of the latter.
py::object segment_cuts(tk::Call& call) {
  py::object X_obj = call["X"], bins = call["bins_dict"], score_func = call["score_func"];
  py::array X = tk::as_matrix(X_obj);
  // Until the set is complete this pointer owns it, so an error on the way, such as unordered
  // edges or a missing feature, frees it and leaves nothing on the open list.
  auto ahead = std::make_unique<Ahead>();
  // Keeps the object the caller passed, not the matrix made from it, because ahead_cut later
  // compares it by identity with the X of the evaluation.
  ahead->X = X_obj;
  ahead->score_func = score_func;
  ahead->shared = call["shared"].cast<bool>();
  py::list features(call["features"]), idx(call["features_idx"]);
  // The two lists are walked by one index below, so a name without its column position has to be
  // refused before the loop.
  if (features.size() != idx.size()) tk::raise(PyExc_ValueError, "features and features_idx differ in length");
  std::vector<tk::Column> kept;
  std::vector<core::Strided> columns;
  std::vector<core::Cutter> cutters;
  for (std::size_t f = 0; f < features.size(); ++f) {
    AheadFeature a;
    a.name = features[f];
    a.j = py::int_(idx[f]).cast<py::ssize_t>();
    a.edges_obj = bins[a.name];
    // The numbers are copied now, so a later change to the caller's edges cannot alter what this
    // cut is known to have used.
    tk::Column e = tk::vector(a.edges_obj);
    a.edges.assign(e.data, e.data + e.size);
    cutters.push_back(core::Cutter::numeric(a.edges));  // unordered edges raise here, as the cut would
    // The strided views hold bare pointers into these columns. `kept` therefore has to live until
    // the cutting is done, and not merely until the end of one pass of the loop.
    kept.push_back(tk::column(X, a.j));
    columns.push_back(strided(kept.back()));
    ahead->features.push_back(std::move(a));
  }
  // A null kernel is normal: the features are then cut and grouped but no scores are held, and the
  // evaluation scores the segments through its hook.
  const tarsic::testsuite::SegmentKernel* kernel = tarsic::testsuite::segment_kernel(score_func);
  core::CutScore score;
  // Binds the kernel's context to the plain signature that the core calls. It may run without the
  // interpreter lock, so it touches no Python object.
  if (kernel)
    score = [kernel](const int32_t* codes, std::size_t n, int k, double* out) {
      kernel->score(kernel->ctx, codes, n, k, out);
    };
  const std::size_t n = static_cast<std::size_t>(X.shape(0));
  // The kernel's mean values are indexed by row, so they are usable only if they were prepared for
  // exactly as many rows as X has. If the numbers differ, the kernel's general score function is
  // used instead.
  const bool means = kernel && kernel->mean_values && kernel->mean_rows == n;
  // The joint route produces groups and, at most, means. A kernel without usable means needs int32
  // codes and takes the other route. So does the whole set when a single feature has more than
  // kByteSegments segments, since all features go through one call.
  bool bytes = !kernel || means;
  for (const core::Cutter& c : cutters) bytes = bytes && c.segments() <= core::kByteSegments;
  if (bytes) {
    // a kernel's mean scores are gathered as the rows are placed
    py::gil_scoped_release nogil;
    // Null pointers in place of the mean values ask for the groups alone, which is the case when
    // there is no kernel.
    std::vector<core::GroupedCut> grouped = core::cut_groups(
        columns, cutters, means ? kernel->mean_values : nullptr, means ? kernel->mean_weights : nullptr,
        core::thread_budget());
    for (std::size_t f = 0; f < grouped.size(); ++f) ahead->features[f].cut = std::move(grouped[f]);
  } else {
    py::gil_scoped_release nogil;
    const std::size_t workers = core::thread_budget();
    // a few features at a time: the codes of all of them never live at once
    const std::size_t chunk = std::max<std::size_t>(workers, 8);
    std::vector<int32_t, core::LargeAllocator<int32_t>> codes;  // every code is written by the cut
    for (std::size_t f0 = 0; f0 < columns.size(); f0 += chunk) {
      const std::size_t f1 = std::min(columns.size(), f0 + chunk);
      // The buffer is reused from chunk to chunk. It must get its size before the pointers below
      // are taken, because a resize may move it.
      codes.resize((f1 - f0) * n);
      std::vector<core::Strided> cols(columns.begin() + f0, columns.begin() + f1);
      std::vector<core::Cutter> cuts(cutters.begin() + f0, cutters.begin() + f1);
      std::vector<int32_t*> out;
      std::vector<const int32_t*> in;
      std::vector<int> ks;
      for (std::size_t f = f0; f < f1; ++f) {
        // Each feature gets its own run of n codes. With f0 = 8, feature 10 and 1000 rows, its run
        // starts at 2000. `in` receives the same pointers, since the grouping reads exactly what
        // the cut writes.
        out.push_back(codes.data() + (f - f0) * n);
        in.push_back(out.back());
        ks.push_back(cutters[f].segments());
      }
      // Has to finish before the grouping below, which reads these codes.
      core::cut_columns(cols, cuts, out, workers);
      // a kernel's mean scores are gathered as the rows are counted
      std::vector<core::GroupedCut> grouped =
          means ? core::group_cuts(in, n, ks, kernel->mean_values, kernel->mean_weights, workers)
                : core::group_cuts(in, n, ks, kernel ? &score : nullptr, workers);
      // The results are numbered from the start of the chunk and the features from the start of
      // the set, hence the difference in the index.
      for (std::size_t f = f0; f < f1; ++f) ahead->features[f].cut = std::move(grouped[f - f0]);
    }
  }
  // From here the capsule's destructor is responsible for freeing the set.
  Ahead* raw = ahead.release();
  ahead_cuts().push_back(raw);
  // The lifetime of the returned capsule is the lifetime of the cuts. The name given here and the
  // one used to read the pointer back must be equal, or Python returns no pointer.
  py::capsule cap(raw, "tarsic.testsuite.SegmentCuts", [](PyObject* c) {
    auto* a = static_cast<Ahead*>(PyCapsule_GetPointer(c, "tarsic.testsuite.SegmentCuts"));
    auto& open = ahead_cuts();
    // The set leaves the open list before it is deleted, so a later search cannot meet a freed
    // pointer.
    open.erase(std::remove(open.begin(), open.end(), a), open.end());
    delete a;
  });
  return std::move(cap);
}

// The cut made ahead for this X, feature and edges: once, or every time from
// a shared set; null when none.
AheadFeature* ahead_cut(py::handle X, py::handle feature, py::ssize_t j, py::handle edges_obj,
                        const std::vector<double>& edges, Ahead** owner) {
  // The newest set is searched first, so where two open sets fit the same X and edges, the one
  // made last answers.
  for (auto it = ahead_cuts().rbegin(); it != ahead_cuts().rend(); ++it) {
    // Identity and not equality: an equal copy of X does not match. This costs no comparison of
    // the data, and a caller that converts or copies X between the two calls simply gets a fresh
    // cut.
    if (!(*it)->X.is(X)) continue;
    // Cheap tests run first and the Python comparison of names last. Comparing the edge values as
    // well as the object catches a change in place: a cut made with 0, 1, 2 is not used once the
    // same array reads 0, 1, 3.
    for (AheadFeature& a : (*it)->features)
      if (!a.taken && a.j == j && a.edges_obj.is(edges_obj) && a.edges == edges &&
          a.name.equal(py::reinterpret_borrow<py::object>(feature))) {
        // An unshared entry is used up by this call. A shared one stays open, which obliges the
        // caller to copy its groups instead of moving them.
        a.taken = !(*it)->shared;
        *owner = *it;
        // Points into the set's own vector, so it is valid only while the capsule lives. The owner
        // is returned beside it because sharing and the score function are recorded there.
        return &a;
      }
  }
  // Not an error: the caller cuts the feature itself.
  return nullptr;
}

// The rows of every segment, their positions held by one integer array that
// every segment's positions view (no copy of the rows).
struct SegmentRows {
  // After construction only the offsets are of use here. The row positions have been moved into
  // `order`, and they must be read from there.
  core::Groups groups;
  py::array_t<int64_t> order;

  explicit SegmentRows(core::Groups g) : groups(std::move(g)) {
    order = tk::owned_array(std::move(groups.order));
  }
  // The ascending row positions of segment s, as an integer array.
  py::array_t<int64_t> positions(std::size_t s) const {
    // With offsets 0, 3, 3, 5, segment 0 has three rows, segment 1 none and segment 2 two.
    const int64_t begin = groups.offsets[s], end = groups.offsets[s + 1];
    // Passing `order` as the base makes the result a view and gives it a reference to the buffer,
    // so a segment's positions remain valid after this struct is gone, for example in the rows
    // handed back to Python.
    return py::array_t<int64_t>(static_cast<py::ssize_t>(end - begin), order.data() + begin, order);
  }
};

// (count, score) of one segment through the test object's per-segment
// method, the building block of the plain hook.
py::tuple evaluate(py::handle self, py::handle score_func, py::handle sample_idx, const py::dict& extra) {
  // The extra keywords go into a fresh dict, which leaves the caller's untouched. The two named
  // arguments are set after them and so take precedence. The call goes through the object, so a
  // subclass's `_evaluate_segment` is the one that runs.
  py::dict kw;
  for (auto kv : extra) kw[kv.first] = kv.second;
  kw["score_func"] = score_func;
  kw["sample_idx"] = sample_idx;
  return self.attr("_evaluate_segment")(**kw);
}

// Scores a cut made ahead already holds, offered to the batch hook while the
// framework's call of the hook lasts: for the very list of segments, scored
// by the very score function.
tk::Offers<const std::vector<double>> ready_scores;

// The (count, score) of every segment from the test's hook, which the
// framework always calls: the plain loop, or a class's batch.
std::vector<py::tuple> hook_scores(py::handle self, py::handle score_func, const py::list& sample_ids, py::object codes,
                                   const py::dict& extra, const std::vector<double>* ready = nullptr) {
  // The offer is keyed by the addresses of this very list and function and ends with the scope,
  // also when the hook throws. A hook that passes on a rebuilt list gets no ready scores and has
  // to compute them. A null `ready` offers nothing to use.
  const tk::Offers<const std::vector<double>>::Scope scope(ready_scores, {sample_ids.ptr(), score_func.ptr()}, ready);
  py::dict kw;
  for (auto kv : extra) kw[kv.first] = kv.second;
  kw["score_func"] = score_func;
  kw["sample_ids"] = sample_ids;
  kw["codes"] = codes;
  py::object out = self.attr("_evaluate_segments")(**kw);
  std::vector<py::tuple> pairs;
  // Each result is turned into a tuple, so a hook may give its pairs as lists too.
  for (auto p : out) pairs.push_back(py::tuple(py::reinterpret_borrow<py::object>(p)));
  // The callers index the pairs by segment number without further checks, so a hook that skips a
  // segment or adds one has to be stopped here.
  if (pairs.size() != sample_ids.size())
    tk::raise(PyExc_ValueError, "_evaluate_segments gave " + std::to_string(pairs.size()) + " (count, score) pairs for " +
                                    std::to_string(sample_ids.size()) + " segments.");
  return pairs;
}

py::list plain_loop(py::handle self, py::handle score_func, const py::list& sample_ids, const py::dict& extra) {
  // The order of the results is the order of sample_ids, which hook_scores and the row loops rely
  // on to match scores with segments.
  py::list out;
  for (auto idx : sample_ids) out.append(evaluate(self, score_func, idx, extra));
  return out;
}

// The plain hook: each segment scored alone by `_evaluate_segment`.
py::object evaluate_segments(tk::Call& call) {
  return plain_loop(call.self(), call["score_func"], py::list(call["sample_ids"]), call["score_func_kwargs"]);
}

// The package's batch: the scores of all segments from one call of the score
// function's own `_score_segments` over the rows' codes (or the scores a cut
// made ahead holds), when it offers it and takes no extra keywords; else the
// plain loop.
py::object batch_evaluate_segments(tk::Call& call) {
  py::object self = call.self(), score_func = call["score_func"], codes = call["codes"];
  // For an argument that is already a list this is the same Python object, not a copy. The address
  // lookup below depends on that.
  py::list ids(call["sample_ids"]);
  py::dict extra = call["score_func_kwargs"];
  const py::ssize_t k = static_cast<py::ssize_t>(ids.size());
  std::vector<double> scores;
  // Extra keywords can change what a score means, and neither the held scores nor
  // `_score_segments` receives them. Any such keyword therefore leads straight to the plain loop.
  if (extra.empty()) {
    const std::vector<double>* ready = ready_scores.find({ids.ptr(), score_func.ptr()});
    // Held scores are taken only if there is one for each segment. They come before
    // `_score_segments`, so a feature that was scored ahead is not scored again.
    if (ready && ready->size() == ids.size()) scores = *ready;
    // Codes are None where a category is listed twice, and also for a cut made ahead whose codes
    // were not formed again. Without them only held scores or the plain loop remain.
    if (scores.empty() && !codes.is_none() && py::hasattr(score_func, "_score_segments")) {
      py::array_t<double> v(score_func.attr("_score_segments")(codes, k));
      // A result of the wrong length is ignored rather than raised: `scores` stays empty and the
      // plain loop takes over.
      if (v.size() == k) scores.assign(v.data(), v.data() + k);
    }
  }
  // An empty vector means that no batch score was found. With no segments at all it is also empty,
  // but then the right answer is an empty list, hence the test of k.
  if (scores.empty() && k > 0) return plain_loop(self, score_func, ids, extra);
  py::list out;
  // The count comes from the segment's positions, not from the score function, so it agrees with
  // the Sample_ID stored in the row.
  for (py::ssize_t s = 0; s < k; ++s) out.append(py::make_tuple(py::len(ids[s]), py::float_(scores[s])));
  return out;
}

py::object title(py::handle self, py::handle name) {
  // A title given by the caller wins; otherwise the test's own `name` heads the chart.
  return name.is_none() ? py::reinterpret_borrow<py::object>(self).attr("name")
                        : py::reinterpret_borrow<py::object>(name);
}

py::array float_array(const py::list& values) {
  // The dtype is stated so that integer scores, or an empty list, still reach the chart hooks as
  // float64.
  return np().attr("array")(values, py::arg("dtype") = "float64");
}

// ------------------------------------------------------------------ charts

namespace charts = tarsic::testsuite::segment_charts;

charts::Segments segments_of(tk::Call& call) {
  // The values are filled in by position, so their order here has to follow the order of the
  // struct's fields. All four one-feature chart hooks use it, which is why those hooks must keep
  // these parameter names.
  return charts::Segments{call["ticks"], call["counts"], call["feature_name"], call["name"], call["threshold"],
                          call["metric"]};
}

py::object visualize_1d_numerical(tk::Call& call) {
  return charts::numerical(call["scores"], segments_of(call), call.as<long>("grid_size"));
}

py::object visualize_1d_categorical(tk::Call& call) {
  return charts::categorical(call["scores"], segments_of(call));
}

py::object visualize_1d_numerical_multi(tk::Call& call) {
  return charts::numerical_multi(call["scores"], call["labels"], segments_of(call), call.as<long>("grid_size"));
}

py::object visualize_1d_categorical_multi(tk::Call& call) {
  return charts::categorical_multi(call["scores"], call["labels"], segments_of(call));
}

py::object visualize_2d(tk::Call& call) {
  py::object metric = call["metric"];
  // A missing metric is written out as the word None, because a null object cannot be cast to a
  // string. A name N and the metric AUC give "N with Metric AUC".
  const std::string title = py::str(call["name"]).cast<std::string>() + " with Metric " +
                            (metric.is_none() ? std::string("None") : metric.cast<std::string>());
  return charts::heat_map(call["scores"], call["ticks"], call["counts"], call["feature_names"], py::str(title),
                          call["map_range"]);
}

// ------------------------------------------------------------------ evaluations

py::object evaluate_segment(tk::Call& call) {
  py::object sample_idx = call["sample_idx"];
  const py::ssize_t count = py::len(sample_idx);
  // NaN is the score of an empty segment. The score function is not called for one, so it need not
  // handle an empty selection of rows.
  py::object score = nan();
  if (count > 0) score = call["score_func"](sample_idx, **py::dict(call["score_func_kwargs"]));
  return py::make_tuple(count, score);
}

// Labels the edges, gets the row groups either from a cut made ahead or by cutting now, has the
// segments scored through the hook, and builds one record per segment. Both sources end in the
// same groups `g`, so everything after the inner block is common to them.
py::object eval_1d_numerical(tk::Call& call) {
  py::object self = call.self();
  py::array X = tk::as_matrix(call["X"]);
  py::object feature = item(call["features"], 0);
  const py::ssize_t j = item(call["features_idx"], 0).cast<py::ssize_t>();
  py::object edges_obj = call["bins_dict"][feature];
  py::dict extra = call["score_func_kwargs"];
  Cut cut;
  core::Groups g;
  // This local pointer hides the file-level offer of the same name. It stays null unless the cut
  // made ahead has scores for this very score function, and hook_scores turns it into the offer.
  const std::vector<double>* ready_scores = nullptr;
  // A copy that lives to the end of this function, so the pointer passed to the hook does not
  // depend on how long the set made ahead stays open.
  std::vector<double> held_scores;
  {
    core::Cutter cutter;
    // Comes before the search because ahead_cut compares these edge values with those used ahead.
    // On a match the result is used as it is, and only the row codes are missing from it.
    Cut made = numerical_segments(edges_obj, &cutter);
    Ahead* owner = nullptr;
    AheadFeature* ready = ahead_cut(call["X"], feature, j, edges_obj, made.edges, &owner);
    if (ready) {
      cut = std::move(made);
      // a shared cut serves the later tests too: its groups are copied, not taken
      g = owner->shared ? ready->cut.groups : std::move(ready->cut.groups);
      // Groups depend only on X and the edges, but scores belong to one function. A shared set may
      // be met by several score functions, and those other than its own take the groups and are
      // scored anew.
      const bool scored = !ready->cut.scores.empty() && owner->score_func.is(call["score_func"]);
      if (scored) {
        held_scores = ready->cut.scores;
        ready_scores = &held_scores;
      } else if (py::hasattr(call["score_func"], "_score_segments")) {  // the codes again, from the groups
        // Rebuilds the codes by walking the groups, which costs one write per grouped row and no
        // search in the edges. With offsets 0, 2, 3 and order 0, 2, 1, rows 0 and 2 get code 0 and
        // row 1 gets code 1. A row in no group keeps -1. This is done only where `_score_segments`
        // could use them.
        cut.codes.assign(static_cast<std::size_t>(X.shape(0)), -1);
        for (int s = 0; s < cut.k; ++s)
          for (int64_t r = g.offsets[s]; r < g.offsets[s + 1]; ++r) cut.codes[static_cast<std::size_t>(g.order[r])] = s;
      }
    } else {
      cut = cut_numerical(X, j, edges_obj);
      g = core::group_rows(cut.codes.data(), cut.codes.size(), cut.k);
    }
  }
  // Takes over the row order, so `g` must not be read after this line.
  const SegmentRows rows_of(std::move(g));
  py::list sample_ids;
  for (int s = 0; s < cut.k; ++s) sample_ids.append(rows_of.positions(static_cast<std::size_t>(s)));
  // a cut made ahead holds the codes only where they were formed again
  const bool coded = cut.codes.size() == static_cast<std::size_t>(X.shape(0));
  // The codes move into the array without a copy. The labels and the segment count stay in `cut`
  // and are still needed below.
  py::object codes = coded ? py::object(tk::owned_array(std::move(cut.codes))) : py::object(py::none());
  const std::vector<py::tuple> scored = hook_scores(self, call["score_func"], sample_ids, codes, extra, ready_scores);
  py::object metric = call["metric"], threshold = call["threshold"], dataset = call["dataset"];
  py::object numerical = constant("NUMERICAL");
  py::list rows, scores, counts;
  // Segment s takes label s, pair s and the edges s and s + 1. The edges are read from the
  // caller's object rather than from the copied doubles, so the record keeps their original type.
  for (int s = 0; s < cut.k; ++s) {
    py::object sample_idx = sample_ids[static_cast<std::size_t>(s)];
    const py::tuple& cs = scored[static_cast<std::size_t>(s)];
    rows.append(numerical_record(feature, cut.ticks[static_cast<std::size_t>(s)], cs[0], metric, cs[1], sample_idx,
                                 dataset, item(edges_obj, s), item(edges_obj, s + 1), threshold, numerical));
    scores.append(cs[1]);
    counts.append(cs[0]);
  }
  // Called through the object with keywords, so a subclass can replace the chart alone, provided
  // that it keeps the parameter names.
  py::object options = self.attr("_visualize_1D_numerical")(
      py::arg("scores") = float_array(scores), py::arg("ticks") = np().attr("array")(cut.ticks, py::arg("dtype") = "str"),
      py::arg("counts") = np().attr("array")(counts, py::arg("dtype") = "int64"), py::arg("threshold") = threshold,
      py::arg("feature_name") = feature, py::arg("name") = title(self, call["name"]), py::arg("metric") = metric);
  return py::make_tuple(rows, options);
}

// Each row is coded once, but a category that is listed twice must still show its rows both times.
// The cut therefore codes rows by first listing, and `canonical` then points every listing to the
// segment that holds its rows. A value outside the categories belongs to no segment and raises
// nothing here.
py::object eval_1d_categorical(tk::Call& call) {
  py::object self = call.self();
  py::array X = tk::as_matrix(call["X"]);
  py::object feature = item(call["features"], 0);
  const py::ssize_t j = item(call["features_idx"], 0).cast<py::ssize_t>();
  py::list cats(call["bins_dict"][feature]);
  const int k = static_cast<int>(cats.size());
  // rows of a category listed twice belong to both of its segments
  std::vector<int32_t> codes = category_codes(X, j, cats, false, false);
  const SegmentRows rows_of(core::group_rows(codes.data(), codes.size(), k));
  // Maps each listing to the first listing of the same category. For 'a', 'b', 'a' it becomes 0,
  // 1, 0, so segment 2 repeats the rows of segment 0.
  std::vector<int32_t> canonical(static_cast<std::size_t>(k), -1);
  {
    // The categories themselves are laid out as a table of one column and coded like data. Object
    // dtype sends them down the hashing path, where NaN equals nothing, so a NaN category keeps
    // -1.
    py::array one = np().attr("array")(cats, py::arg("dtype") = "object").attr("reshape")(-1, 1);
    std::vector<int32_t> own = category_codes(one, 0, cats, false, false);
    for (int s = 0; s < k; ++s) canonical[static_cast<std::size_t>(s)] = own[static_cast<std::size_t>(s)];
  }

  py::dict extra = call["score_func_kwargs"];
  py::object metric = call["metric"], threshold = call["threshold"], dataset = call["dataset"];
  py::list rows, scores, counts, ticks, sample_ids;
  for (int s = 0; s < k; ++s) {
    const int32_t c = canonical[static_cast<std::size_t>(s)];
    // A listing with no canonical position gets an empty integer array. Its count is then 0, and
    // `_evaluate_segment` gives it NaN.
    sample_ids.append(c < 0 ? py::object(tk::to_numpy(std::vector<int64_t>()))
                            : py::object(rows_of.positions(static_cast<std::size_t>(c))));
  }
  // a category listed twice puts its rows in two segments: no codes
  const std::vector<py::tuple> scored = hook_scores(self, call["score_func"], sample_ids, py::none(), extra);
  for (int s = 0; s < k; ++s) {
    py::object cat = cats[static_cast<std::size_t>(s)];
    py::object sample_idx = sample_ids[static_cast<std::size_t>(s)];
    const py::tuple& cs = scored[static_cast<std::size_t>(s)];
    py::dict info;
    info[feature] = cat;
    // The keys are set in the order in which the record should show them. The score stands under
    // the metric's own name, which is also the key that the flagging and sorting steps look up.
    py::dict row;
    row["Feature"] = feature;
    // The record keeps the category object itself; text is made only for the chart labels.
    row["Segment"] = cat;
    row["Size"] = cs[0];
    row[metric] = cs[1];
    row["Sample_ID"] = sample_idx;
    row["Sample_Dataset"] = dataset;
    row["Segment_Info"] = info;
    row["Threshold"] = threshold;
    rows.append(row);
    scores.append(cs[1]);
    counts.append(cs[0]);
    ticks.append(py::str(cat));
  }
  // the chart names the categories that codes stand for
  ticks = tk::level_labels(self.attr("dataset"), feature, cats, ticks);
  py::object options = self.attr("_visualize_1D_categorical")(
      py::arg("scores") = float_array(scores), py::arg("ticks") = np().attr("array")(ticks, py::arg("dtype") = "str"),
      py::arg("counts") = np().attr("array")(counts, py::arg("dtype") = "int64"), py::arg("threshold") = threshold,
      py::arg("feature_name") = feature, py::arg("name") = title(self, call["name"]), py::arg("metric") = metric);
  return py::make_tuple(rows, options);
}

// One feature of a pair: its cut and, per segment, its entry of the segment
// information.
struct PairSide {
  Cut cut;
  bool categorical = false;
  // Holds the feature's entry of bins_dict for either type: edges for a numerical feature, the
  // categories for a categorical one. Code that reads it must look at `categorical` first.
  py::object edges;
};

PairSide cut_side(py::handle self, const py::array& X, py::handle feature, py::ssize_t j, py::handle bins) {
  PairSide side;
  // The type is found by position, so j has to be the feature's place in the dataset's feature
  // order as well as its column in X.
  py::object type = item(py::reinterpret_borrow<py::object>(self).attr("dataset").attr("feature_types"), j);
  py::object entry = py::reinterpret_borrow<py::object>(bins)[feature];
  if (type.equal(constant("CATEGORICAL"))) {
    side.categorical = true;
    py::list cats(entry);
    // Stricter than the one-feature cut: a value outside the categories raises KeyError, and the
    // last listing of a repeated category wins. For 'a', 'b', 'a' all rows of 'a' go to segment 2
    // and segment 0 stays empty, because a row can lie in only one cell of the grid.
    side.cut.codes = category_codes(X, j, cats, true, true);
    side.cut.k = static_cast<int>(cats.size());
    side.cut.ticks = py::list(np().attr("asarray")(entry).attr("astype")("str"));
    side.edges = entry;  // the categories
    return side;
  }
  if (type.equal(constant("NUMERICAL"))) {
    side.edges = entry;
    side.cut = cut_numerical(X, j, entry);
    return side;
  }
  tk::raise(PyExc_ValueError, "Feature " + py::str(feature).cast<std::string>() + " has the type " +
                                  py::str(type).cast<std::string>() +
                                  "; segments are cut by numerical and categorical features only.");
}

py::dict side_info(const PairSide& side, int s) {
  py::dict d;
  if (side.categorical) {
    d["type"] = constant("CATEGORICAL");
    // A categorical side stores the segment's position, not the category; the category's text is
    // in the Segment1 or Segment2 entry of the same row.
    d["value"] = s;
  } else {
    d["type"] = constant("NUMERICAL");
    d["lower"] = item(side.edges, s);
    d["upper"] = item(side.edges, s + 1);
  }
  return d;
}

py::array marginal_counts(const Cut& cut) {
  py::array_t<double> out(cut.k);
  double* o = out.mutable_data();
  // Counts the rows of one feature's segments regardless of the other feature, as doubles. Rows
  // coded -1 are left out.
  std::fill(o, o + cut.k, 0.0);
  for (int32_t c : cut.codes)
    if (c >= 0 && c < cut.k) o[c] += 1.0;
  return out;
}

// Cuts both features, joins their codes into one cell number per row, and from there treats the
// cells like the segments of a single feature. A cell number is i * len2 + jj throughout, with the
// first feature outer: with len2 = 3, segments 2 and 1 meet in cell 7.
py::object eval_2d(tk::Call& call) {
  py::object self = call.self();
  py::array X = tk::as_matrix(call["X"]);
  py::object features = call["features"], fidx = call["features_idx"], bins = call["bins_dict"];
  py::object f1 = item(features, 0), f2 = item(features, 1);
  PairSide a = cut_side(self, X, f1, item(fidx, 0).cast<py::ssize_t>(), bins);
  PairSide b = cut_side(self, X, f2, item(fidx, 1).cast<py::ssize_t>(), bins);
  const int len1 = a.cut.k, len2 = b.cut.k;
  std::vector<int32_t> cell(a.cut.codes.size());
  core::pair_codes(a.cut.codes.data(), b.cut.codes.data(), cell.size(), len2, cell.data());
  // The grouping has to come before the hook call, which moves the cell codes away.
  const SegmentRows rows_of(core::group_rows(cell.data(), cell.size(), len1 * len2));

  py::dict extra = call["score_func_kwargs"];
  py::list sample_ids;
  // Empty cells get their own empty array too, so the grid stays complete and cell c can be found
  // by its index.
  for (int c = 0; c < len1 * len2; ++c) sample_ids.append(rows_of.positions(static_cast<std::size_t>(c)));
  const std::vector<py::tuple> scored =
      hook_scores(self, call["score_func"], sample_ids, tk::owned_array(std::move(cell)), extra);
  py::object metric = call["metric"], threshold = call["threshold"], dataset = call["dataset"];
  py::array_t<double> grid({static_cast<py::ssize_t>(len1), static_cast<py::ssize_t>(len2)});
  double* gd = grid.mutable_data();
  std::fill(gd, gd + static_cast<std::size_t>(len1) * len2, std::numeric_limits<double>::quiet_NaN());
  // Starting with lo at plus infinity and hi at minus infinity makes `lo <= hi` true only after
  // some cell has given a real score.
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  py::list rows;
  for (int i = 0; i < len1; ++i) {
    for (int jj = 0; jj < len2; ++jj) {
      const std::size_t c = static_cast<std::size_t>(i) * len2 + jj;
      py::object sample_idx = sample_ids[c];
      const py::tuple& cs = scored[c];
      const double score = tk::to_float(cs[1]);
      gd[c] = score;
      // NaN scores stay in the grid and in the records but are kept out of the range, where
      // comparisons with NaN would have no useful result.
      if (!std::isnan(score)) {
        lo = std::min(lo, score);
        hi = std::max(hi, score);
      }
      py::dict info;
      info[f1] = side_info(a, i);
      info[f2] = side_info(b, jj);
      py::dict row;
      row["Feature1"] = f1;
      row["Segment1"] = a.cut.ticks[static_cast<std::size_t>(i)];
      row["Feature2"] = f2;
      row["Segment2"] = b.cut.ticks[static_cast<std::size_t>(jj)];
      row["Size"] = cs[0];
      row[metric] = cs[1];
      row["Sample_ID"] = sample_idx;
      row["Sample_Dataset"] = dataset;
      row["Segment_Info"] = info;
      row["Threshold"] = threshold;
      rows.append(row);
    }
  }
  // False when no cell has a score, for instance when all are empty; the range then gets NaN in
  // place of the missing end.
  const bool any = lo <= hi;
  const double nanv = std::numeric_limits<double>::quiet_NaN();
  py::object map_range = py::none();
  if (!threshold.is_none()) {
    py::list r;
    // The range spans the weak side of the threshold. With a positive sign, scores from 0.6 up and
    // a threshold of 0.7, it is 0.5 to 0.7. With a negative sign, scores up to 3.0 and a threshold
    // of 2.0, it is 2.0 to 3.1. The extra 0.1 keeps the most extreme cell inside the range.
    // Without a threshold the range stays None.
    if (tk::to_float(call["score_sign"]) > 0) {
      r.append(any ? lo - 0.1 : nanv);
      r.append(threshold);
    } else {
      r.append(threshold);
      r.append(any ? hi + 0.1 : nanv);
    }
    map_range = r;
  }
  // the chart names the categories that codes stand for; the records keep the codes
  auto shown = [&](const PairSide& side, py::handle feature) -> py::object {
    // Interval labels are already readable, so only categorical sides are looked up.
    if (!side.categorical) return side.cut.ticks;
    return tk::level_labels(self.attr("dataset"), feature, side.edges, side.cut.ticks);
  };
  py::list ticks, counts;
  ticks.append(shown(a, f1));
  ticks.append(shown(b, f2));
  // Counts and labels are both listed first feature first, so that position 0 means the same
  // feature in each.
  counts.append(marginal_counts(a.cut));
  counts.append(marginal_counts(b.cut));
  py::object options = self.attr("_visualize_2D")(
      py::arg("scores") = grid, py::arg("ticks") = ticks, py::arg("counts") = counts,
      py::arg("map_range") = map_range, py::arg("feature_names") = features,
      py::arg("name") = title(self, call["name"]), py::arg("metric") = metric);
  return py::make_tuple(rows, options);
}

// Sets "Weak" (and "Note") in every row as `_identify_segment` does.
void flag_rows(py::handle rows, py::handle key, py::handle threshold, py::handle sign) {
  // a performance score missing on rows is a fault to show; a fairness score
  // missing where a segment holds no group member is not
  py::module_ constants = tk::import("tarsic.utils.constants");
  // Membership in either collection is enough. A metric whose name is in neither is flagged under
  // the rule for scores that may be missing.
  const bool performance = py::bool_(constants.attr("REGRESSION_METRICS").attr("__contains__")(key)) ||
                           py::bool_(constants.attr("CLASSIFICATION_METRICS").attr("__contains__")(key));
  tarsic::testsuite::flag_weak(rows, key, threshold, sign, performance);
}

py::object identify_segment(tk::Call& call) {
  py::object rows = call["res_value"], sign = call["score_sign"], threshold = call["threshold"];
  py::object key = call["score_key"];
  // The rows are changed in place, and this must precede the table, which would otherwise lack the
  // "Weak" column. The caller's own list sees the flags as well.
  flag_rows(rows, key, threshold, sign);
  py::object table = records_frame(py::list(rows), py::list(),
                                   {"Sample_ID", "Sample_Dataset", "Segment_Info"});
  // Without rows there is no score column, and sorting by it would raise.
  if (!table.attr("columns").contains(key)) return table;
  // With a positive sign a low score is bad, so ascending order puts the worst first; a negative
  // sign turns it round. Mergesort is stable, so segments with equal scores keep their segment
  // order.
  return table.attr("sort_values")(py::arg("by") = key, py::arg("ascending") = py::bool_(sign > py::int_(0)),
                                   py::arg("na_position") = "last", py::arg("kind") = "mergesort");
}

// The arguments of one `_run`.
struct RunArgs {
  // Owned references, read once from the call, so that batch_run can change `features` for each
  // group and reuse the rest.
  py::object X, dataset, features, bins, metric, threshold, sign, score_func;
  py::dict extra;  // score_func_kwargs
};

RunArgs run_args(tk::Call& call) {
  // Filled by position, so this order has to match the order of the fields in RunArgs.
  return {call["X"],         call["dataset"],    call["features"],   call["bins_dict"],
          call["metric"],    call["threshold"],  call["score_sign"], call["score_func"],
          py::dict(call["score_func_kwargs"])};
}

// The keywords `_run` takes for one group of features.
py::dict run_keywords(const RunArgs& a, py::handle features) {
  py::dict kw;
  kw["X"] = a.X;
  kw["dataset"] = a.dataset;
  kw["features"] = features;
  kw["bins_dict"] = a.bins;
  kw["metric"] = a.metric;
  kw["threshold"] = a.threshold;
  kw["score_sign"] = a.sign;
  kw["score_func"] = a.score_func;
  // `_run` has no `name` parameter, so a chart title travels among these extra keywords.
  for (auto kv : a.extra) kw[kv.first] = kv.second;
  return kw;
}

// The segment rows (not yet flagged) and chart of one or two features, from
// the `_eval_*` method of their type.
std::pair<py::object, py::object> segment_rows(py::object self, const RunArgs& a) {
  py::list features;
  // Repeats are dropped before anything is counted, so the same name given twice becomes a
  // one-feature test rather than a grid of a feature with itself.
  for (auto f : a.features)
    if (!features.contains(f)) features.append(f);
  py::object dataset_obj = self.attr("dataset");
  py::list names(dataset_obj.attr("feature_names"));
  py::list idx;
  // Positions come from the dataset's feature names and are then used as columns of X, so X must
  // have its columns in that same order.
  for (auto f : features) idx.append(py::int_(tk::feature_position(names, f, "features")));
  // Checked after the repeats are gone: three names of which two are equal still pass.
  if (features.empty() || features.size() > 2)
    tk::raise(PyExc_ValueError, "Segments are cut by one or two features, got " +
                                    std::to_string(features.size()) + ".");

  py::dict kw;
  kw["X"] = a.X;
  kw["dataset"] = a.dataset;
  kw["features"] = features;
  kw["features_idx"] = idx;
  kw["bins_dict"] = a.bins;
  kw["metric"] = a.metric;
  kw["threshold"] = a.threshold;
  const char* method = "_eval_2D";
  if (features.size() == 1) {
    py::object type = item(dataset_obj.attr("feature_types"), idx[0].cast<py::ssize_t>());
    if (type.equal(constant("CATEGORICAL")))
      method = "_eval_1D_categorical";
    else if (type.equal(constant("NUMERICAL")))
      method = "_eval_1D_numerical";
    else
      tk::raise(PyExc_ValueError, "Feature " + py::str(features[0]).cast<std::string>() + " has the type " +
                                      py::str(type).cast<std::string>() +
                                      "; segments are cut by numerical and categorical features only.");
  } else {
    // Only `_eval_2D` declares the sign, which it needs for the map range. Given to a one-feature
    // method it would fall among the extra keywords and reach the score function.
    kw["score_sign"] = a.sign;
  }
  kw["score_func"] = a.score_func;
  // A `name` among these is picked up by the `_eval_*` method's own parameter. It therefore does
  // not count as an extra keyword for scoring and does not rule out the batch.
  for (auto kv : a.extra) kw[kv.first] = kv.second;
  // Looked up on the object by name, so a subclass's override of the evaluation method is
  // honoured.
  py::tuple out = self.attr(method)(**kw);
  return {out[0], out[1]};
}

// `_run`; without `tabled`, the rows are flagged as `_identify_segment` flags
// them but no table is made (None in its place), for a caller that makes one
// table of many runs.
py::object run_segments(tk::Call& call, py::object self, bool tabled) {
  const tk::CollectorPause pause;
  const RunArgs a = run_args(call);
  auto [rows, options] = segment_rows(self, a);
  if (!tabled) {
    // Flags directly instead of through the object's `_identify_segment`, so an override of that
    // method has no part in an untabled run. The None keeps the result at three items, like that
    // of `_run`.
    flag_rows(rows, a.metric, a.threshold, a.sign);
    return py::make_tuple(rows, py::none(), options);
  }
  // Goes through the object, and it also flags the rows returned beside the table, because both
  // share the same dicts.
  py::object table = self.attr("_identify_segment")(py::arg("res_value") = rows, py::arg("score_sign") = a.sign,
                                                    py::arg("threshold") = a.threshold,
                                                    py::arg("score_key") = a.metric);
  return py::make_tuple(rows, table, options);
}

py::object run(tk::Call& call) { return run_segments(call, call.self(), true); }
py::object run_untabled(tk::Call& call) { return run_segments(call, call.self(), false); }

// the table columns left out of a segment table
const std::vector<std::string> kTableDrop = {"Sample_ID", "Sample_Dataset", "Segment_Info"};

// The plain `_run_batch`: every group through the class's own `_run`, their
// tables joined in order.
py::object plain_run_batch(tk::Call& call) {
  py::object self = call.self();
  const RunArgs a = run_args(call);
  py::list runs, tables;
  for (auto g : a.features) {
    py::tuple r = self.attr("_run")(**run_keywords(a, g));
    // Takes the rows and the chart options and leaves out the table in the middle, which is
    // collected separately for joining.
    runs.append(py::make_tuple(r[0], r[2]));
    tables.append(r[1]);
  }
  // pandas refuses to concatenate an empty list, so a batch without groups gets an empty table
  // with the same columns dropped.
  if (tables.empty()) return py::make_tuple(runs, records_frame(py::list(), py::list(), kTableDrop));
  // Each table keeps its own order, worst first, and only the row labels are renumbered. Tables of
  // 3 and 2 rows give the labels 0 to 4.
  return py::make_tuple(runs, tk::import("pandas").attr("concat")(tables, py::arg("ignore_index") = true));
}

// The package's `_run_batch`: every group's rows as `_run` flags them, and one
// table of all of them in order, without a table per group.
py::object batch_run(tk::Call& call) {
  const tk::CollectorPause pause;
  py::object self = call.self();
  RunArgs a = run_args(call);
  // The groups are put aside first because the loop overwrites `a.features` with one group at a
  // time.
  py::list groups(a.features), runs, all_rows;
  for (auto g : groups) {
    a.features = py::reinterpret_borrow<py::object>(g);
    auto [rows, options] = segment_rows(self, a);
    // Flags before the rows are gathered. The same dicts then stand in the run's result and in the
    // common table, so the two agree. Nothing is sorted here: rows enter the table by group and,
    // within a group, by segment.
    flag_rows(rows, a.metric, a.threshold, a.sign);
    runs.append(py::make_tuple(rows, options));
    for (auto row : rows) all_rows.append(row);
  }
  return py::make_tuple(runs, records_frame(all_rows, py::list(), kTableDrop));
}

// The batch is not inherited: a class that does not state its `_run_batch`
// takes the plain one, which calls `_run` for each group. So a subclass of a
// package test runs whatever `_run` or `_identify_segment` it reaches, in its
// body, a mixin or set later, and the package's one-table batch stays with the
// classes that state it (a subclass that wants it states it too).
py::object init_subclass(tk::Call& call, const tk::ClassRef& ref) {
  py::object cls = call.self();
  // Looks only in the class's own dict. An ordinary attribute lookup would also find an inherited
  // batch, and the plain one would then not be installed. It is copied from the base class's dict,
  // so a class further down cannot pass on its own version.
  if (!py::dict(cls.attr("__dict__")).contains("_run_batch"))
    py::setattr(cls, "_run_batch", py::getattr(*ref, "__dict__")["_run_batch"]);
  // Continues along the class hierarchy, so other bases that define this method still run and
  // receive the class keywords.
  tk::super(ref, cls, "__init_subclass__")(**py::dict(call["kwargs"]));
  return py::none();
}

// One feature's segments as the segment tests cut them, for an engine that
// scores the segments itself: every row's segment (-1 for none) and the
// segments' labels, the interval labels of the edges or the categories.
py::object segment_codes(tk::Call& call) {
  py::array X = tk::as_matrix(call["X"]);
  const py::ssize_t j = call.as<long>("feature_idx");
  if (call["categorical"].cast<bool>()) {
    // Uses the settings of the one-feature test: a value outside the categories gets -1 without an
    // error, and of a category listed twice only the first listing receives rows. The labels are
    // the categories themselves, not text.
    py::list cats(call["bins"]);
    return py::make_tuple(tk::owned_array(category_codes(X, j, cats, false, false)), cats);
  }
  Cut cut = cut_numerical(X, j, call["bins"]);
  // The codes are moved into the array while the labels are read from another member of the same
  // cut, so the order in which the two arguments are evaluated does not matter.
  return py::make_tuple(tk::owned_array(std::move(cut.codes)), cut.ticks);
}

}  // namespace

PYBIND11_MODULE(segment_base, m) {
  m.doc() = "The base class of the segment tests.";
  py::object test_base = tk::import("tarsic.testsuite.base").attr("TestBase");
  m.attr("TestBase") = test_base;
  m.attr("NUMERICAL") = constant("NUMERICAL");
  m.attr("CATEGORICAL") = constant("CATEGORICAL");
  // the constructor's declared types only
  m.attr("ModelBase") = tk::import("tarsic.models.base").attr("ModelBase");
  m.attr("StudioDataSet") = tk::import("tarsic.data.studio_data_set").attr("StudioDataSet");
  m.attr("np") = np();
  m.attr("pd") = tk::import("pandas");
  m.attr("mc") = tk::import("vistrel");

  using tk::arg;
  using tk::Type;
  py::object none = py::none();
  m.attr("_segment_cuts") = tk::function(
      "_segment_cuts", {arg("X"), arg("features"), arg("features_idx"), arg("bins_dict"), arg("score_func", none),
                         arg("shared", py::bool_(false))},
      segment_cuts,
      "Cuts the numerical features (names and column positions in X) by their edges in\n"
      "bins_dict in one read of X, with the segment scores of score_func when it offers a\n"
      "native kernel. While the returned capsule lives, `_eval_1D_numerical` of the same X\n"
      "object and edges takes its feature's cut from it once, or every time when shared.");
  m.attr("_segment_codes") = tk::function(
      "_segment_codes", {arg("X"), arg("feature_idx"), arg("bins"), arg("categorical")}, segment_codes,
      "The segment of every row of column feature_idx of X (-1 for none), as int32, and the\n"
      "segments' labels: the categories in bins when categorical, else the intervals between\n"
      "the edges in bins, as the segment tests cut and name them.");
  // Registered as a free function that takes `self`, under the name of the hook it stands for, so
  // that a class can state it as its own `_evaluate_segments`.
  m.attr("_batch_evaluate_segments") = tk::function(
      "_evaluate_segments",
      {arg("self"), arg("score_func"), arg("sample_ids"), arg("codes", none), tk::starstar("score_func_kwargs")},
      batch_evaluate_segments,
      "The package's `_evaluate_segments`: all segments scored by one call of the score\n"
      "function's `_score_segments` over codes (or from the cut made ahead), when it offers\n"
      "one and takes no keywords; each segment alone with `_evaluate_segment` otherwise.");
  m.attr("_run_untabled") = tk::function(
      "_run_untabled",
      {arg("self"), arg("X"), arg("dataset"), arg("features"), arg("bins_dict"), arg("metric"), arg("threshold"),
       arg("score_sign"), arg("score_func"), tk::starstar("score_func_kwargs")},
      run_untabled,
      "The package's `_run` less its table: (segment rows flagged as `_identify_segment`\n"
      "flags them, None, chart options), for a batch that makes one table of all its runs.");
  // Shared by the package's batch and the plain one, so that the two can stand in for each other.
  // The first entry is `self`, which the method definition further down leaves out.
  const std::vector<tk::Param> batch_params = {arg("self"),      arg("X"),         arg("dataset"),
                                               arg("features"),  arg("bins_dict"), arg("metric"),
                                               arg("threshold"), arg("score_sign"), arg("score_func"),
                                               tk::starstar("score_func_kwargs")};
  m.attr("_batch_run") = tk::function(
      "_run_batch", batch_params, batch_run,
      "The package's `_run_batch`: every group's segment rows flagged as `_run` flags them,\n"
      "and one table of all groups' rows in order, without a table per group.");
  // The same function as `_segment_cuts`, in the hook's form. The extra keywords are accepted and
  // not read. That does no harm to scoring, since held scores are used only in calls without extra
  // keywords.
  m.attr("_batch_cut_ahead") = tk::function(
      "_cut_ahead",
      {arg("self"), arg("X"), arg("features"), arg("features_idx"), arg("bins_dict"), arg("score_func", none),
       arg("shared", py::bool_(false)), tk::starstar("score_func_kwargs")},
      segment_cuts,
      "The package's `_cut_ahead`: `_segment_cuts` of the features.");
  tk::Class c(m, "SlicingTestBase", py::make_tuple(test_base));
  // The methods defined below capture this reference so that they can name this exact class in
  // their super calls, whatever subclass the object belongs to.
  tk::ClassRef ref = c.ref();
  c.doc(
      "Base of the segment tests.\n\n"
      "Cuts the rows of one split into segments by one feature (its bins or its\n"
      "categories) or by the grid of two features, scores every segment with the test's\n"
      "score function, flags the segments at or beyond a threshold as weak and returns\n"
      "the segments, a table of them worst first and a chart. Subclasses set `name`.\n\n"
      "Parameters\n----------\n"
      "dataset : StudioDataSet\n"
      "model : ModelBase, or a list or tuple of them in the comparison tests");

  c.def("__init__", {arg("dataset").annot(m.attr("StudioDataSet")), arg("model").annot(m.attr("ModelBase"))},
        [ref](tk::Call& call) {
          // a subclass whose override a fast hook would skip is refused here
          tk::check_hooks(call.self(), "_hooks", *ref);
          tk::super(ref, call.self(), "__init__")(py::arg("dataset") = call["dataset"],
                                                   py::arg("model") = call["model"]);
          return py::object(py::none());
        });
  {
    // Tells check_hooks that a batch version of `_evaluate_segments` may bypass
    // `_evaluate_segment`. The constructor passes this table's name, so the two must stay in step.
    py::dict hooks;
    hooks["_evaluate_segments"] = py::make_tuple("_evaluate_segment");
    c.attr("_hooks", hooks);
  }
  c.def_class("__init_subclass__", {tk::starstar("kwargs")},
              [ref](tk::Call& call) { return init_subclass(call, ref); },
              "A subclass that does not state its own `_run_batch` takes the plain one, which\n"
              "calls `_run` for each group: the package's batch is not inherited.");
  // Skips the first parameter because the class definition supplies `self` itself.
  c.def("_run_batch", std::vector<tk::Param>(batch_params.begin() + 1, batch_params.end()), plain_run_batch,
        "The hook that runs a batch of feature groups: features is a list of groups (each\n"
        "a list of one or two names) sliced alike; returns (runs, table), runs a list of\n"
        "(segment rows, chart options) per group and table the groups' tables joined in\n"
        "order. This plain one calls `_run` for each group; the package's tests state a\n"
        "batch that makes one table of all rows instead. Every subclass takes this plain\n"
        "one unless it states its own `_run_batch`: one that keeps the package's `_run`\n"
        "and `_identify_segment` may state the package's (`_run_batch =\n"
        "SegmentAccuracy._run_batch`).");
  const std::vector<tk::Param> segments_params = {arg("score_func"), arg("sample_ids"), arg("codes", none),
                                                  tk::starstar("score_func_kwargs")};
  c.def("_evaluate_segments", segments_params, evaluate_segments,
        "The hook that scores all segments of a cut: a list of (count, score), one per\n"
        "segment of sample_ids (each segment's ascending row positions). codes holds\n"
        "every row's segment (-1 for none), or is None where the framework has none (a\n"
        "category listed twice, a cut made ahead). The framework always calls this hook;\n"
        "this plain one scores each segment alone with `_evaluate_segment`, its building\n"
        "block. The package's tests implement it with their batch: a subclass of one of\n"
        "them that scores segments its own way overrides this hook (overriding only\n"
        "`_evaluate_segment` there is refused at construction).");
  c.def("_cut_ahead",
        {arg("X"), arg("features"), arg("features_idx"), arg("bins_dict"), arg("score_func", none),
         arg("shared", py::bool_(false)), tk::starstar("score_func_kwargs")},
        [](tk::Call&) { return py::object(py::none()); },
        "The hook that cuts the numerical features (names and column positions in X)\n"
        "ahead of their `_run` calls, and may score their segments: it returns an object\n"
        "the caller keeps while it slices, or None. This plain one cuts nothing ahead:\n"
        "each `_eval_1D_numerical` cuts its own feature.");

  // The chart hooks are static but are called through the object with keywords. An override may
  // therefore be static or an ordinary method, and its parameter names have to match these.
  c.def_static("_visualize_1D_categorical",
               {arg("scores"), arg("ticks"), arg("counts"), arg("feature_name"), arg("name"),
                arg("threshold", none), arg("metric", none).typed(Type::Str)},
               visualize_1d_categorical,
               "Bars of one model's score per category above bars of the category sizes.\n\n"
               "A dashed red line marks the threshold when one is given. Returns the chart options.");
  c.def_static("_visualize_1D_numerical",
               {arg("scores"), arg("ticks"), arg("counts"), arg("feature_name"), arg("name"),
                arg("grid_size", 1000).typed(Type::Int), arg("threshold", none), arg("metric", none).typed(Type::Str)},
               visualize_1d_numerical,
               "A staircase of one model's score per segment above bars of the segment sizes.\n\n"
               "Every segment takes an equal share of the x range whatever its width; the line\n"
               "has grid_size points. A dashed red line marks the threshold when one is given.\n"
               "Returns the chart options.");
  c.def_static("_visualize_2D",
               {arg("scores"), arg("ticks"), arg("counts"), arg("feature_names"), arg("name"),
                arg("map_range", none), arg("metric", none).typed(Type::Str)},
               visualize_2d,
               "A heat map of the scores of a grid of two features' segments, with the sizes of\n"
               "the second feature's segments on its left and of the first's beneath it.\n"
               "Returns the chart options.");
  c.def_static("_visualize_1D_categorical_multi",
               {arg("scores"), arg("ticks"), arg("counts"), arg("labels"), arg("feature_name"), arg("name"),
                arg("threshold", none), arg("metric", none).typed(Type::Str)},
               visualize_1d_categorical_multi,
               "Bars of several models' scores per category, one series per model, above bars of\n"
               "the category sizes, with a legend. Returns the chart options.");
  c.def_static("_visualize_1D_numerical_multi",
               {arg("scores"), arg("ticks"), arg("counts"), arg("labels"), arg("feature_name"), arg("name"),
                arg("grid_size", 1000).typed(Type::Int), arg("threshold", none), arg("metric", none).typed(Type::Str)},
               visualize_1d_numerical_multi,
               "Staircases of several models' scores per segment, one line per model, above bars\n"
               "of the segment sizes, with a legend. Returns the chart options.");
  // evaluate() passes `score_func` and `sample_idx` by name, so an override must keep both names.
  c.def_static("_evaluate_segment", {arg("score_func"), arg("sample_idx"), tk::starstar("score_func_kwargs")},
               evaluate_segment,
               "(count, score) of one segment: score_func(sample_idx, **score_func_kwargs), or NaN\n"
               "without calling it for an empty segment.");
  c.def("_eval_1D_categorical",
        {arg("X"), arg("dataset"), arg("features"), arg("features_idx"), arg("bins_dict"), arg("metric"),
         arg("threshold"), arg("score_func"), arg("name", none).typed(Type::Str), tk::starstar("score_func_kwargs")},
        eval_1d_categorical,
        "One segment per category of the first feature, in the order of its categories;\n"
        "returns (segment rows, chart options).");
  c.def("_eval_1D_numerical",
        {arg("X"), arg("dataset"), arg("features"), arg("features_idx"), arg("bins_dict"), arg("metric"),
         arg("threshold"), arg("score_func"), arg("name", none).typed(Type::Str), tk::starstar("score_func_kwargs")},
        eval_1d_numerical,
        "One segment per bin of the first feature, lowest first; values outside the outer\n"
        "edges fall into the end bins and NaN into the last. Returns (segment rows, chart options).");
  c.def("_eval_2D",
        {arg("X"), arg("dataset"), arg("features"), arg("features_idx"), arg("bins_dict"), arg("metric"),
         arg("threshold"), arg("score_sign"), arg("score_func"), arg("name", none).typed(Type::Str),
         tk::starstar("score_func_kwargs")},
        eval_2d,
        "One segment per cell of the grid of two features' segments, first feature outer;\n"
        "returns (segment rows, heat-map chart options).");
  c.def_static("_identify_segment", {arg("res_value"), arg("score_sign"), arg("threshold"), arg("score_key")},
               identify_segment,
               "Sets \"Weak\" last in every row (every row without a threshold; otherwise a score\n"
               "at or beyond the threshold in the direction of score_sign) and returns the rows as\n"
               "a table, worst first, NaN scores last, each row labelled by its position.");
  c.def("_run",
        {arg("X"), arg("dataset"), arg("features"), arg("bins_dict"), arg("metric"), arg("threshold"),
         arg("score_sign"), arg("score_func"), tk::starstar("score_func_kwargs")},
        run,
        "Segments of one or two features, scored, flagged and sorted.\n\n"
        "Parameters\n----------\n"
        "X : 2-D array\n    The split's features, columns in the dataset's feature order.\n"
        "dataset : str\n    The split's name, kept in every row.\n"
        "features : list or tuple of one or two feature names (repeats are dropped)\n"
        "bins_dict : dict\n    Bin edges (numerical) or categories (categorical) per feature.\n"
        "metric : str\n    The score's name: its key in the rows and the table's sort column.\n"
        "threshold : number or None\n    None makes every segment weak.\n"
        "score_sign : number\n    Positive when a higher score is better, negative otherwise.\n"
        "score_func : callable\n    score_func(sample_idx, **score_func_kwargs) scores one segment.\n"
        "**score_func_kwargs\n"
        "    Passed to score_func; a keyword `name` titles the chart instead.\n\n"
        "Returns\n-------\n(segment rows, weak-segment table, chart options)");
  c.finish();
}
