"""The weak-spot engine on a split with a planted weak band: the band of feature "a" above 0.8,
where the response jumps by a step that a linear target cannot follow and a boosted
comparison model can. Its numbers are checked against the test suite's own segment tests."""
import uuid

import numpy as np
import pandas as pd
import pytest
from threadpoolctl import threadpool_limits

import tarsic
from tarsic.dashboard.utils.weakness_slicing import WeaknessSlicing
from tarsic.models import KvElasticNet, KvXGBRegressor
from tarsic.testsuite.studio_test_suite import StudioTestSuite

BINS = 5
BAND = "[0.80, 1.00]"


@pytest.fixture(autouse=True)
def few_threads():
    with threadpool_limits(2):
        yield


@pytest.fixture(scope="module")
def planted():
    rng = np.random.default_rng(0)
    n = 800
    a = rng.uniform(0, 1, n)
    b = rng.normal(size=n)
    c = rng.choice([1, 2, 3], n)
    y = a + b + 0.2 * c + np.where(a >= 0.8, 3.0, 0.0) + 0.05 * rng.normal(size=n)
    ds = tarsic.DataSet(name="weak-" + uuid.uuid4().hex[:6])
    ds.load_dataframe(pd.DataFrame({"a": a, "b": b, "c": c, "y": y}))
    ds.set_target("y")
    ds.set_feature_type("c", "categorical")
    ds.set_random_split(test_ratio=0.5, random_state=0)
    X, y, _ = ds.get_X_y_data(dataset="train")
    target = KvElasticNet(name="linear", alpha=1e-4).fit(X, y)
    good = KvXGBRegressor(name="boosted", max_depth=3, n_estimators=200, n_jobs=1).fit(X, y)
    return ds, target, good


def diagnose(planted, weakness, compared=True):
    ds, target, good = planted
    ws = WeaknessSlicing(dataset=ds, model=target)
    ws.slicing_diagnose(compared_models=[good] if compared else [], bins=BINS, metric=weakness)
    return ws


# the test-suite calls a user would make for the same numbers
SUITE_CALLS = {
    "performance": ("diagnose_segment_accuracy", "compare_segment_accuracy", {"dataset": "test"}, "MSE"),
    "overfit": ("diagnose_slicing_overfit", "compare_slicing_overfit", {"test_dataset": "test"}, "MSE"),
    "reliability": ("diagnose_slicing_reliability", "compare_slicing_reliability",
                    {"train_dataset": "test", "test_dataset": "test"}, "width"),
    "robustness": ("diagnose_segment_robustness", "compare_segment_robustness", {"dataset": "test"}, "MSE"),
}


@pytest.mark.parametrize("weakness", list(SUITE_CALLS))
def test_numbers_are_those_of_the_suite_tests(planted, weakness):
    ds, target, good = planted
    ws = diagnose(planted, weakness)
    table = ws.result.table
    single, compare, kwargs, score = SUITE_CALLS[weakness]
    ref = getattr(StudioTestSuite(dataset=ds, model=target, name=None), single)(bins=BINS, **kwargs).table
    # same segments in the same order (worst first across the features), same scores and flags
    assert list(table.columns) == ["Feature", "Segment", "Size", score, "Threshold", "Weak", "boosted"]
    assert table["Feature"].tolist() == ref["Feature"].tolist()
    assert [str(s) for s in table["Segment"]] == [str(s) for s in ref["Segment"]]
    assert table["Size"].tolist() == ref["Size"].tolist()
    np.testing.assert_allclose(table[score], ref[score], rtol=1e-12)
    np.testing.assert_allclose(table["Threshold"], ref["Threshold"], rtol=1e-12)
    assert table["Weak"].tolist() == ref["Weak"].tolist()
    # the comparison model's column: its scores on the target's segments, feature by feature
    suite = StudioTestSuite(dataset=ds, models=[target, good], name=None)
    for feature in ["a", "c"]:
        records = getattr(suite, compare)(features=feature, bins=BINS, **kwargs).value["boosted"]
        want = {str(r["Segment"]): r[score] for r in records}
        rows = table[table["Feature"] == feature]
        got = {str(s): v for s, v in zip(rows["Segment"], rows["boosted"])}
        assert got.keys() == want.keys()
        for seg in want:
            assert got[seg] == pytest.approx(want[seg], rel=1e-12, nan_ok=True)


@pytest.mark.parametrize("weakness", ["performance", "robustness", "overfit"])
def test_segments_hold_the_rows_the_suite_tests_give_them(planted, weakness):
    ds, target, _ = planted
    records = diagnose(planted, weakness, compared=False).result.value
    single, _, kwargs, _ = SUITE_CALLS[weakness]
    ref = getattr(StudioTestSuite(dataset=ds, model=target, name=None), single)(bins=BINS, **kwargs).value
    want = {(r["Feature"], str(r["Segment"])): np.asarray(r["Sample_ID"]) for f in ref for r in ref[f]}
    got = {(r["Feature"], str(r["Segment"])): np.asarray(r["Sample_ID"]) for r in records}
    assert got.keys() == want.keys()
    for key, rows in want.items():
        np.testing.assert_array_equal(got[key], rows, err_msg=str(key))
    for r in records:  # a numerical segment's bounds are the edges its label names
        if isinstance(r["Segment_Info"][r["Feature"]], dict):
            b = r["Segment_Info"][r["Feature"]]
            assert r["Segment"].startswith(f"[{b['lower']:.2f}, {b['upper']:.2f}")


@pytest.mark.parametrize("weakness", ["performance", "reliability", "robustness"])
def test_the_planted_band_comes_first_and_the_good_model_scores_better_there(planted, weakness):
    table = diagnose(planted, weakness).result.table
    first = table.iloc[0]
    assert (first["Feature"], first["Segment"]) == ("a", BAND)
    assert bool(first["Weak"])
    assert first["boosted"] < first[table.columns[3]] / 2  # lower error or narrower intervals


def test_table_layout_segment_ids_and_the_records(planted):
    ws = diagnose(planted, "performance")
    table = ws.result.table
    assert ws.result.key == "weakness_slicing"
    # integer labels, one per segment: 5 bins of a and of b, 3 categories of c
    assert sorted(int(i) for i in table.index) == list(range(13))
    assert table["MSE"].is_monotonic_decreasing
    assert set(table["Feature"]) == {"a", "b", "c"}
    first = ws.result.value[0]
    assert first["Feature"] == "a" and first["Segment"] == BAND
    X = ws.dataset.get_X_y_data(dataset="test")[0]
    rows = np.asarray(first["Sample_ID"])
    assert len(rows) == first["Size"] and (X[rows, 0] >= 0.8).all()
    assert ws.result.inputs["compared_models"] == ["boosted"]


def test_every_model_predicts_once_per_call(planted, monkeypatch):
    ds, target, good = planted
    calls = {"linear": 0, "boosted": 0}
    for model in (target, good):
        real = type(model).predict

        def counted(self, X, real=real):
            calls[self.name] += 1
            return real(self, X)
        monkeypatch.setattr(type(model), "predict", counted)
    ws = WeaknessSlicing(dataset=ds, model=target)
    ws.slicing_diagnose(compared_models=[good], bins=BINS)
    assert calls == {"linear": 1, "boosted": 1}


def test_features_choose_the_sliced_ones(planted):
    ds, target, _ = planted
    ws = WeaknessSlicing(dataset=ds, model=target)
    ws.slicing_diagnose(features="b", bins=3)
    assert set(ws.result.table["Feature"]) == {"b"} and len(ws.result.table) == 3
    assert "boosted" not in ws.result.table.columns
    ws.slicing_diagnose(features=["c", "a"], bins=3, method="quantile")
    assert set(ws.result.table["Feature"]) == {"a", "c"}


def test_marginal_chart_is_the_tests_chart_with_the_segment_highlighted(planted):
    ws = diagnose(planted, "performance")
    seg_id = ws.result.table.index[0]  # a numpy integer, as the panel passes it
    result = ws.plot_marginal(feature="a", segment_id=seg_id, figsize=(640, 360))
    opts = result.options
    assert opts["figsize"] == {"width": 640, "height": 360}
    assert opts["title"]["text"] == "Segment Accuracy"
    line = [s for s in opts["series"] if s["type"] == "line"][0]
    (lo, hi), = [(span[0]["xAxis"], span[1]["xAxis"]) for span in line["markArea"]["data"]]
    assert (lo, hi) == (0.8, 1.0)  # the fifth of five equal shares
    bars = [s for s in opts["series"] if s["type"] == "bar"][0]["data"]
    colored = [i for i, d in enumerate(bars) if isinstance(d, dict) and d.get("itemStyle", {}).get("color")]
    assert colored == [4]
    assert result.value["Segment"] == BAND

    # a categorical feature: the category's bars stand out, one series per model when compared
    row = ws.result.table[ws.result.table["Feature"] == "c"].iloc[1]
    cat_id, k = int(row.name), [1.0, 2.0, 3.0].index(row["Segment"])
    compared = ws.plot_compare_marginal(feature="c", segment_id=cat_id, figsize=[500, 300])
    series = [s for s in compared.options["series"] if s["type"] == "bar"]
    names = {s["name"] for s in series}
    assert {"linear", "boosted"} <= names
    for s in series:
        assert s["data"][k]["itemStyle"]["color"]


@pytest.mark.parametrize("call, message", [
    (lambda ws: ws.slicing_diagnose(metric="fairness"), "metric"),
    (lambda ws: ws.slicing_diagnose(method="tree"), "method"),
    (lambda ws: ws.slicing_diagnose(bins=0), "bins"),
    (lambda ws: ws.slicing_diagnose(features="zzz"), "features"),
    (lambda ws: ws.slicing_diagnose(metric="overfit", dataset="train"), "train"),
    (lambda ws: ws.slicing_diagnose(compared_models=[ws.model]), "compared_models"),
    (lambda ws: ws.plot_marginal(feature="a", segment_id=0, figsize=(1, 1)), "slicing_diagnose"),
])
def test_bad_arguments_are_refused_by_name(planted, call, message):
    ds, target, _ = planted
    ws = WeaknessSlicing(dataset=ds, model=target)
    with pytest.raises(ValueError, match=message):
        call(ws)
    assert ws.result is None


def test_bad_chart_arguments_leave_the_diagnosis(planted):
    ws = diagnose(planted, "performance", compared=False)
    before = ws.result
    b_id = int(ws.result.table[ws.result.table["Feature"] == "b"].index[0])
    with pytest.raises(ValueError, match="segment_id"):
        ws.plot_marginal(feature="a", segment_id=b_id, figsize=(10, 10))
    with pytest.raises(ValueError, match="figsize"):
        ws.plot_marginal(feature="b", segment_id=b_id, figsize=(10,))
    with pytest.raises(TypeError, match="segment_id"):
        ws.plot_marginal(feature="b", segment_id="1", figsize=(10, 10))
    with pytest.raises(TypeError, match="compared_models"):
        ws.slicing_diagnose(compared_models=None)
    assert ws.result is before


@pytest.fixture(scope="module")
def classified():
    rng = np.random.default_rng(1)
    n = 800
    a = rng.uniform(0, 1, n)
    b = rng.normal(size=n)
    logit = 2 * b + np.where(a >= 0.8, -4 * b, 0.0)  # the band flips the sign of b's effect
    y = (rng.random(n) < 1 / (1 + np.exp(-logit))).astype(int)
    ds = tarsic.DataSet(name="weak-cls-" + uuid.uuid4().hex[:6])
    ds.load_dataframe(pd.DataFrame({"a": a, "b": b, "y": y}))
    ds.set_target("y")
    ds.set_task_type("Classification")
    ds.set_random_split(test_ratio=0.5, random_state=0)
    X, y, _ = ds.get_X_y_data(dataset="train")
    from tarsic.models import KvLogisticRegression, KvXGBClassifier
    return ds, KvLogisticRegression(name="logistic").fit(X, y), KvXGBClassifier(
        name="boosted", max_depth=3, n_estimators=100, n_jobs=1).fit(X, y)


@pytest.mark.parametrize("metric, score", [(None, "AUC"), ("ACC", "ACC"), ("LogLoss", "LogLoss")])
def test_classification_scores_are_those_of_segment_accuracy(classified, metric, score):
    ds, target, good = classified
    ws = WeaknessSlicing(dataset=ds, model=target)
    ws.slicing_diagnose(compared_models=[good], bins=BINS, performance_metric=metric)
    table = ws.result.table
    ref = StudioTestSuite(dataset=ds, model=target, name=None).diagnose_segment_accuracy(
        bins=BINS, metric=metric).table
    assert table["Feature"].tolist() == ref["Feature"].tolist()
    np.testing.assert_allclose(table[score], ref[score], rtol=1e-12)
    records = StudioTestSuite(dataset=ds, models=[target, good], name=None).compare_segment_accuracy(
        features="a", bins=BINS, metric=metric).value["boosted"]
    band = table[(table["Feature"] == "a") & (table["Segment"] == BAND)].iloc[0]
    assert band["boosted"] == pytest.approx([r for r in records if r["Segment"] == BAND][0][score], rel=1e-12)
    if score == "AUC":
        assert (band["Feature"], band["Segment"]) == tuple(table.iloc[0][["Feature", "Segment"]])
        assert band["boosted"] > band["AUC"]


def test_text_categories_are_sliced_as_segment_accuracy_slices_them():
    from sklearn.compose import make_column_transformer
    from sklearn.linear_model import LinearRegression
    from sklearn.pipeline import make_pipeline
    from sklearn.preprocessing import OrdinalEncoder
    from tarsic.models import KvSKLearnRegressor

    rng = np.random.default_rng(2)
    n = 400
    frame = pd.DataFrame({"a": rng.uniform(0, 1, n), "c": rng.choice(["u", "v", "w"], n)})
    frame["y"] = frame["a"] + 2.0 * (frame["c"] == "v") * rng.normal(size=n)
    ds = tarsic.DataSet(name="weak-text-" + uuid.uuid4().hex[:6])
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_feature_type("c", "categorical")
    ds.set_random_split(test_ratio=0.5, random_state=0)
    X, y, _ = ds.get_X_y_data(dataset="train")
    pipe = make_pipeline(make_column_transformer((OrdinalEncoder(), [1]), remainder="passthrough"),
                         LinearRegression()).fit(X, y)
    model = KvSKLearnRegressor(pipe, name="pipe")
    ws = WeaknessSlicing(dataset=ds, model=model)
    ws.slicing_diagnose(bins=BINS)
    ref = StudioTestSuite(dataset=ds, model=model, name=None).diagnose_segment_accuracy(bins=BINS).table
    table = ws.result.table
    assert table["Segment"].tolist() == ref["Segment"].tolist() and table["Size"].tolist() == ref["Size"].tolist()
    np.testing.assert_allclose(table["MSE"], ref["MSE"], rtol=1e-12)
    assert (table.iloc[0]["Feature"], table.iloc[0]["Segment"]) == ("c", "v")
    chart = ws.plot_marginal(feature="c", segment_id=table.index[0], figsize=(300, 200)).options
    bars = [s for s in chart["series"] if s["type"] == "bar"][0]["data"]
    assert bars[["u", "v", "w"].index("v")]["itemStyle"]["color"]


def reshaped(target, change):
    """The target refitted, its probabilities reshaped or shifted: outputs no scoring can trust."""
    from tarsic.models import KvLogisticRegression

    class Reshaped(KvLogisticRegression):
        def predict_proba(self, X):
            return change(super().predict_proba(X))
    ds, X, y = target
    return Reshaped(name="reshaped").fit(X, y)


@pytest.mark.parametrize("change, message", [
    (lambda P: P[:, :1], r"shape \(64, 1\) for 64 rows"),
    (lambda P: np.column_stack([P, P[:, :1]]), r"shape \(64, 3\) for 64 rows"),
    (lambda P: P[:, 1], r"shape \(64,\) for 64 rows"),
    (lambda P: P * 2, "outside"),
])
def test_a_classifier_with_untrustworthy_probabilities_is_refused_by_name(classified, change, message):
    ds, target, good = classified
    X, y, _ = ds.get_X_y_data(dataset="train")
    bad = reshaped((ds, X, y), change)
    for model, compared in ((bad, []), (target, [bad])):
        ws = WeaknessSlicing(dataset=ds, model=model)
        with pytest.raises(ValueError, match="Model 'reshaped' gave .*" + message):
            ws.slicing_diagnose(compared_models=compared, bins=BINS)
        assert ws.result is None


def test_encoded_categories_are_named_in_the_table_and_kept_as_codes_in_the_records(encoded_dataset):
    rng = np.random.default_rng(3)
    n = 400
    frame = pd.DataFrame({"a": rng.uniform(0, 1, n), "region": rng.choice(["north", "south", "east"], n)})
    frame["y"] = frame["a"] + 2.0 * (frame["region"] == "south") * rng.normal(size=n)
    ds = encoded_dataset(frame, "y", "region")
    X, y, _ = ds.get_X_y_data(dataset="train")
    ws = WeaknessSlicing(dataset=ds, model=KvElasticNet(name="linear").fit(X, y))
    ws.slicing_diagnose(bins=BINS)
    table = ws.result.table
    shown = table[table["Feature"] == "region"]
    assert sorted(shown["Segment"]) == ["east", "north", "south"]
    # the records define the segment by the codes the models see
    codes = sorted(r["Segment_Info"]["region"] for r in ws.result.value if r["Feature"] == "region")
    assert [float(c) for c in codes] == [0.0, 1.0, 2.0]
