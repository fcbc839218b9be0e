"""The group fairness test: scores, distributions, charts and the faults it mends."""
import copy
import json
import math
import re

import numpy as np
import pandas as pd
import pytest
from scipy.stats import ks_2samp
from sklearn.linear_model import LogisticRegression

import tarsic

from tarsic.models import KvSKLearnClassifier
from tarsic.testsuite.diagnose.fairness import FairnessTest
from tarsic.testsuite.diagnose.rebin_for_parity import RebinForParity
from tarsic.testsuite.diagnose.rethreshold_for_parity import RethresholdForParity
from tarsic.testsuite.diagnose.segment_fairness import SegmentFairness
from tarsic.testsuite.utils.equity_metrics import calculate_metric
from tarsic.utils.constants import CLASSIFICATION
from tarsic.utils.helper import NumpyEncoder

from .conftest import recorded

SEX = {"sex": {"feature": "sex", "protected": 1, "reference": 2}}


def marklines(option):
    return [s["markLine"]["data"] for s in option["series"] if "markLine" in s]


@pytest.mark.parametrize("task, metric", [("clf", "AIR"), ("reg", "SMD")])
def test_default_metric_scores_and_distance(request, task, metric):
    ds, model = request.getfixturevalue(task)
    r = FairnessTest(ds, model).run(copy.deepcopy(SEX))
    assert r.key == "diagnose_fairness" and r.data == ds.name and r.model == model.name
    assert r.inputs == {"dataset": "test", "favorable_label": 1, "group_config": SEX, "metric": None,
                        "threshold": None}
    assert list(r.table.index) == [metric] and list(r.table.columns) == ["sex"]

    X, y, _ = ds.get_X_y_data("test")
    sex = ds.get_protected_data("test")["sex"].to_numpy()
    labels = model.predict(X)
    want = calculate_metric(metric, y, labels, (sex == 1) * 1.0, (sex == 2) * 1.0)
    assert r.table.loc[metric, "sex"] == pytest.approx(want, rel=1e-12)

    # distributions on class-1 probabilities for a classifier, predictions otherwise
    out = model.predict_proba(X)[:, 1] if task == "clf" else labels
    record = r.value["sex"]
    assert record["distance"] == pytest.approx(ks_2samp(out[sex == 2], out[sex == 1]).statistic, rel=1e-12)
    assert record["data_info"] == {"dataset1": "test", "dataset2": "test",
                                   "sample_idx1": np.flatnonzero(sex == 1).tolist(),
                                   "sample_idx2": np.flatnonzero(sex == 2).tolist(),
                                   "name1": "Protected", "name2": "Reference"}
    assert list(r.options) == ["sex", "fairness"]
    assert r.options["sex"]["title"]["text"].endswith("(sex)")
    json.dumps(r.value, cls=NumpyEncoder)


def test_weight_groups(clf):
    ds, model = clf
    config = {
        "soft": {"by_weights": True, "protected": "w_p", "reference": "w_r"},
        "none": {"by_weights": True, "protected": "w_r", "reference": "w_r"},
        "sex": SEX["sex"],
    }
    r = FairnessTest(ds, model).run(config, threshold=0)
    assert list(r.table.columns) == ["soft", "none", "sex"]
    assert math.isnan(r.value["soft"]["distance"]) and "data_info" not in r.value["soft"]
    assert list(r.options) == ["sex", "fairness"]  # no chart for weight groups
    assert not math.isnan(r.table.loc["AIR", "sex"]) and not math.isnan(r.table.loc["AIR", "soft"])
    # the bar chart still shows every group, and the threshold 0 draws its line
    bars = r.options["fairness"]
    assert bars["xAxis"][0]["data"] == ["soft", "none", "sex"]
    assert marklines(bars) == [[{"yAxis": 0}]]


@pytest.mark.parametrize("cls", [FairnessTest, SegmentFairness, RebinForParity, RethresholdForParity])
@pytest.mark.parametrize("protected, reference, side", [
    ({"lower": 500}, {"upper": 40}, "protected"),
    ({"upper": 40}, {"lower": 500, "upper": 600, "lower_inclusive": True}, "reference"),
    ({"lower": 500}, {"upper": 0}, "reference"),  # the reference side is looked at first
])
def test_a_range_that_matches_no_row_is_refused(clf, cls, protected, reference, side):
    # it would score NaN with empty sample lists and no word of why
    ds, model = clf
    config = {"g": {"feature": "age", "protected": protected, "reference": reference}}
    given = copy.deepcopy(config)
    age = ds.get_protected_data("test")["age"]
    shown = {"protected": protected, "reference": reference}[side]
    with pytest.raises(ValueError, match="^" + re.escape(
            f"group_config 'g': the {side} range {shown!r} of 'age' matches no row of the test split, whose "
            f"values of 'age' run from {age.min():.6g} to {age.max():.6g}.") + "$"):
        cls(ds, model).run(config)
    assert config == given


@pytest.mark.parametrize("split", ["train", "test"])
def test_open_bounds_show_in_the_recorded_configuration(clf, split):
    # the result shows the bounds the split gave; the caller's mapping stays as given
    ds, model = clf
    config = {"young": {"feature": "age", "protected": {"upper": 30}, "reference": {"lower": 30}}}
    given = copy.deepcopy(config)
    r = FairnessTest(ds, model).run(config, dataset=split)
    age = ds.get_protected_data(split)["age"].to_numpy()
    assert r.inputs["group_config"] == {"young": {
        "feature": "age", "protected": {"upper": 30, "lower": age.min() - 1e-07},
        "reference": {"lower": 30, "upper": age.max() + 1e-07}}}
    assert config == given
    # the recorded ranges select the same rows as the open ones
    again = FairnessTest(ds, model).run(r.inputs["group_config"], dataset=split)
    assert again.value["young"]["data_info"] == r.value["young"]["data_info"]
    assert again.inputs["group_config"] == r.inputs["group_config"]


def test_group_named_fairness_is_refused_before_any_work():
    class Untouchable:
        def __getattr__(self, name):
            raise AssertionError("touched " + name)

    with pytest.raises(ValueError, match="'fairness' is reserved"):
        FairnessTest(Untouchable(), Untouchable()).run({"fairness": SEX["sex"]})


def test_favorable_label_changes_scores_only(clf):
    ds, model = clf
    one = FairnessTest(ds, model).run(copy.deepcopy(SEX), metric="SMD")
    zero = FairnessTest(ds, model).run(copy.deepcopy(SEX), metric="SMD", favorable_label=0)
    assert zero.table.loc["SMD", "sex"] == pytest.approx(-one.table.loc["SMD", "sex"], rel=1e-12)
    assert zero.value["sex"]["distance"] == one.value["sex"]["distance"]
    assert zero.value["sex"]["data_info"] == one.value["sex"]["data_info"]


def test_empty_configuration(clf):
    r = FairnessTest(*clf).run({})
    assert r.value == {} and list(r.table.index) == ["AIR"] and r.table.shape == (1, 0)
    assert list(r.options) == ["fairness"]


@pytest.mark.parametrize("kwargs, name", [
    ({"favorable_label": True}, "favorable_label"), ({"favorable_label": 1.0}, "favorable_label"),
    ({"dataset": None}, "dataset"), ({"metric": 1}, "metric"),
])
def test_argument_types(clf, kwargs, name):
    with pytest.raises(TypeError, match=f"'{name}'"):
        FairnessTest(*clf).run(SEX, **kwargs)


def test_configuration_errors(clf):
    with pytest.raises(ValueError, match="not properly specified"):
        FairnessTest(*clf).run({"g": {"feature": "age", "protected": {"lower_inclusive": True}, "reference": 30}})
    with pytest.raises(ValueError, match="Fairness metric `XYZ` is not supported"):
        FairnessTest(*clf).run(SEX, metric="XYZ")


def test_charts():
    ecdf = FairnessTest._visualize_ecdf([0.1, 0.2, 0.3], [0.3, 0.6, 1.0], [0.2, 0.4], [0.5, 1.0], 0, 1e-05, 3)
    assert ecdf["title"]["text"] == "KS = 0.0000; p = 0.0000 (3)"
    assert [s["name"] for s in ecdf["series"]] == ["Reference", "Protected"]
    assert [len(s["data"]) for s in ecdf["series"]] == [3, 2] and ecdf["series"][0]["step"] == "end"
    assert (ecdf["xAxis"][0]["name"], ecdf["yAxis"][0]["name"]) == ("prediction", "cdf")
    bars = FairnessTest._visualize_fairness(["a"], [0.9], "AIR")
    assert marklines(bars) == [] and bars["yAxis"][0]["name"] == "AIR"
    assert bars["xAxis"][0]["name"] == "Group Names" and bars["tooltip"]["precision"] == 4
    assert marklines(FairnessTest._visualize_fairness(["a"], [0.9], "AIR", 0.8)) == [[{"yAxis": 0.8}]]


def test_large_groups_draw_their_ecdf_at_the_quantile_grid():
    rng = np.random.default_rng(3)
    ref, pro = rng.beta(2, 5, size=300_001), rng.beta(2, 4, size=70_001)
    curves = [(np.sort(v), np.arange(1, v.size + 1) / v.size) for v in (ref, pro)]
    ecdf = FairnessTest._visualize_ecdf(*curves[0], *curves[1], 0.1, 0.0, "g")
    levels = np.linspace(0, 1, 2001)
    for s, v in zip(ecdf["series"], (ref, pro)):
        pts = np.array(s["data"])
        assert len(pts) <= 2002 and s["step"] == "end"
        first = np.minimum(np.searchsorted(pts[:, 1], levels), len(pts) - 1)
        assert np.array_equal(pts[first, 0], np.quantile(v, levels, method="inverted_cdf"))


def test_visualize_distance_takes_rows_of_weight_one():
    X = np.array([[1.0, 5.0], [2.0, 6.0], [3.0, 7.0], [4.0, 8.0]])
    scores, charts = FairnessTest._visualize_distance(
        X, ["a", "b"], ["numerical", "numerical"], [1, 0, True, 0.5], [0, 1, 1.0, 0], "KS", "uniform", 10)
    # protected rows 0 and 2 against reference rows 1 and 2
    assert scores["a"] == pytest.approx(ks_2samp([1.0, 3.0], [2.0, 3.0]).statistic)
    assert set(charts) == {"summary", "density"} and set(charts["density"]) == {"a", "b"}
    with pytest.raises(ValueError, match="Distance metric `XX` is not supported"):
        FairnessTest._visualize_distance(X, ["a", "b"], ["numerical"] * 2, [1] * 4, [1] * 4, "XX", "uniform", 10)


def test_through_the_suite_the_configuration_stays_as_given(clf, config, suite):
    ds, model = clf
    given, original = config
    r = suite(ds, model).diagnose_fairness(group_config=given)
    assert given == original and r.inputs["group_config"] == recorded(original, ds)
    for record in r.value.values():
        if "data_info" in record:
            assert ds.data_drift_test(**record["data_info"]) is not None
    with pytest.raises(TypeError, match="^Argument 'favorable_label' has incorrect type"):
        suite(ds, model).diagnose_fairness(group_config=given, favorable_label=True)
    assert given == original


def test_open_bound_follows_each_split(clf):
    # a missing bound is no bound on every split: members of train below
    # the test split's minimum still belong
    ds, model = clf
    config = {"young": {"feature": "age", "protected": {"upper": 30}, "reference": {"lower": 30}}}
    for split in ["train", "test"]:
        r = FairnessTest(ds, model).run(config, dataset=split)
        age = ds.get_protected_data(split)["age"].to_numpy()
        assert r.value["young"]["data_info"]["sample_idx1"] == np.flatnonzero(age < 30).tolist()
    assert config == {"young": {"feature": "age", "protected": {"upper": 30}, "reference": {"lower": 30}}}


def test_demo_table_shows_its_documented_gap(suite):
    # TaiwanCredit: SEX 1 has lower limits and so defaults more often
    from tarsic.models import KvXGBClassifier

    ds = tarsic.DataSet(name="credit")
    ds.load("TaiwanCredit")
    ds.set_random_split(random_state=0)
    ds.set_protected_features(["SEX"])
    X, y, _ = ds.get_X_y_data("train")
    model = KvXGBClassifier(name="xgb", n_estimators=30, max_depth=3, n_jobs=1).fit(X, y)
    config = {"SEX": {"feature": "SEX", "protected": 1, "reference": 2}}
    r = suite(ds, model).diagnose_fairness(group_config=config)
    assert r.table.loc["AIR", "SEX"] > 1.05 and r.value["SEX"]["distance"] > 0.05
    assert config == {"SEX": {"feature": "SEX", "protected": 1, "reference": 2}}


# requests the metrics would answer with a number or NaN that says nothing of the cause
BAD_REQUESTS = [
    ("clf", SEX, {"favorable_label": 7}, ValueError,
     "^favorable_label 7 is not a label of the target; the target of the test split holds [0, 1].$"),
    ("clf", SEX, {"favorable_label": -1, "dataset": "train"}, ValueError,
     "^favorable_label -1 is not a label of the target; the target of the train split holds [0, 1].$"),
    ("reg", SEX, {"favorable_label": 7}, ValueError,
     "^favorable_label 7 must be 1 (higher predictions are favourable) or 0 (lower ones).$"),
    ("clf", {"g": {"feature": "sex", "protected": 3, "reference": 2}}, {}, ValueError,
     "^group_config 'g': the protected category 3 of 'sex' occurs in no row of the test split, which holds "),
    ("reg", {"g": {"feature": "sex", "protected": 1, "reference": "2"}}, {}, ValueError,
     "^group_config 'g': the reference category '2' of 'sex' occurs in no row of the test split"),
    ("clf", {"g": {"feature": "x1", "protected": 1, "reference": 2}}, {}, ValueError,
     "^group_config 'g': feature 'x1' is not a protected feature; group features must be set with "
     "set_protected_features (the protected features are ['sex', 'age', 'w_p', 'w_r']).$"),
    ("clf", "g", {}, TypeError,
     "^group_config must be a mapping from each group's name to its definition, got str.$"),
]


@pytest.mark.parametrize("task, config, kwargs, error, message", BAD_REQUESTS)
def test_requests_the_scores_cannot_answer_are_refused(request, task, config, kwargs, error, message):
    given = copy.deepcopy(config)
    with pytest.raises(error, match=re.escape(message).replace("\\^", "^").replace("\\$", "$")) as err:
        FairnessTest(*request.getfixturevalue(task)).run(config, **kwargs)
    assert config == given
    if "holds " in message and "category" in message:
        assert str(err.value).endswith("holds [1, 2].") or str(err.value).endswith("holds [2, 1].")


def test_a_dataset_without_protected_features_says_so(clf):
    ds, model = clf
    bare = copy.deepcopy(ds)
    bare.set_protected_features(None)
    with pytest.raises(ValueError, match="^The dataset has no protected features: a fairness test needs them; "
                                         "set them with set_protected_features.$"):
        FairnessTest(bare, model).run(SEX)


def test_favorable_label_zero_and_one_still_score_a_classifier(clf):
    table = [FairnessTest(*clf).run(copy.deepcopy(SEX), favorable_label=f).table.loc["AIR", "sex"] for f in (0, 1)]
    assert all(np.isfinite(table)) and table[0] != table[1]


@pytest.mark.parametrize("cls", [SegmentFairness, RebinForParity, RethresholdForParity])
@pytest.mark.parametrize("config, kwargs, message", [
    (SEX, {"favorable_label": 7}, "^favorable_label 7 is not a label of the target"),
    ({"g": {"feature": "sex", "protected": 3, "reference": 2}}, {},
     "^group_config 'g': the protected category 3 of 'sex' occurs in no row of the test split"),
    ("sex", {}, "^group_config must be a mapping"),
])
def test_every_fairness_test_refuses_what_its_scores_cannot_answer(clf, cls, config, kwargs, message):
    # one check for every fairness test: the scores would be those of label 1, or NaN
    with pytest.raises((ValueError, TypeError), match=message):
        cls(*clf).run(copy.deepcopy(config), **kwargs)


@pytest.mark.parametrize("cls, kwargs", [(FairnessTest, {}), (SegmentFairness, {"features": ("x1",), "bins": 3}),
                                        (RebinForParity, {}), (RethresholdForParity, {})])
def test_the_model_predicts_on_one_blas_thread_and_the_pool_comes_back(clf, monkeypatch, cls, kwargs):
    # a BLAS pool left at every core spins beside the test's own threads once the model has run
    threadpoolctl = pytest.importorskip("threadpoolctl")
    ds, model = clf
    seen = []

    def recording(method):
        def call(X):
            seen.append({p["num_threads"] for p in threadpoolctl.threadpool_info() if p["user_api"] == "blas"})
            return method(X)
        return call

    for name in ("predict", "predict_proba"):
        monkeypatch.setattr(model, name, recording(getattr(model, name)))
    with threadpoolctl.threadpool_limits(limits=2, user_api="blas"):
        if not {p["num_threads"] for p in threadpoolctl.threadpool_info() if p["user_api"] == "blas"} - {1}:
            pytest.skip("no BLAS pool above one thread to hold")
        cls(ds, model).run(group_config=copy.deepcopy(SEX), **kwargs)
        after = {p["num_threads"] for p in threadpoolctl.threadpool_info() if p["user_api"] == "blas"}
    assert seen and all(s == {1} for s in seen)
    assert after == {2}


# ------------------------------------------------------------ the labels the scores read

def decision_dataset(x, group, classes):
    """One feature whose value is the decision of the model below, and a protected group."""
    n = len(x)
    ds = tarsic.DataSet(name="decision")
    y = np.asarray(classes)[np.arange(n) % 2]
    ds.load_dataframe(pd.DataFrame({"x": x, "g": group, "y": y}))
    ds.set_target("y")
    ds.set_task_type(CLASSIFICATION)
    ds.set_train_idx(np.arange(n))
    ds.set_test_idx(np.arange(n))
    ds.set_protected_features(["g"])
    return ds


def logistic(classes=(0, 1), cls=None):
    """A fitted LogisticRegression whose decision is the feature itself."""
    est = (cls or LogisticRegression)().fit(np.array([[-1.0], [1.0]]), np.array(classes))
    est.coef_ = np.array([[1.0]])
    est.intercept_ = np.array([0.0])
    return est


def shifted_logistic():
    class Shifted(LogisticRegression):
        def predict(self, X):
            return self.classes_[(self.decision_function(X) > 1.0).astype(int)]
    return logistic(cls=Shifted)


def wrapper_with_own_predict():
    class Cautious(KvSKLearnClassifier):
        def predict(self, X):
            return self.estimator.classes_[(self.predict_proba(X)[:, 1] > 0.3).astype(int)]
    return Cautious(logistic(), name="cautious")


def predict_set_on_the_instance():
    model = _sk(logistic())
    model.predict = lambda X: model.estimator.classes_[(model.predict_proba(X)[:, 1] > 0.7).astype(int)]
    return model


# decisions at and next to 0, where the class-1 probability rounds to one half:
# the model's predict gives class 1 to the tiny positive decisions only
TINY = np.array([1e-20, 0.0, -1e-20, 1e-300, -5e-17, 2.0, -2.0, 0.3, -0.3, 1e-20, 4.0, -4.0])
GROUP = np.array([1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2])


@pytest.mark.parametrize("make, x, metrics", [
    pytest.param(lambda: _sk(logistic()), TINY, ["AIR", "PR", "RR"], id="logistic, decisions at one half"),
    pytest.param(lambda: _sk(logistic()), np.linspace(-3, 3, 12), ["AIR", "PR", "RR"],
                 id="logistic, no decision at one half"),
    # precision and recall take class 1 as the positive class, which these labels lack
    pytest.param(lambda: _sk(logistic(classes=(3, 7))), np.linspace(-3, 3, 12) + 0.1, ["AIR"],
                 id="logistic, labels 3 and 7"),
    pytest.param(lambda: _sk(shifted_logistic()), np.linspace(-3, 3, 12), ["AIR", "PR", "RR"],
                 id="estimator subclass with its predict"),
    pytest.param(wrapper_with_own_predict, np.linspace(-3, 3, 12), ["AIR", "PR", "RR"],
                 id="wrapper subclass with its predict"),
    pytest.param(predict_set_on_the_instance, np.linspace(-3, 3, 12), ["AIR", "PR", "RR"],
                 id="predict set on the instance"),
])
def test_scores_use_the_models_own_labels(make, x, metrics):
    model = make()
    ds = decision_dataset(x, GROUP, model.estimator.classes_)
    X, y, _ = ds.get_X_y_data("test")
    labels = np.asarray(model.predict(X), dtype=float)
    favorable = int(model.estimator.classes_[1])
    p = model.predict_proba(X)[:, 1]
    for metric in metrics:
        r = FairnessTest(ds, model).run(copy.deepcopy({"g": {"feature": "g", "protected": 1, "reference": 2}}),
                                        metric=metric, favorable_label=favorable)
        want = calculate_metric(metric, y, labels, (GROUP == 1) * 1.0, (GROUP == 2) * 1.0,
                                favorable_label=favorable)
        np.testing.assert_equal(r.table.loc[metric, "g"], want, err_msg=metric)
        assert r.value["g"]["distance"] == pytest.approx(ks_2samp(p[GROUP == 2], p[GROUP == 1]).statistic)


def _sk(est):
    return KvSKLearnClassifier(est, name="lr")


# ------------------------------------------------------------ the model's two calls

@pytest.fixture(scope="module")
def large_clf():
    # about 25,000 test rows: enough for the probabilities to be asked for beside the labels
    from .conftest import make_dataset

    ds = make_dataset(CLASSIFICATION, n=125_000, seed=4)
    X, y, _ = ds.get_X_y_data("train")
    return ds, LogisticRegression().fit(X, y)


class Recorded(KvSKLearnClassifier):
    """A classifier that notes the thread each predict_proba runs on."""

    def predict_proba(self, X):
        import threading

        self.proba_thread = threading.get_ident()
        return super().predict_proba(X)


@pytest.mark.parametrize("threads", ["1", "4"])
def test_labels_and_probabilities_give_the_same_figures_on_any_thread_count(large_clf, monkeypatch, threads):
    # with threads to spare, predict_proba runs beside the reading of the groups: the same bits
    import os
    import threading

    ds, est = large_clf
    model = Recorded(est, name="lr")
    monkeypatch.setenv("TARSIC_NUM_THREADS", "1")
    want = FairnessTest(ds, model).run(copy.deepcopy(SEX))
    assert model.proba_thread == threading.get_ident()
    monkeypatch.setenv("TARSIC_NUM_THREADS", threads)
    got = FairnessTest(ds, model).run(copy.deepcopy(SEX))
    if threads != "1" and len(os.sched_getaffinity(0)) > 1:
        assert model.proba_thread != threading.get_ident()
    np.testing.assert_equal(got.table.to_numpy(), want.table.to_numpy())
    assert got.value["sex"]["distance"] == want.value["sex"]["distance"]
    for name in ("sex", "fairness"):  # the charts' data and titles (their ids differ run to run)
        assert got.options[name]["series"] == want.options[name]["series"]
        assert got.options[name].get("title") == want.options[name].get("title")


class Failing(KvSKLearnClassifier):
    """A classifier whose predict or predict_proba (or both) raises."""

    def __init__(self, estimator, fail=(), **kwargs):
        super().__init__(estimator, **kwargs)
        self.fail = fail

    def predict(self, X):
        if "predict" in self.fail:
            raise RuntimeError("predict failed")
        return super().predict(X)

    def predict_proba(self, X):
        if "predict_proba" in self.fail:
            raise RuntimeError("predict_proba failed")
        return super().predict_proba(X)


@pytest.mark.parametrize("threads", ["1", "4"])
@pytest.mark.parametrize("fail, message", [
    (("predict_proba",), "predict_proba failed"),
    (("predict",), "predict failed"),
    (("predict", "predict_proba"), "predict failed"),  # the labels are asked for first
])
def test_a_failing_model_call_raises_its_own_error_and_leaves_no_thread(large_clf, monkeypatch, threads, fail,
                                                                       message):
    import threading

    ds, est = large_clf
    model = Failing(est, fail=fail, name="failing")
    monkeypatch.setenv("TARSIC_NUM_THREADS", threads)
    before = threading.active_count()
    with pytest.raises(RuntimeError, match="^%s$" % message):
        FairnessTest(ds, model).run(copy.deepcopy(SEX))
    assert threading.active_count() == before
    # and the next run goes as if nothing had happened
    model.fail = ()
    r = FairnessTest(ds, model).run(copy.deepcopy(SEX))
    assert not math.isnan(r.value["sex"]["distance"])


@pytest.mark.parametrize("threads", ["1", "4"])
@pytest.mark.parametrize("fail, error, message", [
    (("predict_proba",), RuntimeError, "^predict_proba failed$"),  # the model is asked before the groups are read
    ((), ValueError, "the protected category 3 of 'sex' occurs in no row of the test split"),
])
def test_a_failing_model_and_a_group_that_matches_no_row(large_clf, monkeypatch, threads, fail, error, message):
    ds, est = large_clf
    model = Failing(est, fail=fail, name="failing")
    monkeypatch.setenv("TARSIC_NUM_THREADS", threads)
    with pytest.raises(error, match=message):
        FairnessTest(ds, model).run({"sex": {"feature": "sex", "protected": 3, "reference": 2}})


class OneAtATime(KvSKLearnClassifier):
    """A classifier that notes any call made while another of its calls runs."""

    def __init__(self, estimator, **kwargs):
        super().__init__(estimator, **kwargs)
        self.running, self.overlapped = 0, False

    def _call(self, method, X):
        import time

        self.running += 1
        self.overlapped = self.overlapped or self.running > 1
        try:
            time.sleep(0.05)  # long enough for a call beside it to begin
            return getattr(super(), method)(X)
        finally:
            self.running -= 1

    def predict(self, X):
        return self._call("predict", X)

    def predict_proba(self, X):
        return self._call("predict_proba", X)


@pytest.mark.parametrize("threads", ["1", "4"])
def test_the_model_is_never_asked_two_things_at_once(clf, monkeypatch, threads):
    # a user's model need not be safe to call from two threads at once
    ds, _ = clf
    X, y, _ = ds.get_X_y_data("train")
    model = OneAtATime(LogisticRegression().fit(X, y), name="serial")
    monkeypatch.setenv("TARSIC_NUM_THREADS", threads)
    want = FairnessTest(ds, _sk(model.estimator)).run(copy.deepcopy(SEX))
    got = FairnessTest(ds, model).run(copy.deepcopy(SEX))
    assert not model.overlapped
    np.testing.assert_equal(got.table.to_numpy(), want.table.to_numpy())


class Labelled(KvSKLearnClassifier):
    """A classifier whose predict hands back its labels changed by `change`."""

    def __init__(self, estimator, change, **kwargs):
        super().__init__(estimator, **kwargs)
        self.change = change

    def predict(self, X):
        return self.change(np.asarray(super().predict(X)))


@pytest.mark.parametrize("change", [
    lambda v: np.where(np.arange(len(v)) == 3, 5, v),             # a label the target does not hold
    lambda v: v.reshape(-1, 1),                                     # a column, not one label per row
    lambda v: np.where(np.arange(len(v)) == 0, np.nan, v * 1.0),    # NaN
    lambda v: v[:-1],                                               # a row short
], ids=["foreign label", "column", "NaN", "row short"])
def test_faulty_labels_are_refused_as_every_fairness_test_refuses_them(clf, change):
    ds, _ = clf
    X, y, _ = ds.get_X_y_data("train")
    model = Labelled(LogisticRegression().fit(X, y), change, name="labelled")
    with pytest.raises(ValueError) as common:
        SegmentFairness(ds, model).run(copy.deepcopy(SEX), features=("x1",), bins=3)
    assert str(common.value).startswith("Model 'labelled' ")
    with pytest.raises(ValueError, match="^%s$" % re.escape(str(common.value))):
        FairnessTest(ds, model).run(copy.deepcopy(SEX))


@pytest.mark.parametrize("change", [lambda v: v == 1, lambda v: v.astype(np.int8), lambda v: v * 1.0],
                         ids=["bool", "int8", "float"])
def test_labels_of_any_number_type_score_alike(clf, change):
    ds, fitted = clf
    X, y, _ = ds.get_X_y_data("train")
    est = LogisticRegression().fit(X, y)
    want = FairnessTest(ds, _sk(est)).run(copy.deepcopy(SEX))
    got = FairnessTest(ds, Labelled(est, change, name="lr")).run(copy.deepcopy(SEX))
    np.testing.assert_equal(got.table.to_numpy(), want.table.to_numpy())
