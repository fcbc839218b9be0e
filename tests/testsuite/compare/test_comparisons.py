"""The ten comparisons: every model's figures equal its own single-model test, the layouts
the panels and leaderboards read, the frame of the segment comparisons, and refusals."""
import copy
import importlib
import inspect
import uuid

import numpy as np
import pandas as pd
import pytest

import tarsic
from tarsic.models import KvLogisticRegression
from tarsic.testsuite.compare.accuracy import CompareAccuracyTable
from tarsic.testsuite.compare.fairness import CompareFairness
from tarsic.testsuite.compare.reliability import CompareReliability
from tarsic.testsuite.compare.resilience import CompareResilience
from tarsic.testsuite.compare.robustness import CompareRobustness
from tarsic.testsuite.compare.segment_accuracy import CompareSegmentAccuracy
from tarsic.testsuite.compare.segment_fairness import CompareSegmentFairness
from tarsic.testsuite.compare.segment_robustness import CompareSegmentRobustness
from tarsic.testsuite.compare.slicing_overfit import CompareSlicingOverfit
from tarsic.testsuite.compare.slicing_reliability import CompareSlicingReliability
from tarsic.testsuite.diagnose.accuracy import AccuracyTable
from tarsic.testsuite.diagnose.fairness import FairnessTest
from tarsic.testsuite.diagnose.reliability import ReliabilityTest
from tarsic.testsuite.diagnose.resilience import ResilienceTest
from tarsic.testsuite.diagnose.robustness import RobustnessTest
from tarsic.testsuite.diagnose.segment_accuracy import SegmentAccuracy
from tarsic.testsuite.diagnose.segment_fairness import SegmentFairness
from tarsic.testsuite.diagnose.segment_robustness import SegmentRobustness
from tarsic.testsuite.diagnose.slicing_overfit import SlicingOverfit
from tarsic.testsuite.diagnose.slicing_reliability import SlicingReliability
from tarsic.testsuite.utils.slicing_utils import get_slicing_bins

GROUPS = {"sex": {"feature": "sex", "protected": 1, "reference": 2}}

# comparison, its arguments, the single-model test and how the comparison calls it
CASES = {
    "accuracy": (CompareAccuracyTable, {}, AccuracyTable, {}),
    "segment_accuracy": (CompareSegmentAccuracy, {"features": "x2", "bins": 4}, SegmentAccuracy, None),
    "segment_robustness": (CompareSegmentRobustness, {"features": "x2", "bins": 4, "n_repeats": 2},
                           SegmentRobustness, None),
    "slicing_overfit": (CompareSlicingOverfit, {"features": "cat"}, SlicingOverfit, None),
    "slicing_reliability": (CompareSlicingReliability, {"features": "x1", "bins": 3}, SlicingReliability, None),
    "segment_fairness": (CompareSegmentFairness, {"group_config": GROUPS, "features": "x1", "bins": 3},
                         SegmentFairness, None),
    "robustness": (CompareRobustness, {"n_repeats": 2, "noise_levels": (0.1, 0.3)}, RobustnessTest,
                   {"threshold": 0.1}),
    "reliability": (CompareReliability, {}, ReliabilityTest, {}),
    "resilience": (CompareResilience, {"alphas": (0.2, 0.5)}, ResilienceTest, {}),
    "fairness": (CompareFairness, {"group_config": GROUPS}, FairnessTest, {}),
}


def plain(v):
    """A value with arrays as lists and NaN as None, to compare nested results."""
    if isinstance(v, dict):
        return {k: plain(x) for k, x in v.items()}
    if isinstance(v, (list, tuple)):
        return [plain(x) for x in v]
    if isinstance(v, np.ndarray):
        return plain(v.tolist())
    if isinstance(v, (float, np.floating)):
        return None if np.isnan(v) else round(float(v), 12)
    if isinstance(v, np.integer):
        return int(v)
    return v


@pytest.mark.parametrize("case", list(CASES))
def test_each_model_gets_what_its_own_test_gives(clf, case):
    ds, models = clf
    cls, kwargs, single, extra = CASES[case]
    result = cls(ds, models).run(**copy.deepcopy(kwargs))
    assert result.key == "compare_" + ("accuracy_table" if case == "accuracy" else case)
    assert result.model == ["lr-a", "lr-b"] and result.data == ds.name and result.func is None
    assert list(result.value) == ["lr-a", "lr-b"]
    assert list(result.inputs) == sorted(result.inputs)
    if extra is None:  # the segment comparisons: compared with the single test on the shared bins below
        return
    for model in models:
        own = single(ds, model).run(**copy.deepcopy(kwargs), **extra)
        got = result.value[model.name]
        if case == "accuracy":
            assert got == {m: {"train": v["train"], "test": v["test"]} for m, v in own.value.items()}
        else:
            assert plain(got) == plain(own.value)
        if case != "accuracy":
            pd.testing.assert_frame_equal(result.table[model.name], own.table)


def recording(monkeypatch, module, name):
    """Replaces a single-model test by a subclass that records every run's keywords."""
    mod = importlib.import_module("tarsic.testsuite.diagnose." + module)
    real, calls = getattr(mod, name), []

    def run(self, **kwargs):
        calls.append((self.model.name, kwargs))
        return real.run(self, **kwargs)

    monkeypatch.setattr(mod, name, type(name, (real,), {"run": run}))
    return calls


SEGMENT_SINGLE = {"segment_robustness": ("segment_robustness", "SegmentRobustness"),
                  "slicing_overfit": ("slicing_overfit", "SlicingOverfit"),
                  "slicing_reliability": ("slicing_reliability", "SlicingReliability"),
                  "segment_fairness": ("segment_fairness", "SegmentFairness")}


@pytest.mark.parametrize("case", list(SEGMENT_SINGLE))
def test_segment_comparisons_run_every_model_on_the_first_models_bins(clf, case, monkeypatch):
    ds, models = clf
    cls, kwargs, single, _ = CASES[case]
    calls = recording(monkeypatch, *SEGMENT_SINGLE[case])
    result = cls(ds, models).run(**copy.deepcopy(kwargs))
    assert [name for name, _ in calls] == ["lr-a", "lr-b"]
    first, second = calls[0][1], calls[1][1]
    assert first["method"] == "precompute" and first["features"] == (kwargs["features"],)
    assert first["bins"] is second["bins"] and isinstance(first["bins"], dict)
    # each model's records equal its own single-model run on those bins
    for (name, kw) in calls:
        model = next(m for m in models if m.name == name)
        own = single(ds, model).run(**copy.deepcopy(kw))
        assert plain(result.value[name]) == plain(own.value)
    if case == "segment_fairness":
        assert list(result.table) == ["sex"] and list(result.options) == ["sex"]
        assert "chart_id" in result.options["sex"]
        table = result.table["sex"]
    else:
        assert "chart_id" in result.options
        table = result.table
    # "Weak" and "Threshold" dropped, rows renumbered, the model names on top
    assert list(table.columns.get_level_values(0).unique()) == ["lr-a", "lr-b"]
    assert not {"Weak", "Threshold"} & set(table.columns.get_level_values(1))
    assert list(table.index) == list(range(len(table)))


def binnings(monkeypatch):
    """Records the bin maps the segment comparisons draw."""
    mod = importlib.import_module("tarsic.testsuite.utils.slicing_utils")
    real, drawn = mod.get_slicing_bins, []

    def record(**kwargs):
        out = real(**kwargs)
        drawn.append((kwargs, out[0]))
        return out

    monkeypatch.setattr(mod, "get_slicing_bins", record)
    return drawn


def predictions(monkeypatch, models):
    """Counts every model's predict and predict_proba calls."""
    counts = {m.name: 0 for m in models}
    for m in models:
        for method in ("predict", "predict_proba"):
            real = getattr(type(m), method)

            def counted(X, m=m, real=real):
                counts[m.name] += 1
                return real(m, X)

            monkeypatch.setattr(m, method, counted, raising=False)
    return counts


@pytest.mark.parametrize("kwargs, calls", [
    ({"features": "x2", "bins": 4}, 1),
    ({"features": "x2", "method": "quantile", "bins": 3, "threshold": 0.6}, 1),
    ({"features": "cat", "metric": "ACC"}, 2),  # labels scored, P(class 1) for the first model's residuals
    ({"features": "x2", "metric": "ACC", "bins": 5}, 2),  # one cut of a numerical feature, scored per model
])
def test_segment_accuracy_scores_every_model_on_the_first_models_bins(clf, kwargs, calls, monkeypatch):
    ds, models = clf
    drawn = binnings(monkeypatch)
    counts = predictions(monkeypatch, models)
    result = CompareSegmentAccuracy(ds, models).run(**copy.deepcopy(kwargs))
    # one prediction per model, the one feature binned once from the first model's residuals
    assert counts == {"lr-a": calls, "lr-b": 1}
    assert len(drawn) == 1 and list(drawn[0][1]) == [kwargs["features"]]
    X, y, _ = ds.get_X_y_data(dataset="test")
    np.testing.assert_allclose(drawn[0][0]["residuals"], y - models[0].predict_proba(X)[:, 1])
    monkeypatch.undo()
    bins = drawn[0][1]
    single = {k: v for k, v in kwargs.items() if k not in ("method", "bins")}
    single["features"] = (kwargs["features"],)
    for model in models:
        own = SegmentAccuracy(ds, model).run(method="precompute", bins=bins, **single)
        assert plain(result.value[model.name]) == plain(own.value)
        expected = own.table.drop(columns=["Weak", "Threshold"]).reset_index(drop=True)
        pd.testing.assert_frame_equal(result.table[model.name], expected)
    assert list(result.table.columns.get_level_values(0).unique()) == ["lr-a", "lr-b"]
    assert list(result.table.index) == list(range(len(result.table)))


def test_segment_bins_come_from_the_first_model(clf, monkeypatch):
    ds, models = clf
    drawn = binnings(monkeypatch)
    ab = CompareSegmentAccuracy(ds, models).run(features="x2", method="quantile", bins=4)
    ba = CompareSegmentAccuracy(ds, models[::-1]).run(features="x2", method="quantile", bins=4)
    # quantile bins of the feature do not depend on the model; the records do not either
    np.testing.assert_allclose(np.asarray(drawn[0][1]["x2"], float), np.asarray(drawn[1][1]["x2"], float))
    assert plain(ab.value["lr-a"]) == plain(ba.value["lr-a"])


def test_segment_chart_has_one_series_per_model_and_text_ticks_for_categories(clf):
    ds, models = clf
    result = CompareSegmentAccuracy(ds, models).run(features="cat", threshold=0.7)
    names = {s.get("name") for s in result.options["series"] if s.get("type") == "bar"}
    assert {"lr-a", "lr-b"} <= names
    assert "0.7" in str(result.options)  # the threshold line
    assert result.inputs == {"bins": 10, "dataset": "test", "features": "cat", "method": "uniform", "metric": None,
                             "n_estimators": 1000, "threshold": 0.7}


def test_tables_of_unequal_length_leave_empty_cells(clf, monkeypatch):
    ds, models = clf
    mod = importlib.import_module("tarsic.testsuite.diagnose.segment_accuracy")
    real = mod.SegmentAccuracy

    class Shorter(real):
        def _run(self, **kwargs):
            rows, table, options = real._run(self, **kwargs)
            if self.model.name == "lr-b":
                table = table.iloc[:2].copy()
            return rows, table, options

    monkeypatch.setattr(mod, "SegmentAccuracy", Shorter)
    result = CompareSegmentAccuracy(ds, models).run(features="x2", bins=5)
    assert len(result.table) == 5
    assert result.table["lr-b"].iloc[2:].isna().all().all() and result.table["lr-a"].notna().all().all()


def test_segment_robustness_keeps_its_own_parameter_order(clf, monkeypatch):
    ds, models = clf
    calls = recording(monkeypatch, "segment_robustness", "SegmentRobustness")
    # features, dataset, method, bins, metric, threshold, n_estimators, n_repeats, ...
    result = CompareSegmentRobustness(ds, models).run("x2", "test", "uniform", 3, None, 0.6, 50, 2, "x1",
                                                      "normal", 0.2, 3)
    kw = calls[0][1]
    assert kw["threshold"] == 0.6 and kw["n_repeats"] == 2 and kw["random_state"] == 3
    assert kw["perturb_features"] == "x1" and kw["noise_levels"] == 0.2 and "n_estimators" not in kw
    assert result.inputs["threshold"] == 0.6 and result.inputs["n_estimators"] == 50
    assert list(result.inputs) == sorted(result.inputs)


def test_segment_accuracy_takes_its_arguments_in_its_own_order(clf, mlflow_home):
    ds, models = clf
    # features, dataset, method, bins, metric, n_estimators, threshold
    params = list(inspect.signature(CompareSegmentAccuracy.run).parameters)[1:]
    assert params == ["features", "dataset", "method", "bins", "metric", "n_estimators", "threshold"]
    result = CompareSegmentAccuracy(ds, models).run("x2", "test", "quantile", 3, "ACC", 50, 0.6)
    assert result.inputs == {"bins": 3, "dataset": "test", "features": "x2", "method": "quantile", "metric": "ACC",
                             "n_estimators": 50, "threshold": 0.6}
    # the suite's front keeps its own order (metric third) and passes keywords
    ts = tarsic.TestSuite(dataset=ds, models=models, name="order-" + uuid.uuid4().hex[:6])
    front = ts.compare_segment_accuracy("x2", "test", "ACC", "quantile", 3, 50, 0.6)
    assert front.inputs == result.inputs and plain(front.value) == plain(result.value)


@pytest.mark.parametrize("features, method, bins", [
    ("x2", "uniform", 4), ("x2", "quantile", 5), ("x1", "auto-xgb1", 4), ("cat", "uniform", 10),
])
def test_segment_accuracy_bins_are_those_of_every_feature_binned_at_once(clf, features, method, bins):
    # the bins of the feature among all features' bins, cut from the first model's residuals
    ds, models = clf
    X, y, w = ds.get_X_y_data(dataset="test")
    shared = get_slicing_bins(X=X, residuals=y - models[0].predict_proba(X)[:, 1], sample_weight=w,
                              feature_names=ds.feature_names, feature_types=ds.feature_types, method=method,
                              bins=bins, n_estimators=20)[0]
    result = CompareSegmentAccuracy(ds, models).run(features=features, method=method, bins=bins, n_estimators=20)
    for model in models:
        own = SegmentAccuracy(ds, model).run(features=(features,), method="precompute", bins=shared)
        assert plain(result.value[model.name]) == plain(own.value)


def test_segment_accuracy_looks_up_the_scorer_before_the_feature(clf):
    ds, models = clf
    with pytest.raises(ValueError, match="XX") as err:
        CompareSegmentAccuracy(ds, models).run(features="nope", metric="XX")
    assert "nope" not in str(err.value)


# ---------------------------------------------------------------- refusals

def models_named(ds, names):
    X, y, _ = ds.get_X_y_data(dataset="train")
    return [KvLogisticRegression(name=n).fit(X, y) for n in names]


@pytest.mark.parametrize("case", list(CASES))
def test_repeated_names_are_refused_before_any_model_runs(clf, case, monkeypatch):
    ds, _ = clf
    cls, kwargs, _, _ = CASES[case]
    twins = models_named(ds, ["m", "other", "m"])
    for m in twins:
        monkeypatch.setattr(m, "predict_proba", lambda X: pytest.fail("a model ran"), raising=False)
    with pytest.raises(ValueError, match="'m'"):
        cls(ds, twins).run(**copy.deepcopy(kwargs))


@pytest.mark.parametrize("case", list(CASES))
def test_an_empty_model_list_is_refused(clf, case):
    ds, _ = clf
    cls, kwargs, _, _ = CASES[case]
    with pytest.raises(ValueError, match="at least one model"):
        cls(ds, []).run(**copy.deepcopy(kwargs))


@pytest.mark.parametrize("cls", [CompareSegmentAccuracy, CompareSegmentRobustness, CompareSlicingOverfit,
                                 CompareSlicingReliability])
def test_features_is_one_known_name(clf, cls):
    ds, models = clf
    with pytest.raises(TypeError, match="features"):
        cls(ds, models).run(features=("x1",))
    with pytest.raises(ValueError, match="nope"):
        cls(ds, models).run(features="nope")
    with pytest.raises(ValueError, match="nope"):
        CompareSegmentFairness(ds, models).run(group_config=GROUPS, features="nope")


def test_the_callers_group_config_is_left_as_it_was(clf):
    ds, models = clf
    config = copy.deepcopy(GROUPS)
    CompareFairness(ds, models).run(group_config=config)
    CompareSegmentFairness(ds, models).run(group_config=config, features="x1", bins=3)
    assert config == GROUPS


# ---------------------------------------------------------------- layouts the callers read

def test_accuracy_layout_the_leaderboards_read(clf):
    ds, models = clf
    result = CompareAccuracyTable(ds, models).run()
    metrics = ["AUC", "ACC", "F1", "LogLoss", "Brier"]
    for name in ("lr-a", "lr-b"):
        assert list(result.value[name]) == metrics
        assert all(sorted(v) == ["test", "train"] for v in result.value[name].values())
    assert list(result.table.index) == ["lr-a", "lr-b"]
    assert list(result.table.columns) == [(m, s) for m in metrics for s in ("train", "test")]
    assert result.table.loc["lr-b", ("AUC", "test")] == result.value["lr-b"]["AUC"]["test"]
    assert list(result.options) == metrics
    series = {s["name"] for s in result.options["AUC"]["series"]}
    assert series == {"train", "test"}
    one = CompareAccuracyTable(ds, models).run(metric=("ACC",))
    assert list(one.options) == ["ACC"] and list(one.value["lr-a"]) == ["ACC"]


def test_robustness_chart_starts_at_each_models_unperturbed_score(clf):
    ds, models = clf
    result = CompareRobustness(ds, models).run(n_repeats=2, noise_levels=(0.1, 0.2),
                                               perturb_features="All Features")
    every = CompareRobustness(ds, models).run(n_repeats=2, noise_levels=(0.1, 0.2))
    assert plain(result.value) == plain(every.value)
    lines = [s for s in result.options["series"] if s.get("type") == "line"]
    assert [s["name"] for s in lines] == ["lr-a", "lr-b"]
    X, y, _ = ds.get_X_y_data(dataset="test")
    from sklearn.metrics import roc_auc_score
    for s, model in zip(lines, models):
        assert len(s["data"]) == 3
        level, score = s["data"][0]
        assert level == 0 and score == pytest.approx(roc_auc_score(y, model.predict_proba(X)[:, 1]))


def test_reliability_converts_its_floats_and_draws_width_and_coverage(clf, monkeypatch):
    ds, models = clf
    calls = recording(monkeypatch, "reliability", "ReliabilityTest")
    result = CompareReliability(ds, models).run(test_size=1 - 0.5, alpha=1 - 0.9)
    assert calls[0][1] == {"train_dataset": "test", "test_dataset": "test", "test_size": 0.5,
                           "alpha": pytest.approx(0.1), "max_depth": 5, "random_state": 0}
    assert list(result.options) == ["width", "coverage"]
    width = result.options["width"]
    assert width["title"][0]["text"] == "Empirical Width" if isinstance(width["title"], list) else True
    assert width["xAxis"][0]["data"] == ["lr-a", "lr-b"]
    assert "legend" in width and result.options["coverage"]["yAxis"][0]["axisLine"] == {"show": False}
    assert isinstance(result.inputs["test_size"], float) and isinstance(result.inputs["alpha"], float)
    with pytest.raises(ValueError, match="test_size"):  # the single test's own refusal, unchanged
        CompareReliability(ds, models).run(test_size=1)
    with pytest.raises(TypeError, match="test_size"):
        CompareReliability(ds, models).run(test_size="0.5")
    for bad in ({"max_depth": 5.0}, {"max_depth": True}, {"random_state": None}, {"train_dataset": None}):
        with pytest.raises(TypeError, match=next(iter(bad))):
            CompareReliability(ds, models).run(**bad)


def test_reliability_static_chart_keeps_the_first_top_n_reversed():
    ticks = [f"c{i}" for i in range(12)]
    scores = {"A": np.arange(12.0), "B": np.arange(12.0) + 100}
    labels = {"A": ["A"] * 12, "B": ["B"] * 12}
    out = CompareReliability._visualize_1D_categorical_multi(scores, ticks, labels, "n", "m")
    values = sorted(d["value"] for s in out["series"] for d in s["data"] if d["value"] is not None)
    assert values == sorted(list(range(10)) + [100 + i for i in range(10)])
    with pytest.raises(TypeError, match="top_n"):
        CompareReliability._visualize_1D_categorical_multi(scores, ticks, labels, "n", "m", top_n=2.0)


@pytest.mark.parametrize("form", [list, np.array, pd.Series])
def test_reliability_static_chart_on_a_categorical_features_segments(clf, form):
    # the levels of a categorical feature and the models' scores, as lists (which once
    # raised "Cannot create a circular NumPy array 'base' dependency"), arrays or series
    ds, models = clf
    seg = CompareSegmentAccuracy(ds, models).run(features="cat")
    ticks = [r["Segment"] for r in seg.value["lr-a"]]
    scores = {m: form([r["AUC"] for r in seg.value[m]]) for m in ("lr-a", "lr-b")}
    labels = {m: form([m] * len(ticks)) for m in scores}
    out = CompareReliability._visualize_1D_categorical_multi(scores, form(ticks), labels, "Segments", "AUC",
                                                             orient="horizontal")
    drawn = {s["name"]: [(d["name"], d["value"]) for d in s["data"]] for s in out["series"]}
    for m in scores:
        assert drawn[m] == [(str(t), pytest.approx(v)) for t, v in zip(ticks, scores[m])][::-1]
    assert out["title"]["text"] == "Segments"


def test_resilience_walks_the_fractions_of_every_model(clf):
    ds, models = clf
    result = CompareResilience(ds, models).run(alphas=(0.5, 0.2))
    lines = [s for s in result.options["series"] if s.get("type") == "line"]
    assert [s["name"] for s in lines] == ["lr-a", "lr-b"] and all(len(s["data"]) == 2 for s in lines)
    assert list(result.value["lr-a"]) == [0.5, 0.2]
    assert result.options["yAxis"][0].get("name") in (None, "")  # metric None names no axis
    assert "Resilience Performance" in str(result.options["title"])
    with pytest.raises(TypeError, match="alphas"):
        CompareResilience(ds, models).run(alphas=[0.2])
    with pytest.raises(TypeError, match="n_clusters"):
        CompareResilience(ds, models).run(n_clusters=True)


def test_fairness_options_are_fairness_and_distance(clf, reg):
    ds, models = clf
    result = CompareFairness(ds, models).run(group_config=GROUPS)
    assert list(result.options) == ["fairness", "distance"]
    assert {s["name"] for s in result.options["fairness"]["series"] if s.get("type") == "bar"} == {"lr-a", "lr-b"}
    own = FairnessTest(ds, models[0]).run(group_config=copy.deepcopy(GROUPS))
    assert own.table.index[0] == "AIR"
    fair = result.options["fairness"]["series"]
    bar_a = next(s for s in fair if s.get("name") == "lr-a")
    assert bar_a["data"][0]["value"] == pytest.approx(own.table.iloc[0]["sex"])
    assert "markLine" in str(result.options["fairness"])  # the neutral line at 1
    rds, rmodels = reg
    smd = CompareFairness(rds, rmodels).run(group_config=GROUPS)
    assert smd.table["enet-a"].index[0] == "SMD"
    with pytest.raises(ValueError, match="fairness"):
        CompareFairness(ds, models).run(group_config={"fairness": GROUPS["sex"]})


def test_segment_fairness_defaults_to_air_on_classification(clf):
    ds, models = clf
    result = CompareSegmentFairness(ds, models).run(group_config=GROUPS, features="cat")
    assert result.inputs["metric"] is None
    assert "AIR" in result.value["lr-a"]["sex"][0]
    assert list(result.table["sex"].columns.get_level_values(0).unique()) == ["lr-a", "lr-b"]


# ---------------------------------------------------------------- through the suite

SUITE_REQUESTS = [
    ("compare_accuracy_table", {}),
    ("compare_segment_accuracy", {"features": "x1"}),
    ("compare_slicing_overfit", {"features": "cat"}),
    ("compare_slicing_reliability", {"features": "x2", "alpha": 1 - 0.9}),
    ("compare_segment_robustness", {"features": "x1", "n_repeats": 2, "perturb_features": "All Features"}),
    ("compare_segment_fairness", {"group_config": GROUPS, "features": "x1"}),
    ("compare_robustness", {"perturb_features": "All Features", "n_repeats": 2,
                            "noise_levels": tuple(0.1 * k for k in range(1, 5))}),
    ("compare_reliability", {"train_dataset": "test", "test_dataset": "test", "alpha": 1 - 0.9}),
    ("compare_resilience", {}),
    ("compare_fairness", {"group_config": GROUPS}),
]


@pytest.fixture(scope="module")
def suite(clf):
    ds, models = clf
    return tarsic.TestSuite(dataset=ds, models=models, name="compare-" + uuid.uuid4().hex[:6])


@pytest.mark.parametrize("request_name, kwargs", SUITE_REQUESTS)
def test_through_the_suite_plot_register_and_reload(suite, request_name, kwargs):
    config = copy.deepcopy(kwargs)
    result = getattr(suite, request_name)(**kwargs)
    assert kwargs == config
    assert result.key == request_name and result.model == ["lr-a", "lr-b"]
    assert result.plot(popup=False) is not None
    name = "c" + uuid.uuid4().hex[:8]
    suite.register(name, result)
    back = suite.load_registered_test(name)
    assert back["key"] == request_name and back["inputs"].keys() == result.inputs.keys()


def test_the_suite_reaches_the_test_with_an_empty_list(clf):
    ds, _ = clf
    ts = tarsic.TestSuite(dataset=ds, models=[], name="empty-" + uuid.uuid4().hex[:6])
    with pytest.raises(ValueError, match="at least one model"):
        ts.compare_accuracy_table()


def test_robustness_predicts_every_model_on_one_shared_copy(clf, monkeypatch):
    ds, models = clf
    seen = {m.name: [] for m in models}
    for m in models:
        real = type(m).predict_proba

        def spy(X, m=m, real=real):
            seen[m.name].append(np.array(X, copy=True))
            return real(m, X)

        monkeypatch.setattr(m, "predict_proba", spy, raising=False)
    result = CompareRobustness(ds, models).run(n_repeats=3, noise_levels=(0.1, 0.2, 0.1))
    a, b = seen["lr-a"], seen["lr-b"]
    assert len(a) == len(b) == 1 + 1  # the unperturbed split, then every repeat and level in one call
    for xa, xb in zip(a, b):
        np.testing.assert_array_equal(xa, xb)
    monkeypatch.undo()
    for m in models:  # and the figures are those of each model's own test
        own = RobustnessTest(ds, m).run(n_repeats=3, noise_levels=(0.1, 0.2, 0.1))
        assert plain(result.value[m.name]) == plain(own.value)
        pd.testing.assert_frame_equal(result.table[m.name], own.table)


@pytest.mark.parametrize("protected, message", [
    (3, "^group_config 'none': the protected category 3 of 'sex' occurs in no row"),
    ({"lower": 5}, r"^group_config 'none': the protected range \{'lower': 5\} of 'sex' matches no row of the test "
                   r"split, whose values of 'sex' run from 1 to 2\.$"),
])
def test_a_group_no_row_holds_is_refused_naming_it(clf, protected, message):
    ds, models = clf
    with pytest.raises(ValueError, match=message):
        CompareFairness(ds, models).run(group_config={"none": {"feature": "sex", "protected": protected,
                                                               "reference": 2}})


@pytest.mark.slow
def test_three_zoo_models_on_a_demo_table_with_the_panels_arguments():
    from tarsic.models import KvXGBClassifier
    ds = tarsic.DataSet()
    ds.load("SimuCredit")
    ds.set_random_split()
    X, y, _ = ds.get_X_y_data(dataset="train")
    models = [KvLogisticRegression(name="credit-lr-1", max_iter=300).fit(X, y),
              KvXGBClassifier(name="credit-xgb-2", n_estimators=30, max_depth=2, n_jobs=2).fit(X, y),
              KvXGBClassifier(name="credit-xgb-3", n_estimators=30, max_depth=3, n_jobs=2).fit(X, y)]
    ts = tarsic.TestSuite(dataset=ds, models=models, name="demo-cmp-" + uuid.uuid4().hex[:6])
    feature = ds.feature_names[0]
    board = ts.compare_accuracy_table().value
    assert {n.rsplit("-", 1)[0] for n in board} == {"credit-lr", "credit-xgb"}
    assert all(isinstance(board[n]["AUC"]["train"], float) and "test" in board[n]["AUC"] for n in board)
    for request_name, kwargs in [
            ("compare_segment_accuracy", {"features": feature}),
            ("compare_robustness", {"perturb_features": "All Features", "n_repeats": 2,
                                    "noise_levels": tuple(0.1 * k for k in range(1, 5))}),
            ("compare_reliability", {"train_dataset": "test", "test_dataset": "test", "alpha": 1 - 0.9}),
            ("compare_resilience", {})]:
        result = getattr(ts, request_name)(**kwargs)
        assert result.model == [m.name for m in models] and result.plot(popup=False) is not None
