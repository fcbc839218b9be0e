// Random subsampling of one split, optionally stratified on one column.
#include <tarsic_tk/toolkit.hpp>

#include <algorithm>
#include <string>

namespace py = pybind11;
namespace tk = tarsic::tk;

PYBIND11_MODULE(random, m) {
  m.doc() = "Random subsampling of a dataset split.";
  m.attr("ValidationResult") = tk::lookup("tarsic.utils.results.ValidationResult");
  using tk::arg;
  using tk::Type;
  tk::Class c(m, "SubsampleRandom");
  c.doc(
      "Draws a random subset of the rows of one split.\n\n"
      "Parameters\n----------\ndataset : DataSetBase\n    The dataset to sample from.");
  c.def("__init__", {arg("dataset")}, [](tk::Call& call) -> py::object {
    py::object self = call.self();
    py::setattr(self, "dataset", call["dataset"]);
    // `run` copies this key into its result, so the two agree.
    py::setattr(self, "key", py::str("subsample_random"));
    return py::object(py::none());
  });
  c.def("run",
        {arg("dataset", "main").typed(Type::Str), arg("sample_size", 0.2), arg("shuffle", true),
         arg("stratify", py::none()).typed(Type::Str), arg("random_state", 0).typed(Type::Int)},
        [m](tk::Call& call) -> py::object {
          py::object self = call.self();
          // The arguments are taken down before any work and go into the result's `inputs`.
          py::dict inputs = call.inputs();
          py::object ds = self.attr("dataset");
          py::object stratify = call["stratify"];
          py::list names = ds.attr("all_feature_names");
          // a misspelt column would quietly give an unstratified sample
          if (!stratify.is_none() && !names.contains(stratify))
            throw py::value_error("Invalid stratify column " + py::repr(stratify).cast<std::string>() +
                                  ": it is no column of the dataset.");
          py::dict gkw;
          gkw["dataset"] = call["dataset"];
          py::object data = ds.attr("get_data")(**gkw);
          const long long n = static_cast<long long>(py::len(data));
          py::object size = call["sample_size"];
          // the size in the user's own terms, not the splitter's
          const std::string accepted = "Argument 'sample_size' must be a share in (0, 1) or a row count from 1 to " +
                                       std::to_string(n - 1) + ", got " + py::repr(size).cast<std::string>() + ".";
          if (size.is_none()) {
            // the splitter's own default share
          } else if (PyFloat_Check(size.ptr())) {
            double share = size.cast<double>();
            // Written as a negation so that NaN, for which both comparisons are false, is refused
            // too. The type decides the meaning: 1 asks for one row, while 1.0 is a share outside
            // the open range and is refused.
            if (!(share > 0.0 && share < 1.0)) throw py::value_error(accepted);
          } else {
            try {
              // For a split of 0 or 1 rows n - 1 would fall below the lower bound; `max` keeps the
              // range at 1 to 1, and the splitter then raises its own error.
              tk::check_count(size, "sample_size", 1, std::max<long long>(n - 1, 1));
            } catch (py::error_already_set& e) {
              // A ValueError is reworded into the message above; any other error goes on
              // unchanged.
              if (!e.matches(PyExc_ValueError)) throw;
              throw py::value_error(accepted);
            }
          }
          // Row positions 0 to n - 1 are split instead of the data, so the result refers to rows
          // by place, whatever their index labels.
          py::object positions = tk::lookup("numpy.arange")(n);
          py::dict kw;
          kw["test_size"] = call["sample_size"];
          kw["shuffle"] = call["shuffle"];
          kw["random_state"] = call["random_state"];
          if (!stratify.is_none()) {
            // The column is addressed by number, so `all_feature_names` must be in the order of
            // the data's columns. With names a, b, c and stratify "b", j is 1 and the labels are
            // `data[:, 1]`.
            py::int_ j(names.attr("index")(stratify));
            // scikit-learn refuses stratification without shuffling, so `shuffle=False` together
            // with a column raises its ValueError.
            kw["stratify"] = data[py::make_tuple(py::slice(py::none(), py::none(), py::none()), j)];
          }
          py::object parts = tk::lookup("sklearn.model_selection.train_test_split")(positions, **kw);
          py::dict value;
          // The splitter returns the train part, then the test part; the sample is the test part,
          // whose size `test_size` sets. A share is rounded up: 11 rows at 0.2 give 2.2, hence 3
          // positions.
          value["sample_idx"] = parts[py::int_(1)];
          py::dict rkw;
          rkw["key"] = self.attr("key");
          rkw["data"] = ds.attr("name");
          rkw["inputs"] = inputs;
          rkw["value"] = value;
          return m.attr("ValidationResult")(**rkw);
        },
        "Draw a random sample of the rows of a split.\n\n"
        "Parameters\n----------\n"
        "dataset : str, default 'main'\n    The split: 'main', 'train', 'test' or an extra dataset's name.\n"
        "sample_size : float or int, default 0.2\n"
        "    A float in (0, 1) is the share of the split's rows, an int their number.\n"
        "shuffle : bool, default True\n    Shuffle before choosing; False takes the last rows in order.\n"
        "stratify : str, optional\n    A column whose value shares the sample keeps.\n"
        "random_state : int, default 0\n    The seed.\n\n"
        "Returns\n-------\nValidationResult with key 'subsample_random' and value {'sample_idx': positions\n"
        "of the chosen rows within the split}.");
  c.finish();
}
