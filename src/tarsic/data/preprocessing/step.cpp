#include "step.hpp"

namespace tarsic::data::step {

py::list default_selection(py::handle ds, Select select, bool leave_target) {
  py::list names = ds.attr("all_feature_names");
  py::list types = ds.attr("all_feature_types");
  py::list roles;
  for (const char* r : {"sample_weight_name", "prediction_name", "prediction_proba_name"}) roles.append(ds.attr(r));
  if (leave_target) roles.append(ds.attr("target_feature_name"));
  for (auto p : py::list(py::getattr(ds, "protected_feature_names", py::list()))) roles.append(p);
  py::object wanted = select == Select::Numerical     ? constant("NUMERICAL")
                      : select == Select::Categorical ? constant("CATEGORICAL")
                                                      : py::none();
  py::list out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    py::object name = names[i];
    bool role = false;
    for (auto r : roles) role = role || (!r.is_none() && name.equal(r));
    if (role) continue;
    if (select != Select::All && !py::reinterpret_borrow<py::object>(types[i]).equal(wanted)) continue;
    out.append(name);
  }
  return out;
}

py::object resolve(py::object features, const std::function<py::list()>& fallback) {
  if (features.is_none()) return fallback();
  if (py::isinstance<py::str>(features)) {
    py::list one;
    one.append(features);
    return one;
  }
  return features;
}

py::object resolve(py::handle ds, py::object features, const std::function<py::list()>& fallback) {
  py::object out = resolve(std::move(features), fallback);
  if (py::isinstance<py::list>(out) || py::isinstance<py::tuple>(out)) {
    py::object names = ds.attr("all_feature_names");
    for (auto name : out) tk::feature_position(names, name, "features");
  }
  return out;
}

bool member(py::handle features, py::handle name) {
  int r = PySequence_Contains(features.ptr(), name.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

bool any_selected(py::handle ds, py::handle features) {
  for (auto name : py::list(ds.attr("all_feature_names")))
    if (member(features, name)) return true;
  return false;
}

std::string quoted_list(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += i + 1 == names.size() ? " or " : ", ";
    out += "'" + names[i] + "'";
  }
  return out;
}

void check_method(py::handle method, const std::vector<std::string>& accepted, const char* what) {
  if (py::isinstance<py::str>(method)) {
    std::string m = method.cast<std::string>();
    for (const auto& a : accepted)
      if (m == a) return;
  }
  tk::raise(PyExc_ValueError, std::string("Unknown ") + what + " " + py::repr(method).cast<std::string>() +
                                  ": use " + quoted_list(accepted) + ".");
}

py::list copy_list(py::handle sequence) {
  PyObject* list = PySequence_List(sequence.ptr());
  if (!list) throw py::error_already_set();
  return py::reinterpret_steal<py::list>(list);
}

void reset(py::handle self, py::handle ds) {
  py::setattr(self, "config", py::dict());
  py::setattr(self, "all_feature_names_out_", py::list());
  py::setattr(self, "all_feature_names_in_", copy_list(ds.attr("all_feature_names")));
}

void walk(py::handle self, py::handle ds, py::handle features, const char* object_key, const FitOne& fit) {
  py::list in = self.attr("all_feature_names_in_");
  py::list out = self.attr("all_feature_names_out_");
  py::dict config = self.attr("config");
  py::list names = ds.attr("all_feature_names");
  for (auto name : in) {
    if (!member(features, name)) {
      out.append(name);
      continue;
    }
    py::int_ fidx(names.attr("index")(name));
    auto [object, names_out] = fit(name, fidx);
    for (auto n : names_out) out.append(n);
    py::dict entry;
    entry["fidx"] = fidx;
    entry[object_key] = object;
    entry["feature_names_out"] = names_out;
    config[name] = entry;
  }
}

bool converts_to_float(py::handle col) {
  // the first value settles a column whose first value is no number
  if (py::len(col) > 0) {
    py::object head = col.attr("iloc")[py::slice(0, 1, 1)];
    if (!head.attr("isna")().attr("any")().cast<bool>()) {
      try {
        head.attr("astype")("float64");
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        return false;
      }
    }
  }
  py::object values;
  try {
    py::dict kw;
    kw["dtype"] = col.attr("dtype");
    values = pd("Series")(col.attr("unique")(), **kw);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError)) throw;
    values = py::reinterpret_borrow<py::object>(col);  // unhashable cells: try them all
  }
  try {
    values.attr("astype")("float64");
    return true;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
    return false;
  }
}

py::object frame(py::handle values, py::handle columns, py::handle index) {
  py::dict kw;
  kw["columns"] = columns;
  if (index) kw["index"] = index;
  return pd("DataFrame")(values, **kw);
}

py::object result(py::handle self, py::handle ds, py::dict inputs) {
  py::dict kw;
  kw["key"] = self.attr("key");
  kw["data"] = ds.attr("name");
  kw["inputs"] = inputs;
  kw["value"] = self.attr("config");
  return tk::lookup("tarsic.utils.results.ValidationResult")(**kw);
}

py::object finish(py::handle self, py::handle ds, py::dict inputs) {
  py::setattr(self, "fitted_", py::bool_(true));
  return result(self, ds, inputs);
}

void bind_names(py::module_ m, const char* type_constant) {
  m.attr(type_constant) = constant(type_constant);
  m.attr("ValidationResult") = tk::lookup("tarsic.utils.results.ValidationResult");
}

void define_init(tk::Class& c, const char* key, bool config_none) {
  std::string k = key;
  c.def("__init__", {tk::arg("dataset")}, [k, config_none](tk::Call& call) -> py::object {
    py::object self = call.self();
    py::setattr(self, "dataset", call["dataset"]);
    py::setattr(self, "key", py::str(k));
    if (config_none) py::setattr(self, "config", py::none());
    py::setattr(self, "fitted_", py::bool_(false));
    return py::none();
  });
}

py::dict per_feature(py::handle self, py::handle data, const char* layout_attr, const Apply& apply) {
  LayoutView view(data, py::list(self.attr(layout_attr)));
  py::dict out;
  for (auto kv : py::dict(self.attr("config"))) out[kv.first] = apply(kv.first, kv.second, view);
  return out;
}

Distinct distinct_rows(py::handle X) {
  py::object col = X.attr("iloc")[py::make_tuple(all(), 0)];
  py::object fu;
  try {
    py::dict kw;
    kw["use_na_sentinel"] = false;  // a missing value is a value of its own
    fu = pd("factorize")(col, **kw);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError)) throw;
    return {};
  }
  auto codes = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(fu[py::int_(0)]);
  const std::size_t k = py::len(fu[py::int_(1)]), n = static_cast<std::size_t>(codes.size());
  py::array_t<std::int64_t> first(static_cast<py::ssize_t>(k));
  std::int64_t* f = first.mutable_data();
  std::fill(f, f + k, -1);
  const std::int64_t* c = codes.data();
  for (std::size_t i = 0; i < n; ++i)
    if (f[c[i]] < 0) f[c[i]] = static_cast<std::int64_t>(i);
  return {X.attr("iloc")[first], codes};
}

py::object distinct_values(py::handle X) {
  py::object col = X.attr("iloc")[py::make_tuple(all(), 0)];
  py::object uniques;
  try {
    uniques = col.attr("unique")();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError)) throw;
    return py::reinterpret_borrow<py::object>(X);
  }
  py::dict kw, columns, fkw;
  kw["dtype"] = col.attr("dtype");
  columns[X.attr("columns")[py::int_(0)]] = pd("Series")(uniques, **kw);
  return pd("DataFrame")(columns);
}

void define_transformer_maps(tk::Class& c, const char* object_key, const char* transform_doc,
                             const char* inverse_doc, bool by_value) {
  std::string key = object_key;
  auto dense = [](py::object m) { return py::hasattr(m, "toarray") ? m.attr("toarray")() : m; };
  c.def("transform", {tk::arg("data")}, [key, dense, by_value](tk::Call& call) -> py::object {
    return per_feature(call.self(), call["data"], "all_feature_names_in_",
                       [&](py::handle name, py::handle entry, const LayoutView& view) -> py::object {
                         py::object X = view.column(name), transformer = entry[key.c_str()];
                         Distinct d = by_value ? distinct_rows(X) : Distinct{};
                         if (d.rows) {
                           py::object values = np("asarray")(dense(transformer.attr("transform")(d.rows)));
                           return frame(values.attr("take")(d.codes, py::arg("axis") = 0), entry["feature_names_out"]);
                         }
                         return frame(dense(transformer.attr("transform")(X)), entry["feature_names_out"]);
                       });
  }, transform_doc);
  c.def("inverse_transform", {tk::arg("transformed_data")}, [key](tk::Call& call) -> py::object {
    return per_feature(call.self(), call["transformed_data"], "all_feature_names_out_",
                       [&](py::handle name, py::handle entry, const LayoutView& view) -> py::object {
                         py::list names = entry["feature_names_out"];
                         py::object out = entry[key.c_str()].attr("inverse_transform")(view.columns(names));
                         py::list one;
                         one.append(name);
                         return frame(out, one);
                       });
  }, inverse_doc);
}

}  // namespace tarsic::data::step
