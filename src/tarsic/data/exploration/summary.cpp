// The data summary: the overview of a split, a record per column by its
// feature type, and the four display tables.
#include "tarsic/data/exploration/views.hpp"

namespace py = pybind11;
namespace tk = tarsic::tk;
namespace v = tarsic::data::views;

namespace {

const char* kDoc =
    "Summarise a split column by column.\n\n"
    "Parameters\n----------\n"
    "dataset : str, default 'main'\n    The split.\n\n"
    "Returns\n-------\nValidationResult with key 'data_summary'.\n"
    "value['summary'] is the overview: 'n_samples', 'n_features', the numbers of\n"
    "'numerical', 'categorical' and 'mixed' columns, 'missing_cells', 'missing_percent'\n"
    "and 'duplicated_rows'. value['features'] maps each column to its record.\n"
    "table holds four frames, always: 'summary' (the overview as one row), 'numerical'\n"
    "(missing, inf, unique, mean, std, min, 25%, median, 75%, max of the finite values),\n"
    "'categorical' (missing, unique and the three most frequent categories with their\n"
    "counts) and 'mixed' (the numerical figures of the values that read as numbers, and\n"
    "the other values' categories), each indexed by the column name under 'name'.";

py::list words(std::initializer_list<const char*> items) {
  py::list out;
  for (const char* s : items) out.append(s);
  return out;
}

// The table of one kind: its records as rows indexed by "name", less the
// dropped fields; the fixed empty layout when the overview counts none.
py::object kind_table(const py::list& records, const char* kind, py::handle count, const py::list& statistics,
                      const py::list& dropped) {
  py::object pd = tk::import("pandas");
  if (count.cast<long long>() > 0) {
    py::list rows;
    for (auto r : records)
      if (!r.is_none() && v::is_type(r[py::str("type")], kind)) rows.append(r);
    py::object df;
    if (std::string(kind) == "CATEGORICAL") {
      // the top categories keep their own values (an integer category stays an
      // integer beside the None of a column with fewer categories)
      df = pd.attr("DataFrame")(rows, py::arg("dtype") = "object");
      py::dict counts;
      counts["missing"] = "int64";
      counts["unique"] = "int64";
      df = df.attr("astype")(counts);
    } else {
      df = pd.attr("DataFrame")(rows);
    }
    py::dict dk;
    dk["columns"] = dropped;
    df = df.attr("drop")(**dk);
    return df.attr("set_index")("name");
  }
  py::dict kw;
  kw["columns"] = statistics;
  kw["index"] = pd.attr("Index")(py::list(), py::arg("name") = "name", py::arg("dtype") = "object");
  return pd.attr("DataFrame")(**kw);
}

// The overview and the column records. The numerical columns held as plain
// numbers are read from the table's own buffers through the split's rows, no
// Python object per value; the other columns of a split of the working table
// from that table's cells of them alone. Otherwise the split's cells (get_data).
py::tuple summarize(py::handle dataset, py::handle split, const py::list& names, const py::list& types) {
  py::object numerical = v::constant("NUMERICAL");
  py::list numbers, others;
  for (std::size_t j = 0; j < names.size(); ++j)
    (py::reinterpret_borrow<py::object>(types[j]).equal(numerical) ? numbers : others).append(names[j]);
  const std::string name = py::str(split);
  const bool working = name == "main" || name == "train" || name == "test";
  if (!numbers.empty() && py::hasattr(dataset, "_numeric_columns") && (others.empty() || working)) {
    py::dict kw;
    kw["names"] = numbers;
    kw["dataset"] = split;
    py::object got = dataset.attr("_numeric_columns")(**kw);
    if (!got.is_none()) {
      py::list held = got[py::int_(0)], columns;
      py::object rows = got[py::int_(1)], cells = py::none();
      if (!others.empty()) {
        py::object table = dataset.attr("to_df")(py::arg("raw_data") = false);
        cells = v::np("empty")(py::make_tuple(py::len(rows), others.size()), "object");
        for (std::size_t k = 0; k < others.size(); ++k)
          cells[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(k))] =
              table[others[k]].attr("to_numpy")()[rows];
      }
      std::size_t next = 0;
      for (auto t : types)
        columns.append(py::reinterpret_borrow<py::object>(t).equal(numerical) ? py::object(held[next++]) : py::object(py::none()));
      return tk::lookup("tarsic.data.utils.statistics._summarize_columns")(columns, rows, names, types, cells);
    }
  }
  py::object data = v::split_data(dataset, split);
  return tk::lookup("tarsic.data.utils.statistics._summarize_split")(data, names, types);
}

py::object run(tk::Call& call) {
  py::object self = call.self(), dataset = self.attr("dataset");
  py::dict inputs = call.inputs();
  py::list names(dataset.attr("all_feature_names")), types(dataset.attr("all_feature_types"));
  py::tuple both = summarize(dataset, call["dataset"], names, types);
  py::dict overview = both[0];
  py::list records = both[1];
  py::dict features;
  for (std::size_t j = 0; j < py::len(records) && j < py::len(names); ++j)
    if (!records[j].is_none()) features[names[j]] = records[j];
  py::dict value;
  value["features"] = features;
  value["summary"] = overview;
  py::object pd = tk::import("pandas");
  py::list one;
  one.append(overview);
  py::dict sk;
  py::list first;
  first.append(0);
  sk["index"] = first;
  py::object summary = pd.attr("DataFrame")(one, **sk);
  py::dict tables;
  tables["summary"] = summary;
  tables[v::constant("NUMERICAL")] =
      kind_table(records, "NUMERICAL", overview["numerical"],
                 words({"missing", "inf", "unique", "mean", "std", "min", "25%", "median", "75%", "max"}),
                 words({"type"}));
  tables[v::constant("CATEGORICAL")] =
      kind_table(records, "CATEGORICAL", overview["categorical"],
                 words({"missing", "unique", "top1", "top1-counts", "top2", "top2-counts", "top3", "top3-counts"}),
                 words({"type", "categories", "counts", "percentage"}));
  tables[v::constant("MIXED")] =
      kind_table(records, "MIXED", overview["mixed"],
                 words({"missing", "inf", "unique", "mean", "std", "min", "25%", "median", "75%", "max", "categories"}),
                 words({"type", "counts", "percentage"}));
  py::dict fields;
  fields["inputs"] = inputs;
  fields["table"] = tables;
  fields["value"] = value;
  return v::result(self, fields);
}

}  // namespace

PYBIND11_MODULE(summary, m) {
  m.doc() = "The data summary of a dataset split.";
  using tk::arg;
  tk::Class c(m, "DataSummary");
  c.doc("The overview, the column records and the summary tables of a dataset split.");
  c.def("__init__", {arg("dataset")}, v::keep("data_summary"));
  c.def("run", {arg("dataset", "main").typed(tk::Type::Str)}, run, kDoc);
  c.finish();
}
