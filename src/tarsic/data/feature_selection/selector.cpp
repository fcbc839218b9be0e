/*
 * Turns one score per feature into a finished selection result. A selector module calls
 * define_module, which registers a class whose constructor stores the dataset and key on self and
 * whose run hands the call to the selector's own body. That body can take X and y from read,
 * screen them with refuse_non_finite and pass its scores to result. The latter goes back to self
 * for the dataset and key and to the call for the threshold, so it works only on an instance built
 * by this constructor.
 */
#include "selector.hpp"

namespace tarsic::data::selector {

// The key is copied into a string the closure owns, so the constructor does not rely on the
// caller's pointer after registration.
void define_init(tk::Class& c, const char* key) {
  const std::string k = key;
  c.def("__init__", {tk::arg("dataset")}, [k](tk::Call& call) -> py::object {
    py::setattr(call.self(), "dataset", call["dataset"]);
    py::setattr(call.self(), "key", py::str(k));
    return py::none();
  });
}

py::dict inputs(tk::Call& call) {
  py::dict in = call.inputs();
  in["threshold"] = call["threshold"];
  return in;
}

Split read(py::handle dataset, py::handle split) {
  py::dict kw;
  kw["dataset"] = split;
  py::object got = dataset.attr("get_X_y_data")(**kw);
  // The sample weights must be present as the third item but are then dropped, because Split
  // carries only X and y.
  if (py::len(got) != 3) tk::raise(PyExc_ValueError, "get_X_y_data must return X, y and the sample weights.");
  py::sequence xyw = py::reinterpret_borrow<py::sequence>(got);
  Split s{xyw[0], xyw[1]};
  if (s.y.is_none())
    tk::raise(PyExc_ValueError, "The dataset has no target: set its target feature before selecting features.");
  return s;
}

void refuse_non_finite(py::handle X, py::handle y, py::handle names, py::handle split, const char* analysis) {
  py::module_ np = tk::import("numpy");
  py::object x = np.attr("asarray")(X, "float64"), t = np.attr("asarray")(y, "float64");
  // Summing over axis 0 gives one count per column for a matrix and a single integer for a flat
  // array, so cx holds lists and ct plain numbers.
  auto name_counts = [&](py::object a) {
    return py::make_tuple(np.attr("isinf")(a).attr("sum")(0).attr("tolist")(),
                          np.attr("isnan")(a).attr("sum")(0).attr("tolist")());
  };
  const std::string where = " in " + py::repr(split).cast<std::string>() + " (argument 'dataset')";
  // For a column 1, inf, nan, nan of split 'train' the text reads "holds 1 infinite and 2 missing
  // values of 4 in 'train'". Callers make sure that at least one count is above zero, otherwise
  // the counts would be blank.
  auto refuse = [&](const std::string& what, long long inf, long long nan, std::size_t rows) {
    std::string counts;
    if (inf) counts += std::to_string(inf) + " infinite";
    if (nan) counts += std::string(counts.empty() ? "" : " and ") + std::to_string(nan) + " missing";
    tk::raise(PyExc_ValueError, std::string(analysis) + ": " + what + " holds " + counts + " values of " +
                                    std::to_string(rows) + where +
                                    "; its tests need finite values: impute, clip or drop them first.");
  };
  const std::size_t rows = py::len(x);
  py::tuple cx = name_counts(x);
  py::list inf = cx[0], nan = cx[1];
  py::list all(py::reinterpret_borrow<py::object>(names));
  for (std::size_t j = 0; j < inf.size(); ++j) {
    const long long a = inf[j].cast<long long>(), b = nan[j].cast<long long>();
    if (a + b > 0) {
      // When fewer names than columns are given, the column's position stands in for its name.
      const py::object name = j < all.size() ? py::object(all[j]) : py::object(py::int_(j));
      refuse("feature " + py::repr(name).cast<std::string>(), a, b, rows);
    }
  }
  // Flattening comes first because a target of shape (n, 1) would give lists, which the integer
  // casts below cannot take.
  py::tuple ct = name_counts(t.attr("reshape")(-1));
  const long long a = ct[0].cast<long long>(), b = ct[1].cast<long long>();
  if (a + b > 0) refuse("the target", a, b, rows);
}

py::object result(tk::Call& call, py::handle scores_in, const char* title) {
  py::module_ np = tk::import("numpy"), pd = tk::import("pandas");
  py::object self = call.self();
  py::object ds = self.attr("dataset");
  const double t = call.as<double>("threshold");
  py::list names = py::reinterpret_steal<py::list>(PySequence_List(ds.attr("feature_names").ptr()));
  py::object scores = np.attr("asarray")(scores_in, "float64");
  // The comparison is strict and false for NaN, exactly like the loop below, so the Selected
  // column and the selected list agree. With scores 0.05, 0.6, NaN, 0.35 and threshold 0.1,
  // features 1 and 3 are chosen.
  py::object chosen = scores.attr("__gt__")(t);
  py::list selected;
  {
    auto sc = tk::view<double>(scores);
    for (py::ssize_t j = 0; j < sc.size; ++j)
      if (sc.data[j] > t) selected.append(names[j]);
  }
  py::dict value;
  value["selected"] = selected;
  py::dict cols;
  cols["Name"] = names;
  cols["Importance"] = scores;
  cols["Selected"] = chosen;
  py::dict kw;
  kw["kind"] = "stable";
  // Negating the scores and sorting upwards ranks them downwards while the stable sort keeps ties
  // in feature order and numpy puts NaN last. Reversing an ascending sort would break both. Scores
  // 0.05, 0.6, NaN, 0.35 give the order 1, 3, 0, 2.
  py::object order = np.attr("argsort")(np.attr("negative")(scores), **kw);
  py::object table = pd.attr("DataFrame")(cols).attr("iloc")[order];
  py::list bar_names = py::reinterpret_steal<py::list>(
      PySequence_List(table["Name"].attr("tolist")().attr("__reversed__")().ptr()));
  // Scores are reversed just as the names were, so each bar keeps its label; a NaN, last in the
  // table, comes first here.
  py::object bar_scores = table["Importance"].attr("to_numpy")().attr("__getitem__")(
      py::slice(py::none(), py::none(), py::int_(-1)));
  py::dict bkw;
  bkw["x"] = bar_names;
  bkw["y"] = bar_scores;
  bkw["orient"] = "horizontal";
  py::object chart = tk::import("vistrel").attr("barplot")(**bkw);
  py::dict lkw;
  lkw["line_type"] = "dashed";
  lkw["color"] = "red";
  chart.attr("add_vline")(py::float_(t), **lkw);
  py::dict tkw;
  tkw["precision"] = 4;
  chart.attr("set_tooltip")(**tkw);
  chart.attr("set_title")(title);
  py::dict rkw;
  rkw["key"] = self.attr("key");
  rkw["data"] = ds.attr("name");
  rkw["inputs"] = inputs(call);
  rkw["value"] = value;
  rkw["table"] = table;
  rkw["options"] = chart.attr("render")();
  return tk::lookup("tarsic.utils.results.ValidationResult")(**rkw);
}

void define_module(py::module_ m, const char* method, const char* cls, const char* cls_doc, const char* key,
                   std::function<py::object(py::module_, tk::Call&)> body, const char* run_doc) {
  // These are module attributes for a body to read; result imports its libraries itself, so
  // rebinding them does not affect it.
  m.attr("np") = tk::import("numpy");
  m.attr("pd") = tk::import("pandas");
  m.attr("mc") = tk::import("vistrel");
  m.attr("ValidationResult") = tk::lookup("tarsic.utils.results.ValidationResult");
  const auto& analysis = find(analyses(), method);
  tk::Class c(m, cls);
  c.doc(cls_doc);
  define_init(c, key);
  // The parameters of run come from the analyses entry found under the method name, and the body
  // receives the module so it can read attributes at call time.
  c.def("run", analysis.params(), [m, body](tk::Call& call) -> py::object { return body(m, call); }, run_doc);
  c.finish();
}

}  // namespace tarsic::data::selector
