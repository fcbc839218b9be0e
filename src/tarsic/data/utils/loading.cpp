// The four demo tables shipped with the package, read by name.
#include <tarsic_tk/toolkit.hpp>

namespace py = pybind11;
namespace tk = tarsic::tk;

namespace {

// Upper limit on the data rows of a demo file: load_builtin_data refuses a table of 50001 rows and
// accepts one of exactly 50000.
constexpr long kMaxRows = 50000;

// These serve both as the public names and as the file stems: "SimuCredit" is read from
// SimuCredit.csv. Renaming an entry means renaming its file as well.
const char* const kDemoNames[] = {"BikeSharing", "TaiwanCredit", "SimuCredit", "CaliforniaHousing"};

}  // namespace

PYBIND11_MODULE(loading, m) {
  m.doc() =
      "The demo tables: bike-sharing demand (regression), Taiwan credit default\n"
      "(classification), simulated credit (classification) and California housing\n"
      "(regression).\n\n"
      "All four are synthetic tables drawn by a seeded generator, so that their ground\n"
      "truth is known:\n\n"
      "BikeSharing -- target 'cnt' (hourly rentals). Strongest features 'hr' (a\n"
      "    non-linear double rush-hour peak on working days, a midday hump otherwise)\n"
      "    and 'temp' (an inverted U, best near 0.6); 'hr' x 'workingday' and\n"
      "    'temp' x 'hum' interact; 'weathersit' 3-4 cuts demand; 'windspeed' matters\n"
      "    little; 'atemp' is a noisy copy of 'temp'. Noise grows with demand, so the\n"
      "    busiest hours are where a model is weakest.\n"
      "TaiwanCredit -- target 'FlagDefault' (1 = default next month). 'PAY_1' (months\n"
      "    of delay, a steep non-linear step above 1) dominates, then 'LIMIT_BAL'\n"
      "    (log-linear), 'PAY_2' and the payment ratio PAY_AMT1 / BILL_AMT1;\n"
      "    'PAY_1' x 'LIMIT_BAL' interact; 'SEX' (1 male, 2 female) is protected:\n"
      "    it has no effect on the label, yet the default rate of group 1 is higher\n"
      "    through 'LIMIT_BAL' (a known gap); 'EDUCATION' and 'MARRIAGE' hold a few\n"
      "    missing values.\n"
      "SimuCredit -- target 'Approved' (1 = approved). A logistic truth on\n"
      "    'Mortgage', 'Balance', 'Amount Past Due', 'Delinquency Status', 'Credit\n"
      "    Inquiry', 'Open Trade' and 'Utilization': 'Delinquency Status' and\n"
      "    'Utilization' act non-linearly (steps and a hinge), 'Balance' x\n"
      "    'Utilization' interact; 'Gender' and 'Race' are protected attributes\n"
      "    (0/1, 1 = protected group) that the truth does not use, but 'Gender' 1\n"
      "    has lower 'Balance' and 'Race' 1 more 'Credit Inquiry', giving known\n"
      "    approval gaps; rows with high 'Amount Past Due' are rare and noisy.\n"
      "CaliforniaHousing -- target 'MedHouseVal' (in 100k dollars, capped at 5.0).\n"
      "    'MedInc' is the strongest (concave), then location: 'Latitude' x\n"
      "    'Longitude' interact through distance to the coast; 'HouseAge' helps a\n"
      "    little, 'Population' not at all; 'AveBedrms' holds missing values. The\n"
      "    capped top is where a regression model is weakest.\n\n"
      "The generator is tools/make_demo_tables.py in the source tree.";
  py::list names;
  for (const char* n : kDemoNames) names.append(n);
  // load_builtin_data reads this attribute again at each call, so the list that Python code sees
  // is also the one that decides which names are accepted.
  m.attr("BUILTIN_DATASETS") = names;

  using tk::arg;
  // The function keeps its own reference to the module `m`, through which it finds `__file__` and
  // the name list later on.
  py::object f = tk::function(
      "load_builtin_data", {arg("name").typed(tk::Type::Str)},
      [m](tk::Call& c) -> py::object {
        // the demo folder sits two levels up from this module, beside data/utils
        py::object path = tk::lookup("os.path");
        // Worked out at call time, since `__file__` may not be set while the module body is still
        // running. For /p/data/utils/loading.so, `here` is /p/data/utils and `folder` becomes
        // /p/data/dataset/.
        py::object here = path.attr("dirname")(path.attr("abspath")(m.attr("__file__")));
        std::string folder = path.attr("abspath")(path.attr("dirname")(here)).cast<std::string>() + "/dataset/";
        py::object name = c["name"];
        // Tested before the name goes into a path, so an unknown one gives this RuntimeError
        // instead of a file error from pandas. The match is exact, including case.
        if (!m.attr("BUILTIN_DATASETS").contains(name))
          tk::raise(PyExc_RuntimeError, "The specified data does not exist.");
        // pandas is looked up inside the call, so this module does not ask for it until a table is
        // wanted.
        py::object table = tk::lookup("pandas.read_csv")(folder + name.cast<std::string>() + ".csv");
        // Runs after the file has been parsed whole; the length counts data rows, without the
        // header line.
        if (py::len(table) > kMaxRows)
          tk::raise(tk::lookup("tarsic.exceptions.CorruptedBuiltInDataset"), "Invalid data shape.");
        return table;
      },
      "Read a demo table by its name (one of BUILTIN_DATASETS) as a DataFrame.\n\n"
      "Raises RuntimeError for an unknown name and CorruptedBuiltInDataset when the\n"
      "file holds more than 50000 rows.");
  tk::place(f, "tarsic.data.utils.loading", "load_builtin_data");
  m.attr("load_builtin_data") = f;
}
