// Numerical columns replaced by bin codes, and codes mapped back to the
// mid-points of their bins.
#include "core/gap_fill.hpp"
#include "tarsic/data/preprocessing/step.hpp"

namespace py = pybind11;
namespace tk = tarsic::tk;
namespace core = tarsic::core;
namespace step = tarsic::data::step;

namespace {

// the methods of the binning helper
const std::vector<std::string> kMethods = {"uniform", "quantile", "precompute", "auto-xgb1"};

py::object none() { return py::none(); }

// Gives a flat, contiguous float64 array, which lets callers walk data() as a plain pointer with
// stride 1. The result may share the caller's buffer when no conversion is needed, so it must be
// treated as read-only.
py::array_t<double> doubles(py::handle values) {
  py::object flat = step::np("asarray")(values, py::arg("dtype") = "float64").attr("ravel")();
  return py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(flat);
}

py::list single(py::handle name) {
  py::list one;
  one.append(name);
  return one;
}

}  // namespace

PYBIND11_MODULE(binning, m) {
  m.doc() = "Binning of numerical columns.";
  step::bind_names(m, "NUMERICAL");
  // This name is only exposed on the module. run gets its edges from _slicing_edges, so replacing
  // the attribute does not change the binning.
  m.attr("get_slicing_bins") = tk::lookup("tarsic.utils.slicing_utils.get_slicing_bins");
  using tk::arg;
  using tk::Type;
  // The bin edges tie the methods together: run stores them per feature under "bins", and both
  // transforms work from those stored edges without going back to the split. A feature with k
  // edges has k - 1 bins.
  tk::Class c(m, "NumericalBinning");
  c.doc("The preprocessing step that replaces numerical columns by bin codes.");
  step::define_init(c, "data_preprocess_binning");
  c.def("transform", {arg("data")}, [](tk::Call& call) -> py::object {
    return step::per_feature(call.self(), call["data"], "all_feature_names_in_",
                             [](py::handle name, py::handle entry, const step::LayoutView& view) -> py::object {
                               auto edges = doubles(entry["bins"]);
                               auto x = doubles(view.values(name));
                               const std::size_t n = x.size();
                               // The outermost edges do not limit anything, so values beyond them
                               // land in the end bins. Edges 0, 10, 20, 30 leave 10 and 20 as
                               // interior: -5 gets code 0, 10 gets code 1 and 35 gets code 2. The
                               // size test keeps the unsigned subtraction from wrapping when there
                               // are fewer than two edges.
                               const std::size_t n_interior = edges.size() > 2 ? edges.size() - 2 : 0;
                               py::array_t<std::int64_t> codes(static_cast<py::ssize_t>(n));
                               const double* interior = edges.data() + 1;
                               std::int64_t* out = codes.mutable_data();
                               {
                                 // No Python object may be created or changed while the lock is
                                 // released. The loop works on raw buffers, whose owning arrays
                                 // stay alive in the enclosing scope.
                                 py::gil_scoped_release nogil;
                                 core::bin_codes({x.data(), 1, n}, interior, n_interior, out);
                               }
                               return step::column_frame(codes, entry["feature_names_out"]);
                             });
  }, "The bin codes of every configured feature of a table in the step's input layout:\n"
     "a code is the number of interior edges at or below the value (NaN takes the top\n"
     "code), a 64-bit integer.\n\n"
     "Returns\n-------\ndict: feature name -> one-column DataFrame of codes (rows numbered from 0).");
  c.def("inverse_transform", {arg("transformed_data")}, [](tk::Call& call) -> py::object {
    // The lookup uses the output layout here, whereas transform uses the input layout, because the
    // table passed in is one this step has already produced.
    return step::per_feature(call.self(), call["transformed_data"], "all_feature_names_out_",
                             [](py::handle name, py::handle entry, const step::LayoutView& view) -> py::object {
                               auto edges = doubles(entry["bins"]);
                               py::list names = entry["feature_names_out"];
                               // codes as integers, fractions cut toward zero
                               py::object raw = view.columns(names).attr("to_numpy")().attr("ravel")();
                               auto codes = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(
                                   raw.attr("astype")("int64"));
                               const std::size_t n = codes.size();
                               py::array_t<double> mids(static_cast<py::ssize_t>(n));
                               // Receives the position of a code that has no bin, or a value of at
                               // least n when all codes fit. With edges 0, 10, 20, 30, code 1
                               // becomes 15, code -1 becomes 25, and code 3 is reported.
                               std::size_t bad;
                               const std::int64_t* c = codes.data();
                               double* out = mids.mutable_data();
                               const double* e = edges.data();
                               const std::size_t n_edges = edges.size();
                               {
                                 py::gil_scoped_release nogil;
                                 bad = core::bin_midpoints(c, n, e, n_edges, out);
                               }
                               // The error is raised only after the block above has taken the lock
                               // back, since building the message and raising both need Python.
                               // The conditional on n_edges avoids wrapping below zero when there
                               // are no edges.
                               if (bad < n)
                                 tk::raise(PyExc_IndexError,
                                           "Bin code " + std::to_string(codes.data()[bad]) + " of feature " +
                                               py::repr(name).cast<std::string>() + " is out of range for its " +
                                               std::to_string(n_edges ? n_edges - 1 : 0) + " bins.");
                               // The restored column carries the feature's input name, not the
                               // name of its output column.
                               return step::column_frame(mids, single(name));
                             });
  }, "The bin mid-points of the codes of every configured feature (negative codes count\n"
     "from the top bin).\n\n"
     "Returns\n-------\ndict: feature name -> one-column DataFrame of mid-points (rows numbered from 0).");
  c.def("run",
        {arg("features", none()), arg("dataset", "main").typed(Type::Str), arg("method", "uniform").typed(Type::Str),
         arg("bins", 10)},
        [](tk::Call& call) -> py::object {
          py::object self = call.self();
          py::object ds = self.attr("dataset");
          py::dict inputs = call.inputs();
          py::object features = step::resolve(ds, call["features"], [&] { return step::default_selection(ds, step::Select::Numerical); });
          // the split is read and the edges obtained before the reset, so a
          // failure leaves an earlier configuration as it was
          py::dict edges;
          // With nothing selected, the method is not checked and the split is not read. The edges
          // stay empty, but the reset and the walk below still run, so the earlier configuration
          // does not survive.
          const bool selected = step::any_selected(ds, features);
          if (selected) {
            // Checking the method first means an unknown name is refused before the split is read.
            step::check_method(call["method"], kMethods);
            step::Split data(ds, call["dataset"]);
            // the helper computes each column's edges on its own: it is given
            // the selected columns only, which spares it the categories of
            // every text column of the table
            py::list names = ds.attr("all_feature_names"), types = ds.attr("all_feature_types");
            // These three lists run in parallel and follow the table's column order, not the order
            // in which the features were given. A feature named twice still appears once, because
            // the loop goes over the table's columns.
            py::list pos, chosen, chosen_types;
            for (std::size_t j = 0; j < names.size(); ++j)
              if (step::member(features, names[j])) {
                pos.append(py::int_(j));
                chosen.append(names[j]);
                chosen_types.append(types[j]);
              }
            // X must be two-dimensional, with its columns in the order of names. The result maps
            // each name to its edges, so the results of several calls can be merged by key.
            auto edges_of = [&](py::object X, py::list names, py::list types) -> py::dict {
              py::dict kw;
              kw["X"] = X;
              kw["feature_names"] = names;
              kw["feature_types"] = types;
              kw["method"] = call["method"];
              kw["bins"] = call["bins"];
              return tk::lookup("tarsic.utils.slicing_utils._slicing_edges")(**kw);
            };
            // float columns go one by one as views of the table's own buffers
            // (a matrix of them would copy every one); the edges alone are
            // asked for, the rows per bin are of no use here
            std::vector<py::object> views;
            for (auto p : pos) {
              // An empty handle means the column cannot be had as a float view. One such column
              // drops the views already gathered, so the whole selection takes the single-call
              // path: two float columns and one text column are all passed together.
              views.push_back(data.float_column(p));
              if (!views.back()) {
                views.clear();
                break;
              }
            }
            // An empty list doubles as the sign that the views were given up, since at least one
            // feature is selected here.
            if (views.empty()) {
              edges = edges_of(data.columns(pos), chosen, chosen_types);
            } else {
              for (std::size_t k = 0; k < views.size(); ++k) {
                py::list one, one_type;
                one.append(chosen[k]);
                one_type.append(chosen_types[k]);
                // The helper expects a matrix, so a column of n values is reshaped to n by 1.
                // Index k is valid for both lists because views was filled in the order of pos.
                for (auto kv : edges_of(views[k].attr("reshape")(-1, 1), one, one_type)) edges[kv.first] = kv.second;
              }
            }
          }
          step::reset(self, ds);
          // Edges are looked up by name, so it does not matter which of the two paths filled the
          // dict or in what order. The callback returns the edges to store and the output column
          // names. That list holds just the feature's own name, so the codes take the place of the
          // original column.
          step::walk(self, ds, features, "bins", [&](py::handle name, py::int_) {
            if (!edges.contains(name)) throw py::key_error(py::str(name));
            return std::make_pair(py::object(edges[name]), single(name));
          });
          return step::finish(self, ds, inputs);
        },
        "Compute the bin edges of the chosen numerical features on one split.\n\n"
        "Parameters\n----------\n"
        "features : str or tuple of str, optional\n"
        "    The features to bin; None selects every numerical feature (the target\n"
        "    included; sample-weight, prediction and protected columns left\n"
        "    out; name them to include them).\n"
        "dataset : str, default 'main'\n    The split: 'main', 'train', 'test' or an extra dataset.\n"
        "method : str, default 'uniform'\n"
        "    'uniform' (bins of equal width), 'quantile' (bins with equal numbers of samples;\n"
        "    bins is then the largest number of bins) or 'precompute' (edges given by the user).\n"
        "bins : int or dict, default 10\n"
        "    The number of bins, or with 'precompute' a dict from feature name to its array of\n"
        "    edges (categorical features cannot be given edges).\n\n"
        "A value's code is the number of interior edges at or below it: values below the\n"
        "lowest edge take code 0, values above the highest the top code, and missing values\n"
        "the top code too. A further run overwrites the previous configuration.\n\n"
        "Returns\n-------\n"
        "ValidationResult with key 'data_preprocess_binning' and value the step's config:\n"
        "feature name -> {'fidx', 'bins', 'feature_names_out'}.");
  c.finish();
}
