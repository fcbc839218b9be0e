// The UMAP view: chosen features of a split embedded by umap-learn, with the
// component scatter. The library is imported inside every run, so the view
// exists without it.
#include <cstdint>

#include "tarsic/data/exploration/projection.hpp"

namespace py = pybind11;
namespace tk = tarsic::tk;
namespace v = tarsic::data::views;

namespace {

// umap-learn 0.6 warns on every fit that a later release changes its default
// layout; the bound below 0.7 keeps the current one, so the notice says
// nothing to our users. Silenced for the call only; 0.5 does not raise it.
class LayoutNoticeSilenced {
 public:
  LayoutNoticeSilenced() : guard_(tk::lookup("warnings.catch_warnings")()) {
    guard_.attr("__enter__")();
    py::dict kw;
    kw["message"] = "compatibility_layout";
    kw["category"] = tk::lookup("builtins.FutureWarning");
    tk::lookup("warnings.filterwarnings")("ignore", **kw);
  }
  ~LayoutNoticeSilenced() { guard_.attr("__exit__")(py::none(), py::none(), py::none()); }
  LayoutNoticeSilenced(const LayoutNoticeSilenced&) = delete;
  LayoutNoticeSilenced& operator=(const LayoutNoticeSilenced&) = delete;

 private:
  py::object guard_;
};

// An embedding is kept for the kernel's life, by its matrix and settings: the
// library seeds nothing, so a second fit of the same rows gives another picture
// after as long a wait (a panel opened again, a split shown again). A few kept,
// the oldest dropped; the library's class is part of the key, so a stand-in
// never hands out a real fit's embedding or the other way round.
constexpr py::ssize_t kKeptEmbeddings = 4;

py::dict kept_embeddings() {
  py::module_ mod = py::module_::import("tarsic.data.exploration.umap_view");
  if (!py::hasattr(mod, "_kept_embeddings")) mod.attr("_kept_embeddings") = py::dict();
  return mod.attr("_kept_embeddings");
}

py::tuple embedding_key(py::handle umap_class, py::handle combined, const py::dict& uk) {
  py::object rows = tk::lookup("numpy.ascontiguousarray")(combined);
  py::object digest = tk::lookup("hashlib.blake2b")(rows.attr("view")("uint8").attr("ravel")()).attr("hexdigest")();
  return py::make_tuple(py::int_(reinterpret_cast<std::uintptr_t>(umap_class.ptr())), digest,
                        py::tuple(rows.attr("shape")), py::str(rows.attr("dtype")), uk["n_components"],
                        uk["n_neighbors"], uk["metric"]);
}

// The kept embedding of `key` (moved to the newest), or None.
py::object kept_embedding(const py::tuple& key, py::handle umap_class) {
  py::dict kept = kept_embeddings();
  if (!kept.contains(key)) return py::none();
  py::tuple entry = kept.attr("pop")(key);
  if (!py::object(entry[0]).is(umap_class)) return py::none();
  kept[key] = entry;
  return entry[1];
}

void keep_embedding(const py::tuple& key, py::handle umap_class, py::handle embedding) {
  py::dict kept = kept_embeddings();
  if (kept.contains(key)) kept.attr("pop")(key);
  kept[key] = py::make_tuple(umap_class, embedding);
  while (py::len(kept) > static_cast<size_t>(kKeptEmbeddings))
    kept.attr("pop")(tk::lookup("builtins.next")(tk::lookup("builtins.iter")(kept)));
}

const char* kDoc =
    "Embed chosen features of a split with UMAP.\n\n"
    "Categorical features are encoded (not scaled) and numerical ones standardised; the\n"
    "combined matrix (categorical block first) goes to umap-learn's UMAP with one worker.\n"
    "UMAP takes no seed: the embedding of a matrix is kept for the session, and the\n"
    "same rows with the same settings give it again at once.\n"
    "Rows with a missing or infinite value in a chosen feature are left out; mixed\n"
    "features take no part. The raw values of the embedded rows are kept as\n"
    "`original_data` for the colours of `visualize_umap_scatter`.\n\n"
    "Parameters\n----------\n"
    "features : list or tuple of str, optional\n    The features; None takes every column of the dataset.\n"
    "n_neighbors : int, default 15\n    UMAP's neighbourhood size.\n"
    "n_components : int, default 3\n    Dimensions of the embedding (at most the combined columns).\n"
    "metric : str, default 'euclidean'\n    UMAP's distance.\n"
    "dataset : str, default 'main'\n    The split.\n"
    "sample_size : int, optional\n    The most rows used, drawn before cleaning; None uses every row.\n"
    "categorical_encoding : str, default 'ordinal'\n    'ordinal' or 'onehot' (first category dropped).\n"
    "random_state : int, default 0\n    Seed of the row draw (numpy's process-wide generator) only.\n\n"
    "Returns\n-------\nValidationResult with key 'data_umap_view' whose table holds the embedding\n"
    "(columns 'D1', 'D2', ...).";

py::object run(tk::Call& call) {
  py::object self = call.self(), dataset = self.attr("dataset");
  py::dict inputs = call.inputs();
  v::Projection pr = v::project_input(dataset, call);
  const py::ssize_t width = pr.combined.attr("shape")[py::int_(1)].cast<py::ssize_t>();
  py::object UMAP = py::module_::import("umap").attr("UMAP");
  py::dict uk;
  uk["n_components"] = std::min(call["n_components"].cast<py::ssize_t>(), width);
  uk["n_neighbors"] = call["n_neighbors"];
  uk["metric"] = call["metric"];
  uk["n_jobs"] = 1;
  const py::tuple key = embedding_key(UMAP, pr.combined, uk);
  py::object embedding = kept_embedding(key, UMAP);
  if (embedding.is_none()) {
    {
      LayoutNoticeSilenced quiet;
      embedding = UMAP(**uk).attr("fit_transform")(pr.combined);
    }
    keep_embedding(key, UMAP, embedding);
  }
  // the result's table is the caller's to change: the kept one stays as fitted
  embedding = tk::lookup("numpy.array")(embedding, py::arg("copy") = true);
  v::keep_original(self, pr);
  const py::ssize_t k = embedding.attr("shape")[py::int_(1)].cast<py::ssize_t>();
  py::dict tk_;
  tk_["columns"] = v::names("D", k);
  py::dict fields;
  fields["inputs"] = inputs;
  fields["table"] = tk::lookup("pandas.DataFrame")(embedding, **tk_);
  return v::result(self, fields);
}

}  // namespace

PYBIND11_MODULE(umap_view, m) {
  m.doc() = "The UMAP view of a dataset split.";
  using tk::arg;
  using tk::Type;
  tk::Class c(m, "UmapView");
  c.doc("Chosen features of a dataset split embedded by UMAP.");
  c.def("__init__", {arg("dataset")}, v::keep("data_umap_view"));
  c.def("run",
        {arg("features", py::none()), arg("n_neighbors", 15).typed(Type::Int), arg("n_components", 3).typed(Type::Int),
         arg("metric", "euclidean").typed(Type::Str), arg("dataset", "main").typed(Type::Str),
         arg("sample_size", py::none()).typed(Type::Int), arg("categorical_encoding", "ordinal").typed(Type::Str),
         arg("random_state", 0).typed(Type::Int)},
        run, kDoc);
  c.def("visualize_umap_scatter", v::scatter_params(),
        [](tk::Call& call) -> py::object { return v::component_scatter(call, {"C", "Component Scatter Plot"}); },
        v::scatter_doc());
  c.finish();
}
