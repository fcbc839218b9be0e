// What the PCA and UMAP views share: the chosen features of a split,
// sampled and cleaned, their categorical block encoded and their numerical
// block standardised, and the component scatter drawn over a projection.
#pragma once

#include "tarsic/data/exploration/scatter3d.hpp"

namespace tarsic::data::views {

struct Projection {
  py::list features;                 // the run's feature list
  py::object combined;               // categorical block, then numerical block
  py::list names_out;                // a name per combined column
  py::object original;               // raw values of the chosen features, cleaned rows
};

inline py::object frame(const Cleaned& c, const std::vector<py::ssize_t>& positions, const py::list& labels) {
  py::list cols;
  for (py::ssize_t p : positions) cols.append(c.local(p));
  py::object block = c.data[py::make_tuple(py::slice(py::none(), py::none(), py::none()), cols)];
  py::dict kw;
  kw["columns"] = labels;
  return tk::lookup("pandas.DataFrame")(block, **kw);
}

// Steps shared by both views up to the combined matrix. The caller checked
// the argument types; `features` None takes every column.
inline Projection project_input(py::handle dataset, tk::Call& call) {
  Projection pr;
  pr.features = py::list(call.none("features") ? dataset.attr("all_feature_names") : call["features"]);
  py::list all_names(dataset.attr("all_feature_names")), all_types(dataset.attr("all_feature_types"));
  std::vector<py::ssize_t> positions, cat, num;
  py::list cat_names, num_names;
  for (auto name : pr.features) {
    const py::ssize_t p = position(dataset, name);
    positions.push_back(p);
    py::object type = all_types[static_cast<std::size_t>(p)];
    if (is_type(type, "CATEGORICAL")) {
      cat.push_back(p);
      cat_names.append(all_names[static_cast<std::size_t>(p)]);
    } else if (is_type(type, "NUMERICAL")) {
      num.push_back(p);
      num_names.append(all_names[static_cast<std::size_t>(p)]);
    }
  }
  // mixed features take no part: with nothing else chosen there is nothing to project
  if (cat.empty() && num.empty())
    tk::raise(PyExc_ValueError, "Argument 'features': none of the chosen features (" +
                                    py::repr(pr.features).cast<std::string>() +
                                    ") is numerical or categorical; mixed features take no part in the projection.");
  py::object data = split_data(dataset, call["dataset"]);
  Draw draw = draw_rows(py::len(data), call["sample_size"], py::none(), call["random_state"]);
  Cleaned c = clean(data, draw.rows, positions);
  py::list blocks;
  if (!cat.empty()) {
    const std::string encoding = text(call["categorical_encoding"]);
    py::object encoder;
    if (encoding == "onehot") {
      py::dict kw;
      kw["drop"] = "first";
      encoder = tk::lookup("sklearn.preprocessing.OneHotEncoder")(**kw);
    } else if (encoding == "ordinal") {
      encoder = tk::lookup("sklearn.preprocessing.OrdinalEncoder")();
    } else {
      tk::raise(PyExc_ValueError, "Unknown categorical_encoding '" + encoding + "': use 'ordinal' or 'onehot'.");
    }
    py::object block = encoder.attr("fit_transform")(frame(c, cat, cat_names));
    if (py::hasattr(block, "toarray")) block = block.attr("toarray")();
    blocks.append(block);
    for (auto n : encoder.attr("get_feature_names_out")()) pr.names_out.append(n);
  }
  if (!num.empty()) {
    py::object scaler = tk::lookup("sklearn.preprocessing.StandardScaler")();
    blocks.append(scaler.attr("fit_transform")(frame(c, num, num_names)));
    for (auto n : scaler.attr("get_feature_names_out")()) pr.names_out.append(n);
  }
  pr.combined = np("hstack")(blocks);
  py::list all;
  for (py::ssize_t p : positions) all.append(c.local(p));
  pr.original = c.data[py::make_tuple(py::slice(py::none(), py::none(), py::none()), all)];
  return pr;
}

// The run's raw values are kept for the scatter's colours, with the run's
// feature list so a colour is found by name among them.
inline void keep_original(py::handle self, const Projection& pr) {
  py::setattr(self, "original_data", pr.original);
  py::setattr(self, "_original_features", pr.features);
}

inline py::object names(const char* prefix, py::ssize_t k) {
  py::list out;
  for (py::ssize_t i = 1; i <= k; ++i) out.append(std::string(prefix) + std::to_string(i));
  return std::move(out);
}

struct ScatterNames {
  const char* prefix;
  const char* title;
};

// The component scatter: three columns of a projection on a sample of its
// rows, coloured from the view's original_data.
inline py::object component_scatter(tk::Call& call, const ScatterNames& names_) {
  py::object self = call.self(), dataset = self.attr("dataset");
  py::dict inputs = call.inputs();
  py::object axis[3];
  const char* idx_keys[3] = {"x_component_idx", "y_component_idx", "z_component_idx"};
  const char* name_keys[3] = {"x_name", "y_name", "z_name"};
  for (int k = 0; k < 3; ++k) {
    axis[k] = py::str(std::string(names_.prefix) + std::to_string(call[idx_keys[k]].cast<long long>() + 1));
    inputs[name_keys[k]] = axis[k];
  }
  py::dict sorted;  // the inputs' keys in alphabetical order, the axis names among them
  for (auto key : tk::lookup("builtins.sorted")(inputs)) sorted[key] = inputs[key];
  py::object pca = np("asarray")(call["pca_data"]);
  Draw draw = draw_rows(py::len(pca), call["sample_size"], call["sample_method"], call["random_state"], true);
  py::object ctype = py::none(), colours = py::none();
  if (!call.none("feature_color")) {
    py::object name = call["feature_color"];
    ctype = type_at(dataset, position(dataset, name));
    py::object original = self.attr("original_data");
    py::list kept = self.attr("_original_features");
    if (!kept.attr("__contains__")(name).cast<bool>())
      tk::raise(PyExc_ValueError, "Colour column '" + text(name) +
                                      "' was not among the features of the view's latest run.");
    const py::ssize_t col = kept.attr("index")(name).cast<py::ssize_t>();
    if (draw.bad_method) raise_method(call["sample_method"]);
    colours = original[py::make_tuple(draw.rows, col)];
    if (is_type(ctype, "CATEGORICAL")) colours = category_texts(dataset, name, colours);
  }
  if (draw.bad_method) raise_method(call["sample_method"]);
  py::object c[3];
  for (int k = 0; k < 3; ++k) c[k] = pca[py::make_tuple(draw.rows, call[idx_keys[k]])];
  py::object chart = scatter3d(c[0], c[1], c[2], call["feature_color"], ctype, colours, true);
  finish3d(chart, axis[0], axis[1], axis[2], py::str(names_.title));
  return chart_result(self, sorted, chart);
}

inline std::vector<tk::Param> scatter_params() {
  using tk::arg;
  using tk::Type;
  return {arg("pca_data"),
          arg("x_component_idx", 0).typed(Type::Int),
          arg("y_component_idx", 1).typed(Type::Int),
          arg("z_component_idx", 2).typed(Type::Int),
          arg("feature_color", py::none()).typed(Type::Str),
          arg("sample_method", "random").typed(Type::Str),
          arg("sample_size", 1000).typed(Type::Int).nullable(),
          arg("random_state", 0).typed(Type::Int)};
}

inline const char* scatter_doc() {
  return "Draw three columns of a projection as a 3-D scatter.\n\n"
         "Parameters\n----------\n"
         "pca_data : 2-D array\n    The projection of the view's latest run (the values of its table).\n"
         "x_component_idx, y_component_idx, z_component_idx : int, default 0, 1, 2\n"
         "    The 0-based columns of the three axes.\n"
         "feature_color : str, optional\n    A feature of the latest run colouring the points (a colour scale for a\n"
         "    numerical feature, a legend for a categorical one), read from `original_data`.\n"
         "sample_method : str, default 'random'\n    How points are drawn when there are more than `sample_size`.\n"
         "sample_size : int, default 1000\n    The most points drawn; None draws every point.\n"
         "random_state : int, default 0\n    Seed of numpy's process-wide generator for the draw.\n\n"
         "Returns\n-------\nValidationResult whose options hold the 3-D chart; its inputs also hold the\n"
         "axis names x_name, y_name and z_name.";
}

}  // namespace tarsic::data::views
