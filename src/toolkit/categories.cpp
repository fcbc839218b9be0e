/*
 * Turns the numeric codes of an encoded categorical feature back into category names for display.
 * category_names looks for the names, in code order, in the dataset's preprocessing steps, and
 * falls back to the names stored on the dataset when no step changed the feature. level_labels
 * uses them to replace shown levels, and name_category_axis to rewrite the x axis of a chart
 * option in place. Without names both leave the labels as they are.
 */
#include <tarsic_tk/categories.hpp>

#include <cmath>

namespace tarsic {
namespace tk {

namespace {

// The names a registered dataset was stored with, for a dataset loaded back
// from the store (its fitted steps are not stored); None when there are none.
py::object stored_names(py::handle dataset, py::handle feature) {
  py::object stored = py::getattr(dataset, "_stored_categories", py::none());
  if (!py::isinstance<py::dict>(stored) || !stored.contains(feature)) return py::none();
  return py::list(stored[feature]);
}

}  // namespace

py::object category_names(py::handle dataset, py::handle feature) {
  if (!py::hasattr(dataset, "get_preprocessor")) return py::none();
  py::object pre = py::reinterpret_borrow<py::object>(dataset).attr("get_preprocessor")();
  if (pre.is_none() || !py::hasattr(pre, "steps")) return stored_names(dataset, feature);
  py::object names = py::none();
  bool changed = false;
  for (auto entry : pre.attr("steps")) {
    py::sequence e = py::reinterpret_borrow<py::sequence>(entry);
    // Entries skipped here leave changed alone, so they do not keep the stored names from being
    // used.
    if (py::len(e) < 3 || e[2].is_none() || !py::hasattr(e[2], "config")) continue;
    py::object config = e[2].attr("config");
    if (!py::isinstance<py::dict>(config) || !config.contains(feature)) continue;
    py::object kind = e[0];
    // imputation fills values and keeps what they mean
    if (kind.equal(py::str("impute_missing"))) continue;
    // The last step that touches the feature decides. Earlier names are dropped first, because
    // codes altered by a later step need no longer be positions in the encoder's categories.
    changed = true;
    names = py::none();
    py::object part = config[feature];
    if (!kind.equal(py::str("encode_categorical")) || !py::isinstance<py::dict>(part) || !part.contains("encoder"))
      continue;
    py::object encoder = part["encoder"];
    if (py::isinstance(encoder, lookup("sklearn.preprocessing.OrdinalEncoder")) && py::hasattr(encoder, "categories_"))
      names = encoder.attr("categories_")[py::int_(0)].attr("tolist")();
  }
  // Once a step has changed the feature, None is final: the stored names are not consulted.
  return changed ? names : stored_names(dataset, feature);
}

py::list level_labels(py::handle dataset, py::handle feature, py::handle values, py::handle shown) {
  py::list out(py::reinterpret_borrow<py::object>(shown));
  py::object names = category_names(dataset, feature);
  if (names.is_none()) return out;
  const py::ssize_t k = py::len(names);
  py::list vals;
  try {
    vals = py::list(lookup("numpy.asarray")(values, py::arg("dtype") = "float64").attr("ravel")().attr("tolist")());
  } catch (py::error_already_set&) {
    return out;  // levels that are not codes are shown as they are
  }
  for (py::ssize_t i = 0; i < static_cast<py::ssize_t>(vals.size()) && i < static_cast<py::ssize_t>(out.size());
       ++i) {
    const double v = vals[i].cast<double>();
    // With three names, 2.0 becomes names[2], while 1.5, -1, 3 and NaN keep the label passed in
    // shown. The range test comes before the cast, so the index is always valid.
    if (std::isfinite(v) && v == std::floor(v) && v >= 0 && v < static_cast<double>(k))
      out[i] = py::str(names[py::int_(static_cast<long long>(v))]);
  }
  return out;
}

void name_category_axis(py::handle dataset, py::handle feature, py::handle option) {
  py::object names = category_names(dataset, feature);
  if (names.is_none() || !py::isinstance<py::dict>(option)) return;
  py::dict rename;
  // A label may spell its code as an integer or as a float, so both "1" and "1.0" lead to
  // names[1].
  for (py::ssize_t i = 0; i < py::len(names); ++i) {
    py::str name(names[py::int_(i)]);
    rename[py::str(std::to_string(i))] = name;
    rename[py::str(py::float_(static_cast<double>(i)))] = name;
  }
  auto renamed = [&](py::handle list) {
    py::list out;
    for (auto t : list) out.append(rename.contains(t) ? rename[t] : py::reinterpret_borrow<py::object>(t));
    return out;
  };
  py::dict opt = py::reinterpret_borrow<py::dict>(option);
  if (!opt.contains("xAxis")) return;
  py::object axes = opt["xAxis"];
  if (!py::isinstance<py::list>(axes) || py::len(axes) == 0) return;
  py::object axis = axes[py::int_(0)];
  if (!py::isinstance<py::dict>(axis) || !axis.contains("data")) return;
  // axis is the dict inside option, so the caller's chart changes. The series below repeat the
  // labels and are renamed with the same table to keep matching the axis.
  axis["data"] = renamed(axis["data"]);
  if (!opt.contains("series")) return;
  for (auto s : opt["series"]) {
    if (!py::isinstance<py::dict>(s)) continue;
    if (s.contains("x_value")) s["x_value"] = renamed(s["x_value"]);
    if (!s.contains("data")) continue;
    for (auto d : s["data"])
      if (py::isinstance<py::dict>(d) && d.contains("name") && rename.contains(d["name"])) d["name"] = rename[d["name"]];
  }
}

}  // namespace tk
}  // namespace tarsic
