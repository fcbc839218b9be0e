/*
 * Runs a segment test from the user's feature choice to the finished result. feature_mode turns
 * the choice into groups, and slice hands them to the test's `_run` or `_run_batch` hook and
 * brings both answers into one Sliced shape. segment_result ties the steps together: it builds the
 * scorer, finds the threshold, cuts the numerical features ahead, slices, lets the caller amend
 * the rows and records the result. Features are matched by name against the dataset's list, whose
 * order also gives the column positions.
 */
#include "segment_tests.hpp"

#include "records.hpp"
#include "splits.hpp"
#include "checks.hpp"
#include "../../records.hpp"

#include <tarsic_tk/collector.hpp>
#include <tarsic_tk/columns.hpp>

namespace tarsic::testsuite::held {

// A string in the list passes at once; everything else goes to tk::feature_position, which gets
// the argument's name for its message.
void known_feature(py::handle f, const py::list& names, const char* arg) {
  if (!py::isinstance<py::str>(f) || !names.contains(f)) tk::feature_position(names, f, arg);
}

// With features a and b: "a" gives the single group [a], ("a", "b") one group of both, and
// (("a",), ("b",)) a batch of two groups. An empty tuple gives one empty group in single mode.
FeatureMode feature_mode(py::handle self, py::handle features) {
  py::list names = feature_names(self);
  FeatureMode mode;
  if (features.is_none()) {
    mode.batch = true;
    for (auto f : names) {
      py::list g;
      g.append(f);
      mode.groups.push_back(g);
    }
    return mode;
  }
  if (py::isinstance<py::str>(features)) {
    known_feature(features, names, "features");
    py::list g;
    g.append(features);
    mode.groups.push_back(g);
    return mode;
  }
  if (!py::isinstance<py::tuple>(features) && !py::isinstance<py::list>(features))
    value_error("Argument 'features' must be a feature name, a tuple or list of names, or None.");
  bool nested = false, flat = false;
  // Both flags are gathered over the whole argument before judging it, so a mix is refused
  // wherever the odd item stands.
  for (auto f : features) (py::isinstance<py::tuple>(f) || py::isinstance<py::list>(f) ? nested : flat) = true;
  if (nested && flat) value_error("Argument 'features' mixes names and tuples of names.");
  if (nested) {
    mode.batch = true;
    for (auto f : features) {
      if (py::len(f) != 1)
        value_error("Argument 'features': a pair of features cannot be sliced in a batch; slice " +
                    text(py::repr(f)) + " in its own call.");
      py::list g;
      g.append(f[py::int_(0)]);
      known_feature(g[0], names, "features");
      mode.groups.push_back(g);
    }
    return mode;
  }
  py::list g;
  for (auto f : features) {
    known_feature(f, names, "features");
    g.append(f);
  }
  mode.groups.push_back(g);
  return mode;
}

// Returns one flag per dataset feature, in the dataset's order: names a, b, c with "b" chosen give
// {false, true, false}. Naming a feature twice changes nothing.
std::vector<bool> perturbed_features(py::handle self, py::handle perturb_features) {
  py::list names = feature_names(self);
  std::vector<bool> moves(names.size(), false);
  if (perturb_features.is_none() ||
      (py::isinstance<py::str>(perturb_features) && text(perturb_features) == "All Features")) {
    std::fill(moves.begin(), moves.end(), true);
    return moves;
  }
  py::list chosen;
  if (py::isinstance<py::str>(perturb_features)) chosen.append(perturb_features);
  else if (py::isinstance<py::tuple>(perturb_features) || py::isinstance<py::list>(perturb_features))
    for (auto f : perturb_features) chosen.append(f);
  else tk::raise_type("perturb_features", "str or tuple", perturb_features);
  for (auto f : chosen) {
    known_feature(f, names, "perturb_features");
    moves[names.attr("index")(f).cast<std::size_t>()] = true;
  }
  return moves;
}

// The bin settings come straight from the test's own call arguments, so the call must declare
// `method`, `bins` and `n_estimators`.
py::object bins_of(py::handle self, py::handle X, py::handle residuals, py::handle w, const tk::Call& call) {
  return tk::lookup("tarsic.testsuite.utils.slicing_utils._slicing_edges")(
      py::arg("X") = X, py::arg("residuals") = residuals, py::arg("sample_weight") = w,
      py::arg("feature_names") = feature_names(self), py::arg("feature_types") = feature_types(self),
      py::arg("method") = call["method"], py::arg("bins") = call["bins"],
      py::arg("n_estimators") = call["n_estimators"]);
}

Sliced slice(py::handle self, const FeatureMode& mode, py::handle X, const std::string& split_name,
             py::handle bins, py::handle metric, py::handle threshold, int sign, py::handle score_func) {
  py::object me = py::reinterpret_borrow<py::object>(self);
  py::dict kw;
  kw["X"] = X;
  kw["dataset"] = split_name;
  kw["bins_dict"] = bins;
  kw["metric"] = metric;
  kw["threshold"] = threshold;
  kw["score_sign"] = sign;
  kw["score_func"] = score_func;
  Sliced out;
  // Single mode passes the first group alone and takes the three parts of the `_run` result as
  // they are.
  if (!mode.batch) {
    kw["features"] = mode.groups.front();
    py::tuple r = me.attr("_run")(**kw);
    out.rows.push_back(py::list(r[0]));
    out.value = r[0];
    out.table = r[1];
    out.options = r[2];
    return out;
  }
  // the test's batch hook: the package's makes one table of all the runs' rows
  py::list groups;
  for (const py::list& g : mode.groups) groups.append(g);
  kw["features"] = groups;
  py::tuple batch = me.attr("_run_batch")(**kw);
  py::list runs(batch[0]);
  // The loop below pairs run i with group i and indexes the groups by the run count, so the two
  // counts must match.
  if (runs.size() != groups.size())
    value_error("_run_batch gave " + std::to_string(runs.size()) + " runs for " + std::to_string(groups.size()) +
                " groups of features.");
  py::dict values, options;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    // A batch run holds only its rows and its chart; the table comes once for the whole batch.
    // Results are keyed by the one feature of each group.
    py::tuple r(runs[i]);
    py::object name = mode.groups[i][0];
    out.rows.push_back(py::list(r[0]));
    values[name] = r[0];
    options[name] = r[1];
  }
  out.value = values;
  out.options = options;
  // the runs' sorted tables joined and sorted again are the joined rows
  // sorted once (the sorts are stable)
  py::object table = batch[1];
  // Worst first depends on the sign: a positive one sorts ascending, so an accuracy of 0.6 comes
  // before 0.9, and a negative one sorts descending, so an error of 5 comes before 2. Missing
  // scores go last. A table without the metric's column keeps its order.
  if (table.attr("columns").contains(metric))
    table = table.attr("sort_values")(py::arg("by") = metric, py::arg("ascending") = py::bool_(sign > 0),
                                      py::arg("na_position") = "last", py::arg("kind") = "mergesort");
  out.table = table.attr("reset_index")(py::arg("drop") = true);
  return out;
}

// Collects the features worth cutting together. Groups of several features, features that are not
// numerical and features without bins are passed over and left to the ordinary slicing.
py::object cut_ahead(py::handle self, const FeatureMode& mode, py::handle X, py::handle bins,
                     py::handle scorer, bool shared) {
  py::list names = feature_names(self), types = feature_types(self), features, idx;
  py::object numerical = constant("NUMERICAL");
  for (const py::list& g : mode.groups) {
    if (g.size() != 1) continue;
    const py::ssize_t j = names.attr("index")(g[0]).cast<py::ssize_t>();
    if (!py::object(types[static_cast<std::size_t>(j)]).equal(numerical)) continue;
    if (!py::reinterpret_borrow<py::object>(bins).contains(g[0])) continue;
    features.append(g[0]);
    idx.append(j);
  }
  // One feature alone gains nothing from a joint cut unless the cut is shared between tests, so
  // the minimum is two, or one when shared.
  if (features.size() < (shared ? 1u : 2u)) return none();
  return py::reinterpret_borrow<py::object>(self).attr("_cut_ahead")(
      py::arg("X") = X, py::arg("features") = features, py::arg("features_idx") = idx, py::arg("bins_dict") = bins,
      py::arg("score_func") = scorer, py::arg("shared") = py::bool_(shared));
}

py::object segment_result(py::handle self, const tk::Call& call, const FeatureMode& mode, py::handle X,
                          const std::string& split_name, py::handle bins, py::handle metric, int sign,
                          std::shared_ptr<SegmentData> data,
                          const std::function<void(Sliced&)>& amend) {
  const tk::CollectorPause pause;  // the segment records and charts are many small acyclic objects
  // The scorer comes before the threshold because building it prepares the data, and the whole-row
  // score can then reuse the AUC rankings.
  py::object scorer = segment_scorer(data);
  py::object threshold = threshold_of(call["threshold"], *data);
  const py::object ahead = cut_ahead(self, mode, X, bins, scorer);  // lives until the slicing is done
  Sliced out = slice(self, mode, X, split_name, bins, metric, threshold, sign, scorer);
  // The amendment must come before result, which takes its value, table and options from `out`.
  if (amend) amend(out);
  return result(self, call, out.value, out.table, out.options);
}

}  // namespace tarsic::testsuite::held
