import json
import re
import math

import numpy as np
import pandas as pd
import pytest

import vistrel
from tarsic.testsuite import base as test_base
from tarsic.testsuite.utils.segment_base import SlicingTestBase
from tarsic.testsuite.utils.slicing_utils import get_slicing_bins
from tarsic.utils.constants import CATEGORICAL, MIXED, NUMERICAL
from tarsic.utils.helper import NumpyEncoder


class Data:
    """The two attributes of a dataset that the segment tests read."""

    def __init__(self, names, types):
        self.feature_names = list(names)
        self.feature_types = list(types)


class Probe(SlicingTestBase):
    def __init__(self, dataset, model=None):
        super().__init__(dataset=dataset, model=model)
        self.name = "Probe test"


class Scorer:
    """Mean of `values` over a segment; records every call."""

    def __init__(self, values):
        self.values = np.asarray(values, dtype=float)
        self.calls = []

    def __call__(self, sample_idx, **kwargs):
        self.calls.append((np.asarray(sample_idx).tolist(), kwargs))
        return float(self.values[sample_idx].mean())


class Chart:
    """A stand-in chart object of the charting package that logs what is done to it."""

    def __init__(self, log, kind, args, kwargs):
        self.log, self.kind = log, kind
        self.args, self.kwargs = args, kwargs
        self.xAxis = [Axis(log, kind, "xAxis")]
        self.yAxis = [Axis(log, kind, "yAxis")]
        log.append((kind, "new", args, kwargs))

    def __getattr__(self, method):
        def call(*args, **kwargs):
            self.log.append((self.kind, method, args, kwargs))
            if method == "render":
                return {"chart_id": "c", "log": self.log}
            return self

        return call


class Axis:
    def __init__(self, log, kind, which):
        object.__setattr__(self, "_where", (log, kind, which))

    def __setattr__(self, key, value):
        log, kind, which = self._where
        log.append((kind, which + "[0]." + key, (value,), {}))


@pytest.fixture
def charts(monkeypatch):
    """Replaces the charting builders by loggers; returns the shared log. The segment charts
    are laid out by the builders themselves: the log stays empty."""
    log = []
    for builder in ["lineplot", "barplot", "heatmap", "Figure", "SubPlots"]:
        monkeypatch.setattr(vistrel, builder, lambda *a, _b=builder, **k: Chart(log, _b, a, k))
    return log


def steps(log):
    return [(kind, method) for kind, method, _, _ in log]


def call_of(log, kind, method, nth=0):
    found = [(a, k) for kd, m, a, k in log if kd == kind and m == method]
    return found[nth]


def title_of(options):
    return options["title"]["text"]


def bars_of(series):
    return [(d["name"], d["value"]) for d in series["data"]]


@pytest.fixture
def one_numeric():
    x = np.array([-5, 0, 9.99, 10, 19.99, 20, 30, 35, np.nan])
    data = Data(["x", "c"], [NUMERICAL, CATEGORICAL])
    X = np.column_stack([x, np.zeros_like(x)])
    return Probe(data), X, {"x": np.array([0.0, 10.0, 20.0, 30.0]), "c": np.array([0.0])}


# ------------------------------------------------------------------ numerical segments


def test_numerical_rows_follow_digitize_on_inner_edges(one_numeric, charts):
    test, X, bins = one_numeric
    scorer = Scorer(np.arange(9))
    rows, table, options = test._run(X=X, dataset="test", features=["x"], bins_dict=bins, metric="MAE",
                                     threshold=None, score_sign=-1, score_func=scorer, y=5)
    assert [r["Sample_ID"].tolist() for r in rows] == [[0, 1, 2], [3, 4], [5, 6, 7, 8]]
    assert [r["Segment"] for r in rows] == ["[0.00, 10.00)", "[10.00, 20.00)", "[20.00, 30.00]"]
    assert list(rows[0]) == ["Feature", "Segment", "Size", "MAE", "Sample_ID", "Sample_Dataset",
                             "Segment_Info", "Threshold", "Weak"]
    assert rows[1]["Segment_Info"] == {"x": {"type": NUMERICAL, "lower": 10.0, "upper": 20.0}}
    assert [r["Size"] for r in rows] == [3, 2, 4]
    assert rows[2]["MAE"] == pytest.approx(6.5)
    assert all(kw == {"y": 5} for _, kw in scorer.calls) and len(scorer.calls) == 3
    assert rows[0]["Sample_Dataset"] == "test" and rows[0]["Sample_ID"].dtype.kind == "i"
    assert list(table.columns) == ["Feature", "Segment", "Size", "MAE", "Threshold", "Weak"]
    assert options["chart_id"].startswith("vistrel-chart-") and title_of(options) == "Probe test"
    assert bars_of(options["series"][-1]) == [("[0.00, 10.00)", 3.0), ("[10.00, 20.00)", 2.0),
                                              ("[20.00, 30.00]", 4.0)]


def test_single_bin_holds_every_row(one_numeric, charts):
    test, X, _ = one_numeric
    rows, _, _ = test._run(X=X, dataset="d", features=["x"], bins_dict={"x": [1, 2]}, metric="m",
                           threshold=0.5, score_sign=1, score_func=Scorer(np.ones(9)))
    assert len(rows) == 1 and rows[0]["Segment"] == "[1.00, 2.00]" and rows[0]["Size"] == 9
    assert rows[0]["Segment_Info"]["x"]["lower"] == 1


@pytest.mark.parametrize(
    "lower, upper, label",
    [
        (0.123, 0.456, "[0.12, 0.46]"),
        (-0.004, 1000000, "[-0.00, 1000000.00]"),
        (2.675, 3.0, "[2.67, 3.00]"),
        (0.125, 0.375, "[0.12, 0.38]"),
    ],
)
def test_labels_round_like_python_and_info_keeps_exact_edges(charts, lower, upper, label):
    test = Probe(Data(["x"], [NUMERICAL]))
    rows, _ = test._eval_1D_numerical(X=np.array([[lower]]), dataset="d", features=["x"], features_idx=[0],
                                      bins_dict={"x": np.array([lower, upper])}, metric="m", threshold=None,
                                      score_func=Scorer([1.0]))
    assert rows[0]["Segment"] == label
    assert rows[0]["Segment_Info"]["x"] == {"type": NUMERICAL, "lower": lower, "upper": upper}


def test_labels_agree_with_python_format_on_random_edges(charts):
    edges = np.sort(np.random.default_rng(5).normal(scale=50, size=40))
    test = Probe(Data(["x"], [NUMERICAL]))
    rows, _ = test._eval_1D_numerical(X=edges.reshape(-1, 1), dataset="d", features=["x"], features_idx=[0],
                                      bins_dict={"x": edges}, metric="m", threshold=None, score_func=Scorer(edges))
    expected = ["[%s, %s)" % (format(a, "0.2f"), format(b, "0.2f")) for a, b in zip(edges[:-1], edges[1:])]
    expected[-1] = expected[-1][:-1] + "]"
    assert [r["Segment"] for r in rows] == expected


def test_empty_segment_is_kept_unscored_and_sorted_last(charts):
    test = Probe(Data(["x"], [NUMERICAL]))
    X = np.array([[0.5], [2.5], [2.6]])
    scorer = Scorer([0.9, 0.1, 0.3])
    rows, table, _ = test._run(X=X, dataset="d", features=("x",), bins_dict={"x": [0, 1, 2, 3]}, metric="ACC",
                               threshold=0.5, score_sign=1, score_func=scorer)
    assert rows[1]["Size"] == 0 and math.isnan(rows[1]["ACC"]) and rows[1]["Sample_ID"].tolist() == []
    assert len(scorer.calls) == 2
    assert [r["Weak"] for r in rows] == [False, False, True]
    assert table.index.tolist() == [2, 0, 1]
    rows, table, _ = test._run(X=X, dataset="d", features=("x",), bins_dict={"x": [0, 1, 2, 3]}, metric="ACC",
                               threshold=None, score_sign=1, score_func=scorer)
    assert [r["Weak"] for r in rows] == [True, True, True] and rows[0]["Threshold"] is None


# ------------------------------------------------------------------ weak flags and the table


def _rows(scores):
    return [{"Feature": "f", "Segment": str(i), "Size": 1, "S": s, "Sample_ID": np.array([i]),
             "Sample_Dataset": "d", "Segment_Info": {}, "Threshold": 0.8} for i, s in enumerate(scores)]


@pytest.mark.parametrize(
    "sign, threshold, scores, weak",
    [
        (1, 0.80, [0.80, 0.75, 0.81], [True, True, False]),
        (-1, 0.80, [0.80, 0.85, 0.79], [True, True, False]),
        (1, 0.0, [0.0, -0.1, np.nan], [True, True, False]),
        (-1, None, [0.1, np.nan], [True, True]),
        (2.5, 1, [1, 2], [True, False]),
    ],
)
def test_weak_rule(sign, threshold, scores, weak):
    rows = _rows(scores)
    SlicingTestBase._identify_segment(res_value=rows, score_sign=sign, threshold=threshold, score_key="S")
    assert [r["Weak"] for r in rows] == weak
    assert all(list(r)[-1] == "Weak" for r in rows)


@pytest.mark.parametrize(
    "sign, scores, order",
    [
        (1, [0.9, 0.5, 0.7], [1, 2, 0]),
        (-1, [0.9, 0.5, 0.7], [0, 2, 1]),
        (1, [np.nan, 0.2, 0.1], [2, 1, 0]),
        (-1, [np.nan, 0.2, 0.1], [1, 2, 0]),
    ],
)
def test_table_is_worst_first_with_labels_kept(sign, scores, order):
    table = SlicingTestBase._identify_segment(res_value=_rows(scores), score_sign=sign, threshold=0.5, score_key="S")
    assert table.index.tolist() == order
    assert list(table.columns) == ["Feature", "Segment", "Size", "S", "Threshold", "Weak"]


def test_flagging_twice_keeps_weak_last():
    rows = _rows([0.1])
    rows[0]["Weak"] = "stale"
    rows[0]["extra"] = 1
    SlicingTestBase._identify_segment(res_value=rows, score_sign=1, threshold=0.5, score_key="S")
    assert list(rows[0])[-2:] == ["extra", "Weak"] and rows[0]["Weak"] is True


# ------------------------------------------------------------------ dispatch


@pytest.fixture
def three():
    data = Data(["a", "b", "m"], [NUMERICAL, CATEGORICAL, MIXED])
    X = np.array([[0.2, 1.0, 0.0], [0.7, 2.0, 1.0], [0.9, 1.0, 0.0]])
    bins = {"a": np.array([0.0, 0.5, 1.0]), "b": np.array([1.0, 2.0]), "m": np.array([0.0, 1.0])}
    return Probe(data), X, bins


@pytest.mark.parametrize(
    "features, keys, count",
    [
        (["a", "a"], ["Feature"], 2),
        (["b"], ["Feature"], 2),
        (["b", "a", "b"], ["Feature1", "Feature2"], 4),
    ],
)
def test_run_dispatch_by_distinct_features(three, charts, features, keys, count):
    test, X, bins = three
    rows, _, _ = test._run(X=X, dataset="d", features=features, bins_dict=bins, metric="m", threshold=None,
                           score_sign=1, score_func=Scorer([1, 2, 3]))
    assert len(rows) == count and all(k in rows[0] for k in keys)
    if len(keys) == 2:
        assert (rows[0]["Feature1"], rows[0]["Feature2"]) == ("b", "a")


@pytest.mark.parametrize(
    "features, bins_override, error, message",
    [
        (["zz"], None, ValueError, "^Argument 'features': feature 'zz' is not a feature of the dataset"),
        ([], None, ValueError, "^Segments are cut by one or two features, got 0.$"),
        (["a", "b", "m"], None, ValueError, "^Segments are cut by one or two features, got 3.$"),
        (["m"], None, ValueError, '^Feature m has the type mixed; segments are cut by numerical and categorical features only.$'),
        (["a", "m"], None, ValueError, '^Feature m has the type mixed; segments are cut by numerical and categorical features only.$'),
        (["a"], {"b": [1.0]}, KeyError, "'a'"),
    ],
)
def test_run_refuses_what_it_cannot_cut(three, charts, features, bins_override, error, message):
    test, X, bins = three
    scorer = Scorer([1, 2, 3])
    with pytest.raises(error, match=message):
        test._run(X=X, dataset="d", features=features, bins_dict=bins_override or bins, metric="m",
                  threshold=None, score_sign=1, score_func=scorer)
    assert scorer.calls == [] and charts == []


def test_score_function_errors_propagate(three, charts):
    test, X, bins = three

    def broken(idx):
        raise ZeroDivisionError("score")

    with pytest.raises(ZeroDivisionError, match="^score$"):
        test._run(X=X, dataset="d", features=["a"], bins_dict=bins, metric="m", threshold=None,
                  score_sign=1, score_func=broken)


@pytest.mark.parametrize("features", [["a"], ["b"], ["a", "b"]])
def test_name_keyword_titles_the_chart_and_never_reaches_the_scorer(three, charts, features):
    test, X, bins = three
    scorer = Scorer([1, 2, 3])
    _, _, options = test._run(X=X, dataset="d", features=features, bins_dict=bins, metric="m", threshold=None,
                              score_sign=1, score_func=scorer, name="Given", weight=7)
    assert scorer.calls and all(kw == {"weight": 7} for _, kw in scorer.calls)
    assert title_of(options).startswith("Given")


@pytest.mark.parametrize("method", ["_eval_1D_numerical", "_eval_1D_categorical"])
def test_name_must_be_text(three, charts, method):
    test, X, bins = three
    with pytest.raises(TypeError, match="Argument 'name' has incorrect type"):
        getattr(test, method)(X=X, dataset="d", features=["a"], features_idx=[0], bins_dict=bins, metric="m",
                              threshold=None, score_func=Scorer([1, 2, 3]), name=3)


def test_pair_name_must_be_text(three, charts):
    test, X, bins = three
    scorer = Scorer([1, 2, 3])
    with pytest.raises(TypeError, match="Argument 'name' has incorrect type"):
        test._eval_2D(X=X, dataset="d", features=["a", "b"], features_idx=[0, 1], bins_dict=bins, metric="m",
                      threshold=None, score_sign=1, score_func=scorer, name=["title"])
    assert scorer.calls == [] and charts == []


def test_default_title_is_the_tests_name(three, charts):
    test, X, bins = three
    _, _, options = test._run(X=X, dataset="d", features=["a"], bins_dict=bins, metric="m", threshold=None,
                              score_sign=1, score_func=Scorer([1, 2, 3]))
    assert title_of(options) == "Probe test"


def test_constructor_keeps_dataset_and_model():
    data = Data(["a"], [NUMERICAL])
    test = SlicingTestBase(data, "model")
    assert isinstance(test, test_base.TestBase) and test.dataset is data and test.model == "model"
    assert not hasattr(test, "name")


def test_constructor_declares_the_dataset_and_model_classes():
    from tarsic.data.studio_data_set import StudioDataSet
    from tarsic.models.base import ModelBase

    import inspect

    params = inspect.signature(SlicingTestBase.__init__).parameters
    assert params["dataset"].annotation is StudioDataSet
    assert params["model"].annotation is ModelBase


# ------------------------------------------------------------------ categorical segments


@pytest.mark.parametrize(
    "column, cats, ids",
    [
        (np.array([1.0, 2.0, 1.0, 5.0]), np.array([1.0, 2.0, 3.0]), [[0, 2], [1], []]),
        (np.array(["a", "b", "a", None], dtype=object), np.array(["b", "a", "z"], dtype=object), [[1], [0, 2], []]),
        (np.array([1.0, 2.0, np.nan]), np.array([np.nan, 2.0]), [[], [1]]),
        (np.array([3.0, 4.0, 3.0]), np.array([3, 4, 3]), [[0, 2], [1], [0, 2]]),
    ],
    ids=["numbers", "text", "nan_matches_nothing", "listed_twice"],
)
def test_categorical_segments_by_equality(charts, column, cats, ids):
    test = Probe(Data(["c"], [CATEGORICAL]))
    scorer = Scorer(np.arange(len(column)))
    rows, _, _ = test._run(X=column.reshape(-1, 1), dataset="d", features=["c"], bins_dict={"c": cats},
                           metric="m", threshold=None, score_sign=1, score_func=scorer)
    assert [r["Sample_ID"].tolist() for r in rows] == ids
    assert len(scorer.calls) == sum(1 for i in ids if i)
    for r, c in zip(rows, cats):
        assert r["Segment"] is not None and (r["Segment"] == c or (c != c and r["Segment"] != r["Segment"]))
        assert list(r) == ["Feature", "Segment", "Size", "m", "Sample_ID", "Sample_Dataset", "Segment_Info",
                           "Threshold", "Weak"]


def test_categorical_rows_keep_the_category_and_chart_gets_text(charts):
    test = Probe(Data(["c"], [CATEGORICAL]))
    X = np.array([[1.0], [2.0], [2.0]])
    rows, _, options = test._run(X=X, dataset="d", features=["c"], bins_dict={"c": np.array([2.0, 1.0, 7.0])},
                                 metric="m", threshold=0.5, score_sign=1, score_func=Scorer([1, 2, 3]))
    assert rows[0]["Segment"] == 2.0 and not isinstance(rows[0]["Segment"], str)
    assert rows[0]["Segment_Info"] == {"c": 2.0}
    scores, _, counts = options["series"]
    assert bars_of(scores) == [("2.0", 2.5), ("1.0", 1.0), ("7.0", None)]
    assert bars_of(counts) == [("2.0", 2.0), ("1.0", 1.0), ("7.0", 0.0)]


# ------------------------------------------------------------------ two features


def test_pair_grid_of_numeric_and_categorical(charts, monkeypatch):
    data = Data(["n", "k"], [NUMERICAL, CATEGORICAL])
    X = np.array([[0.5, "A"], [1.0, "B"], [2.5, "A"], [-3, "A"]], dtype=object)
    seen = {}
    monkeypatch.setattr(Probe, "_visualize_2D", staticmethod(lambda **kw: seen.update(kw) or {"chart_id": 1}))
    scorer = Scorer([1.0, 2.0, 3.0, 4.0])
    rows, table, options = Probe(data)._run(
        X=X, dataset="d", features=["n", "k"], bins_dict={"n": np.array([0, 1, 2]), "k": np.array(["A", "B"])},
        metric="m", threshold=None, score_sign=1, score_func=scorer)
    assert [(r["Segment1"], r["Segment2"]) for r in rows] == [
        ("[0.00, 1.00)", "A"), ("[0.00, 1.00)", "B"), ("[1.00, 2.00]", "A"), ("[1.00, 2.00]", "B")]
    assert [r["Size"] for r in rows] == [2, 0, 1, 1]
    assert [r["Sample_ID"].tolist() for r in rows] == [[0, 3], [], [2], [1]]
    assert math.isnan(rows[1]["m"]) and len(scorer.calls) == 3
    assert rows[0]["Segment_Info"] == {"n": {"type": NUMERICAL, "lower": 0, "upper": 1},
                                       "k": {"type": CATEGORICAL, "value": 0}}
    assert list(rows[0]) == ["Feature1", "Segment1", "Feature2", "Segment2", "Size", "m", "Sample_ID",
                             "Sample_Dataset", "Segment_Info", "Threshold", "Weak"]
    assert seen["counts"][0].tolist() == [2, 2] and seen["counts"][1].tolist() == [3, 1]
    assert seen["counts"][0].dtype.kind == "f"
    assert [list(t) for t in seen["ticks"]] == [["[0.00, 1.00)", "[1.00, 2.00]"], ["A", "B"]]
    np.testing.assert_array_equal(seen["scores"], [[2.5, np.nan], [3.0, 2.0]])
    assert seen["map_range"] is None and seen["name"] == "Probe test" and seen["feature_names"] == ["n", "k"]
    assert list(table.columns) == ["Feature1", "Segment1", "Feature2", "Segment2", "Size", "m", "Threshold", "Weak"]


def test_pair_category_listed_twice_keeps_later_position_and_unknown_value_fails(charts):
    data = Data(["k", "n"], [CATEGORICAL, NUMERICAL])
    X = np.array([[1.0, 0.0], [2.0, 5.0], [1.0, np.nan]])
    rows, _, _ = Probe(data)._run(X=X, dataset="d", features=["k", "n"],
                                  bins_dict={"k": np.array([1.0, 2.0, 1.0]), "n": np.array([0.0, 1.0, 2.0])},
                                  metric="m", threshold=None, score_sign=1, score_func=Scorer([1, 2, 3]))
    assert len(rows) == 6
    # the first listing of 1.0 keeps no rows: they went to its later position
    assert rows[0]["Sample_ID"].tolist() == [] and rows[1]["Sample_ID"].tolist() == []
    assert rows[4]["Sample_ID"].tolist() == [0] and rows[5]["Sample_ID"].tolist() == [2]  # NaN: last interval
    assert rows[4]["Segment_Info"]["k"] == {"type": CATEGORICAL, "value": 2}
    with pytest.raises(KeyError, match="9"):
        Probe(data)._run(X=np.array([[9.0, 0.0]]), dataset="d", features=["k", "n"],
                         bins_dict={"k": np.array([1.0]), "n": np.array([0.0, 1.0])}, metric="m",
                         threshold=None, score_sign=1, score_func=Scorer([1]))


@pytest.mark.parametrize("sign, expected", [(1, [0.3 - 0.1, 0.5]), (-1, [0.5, 0.8 + 0.1])])
def test_pair_colour_range_follows_threshold_and_sign(monkeypatch, sign, expected):
    data = Data(["a", "b"], [NUMERICAL, NUMERICAL])
    X = np.array([[0.0, 0.0], [0.0, 1.5], [1.5, 0.0]])
    seen = {}
    monkeypatch.setattr(Probe, "_visualize_2D", staticmethod(lambda **kw: seen.update(kw) or {"chart_id": 1}))
    rows, _, _ = Probe(data)._run(X=X, dataset="d", features=["a", "b"], bins_dict={"a": [0, 1, 2], "b": [0, 1, 2]},
                                  metric="m", threshold=0.5, score_sign=sign, score_func=Scorer([0.3, 0.8, 0.8]))
    assert seen["map_range"] == pytest.approx(expected)
    assert [r["Threshold"] for r in rows] == [0.5] * 4


# ------------------------------------------------------------------ charts


def test_numerical_chart_options():
    opts = SlicingTestBase._visualize_1D_numerical(
        scores=np.array([0.1, 0.2, 0.3]), ticks=["t0", "t1", "t2"], counts=[5, 6, 7], feature_name="x",
        name="T", threshold=0, metric="MAE")
    assert opts["title"]["text"] == "T" and len(opts["grid"]) == 2
    line, ref, bars = opts["series"]
    x, y = np.array(line["data"]).T
    assert line["type"] == "line" and len(x) == 1000 and x[0] == 0 and x[-1] == 1
    assert set(y[x < 1 / 3]) == {0.1} and set(y[(x >= 1 / 3) & (x < 2 / 3)]) == {0.2} and set(y[x >= 2 / 3]) == {0.3}
    assert line["tooltip"] == {"precision": 4}
    assert ref["markLine"]["data"] == [{"yAxis": 0}] and ref["markLine"]["lineStyle"] == {"type": "dashed", "color": "red"}
    assert [(d["name"], d["value"]) for d in bars["data"]] == [("t0", 5.0), ("t1", 6.0), ("t2", 7.0)]
    assert bars["tooltip"] == {"precision": 0} and bars["xAxisIndex"] == 1 and bars["yAxisIndex"] == 1
    top_x, bottom_x = opts["xAxis"]
    assert top_x["show"] is False and (top_x["min"], top_x["max"]) == (0.0, 1.0)
    assert bottom_x["name"] == "x" and bottom_x["axisLabel"] == {"rotate": 20} and bottom_x["data"] == ["t0", "t1", "t2"]
    top_y, bottom_y = opts["yAxis"]
    assert top_y["name"] == "MAE" and top_y["axisLine"] == {"show": False}
    assert bottom_y["name"] == "Counts" and bottom_y["splitNumber"] == 2


@pytest.mark.parametrize(
    "n, grid_size, expected",
    [
        (1, 5, [0.0] * 5),
        (3, 2, [0.0, 2.0]),
        (3, 1, [0.0]),
        (3, 0, []),
        (4, 9, [0, 0, 0.0 + 1, 1, 2, 2, 3, 3, 3]),
    ],
)
def test_staircase_points(n, grid_size, expected):
    opts = SlicingTestBase._visualize_1D_numerical(scores=np.arange(n, dtype=float), ticks=list("abcd")[:n],
                                                   counts=[1] * n, feature_name="x", name="T", grid_size=grid_size)
    line, bars = opts["series"]  # no threshold, no line of it
    assert [y for _, y in line["data"]] == expected and len(line["data"]) == grid_size
    assert len(bars["data"]) == n


@pytest.mark.parametrize(
    "kwargs, error, match",
    [
        ({"grid_size": None}, TypeError, "'grid_size'"),
        ({"grid_size": 10.0}, TypeError, "'grid_size'"),
        ({"metric": 1}, TypeError, "'metric'"),
        ({"grid_size": -1}, ValueError, "Number of samples, -1, must be non-negative."),
    ],
)
def test_numerical_chart_refuses_bad_arguments(charts, kwargs, error, match):
    with pytest.raises(error, match=match):
        SlicingTestBase._visualize_1D_numerical(scores=np.array([1.0]), ticks=["a"], counts=[1], feature_name="x",
                                                name="T", **kwargs)
    assert charts == []


def test_categorical_chart_options():
    opts = SlicingTestBase._visualize_1D_categorical(scores=[0.5, 0.7], ticks=["a", "b"], counts=[3, 4],
                                                     feature_name="c", name="T", threshold=None, metric=None)
    scores, counts = opts["series"]
    assert [(d["name"], d["value"]) for d in scores["data"]] == [("a", 0.5), ("b", 0.7)]
    assert [(d["name"], d["value"]) for d in counts["data"]] == [("a", 3.0), ("b", 4.0)]
    assert opts["xAxis"][0]["show"] is False and opts["xAxis"][1]["name"] == "c"
    assert opts["yAxis"][0]["axisLine"] == {"show": False} and opts["yAxis"][1]["name"] == "Counts"
    assert not any("markLine" in series for series in opts["series"])  # no threshold, no line
    with pytest.raises(TypeError, match="'metric'"):
        SlicingTestBase._visualize_1D_categorical([1], ["a"], [1], "c", "T", None, 5)


def test_heat_map_options(monkeypatch):
    monkeypatch.setattr(vistrel.plot.config, "DEFAULT_SQUENCIAL_PALETTE", ["#111", "#222"])
    scores = np.full((2, 3), np.nan)
    scores[1, 2] = 0.5
    opts = SlicingTestBase._visualize_2D(scores=scores, ticks=[["a", "b"], ["x", "y", "z"]],
                                         counts=[[1, 2], [3, 4, 5]], feature_names=["f1", "f2"], name=None)
    heat, second, first = opts["series"]
    cells = {(i, j): v for i, j, v in heat["data"]}
    assert len(cells) == 6 and cells[(1, 2)] == 0.5 and cells[(0, 0)] is None
    assert opts["visualMap"]["inRange"]["color"] == ["#111", "#222", "#eeeeee"]
    assert opts["visualMap"]["calculable"] is True
    assert vistrel.plot.config.DEFAULT_SQUENCIAL_PALETTE == ["#111", "#222"]  # the palette itself is not changed
    assert [(d["name"], d["value"]) for d in first["data"]] == [("a", 1.0), ("b", 2.0)]
    assert [(d["name"], d["value"]) for d in second["data"]] == [("x", 3.0), ("y", 4.0), ("z", 5.0)]
    assert "f1" in [a["name"] for a in opts["xAxis"]] and "f2" in [a["name"] for a in opts["yAxis"]]

def test_numerical_multi_chart():
    scores = {"m1": np.array([1.0, 2, 3, 4, 5]), "m2": np.array([5.0, 4, 3, 2, 1]), "m3": np.zeros(5)}
    labels = {k: np.array([k] * 5) for k in scores}
    opts = SlicingTestBase._visualize_1D_numerical_multi(scores=scores, ticks=list("abcde"), counts=[1] * 5,
                                                         labels=labels, feature_name="x", name="T", grid_size=10,
                                                         threshold=None)
    *lines, bars = opts["series"]  # no threshold, no line of it
    assert [s["name"] for s in lines] == ["m1", "m2", "m3"] and bars["type"] == "bar"
    for line in lines:
        x = [p[0] for p in line["data"]]
        assert len(x) == 10 and x[0] == 0 and x[-1] == 1 and line["tooltip"] == {"precision": 4}
    assert [p[1] for p in lines[0]["data"]] == [1, 1, 2, 2, 3, 3, 4, 4, 5, 5] and lines[1]["data"][0][1] == 5
    assert "splitNumber" not in opts["yAxis"][1] and opts["yAxis"][1]["name"] == "Counts"
    assert opts["legend"]["show"] is True and opts["legend"]["data"] == ["m1", "m2", "m3"]


def test_categorical_multi_chart():
    scores = {"m1": np.array([1.0, 2, 3, 4]), "m2": np.array([5.0, 6, 7, 8])}
    labels = {k: np.array([k] * 4) for k in scores}
    opts = SlicingTestBase._visualize_1D_categorical_multi(scores, ["a", "b", "c", "d"], [1, 2, 3, 4], labels, "c",
                                                           "T", 0, "ACC")
    first, second, ref, counts = opts["series"]
    assert (first["name"], second["name"]) == ("m1", "m2")
    assert bars_of(first) == list(zip("abcd", [1.0, 2.0, 3.0, 4.0]))
    assert bars_of(second) == list(zip("abcd", [5.0, 6.0, 7.0, 8.0]))
    assert ref["markLine"]["data"] == [{"yAxis": 0}] and ref["tooltip"] == {"precision": 4}
    assert bars_of(counts) == list(zip("abcd", [1.0, 2.0, 3.0, 4.0]))
    assert opts["legend"]["data"] == ["m1", "m2"] and opts["yAxis"][0]["name"] == "ACC"


@pytest.mark.parametrize(
    "scores, labels, error",
    [(None, {}, AttributeError), ({"m": np.array([1.0])}, {}, KeyError)],
)
@pytest.mark.parametrize("method", ["_visualize_1D_numerical_multi", "_visualize_1D_categorical_multi"])
def test_multi_charts_fail_before_drawing(charts, method, scores, labels, error):
    with pytest.raises(error):
        getattr(SlicingTestBase, method)(scores=scores, ticks=["a"], counts=[1], labels=labels, feature_name="x",
                                         name="T")
    assert charts == []


@pytest.mark.parametrize(
    "method, args",
    [
        ("_visualize_1D_numerical", ([1.0], ["a"], [1], "x", "T")),
        ("_visualize_1D_categorical", ([1.0], ["a"], [1], "x", "T")),
        ("_visualize_2D", (np.ones((1, 1)), [["a"], ["b"]], [[1], [1]], ["x", "y"], "T")),
        ("_visualize_1D_numerical_multi", ({"m": np.array([1.0])}, ["a"], [1], {"m": np.array(["m"])}, "x", "T")),
        ("_visualize_1D_categorical_multi", ({"m": np.array([1.0])}, ["a"], [1], {"m": np.array(["m"])}, "x", "T")),
    ],
)
@pytest.mark.parametrize("metric", [3, b"MAE", ("MAE",)])
def test_every_chart_refuses_a_metric_that_is_not_text(charts, method, args, metric):
    with pytest.raises(TypeError, match="Argument 'metric' has incorrect type"):
        getattr(SlicingTestBase, method)(*args, metric=metric)
    assert charts == []


def test_chart_defaults_are_introspectable():
    import inspect

    sig = inspect.signature(SlicingTestBase._visualize_1D_numerical)
    assert [p.default for p in sig.parameters.values()][-3:] == [1000, None, None]
    assert SlicingTestBase._visualize_1D_numerical_multi.__defaults__ == (1000, None, None)
    assert SlicingTestBase._visualize_1D_categorical_multi.__defaults__ == (None, None)


# ------------------------------------------------------------------ with the real charting package


@pytest.fixture
def planted():
    """A regression split where predictions are bad only for 0.6 <= x < 0.8."""
    rng = np.random.default_rng(0)
    n = 4000
    x = rng.uniform(0, 1, size=n)
    z = rng.choice(np.array(["p", "q", "r"]), size=n)
    y = rng.normal(size=n)
    noise = np.where((x >= 0.6) & (x < 0.8), 2.0, 0.1)
    pred = y + rng.normal(size=n) * noise
    X = np.empty((n, 2), dtype=object)
    X[:, 0], X[:, 1] = x, z
    data = Data(["x", "z"], [NUMERICAL, CATEGORICAL])
    bins = get_slicing_bins(X=X, feature_names=data.feature_names, feature_types=data.feature_types, bins=10)[0]
    return Probe(data), X, bins, np.abs(y - pred)


def test_planted_weak_band_is_found_and_drawn(planted):
    test, X, bins, abs_err = planted
    threshold = float(abs_err.mean() * 1.5)
    rows, table, options = test._run(X=X, dataset="test", features=["x"], bins_dict=bins, metric="MAE",
                                     threshold=threshold, score_sign=-1,
                                     score_func=lambda idx, err: float(err[idx].mean()), err=abs_err)
    weak = [r["Segment"] for r in rows if r["Weak"]]
    lo_edges = [r["Segment_Info"]["x"]["lower"] for r in rows if r["Weak"]]
    assert len(weak) == 2 and all(0.59 < e < 0.71 for e in lo_edges)
    assert set(table.index[:2]) == {i for i, r in enumerate(rows) if r["Weak"]}
    assert isinstance(options, dict) and "chart_id" in options
    json.dumps(options, cls=NumpyEncoder)
    json.dumps([{k: v for k, v in r.items()} for r in rows], cls=NumpyEncoder)


def test_planted_band_in_the_pair_grid(planted):
    test, X, bins, abs_err = planted
    rows, table, options = test._run(X=X, dataset="test", features=["z", "x"], bins_dict=bins, metric="MAE",
                                     threshold=float(abs_err.mean() * 1.5), score_sign=-1,
                                     score_func=lambda idx, err: float(err[idx].mean()), err=abs_err)
    assert len(rows) == 30
    weak = {(r["Segment1"], r["Segment_Info"]["x"]["lower"]) for r in rows if r["Weak"]}
    assert {s for s, _ in weak} == {"p", "q", "r"} and all(0.59 < lo < 0.71 for _, lo in weak)
    assert "chart_id" in options and options["title"]["text"] == "Probe test with Metric MAE"
    json.dumps(options, cls=NumpyEncoder)


def test_real_charts_render_plain_options():
    for opts in [
        SlicingTestBase._visualize_1D_numerical(np.array([0.1, np.nan]), ["a", "b"], np.array([3, 0]), "x", "T",
                                                threshold=0.2, metric="MAE"),
        SlicingTestBase._visualize_1D_categorical(np.array([0.1, 0.3]), np.array(["a", "b"]), np.array([3, 1]), "x",
                                                  "T", 0.2, "ACC"),
        SlicingTestBase._visualize_1D_numerical_multi({"m": np.array([0.1, 0.2])}, ["a", "b"], [1, 2],
                                                      {"m": np.array(["m", "m"])}, "x", "T"),
        SlicingTestBase._visualize_1D_categorical_multi({"m": np.array([0.1, np.nan]), "n": np.array([0.3, 0.2])},
                                                        ["a", "b"], [1, 2],
                                                        {"m": np.array(["m", "m"]), "n": np.array(["n", "n"])},
                                                        "x", "T", 0.0, "ACC"),
        SlicingTestBase._visualize_2D(np.array([[0.1, np.nan]]), [["a"], ["p", "q"]], [np.array([1.0]),
                                      np.array([1.0, 0.0])], ["f", "g"], "T", [0.0, 0.5], "ACC"),
    ]:
        assert type(opts) is dict and "chart_id" in opts
        json.dumps(opts)


# ------------------------------------------------------------------ a demo table and a real model


@pytest.fixture(scope="module")
def bikes():
    """The bike-sharing demo table split once, a boosted-tree model fitted on its train split,
    and its absolute errors on the test split."""
    from tarsic.data.studio_data_set import StudioDataSet
    from tarsic.data.utils.loading import BUILTIN_DATASETS
    from tarsic.models import KvXGBRegressor

    assert "BikeSharing" in BUILTIN_DATASETS
    ds = StudioDataSet()
    ds.load("BikeSharing")
    ds.set_random_split(random_state=0)
    X, y, _ = ds.get_X_y_data(dataset="train")
    model = KvXGBRegressor(n_estimators=60, max_depth=3, n_jobs=1).fit(X, y)
    Xt, yt, _ = ds.get_X_y_data(dataset="test")
    pred = np.asarray(model.predict(Xt)).ravel()
    bins = get_slicing_bins(X=Xt, feature_names=ds.feature_names, feature_types=ds.feature_types, bins=10)[0]
    return Probe(ds, model), Xt, bins, np.abs(np.asarray(yt, dtype=float) - pred)


def _mae(idx, err):
    return float(err[idx].mean())


def _codes(test, X, bins, name):
    j = test.dataset.feature_names.index(name)
    if test.dataset.feature_types[j] == CATEGORICAL:
        return pd.Series(X[:, j]).map({v: i for i, v in enumerate(bins[name])}).to_numpy()
    return np.digitize(X[:, j], bins[name][1:-1])


@pytest.mark.parametrize("features", [["hr"], ["season"], ["hr", "workingday"], ["weathersit", "temp"]])
def test_demo_model_segments_agree_with_pandas_groupby(bikes, features):
    test, X, bins, err = bikes
    rows, table, options = test._run(X=X, dataset="test", features=features, bins_dict=bins, metric="MAE",
                                     threshold=float(err.mean()), score_sign=-1, score_func=_mae, err=err)
    codes = [_codes(test, X, bins, f) for f in features]
    ref = pd.DataFrame({"err": err}).groupby(codes)["err"].agg(["mean", "size"])
    shape = [len(bins[f]) - (test.dataset.feature_types[test.dataset.feature_names.index(f)] == NUMERICAL)
             for f in features]
    assert len(rows) == int(np.prod(shape))
    for pos, row in enumerate(rows):
        key = np.unravel_index(pos, shape)
        key = key[0] if len(key) == 1 else tuple(key)
        if key in ref.index:
            assert row["Size"] == ref.loc[key, "size"]
            assert row["MAE"] == pytest.approx(ref.loc[key, "mean"], rel=1e-12)
        else:
            assert row["Size"] == 0 and math.isnan(row["MAE"])
    # every test row lands in exactly one segment
    ids = np.concatenate([r["Sample_ID"] for r in rows])
    assert sorted(ids.tolist()) == list(range(len(X)))
    scored = table["MAE"].dropna().to_numpy()
    assert (np.diff(scored) <= 0).all() and "chart_id" in options
    json.dumps(options, cls=NumpyEncoder)
    json.dumps(table.to_dict(orient="records"), cls=NumpyEncoder)


def test_demo_model_is_weakest_in_the_evening_rush(bikes):
    """The demo table's noise grows with demand: the busy evening hours are where any model errs most."""
    test, X, bins, err = bikes
    rows, table, _ = test._run(X=X, dataset="test", features=["hr"], bins_dict=bins, metric="MAE",
                               threshold=float(err.mean() * 1.5), score_sign=-1, score_func=_mae, err=err)
    worst = rows[table.index[0]]
    assert worst["Weak"] and worst["Segment_Info"]["hr"]["lower"] <= 17 < worst["Segment_Info"]["hr"]["upper"]
    night = [r for r in rows if r["Segment_Info"]["hr"]["upper"] <= 4.6]
    assert night and not any(r["Weak"] for r in night)


# ------------------------------------------------------------------ the laid-out charts against the charting package
#
# The builders lay their option trees out themselves. The reference here draws the same
# charts through the charting package's builders and setters, as the framework describes
# them; the tree, key for key and in order, and the page text must be the same.

SEGMENT_LAYOUT = dict(subplots_grid=[10, 10], subplots_position=[[[0, 10], [0, 6]], [[0, 10], [6.5, 9]]])


def _staircase(n, grid_size):
    """The x values and each one's segment: equal shares of [0, 1], closed on the left."""
    if n == 0:
        return np.array([]), np.array([], dtype=int)
    x = np.linspace(0, 1, grid_size)
    return x, np.digitize(x, np.linspace(0, 1, n + 1)[1:-1])


def _score_axes(chart, metric, lim=True):
    if lim:
        chart.set_xaxis(lim=[0, 1])
    chart.set_yaxis(axis_name=metric)
    chart.xAxis[0].show = False
    chart.yAxis[0].axisLine = {"show": False}


def _count_chart(ticks, counts, feature_name, split):
    bar = vistrel.barplot(x=ticks, y=counts, orient="vertical")
    bar.set_xaxis(axis_name=feature_name, axisLabel_rotate=20)
    bar.set_yaxis(axis_name="Counts", **(dict(splitNumber=2) if split else {}))
    bar.set_tooltip(precision=0)
    return bar


def _combined(score, count, name, legend):
    sub = vistrel.SubPlots([score, count], **SEGMENT_LAYOUT)
    sub.set_title(name)
    if legend:
        sub.set_legend()
    return sub.render()


def drawn_numerical(scores, ticks, counts, feature_name, name, grid_size=1000, threshold=None, metric=None):
    x, idx = _staircase(len(scores), grid_size)
    line = vistrel.lineplot(x, np.asarray(scores)[idx] if len(idx) else np.array([]))
    _score_axes(line, metric)
    if threshold is not None:
        line.add_hline(threshold, line_type="dashed", color="red")
    line.set_tooltip(precision=4)
    return _combined(line, _count_chart(ticks, counts, feature_name, True), name, False)


def drawn_categorical(scores, ticks, counts, feature_name, name, threshold=None, metric=None):
    bar = vistrel.barplot(x=ticks, y=scores, orient="vertical")
    _score_axes(bar, metric, lim=False)
    if threshold is not None:
        bar.add_hline(threshold, line_type="dashed", color="red")
    bar.set_tooltip(precision=4)
    return _combined(bar, _count_chart(ticks, counts, feature_name, True), name, False)


def _joined(parts, dtype):
    return np.concatenate(parts) if parts else np.array([], dtype=dtype)


def drawn_numerical_multi(scores, ticks, counts, labels, feature_name, name, grid_size=1000, threshold=None,
                          metric=None):
    xs, ys, ls = [], [], []
    for model, model_scores in scores.items():
        x, idx = _staircase(len(model_scores), grid_size)
        if len(idx):
            xs.append(x)
            ys.append(np.asarray(model_scores)[idx])
            ls.append(np.asarray(labels[model])[idx])
    line = vistrel.lineplot(_joined(xs, "float64"), _joined(ys, "float64"), label=_joined(ls, "object"))
    _score_axes(line, metric)
    line.set_tooltip(precision=4)
    if threshold is not None:
        line.add_hline(threshold, line_type="dashed", color="red")
    return _combined(line, _count_chart(ticks, counts, feature_name, False), name, True)


def drawn_categorical_multi(scores, ticks, counts, labels, feature_name, name, threshold=None, metric=None):
    xs, ys, ls = [], [], []
    for model, model_scores in scores.items():
        xs.append(np.asarray(ticks))
        ys.append(np.asarray(model_scores))
        ls.append(np.asarray(labels[model]))
    bar = vistrel.barplot(x=_joined(xs, "object"), y=_joined(ys, "float64"), label=_joined(ls, "object"),
                          orient="vertical")
    _score_axes(bar, metric, lim=False)
    bar.set_tooltip(precision=4)
    if threshold is not None:
        bar.add_hline(threshold, line_type="dashed", color="red")
    return _combined(bar, _count_chart(ticks, counts, feature_name, False), name, True)


def assert_drawn_alike(got, want):
    from vistrel.render.utils import chart_html, script_json

    got, want = dict(got), dict(want)
    assert got["chart_id"].startswith("vistrel-chart-") and got["chart_id"] != want["chart_id"]
    want["chart_id"] = got["chart_id"]
    assert got == want
    assert script_json(got) == script_json(want)  # the same keys in the same order, the same numbers
    assert chart_html(got, container_id="c") == chart_html(want, container_id="c")


ODD = 'a<b & "c" \'d\''
TICKS3 = ["[0.00, 1.00)", "[1.00, 2.00)", "[2.00, 3.00]"]

NUMERICAL_CHARTS = {
    "odd-names": dict(scores=np.array([0.1, 0.25, 0.3]), ticks=["<i>", "&amp;", '"q"'], counts=[5, 6, 7],
                      feature_name=ODD, name="T <&> \"q\"", threshold=0, metric="M<&>"),
    "one-segment": dict(scores=np.array([0.7]), ticks=["[0.00, 1.00]"], counts=[9], feature_name="x", name="T"),
    "empty-segments": dict(scores=np.array([0.1, np.nan, 0.3, np.nan]), ticks=TICKS3 + ["[3.00, 4.00]"],
                           counts=np.array([3, 0, 2, 0]), feature_name="x", name="T", threshold=0.2, metric="AIR"),
    "no-segment": dict(scores=np.array([]), ticks=[], counts=[], feature_name="x", name="T", threshold=1),
    "as-segment-fairness-gives": dict(scores=np.array([0.9, 1.1, np.inf]), ticks=np.array(TICKS3, dtype="str"),
                                      counts=np.array([4, 5, 6], dtype="int64"), feature_name="x", name="T (g)",
                                      threshold=np.float64(0.8), metric="AIR"),
    "grid-2": dict(scores=np.array([0.1, 0.2, 0.3]), ticks=TICKS3, counts=[1, 2, 3], feature_name="x", name="T",
                   grid_size=2, threshold=0.5),
    "grid-7": dict(scores=np.array([0.1, -0.0, 0.3]), ticks=TICKS3, counts=[1, 2, 3], feature_name="x", name="T",
                   grid_size=7, metric="MAE"),
    "grid-1": dict(scores=np.array([0.1, 0.2]), ticks=TICKS3[:2], counts=[1, 2], feature_name="x", name="T",
                   grid_size=1),
    "grid-0": dict(scores=np.array([0.1, 0.2]), ticks=TICKS3[:2], counts=[1, 2], feature_name="x", name="T",
                   grid_size=0),
    "ticks-twice": dict(scores=np.array([0.1, 0.2, 0.3]), ticks=["a", "b", "a"], counts=[1, 2, 3],
                        feature_name="x", name="T"),
    "numpy-texts": dict(scores=np.array([0.5, 0.6]), ticks=[np.str_("a"), np.str_("b")], counts=[1, 2],
                        feature_name=np.str_("x"), name=np.str_("T"), threshold=True),
    "number-ticks": dict(scores=np.array([0.5, 0.6, 0.7]), ticks=[1, 2.5, -0.0], counts=[1.0, np.nan, 2],
                         feature_name=3, name=None, threshold=np.int64(2)),
    "narrow-numbers": dict(scores=np.array([0.1, 0.7, 1e-9], dtype="float32"), ticks=TICKS3,
                           counts=np.array([1, 0, 255], dtype="uint8"), feature_name="x", name="T", grid_size=5),
    "pandas-columns": dict(scores=np.array([0.1, 0.2, 0.3]), ticks=pd.Series(TICKS3),
                           counts=pd.Series([True, False, True]), feature_name="x", name="T", grid_size=5,
                           threshold=np.nan),
}


@pytest.mark.parametrize("kw", NUMERICAL_CHARTS.values(), ids=NUMERICAL_CHARTS.keys())
def test_numerical_chart_is_what_the_charting_package_draws(kw):
    assert_drawn_alike(SlicingTestBase._visualize_1D_numerical(**kw), drawn_numerical(**kw))


CATEGORICAL_CHARTS = {
    "odd-names": dict(scores=np.array([0.5, 0.7, np.nan]), ticks=["<b>", "&", '"'], counts=[3, 4, 0],
                      feature_name=ODD, name="T <&>", threshold=0, metric="ACC"),
    "one-category": dict(scores=[0.5], ticks=["only"], counts=[3], feature_name="c", name="T"),
    "number-categories": dict(scores=np.array([2.5, 1.0, np.nan]), ticks=[2.0, 1.0, 7.0], counts=[2, 1, 0],
                              feature_name="c", name="T", threshold=0.5, metric="m"),
    "mixed-categories": dict(scores=np.array([1.0, 2.0, 3.0]), ticks=[1, "1", None], counts=[1, 1, 1],
                             feature_name="c", name="T"),
    "none": dict(scores=np.array([]), ticks=[], counts=[], feature_name="c", name="T"),
}


@pytest.mark.parametrize("kw", CATEGORICAL_CHARTS.values(), ids=CATEGORICAL_CHARTS.keys())
def test_categorical_chart_is_what_the_charting_package_draws(kw):
    assert_drawn_alike(SlicingTestBase._visualize_1D_categorical(**kw), drawn_categorical(**kw))


def _models(*names, n=3, dtype=None):
    rng = np.random.default_rng(len(names) * 10 + n)
    scores = {m: rng.uniform(size=n) for m in names}
    return scores, {m: np.array([m] * n, dtype=dtype) for m in names}


def _multi(names, n=3, dtype=None, **kw):
    scores, labels = _models(*names, n=n, dtype=dtype)
    return dict(scores=scores, labels=labels, ticks=["t%d" % i for i in range(n)], counts=list(range(n)),
                feature_name="x", name="T", **kw)


MULTI_CHARTS = {
    "one-label": _multi(["lr"], threshold=0.5, metric="MSE"),
    "three-labels": _multi(["lr", "gbm <&>", 'nn "q"'], grid_size=11, threshold=0),
    "three-labels-default-grid": _multi(["a", "b", "c"], n=10, dtype=object),
    "one-segment": _multi(["a", "b"], n=1),
    "labels-by-segment": dict(scores={"a": np.array([0.1, np.nan, 0.3]), "b": np.array([0.4, 0.5, 0.6])},
                              labels={"a": np.array(["x", "y", "x"]), "b": np.array(["y", "y", "z"])},
                              ticks=TICKS3, counts=[1, 0, 2], feature_name="f", name="T", grid_size=9),
    "number-labels": dict(scores={"a": np.array([0.1, 0.2]), "b": np.array([0.4, 0.5])},
                          labels={"a": np.array([1, 1]), "b": np.array([2.0, 2.0])},
                          ticks=TICKS3[:2], counts=[1, 2], feature_name="f", name="T", grid_size=5),
    "an-empty-model": dict(scores={"a": np.array([]), "b": np.array([0.4, 0.5])},
                           labels={"a": np.array([], dtype=object), "b": np.array(["b", "b"])},
                           ticks=TICKS3[:2], counts=[1, 2], feature_name="f", name="T", grid_size=5),
    "no-model": dict(scores={}, labels={}, ticks=[], counts=[], feature_name="f", name="T", threshold=0.1),
}


@pytest.mark.parametrize("kw", MULTI_CHARTS.values(), ids=MULTI_CHARTS.keys())
def test_numerical_multi_chart_is_what_the_charting_package_draws(kw):
    assert_drawn_alike(SlicingTestBase._visualize_1D_numerical_multi(**kw), drawn_numerical_multi(**kw))


@pytest.mark.parametrize("kw", MULTI_CHARTS.values(), ids=MULTI_CHARTS.keys())
def test_categorical_multi_chart_is_what_the_charting_package_draws(kw):
    kw = {k: v for k, v in kw.items() if k != "grid_size"}
    if any(len(s) != len(kw["ticks"]) for s in kw["scores"].values()):
        pytest.skip("bars need a score per category")
    assert_drawn_alike(SlicingTestBase._visualize_1D_categorical_multi(**kw), drawn_categorical_multi(**kw))


@pytest.mark.parametrize("builder, drawn, kw", [
    ("_visualize_1D_numerical", drawn_numerical,
     dict(scores=np.array([0.1, 0.2]), ticks=["a", "b"], counts=[1, 2, 3], feature_name="x", name="T")),
    ("_visualize_1D_categorical", drawn_categorical,
     dict(scores=np.array([0.1]), ticks=["a", "b"], counts=[1, 2], feature_name="x", name="T")),
    ("_visualize_1D_numerical_multi", drawn_numerical_multi,
     dict(scores={"a": np.array([0.1, 0.2])}, labels={"a": np.array(["a"])}, ticks=["a", "b"], counts=[1, 2],
          feature_name="x", name="T")),
    ("_visualize_1D_categorical_multi", drawn_categorical_multi,
     dict(scores={"a": np.array([0.1, 0.2])}, labels={"a": np.array(["a"])}, ticks=["a", "b"], counts=[1, 2],
          feature_name="x", name="T")),
], ids=["counts", "scores", "labels", "bar-labels"])
def test_charts_refuse_what_the_charting_package_refuses(builder, drawn, kw):
    with pytest.raises(Exception) as want:
        drawn(**kw)
    with pytest.raises(type(want.value), match="^" + re.escape(str(want.value)) + "$"):
        getattr(SlicingTestBase, builder)(**kw)


def test_charts_are_new_trees_on_every_call():
    # a caller may mark up the options it got (the weakness panel colours a bar): nothing is shared
    kw = MULTI_CHARTS["three-labels"]
    first = SlicingTestBase._visualize_1D_numerical_multi(**kw)
    first["series"][-1]["data"][0]["itemStyle"]["color"] = "red"
    first["series"][0]["data"][0].append(1)
    first["xAxis"][1]["data"].append("extra")
    assert_drawn_alike(SlicingTestBase._visualize_1D_numerical_multi(**kw), drawn_numerical_multi(**kw))
    assert first["series"][-1]["data"][1]["itemStyle"] == {}


def drawn_2d(scores, ticks, counts, feature_names, name, map_range=None, metric=None):
    figure = vistrel.Figure()
    heat = vistrel.heatmap(data=scores)
    heat.set_visualmap(color=list(vistrel.plot.config.DEFAULT_SQUENCIAL_PALETTE) + ["#eeeeee"], calculable=True)
    figure.add(heat)
    figure.xAxis[0].show = False
    figure.yAxis[0].show = False
    figure.set_visualmap(calculable=True, map_range=map_range)
    figure.set_tooltip(precision=4)
    lower = vistrel.barplot(x=ticks[0], y=counts[0], orient="vertical", bar_width="100%")
    lower.set_xaxis(axis_name=feature_names[0], axisLabel_rotate=20)
    lower.yAxis[0].show = False
    lower.set_tooltip(precision=0)
    left = vistrel.barplot(x=ticks[1], y=counts[1], orient="horizontal", bar_width="100%")
    left.set_yaxis(axis_name=feature_names[1], nameLocation="start", nameGap=5)
    left.xAxis[0].show = False
    left.set_tooltip(precision=0)
    sub = vistrel.SubPlots([figure, left, lower], subplots_grid=[10, 10],
                           subplots_position=[[[3.5, 10], [0, 6.5]], [[1, 3], [0, 6.5]], [[3.5, 10], [7, 9]]])
    sub.set_title("%s with Metric %s" % (name, metric))
    return sub.render()


def _grid(rows, cols, seed=0):
    scores = np.random.default_rng(seed).uniform(size=(rows, cols))
    return dict(scores=scores, ticks=[["r%d" % i for i in range(rows)], ["c%d" % j for j in range(cols)]],
                counts=[list(range(rows)), list(range(cols))], feature_names=["f1", "f2"], name="T")


HEAT_MAPS = {
    "odd-names": dict(_grid(2, 3), feature_names=[ODD, "<&>"], name='T "<&>"', metric="M&M",
                      ticks=[["<a>", "&"], ['"x"', "y", "z"]]),
    "empty-cells": dict(_grid(3, 2), scores=np.array([[np.nan, 0.5], [0.2, np.nan], [np.inf, 0.1]])),
    "no-finite-cell": dict(_grid(2, 2), scores=np.full((2, 2), np.nan), map_range=[np.nan, 0.5]),
    "colour-range": dict(_grid(2, 3), map_range=[0.1, 0.9], metric="MAE"),
    "range-above": dict(_grid(2, 3), map_range=(np.float64(0.5), 1)),
    "one-cell": _grid(1, 1),
    "rows-as-lists": dict(_grid(2, 3), scores=[[0.1, 0.2, 0.3], [0.4, 0.5]]),
    "number-categories": dict(_grid(2, 3), ticks=[["[0.00, 1.00)", "[1.00, 2.00]"], [2.0, 1.0, 7.0]],
                              counts=[np.array([3, 4]), np.array([1, 0, 6])]),
    "whole-numbers": dict(_grid(2, 2), scores=np.array([[1, 2], [3, 4]])),
    "no-cell": dict(scores=np.zeros((0, 0)), ticks=[[], []], counts=[[], []], feature_names=["a", "b"], name=None),
}


@pytest.mark.parametrize("kw", HEAT_MAPS.values(), ids=HEAT_MAPS.keys())
def test_heat_map_is_what_the_charting_package_draws(kw):
    assert_drawn_alike(SlicingTestBase._visualize_2D(**kw), drawn_2d(**kw))


@pytest.mark.parametrize("kw", [
    dict(_grid(2, 2), map_range=[0.5]),
    dict(_grid(2, 2), counts=[[1, 2, 3], [1, 2]]),
    dict(_grid(2, 2), map_range=[10 ** 400, 1]),
], ids=["short-range", "counts", "huge-bound"])
def test_heat_map_refuses_what_the_charting_package_refuses(kw):
    with pytest.raises(Exception) as want:
        drawn_2d(**kw)
    with pytest.raises(type(want.value), match="^" + re.escape(str(want.value)) + "$"):
        SlicingTestBase._visualize_2D(**kw)
