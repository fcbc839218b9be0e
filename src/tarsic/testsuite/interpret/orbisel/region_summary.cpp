// The region summary of a ReLU network: the host's own summary of its local
// linear models over one split, wrapped as a result.
#include "../analysis.hpp"

namespace py = pybind11;
namespace tk = tarsic::tk;
namespace it = tarsic::interpret;

PYBIND11_MODULE(region_summary, m) {
  m.doc() = "ReLU-network region summary.";
  tk::Class c(m, "RegionSummary");
  // This method computes nothing itself: it reads the split, asks the host for the table and wraps
  // it. The host must provide summarize, dataset and model, since this class defines none of them.
  c.def("run_region_summary", it::request_params("interpret_region_summary"),
        [](tk::Call& call) {
          py::object self = call.self();
          py::tuple split = it::read_split(self, call["dataset"]);
          // The first three items of the split are passed by position, matching the X, y,
          // sample_weight order that the interpreter declares for summarize. The lookup goes
          // through self, so a host with its own summarize supplies the table.
          py::object table = self.attr("summarize")(split[0], split[1], split[2]);
          py::dict kw;
          kw["key"] = "region_summary";
          kw["data"] = self.attr("dataset").attr("name");
          kw["model"] = self.attr("model").attr("name");
          // Records the arguments of this call, so that the result shows which split was
          // summarised.
          kw["inputs"] = call.inputs();
          kw["table"] = table;
          return py::object(tk::lookup("tarsic.utils.results.ValidationResult")(**kw));
        },
        "A table of summary statistics of the network's top local linear models.\n\n"
        "Parameters\n----------\n"
        "dataset : str, default \"test\"\n    The split to summarise: \"main\", \"train\" or \"test\".\n\n"
        "Returns\n-------\nValidationResult\n"
        "    key \"region_summary\"; data the dataset's name; model the model's name; inputs the\n"
        "    arguments; table of summary statistics with \"count\", \"response mean\", \"response\n"
        "    standard deviation\", \"local MSE/AUC\" and \"global MSE/AUC\".");
  c.finish();
}
