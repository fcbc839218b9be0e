// The bivariate view: two columns of a split drawn against each other, the
// chart chosen by their two feature types.
#include "tarsic/data/exploration/views.hpp"

namespace py = pybind11;
namespace tk = tarsic::tk;
namespace v = tarsic::data::views;

namespace {

const char* kDoc =
    "Draw two columns of a split against each other.\n\n"
    "The chart follows the two feature types: a scatter plot for two numerical columns\n"
    "(coloured by `feature_color` when given: a colour scale for a numerical colour, a\n"
    "legend for a categorical one), a vertical box plot of `feature_y` per category of a\n"
    "categorical `feature_x`, a horizontal one for the swapped pair, and bars of the\n"
    "shares of every (feature_x, feature_y) pair of categories for two categorical columns\n"
    "(fractions of the charted rows). A mixed column cannot be drawn.\n\n"
    "Parameters\n----------\n"
    "feature_x, feature_y : str\n    The two columns; they name the axes.\n"
    "feature_color : str, optional\n    A column colouring the scatter of two numerical columns; its missing\n"
    "    values drop rows whatever the chart.\n"
    "dataset : str, default 'main'\n    The split.\n"
    "sample_method : str, default 'random'\n    How rows are drawn when the split is larger than `sample_size`.\n"
    "sample_size : int, optional\n    The most rows charted (drawn before rows with missing or infinite values\n"
    "    are dropped); None charts every row.\n"
    "smoother_order : int, optional\n    Order of a polynomial trend over the scatter.\n"
    "random_state : int, default 0\n    Seed of numpy's process-wide generator for the row draw.\n\n"
    "Returns\n-------\nValidationResult with key 'data_pair_view' whose options hold the chart.";

// The positions are those of the dataset, the same ones handed to v::clean, and fc is -1 when no
// colour was asked for. The colour's type picks the branch: a scale for numbers, a legend for
// categories. Any other type produces no chart here, so that branch relies on refuse_type raising.
py::object scatter(const v::Cleaned& c, tk::Call& call, py::ssize_t f1, py::ssize_t f2, py::ssize_t fc) {
  py::dict kw;
  kw["x"] = v::as_float(c.column(f1));
  kw["y"] = v::as_float(c.column(f2));
  py::object chart;
  if (fc < 0) {
    kw["smoother_order"] = call["smoother_order"];
    chart = v::mc().attr("scatterplot")(**kw);
  } else {
    py::object dataset = call.self().attr("dataset");
    py::object ctype = v::type_at(dataset, fc);
    if (v::is_type(ctype, "NUMERICAL")) {
      // Needed on this path alone, since the colour scale is worked out from the colour values
      // themselves.
      v::require_rows(c, {call["feature_x"], call["feature_y"], call["feature_color"]});
      kw["samples_color"] = v::as_float(c.column(fc));
      kw["smoother_order"] = call["smoother_order"];
      kw["allow_large"] = false;
      chart = v::mc().attr("scatterplot")(**kw);
      v::colour_scale(chart, call["feature_color"], kw["samples_color"]);
    } else if (v::is_type(ctype, "CATEGORICAL")) {
      kw["smoother_order"] = call["smoother_order"];
      // One text per charted row, in row order, so each label stays with its point. The legend
      // then shows category names in place of stored codes.
      kw["label"] = v::category_texts(dataset, call["feature_color"], c.column(fc));
      kw["allow_large"] = false;
      chart = v::mc().attr("scatterplot")(**kw);
      py::dict lk;
      lk["title"] = call["feature_color"];
      chart.attr("set_legend")(**lk);
    } else {
      v::refuse_type(call["feature_color"], ctype, "a coloured scatter");
    }
  }
  return chart;
}

// The categories go in as x and the numbers as y for both orientations; only `orient` turns the
// drawing. `feature` must name the column at `cats`, because its codes are translated under that
// name. For a numerical feature_x and a categorical feature_y, run therefore passes feature_y with
// f2 as cats and f1 as values.
py::object box(const v::Cleaned& c, py::handle dataset, py::handle feature, py::ssize_t cats, py::ssize_t values,
               const char* orient) {
  py::dict kw;
  kw["x"] = v::category_texts(dataset, feature, c.column(cats));
  kw["y"] = v::as_float(c.column(values));
  kw["orient"] = orient;
  kw["outliers"] = true;
  return v::mc().attr("boxplot")(**kw);
}

// Shares of the category pairs. Values become unbounded texts, so categories
// that agree in a long prefix stay apart.
py::object share_bars(const v::Cleaned& c, py::handle dataset, py::handle x, py::handle y, py::ssize_t f1,
                      py::ssize_t f2) {
  // numpy's unique refuses object arrays when given an axis, so both columns are cast to a string
  // dtype before they are stacked.
  py::list both;
  both.append(v::np("asarray")(v::category_texts(dataset, x, c.column(f1))).attr("astype")("str"));
  both.append(v::np("asarray")(v::category_texts(dataset, y, c.column(f2))).attr("astype")("str"));
  py::dict sk;
  sk["axis"] = 1;
  // Stacking on axis 1 gives a matrix of two columns with one row per charted row, which lets a
  // whole pair be compared as one row below.
  py::object texts = v::np("stack")(both, **sk);
  py::dict uk;
  uk["axis"] = 0;
  uk["return_counts"] = true;
  // Counts the distinct rows, sorted by the first text and then the second. The rows (a, x), (a,
  // y), (a, x), (b, y) give counts 2, 1, 1 and so shares 0.5, 0.25, 0.25. A pair that does not
  // occur gets no entry and no bar.
  py::tuple vc = v::np("unique")(texts, **uk);
  py::object counts = vc[1];
  py::object total = counts.attr("sum")();
  // The shares are taken over all charted rows, so they add up to 1 across the whole chart and not
  // within one category of x. The floor of 1 keeps the divisor from being zero when nothing was
  // counted.
  py::object shares = counts.attr("__truediv__")(v::np("maximum")(total, 1));
  py::object val = vc[0];
  py::dict kw;
  // This index is val[:, 0], the x text of each pair; the label below takes val[:, 1]. Both keep
  // the order of `counts`, so bar, share and legend entry match.
  kw["x"] = val[py::make_tuple(py::slice(py::none(), py::none(), py::none()), 0)];
  kw["y"] = shares;
  kw["label"] = val[py::make_tuple(py::slice(py::none(), py::none(), py::none()), 1)];
  kw["multiple"] = "dodge";
  return v::mc().attr("barplot")(**kw);
}

// Arguments and feature types are checked first, then rows are drawn, cleaned and charted. The
// four branches differ only in the chart and its names; tooltip and axis styling follow for all of
// them.
py::object run(tk::Call& call) {
  py::object self = call.self(), dataset = self.attr("dataset");
  py::dict inputs = call.inputs();
  // the trend's polynomial degree: numpy's "expected deg >= 0" came only after the draw
  if (!call.none("smoother_order") && call.as<long long>("smoother_order") < 0)
    tk::raise(PyExc_ValueError, "Argument 'smoother_order' is the degree of the trend, an integer of at least 0, got " +
                                    py::repr(call["smoother_order"]).cast<std::string>() + ".");
  const py::ssize_t f1 = v::position(dataset, call["feature_x"], "feature_x"), f2 = v::position(dataset, call["feature_y"], "feature_y");
  py::object t1 = v::type_at(dataset, f1), t2 = v::type_at(dataset, f2);
  // a pair the chart table has no chart for is refused before the split is read
  for (auto [name, type] : {std::pair<py::object, py::object>{call["feature_x"], t1}, {call["feature_y"], t2}})
    if (!v::is_type(type, "NUMERICAL") && !v::is_type(type, "CATEGORICAL")) v::refuse_type(name, type, "the pair view");
  py::object data = v::split_data(dataset, call["dataset"]);
  // Drawing comes before cleaning, so dropped rows are not replaced and the chart can hold fewer
  // than sample_size points.
  v::Draw draw = v::draw_rows(py::len(data), call["sample_size"], call["sample_method"], call["random_state"]);
  // All columns in this list are cleaned together, so entry i of each one comes from the same row
  // of the split. The colour column joins it even for charts that do not use it, and then its
  // missing values drop rows there as well.
  std::vector<py::ssize_t> cols = {f1, f2};
  py::ssize_t fc = -1;
  if (!call.none("feature_color")) {
    fc = v::position(dataset, call["feature_color"], "feature_color");
    cols.push_back(fc);
  }
  v::Cleaned c = v::clean(data, draw.rows, cols);
  // Types other than numerical and categorical were refused above, so "not numerical" means
  // categorical in the branches below.
  const bool n1 = v::is_type(t1, "NUMERICAL"), n2 = v::is_type(t2, "NUMERICAL");
  py::object chart;
  if (n1 && n2) {
    chart = scatter(c, call, f1, f2, fc);
    v::name_axes(chart, call["feature_x"], call["feature_y"]);
  } else if (!n1 && n2) {
    chart = box(c, dataset, call["feature_x"], f1, f2, "vertical");
    v::name_axes(chart, call["feature_x"], call["feature_y"]);
  } else if (n1 && !n2) {
    // Categories and values swap places compared with the branch above, but the axis names do not:
    // lying flat, the boxes keep the numerical feature_x along the horizontal axis.
    chart = box(c, dataset, call["feature_y"], f2, f1, "horizontal");
    v::name_axes(chart, call["feature_x"], call["feature_y"]);
  } else {
    chart = share_bars(c, dataset, call["feature_x"], call["feature_y"], f1, f2);
    // The vertical axis carries the share, so feature_y is named by the legend title instead.
    v::name_axes(chart, call["feature_x"], py::str("Percentage"));
    py::dict lk;
    lk["title"] = call["feature_y"];
    chart.attr("set_legend")(**lk);
  }
  v::tooltip(chart);
  // Done after the branches so that every kind of chart loses the lines of its first x and y axes
  // while keeping its labels.
  py::dict hidden;
  hidden["show"] = false;
  py::setattr(chart.attr("yAxis")[py::int_(0)], "axisLine", hidden);
  py::setattr(chart.attr("xAxis")[py::int_(0)], "axisLine", py::dict(hidden));
  return v::chart_result(self, inputs, chart);
}

}  // namespace

PYBIND11_MODULE(pair_view, m) {
  m.doc() = "The bivariate view of a dataset split.";
  using tk::arg;
  using tk::Type;
  tk::Class c(m, "PairView");
  c.doc("Two columns of a dataset split drawn against each other.");
  c.def("__init__", {arg("dataset")}, v::keep("data_pair_view"));
  // scatter reads smoother_order and the feature names from this same call, so a renamed parameter
  // must be followed there as well as in run.
  c.def("run",
        {arg("feature_x").typed(Type::Str), arg("feature_y").typed(Type::Str),
         arg("feature_color", py::none()).typed(Type::Str), arg("dataset", "main").typed(Type::Str),
         arg("sample_method", "random").typed(Type::Str), arg("sample_size", py::none()).typed(Type::Int),
         arg("smoother_order", py::none()).typed(Type::Int), arg("random_state", 0).typed(Type::Int)},
        run, kDoc);
  c.finish();
}
