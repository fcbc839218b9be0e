// The steps every tuner front shares: the metric list, the scorers, the
// data, the fit, and the one tuning result assembled from a search's
// cv_results_ (a grid/random variant and a flock/Optuna variant); the whole
// class of a front on one of scikit-learn's searches.
#pragma once

#include <tarsic_tk/toolkit.hpp>

#include <functional>
#include <string>
#include <vector>

namespace tarsic::tune {

namespace py = pybind11;
namespace tk = tarsic::tk;

inline py::str fmt(const char* pattern, py::handle name) { return py::str(pattern).attr("__mod__")(name); }

// The metric names in use: the task's default for None, a one-element list
// for a text, else the caller's own collection (a set fails at the sort).
TARSIC_TK_API py::object metric_list(py::handle dataset, py::object metric);

// A metric of the other task scores nothing useful (AUC of a regression is
// NaN and ranks first): refused, naming the metric and the task's metrics.
TARSIC_TK_API void check_task_metrics(py::handle dataset, py::handle metrics);

// name -> scorer in metric-list order; an unknown name is METRIC_DICT's KeyError.
TARSIC_TK_API py::dict scorers(py::handle metrics);

struct Data {
  py::object X, y, w;
};

TARSIC_TK_API Data data_of(py::handle dataset, py::handle split);

TARSIC_TK_API void fit(py::handle search, const Data& d);

// A candidate collection holding no number (a truth value counts; numpy's
// doubles are floats, its integers are not); only lists and tuples qualify.
TARSIC_TK_API bool is_categorical(py::handle values);

TARSIC_TK_API py::dict categorical_params(py::handle space);

struct Layout {
  const char* key;
  const char* title;
  bool whole_frame;  // grid/random: the whole cv_results_, renamed by position, "Time" last
};

TARSIC_TK_API bool vector_value(py::handle v);

// Result assembly: value, ranked table, box charts, parallel chart, result.
TARSIC_TK_API py::object assemble(py::handle self, const Layout& layout, py::object search, py::object space,
                                  py::object metrics, py::dict scoring, py::dict inputs);

// How a front builds its search: the search class, the argument holding the
// search space, the run's arguments the search takes before the scorers
// (`own`) and after n_jobs (`tail`), and keywords made once the data is read.
struct SearchSpec {
  const char* search;
  const char* space;
  std::vector<const char*> own, tail;
  std::function<void(py::dict&)> extra;
};

// A front's run after its argument checks: inputs, metric list, scorers,
// data, the search (the model itself, no refit), its fit, the result.
TARSIC_TK_API py::object run_front(tk::Call& call, const Layout& layout, const SearchSpec& spec);

// The constructor parameters of our searches: their own, then the search
// base's keyword-only ones (random_state among them, kept by the search).
TARSIC_TK_API std::vector<tk::Param> search_params(std::vector<tk::Param> own);

// The search base's constructor with the nine keywords it keeps.
TARSIC_TK_API void init_search_base(const tk::ClassRef& cls, tk::Call& call);

// What every result's documentation ends with.
TARSIC_TK_API std::string result_doc(const char* key, const char* rows, const char* time_column);

// The arguments every run documents alike.
inline const char* const kMetricCvDoc =
    "metric : str, tuple or list of str, optional\n"
    "    One metric name or several; None takes the task's default ('MSE' for regression,\n"
    "    'AUC' for classification). The first metric orders the table (and steers the search).\n"
    "n_jobs : int, optional\n    Parallel jobs of the search (-1: all processors).\n"
    "cv : int, splitter or iterable, optional\n"
    "    Cross-validation: None for five folds, a fold count, a splitter, or a list of\n"
    "    (fit positions, validation positions) pairs.\n";

// What a front's module binds when it loads, so a missing piece shows at import.
TARSIC_TK_API void load_front_modules();

// The constructor every front shares: the dataset and the model, kept as given.
TARSIC_TK_API void def_front_init(tk::Class& c, const char* key);

// A front on one of scikit-learn's own searches (grid, random): the shared
// constructor and a run whose arguments go straight to the search. The run
// takes the search space (a dict), the split, the front's `own` arguments,
// metric, n_jobs, cv, then its `tail` ones; its documentation is `head`, the
// shared arguments, `tail_doc` and the result's, with a row per `rows`.
TARSIC_TK_API void def_sklearn_front(py::module_ m, const char* cls, const char* cls_doc, const Layout& layout,
                                     const SearchSpec& spec, std::vector<tk::Param> own, std::vector<tk::Param> tail,
                                     const char* head, const char* tail_doc, const char* rows);

}  // namespace tarsic::tune
