"""SHAP: shap's kernel explainer against one row or a seeded background, its return shape normalised."""
import logging

import numpy as np
import pytest
import shap
from sklearn.linear_model import LinearRegression, LogisticRegression

from tarsic.models import KvScoredClassifier, KvSKLearnClassifier, KvSKLearnRegressor
from tarsic.testsuite.explain import shap as shap_module
from tarsic.testsuite.explain.lime import LIMEExplainer
from tarsic.testsuite.explain.shap import SHAPExplainer


@pytest.fixture
def linear(reg):
    ds = reg(n=120, coef=[1.5, -2.0, 0.7])
    X, y, _ = ds.get_X_y_data("train")
    return ds, KvSKLearnRegressor(LinearRegression().fit(X, y), name="lr")


def test_one_baseline_row_gives_the_exact_shapley_values(linear):
    ds, model = linear
    x, b = ds.get_X_y_data("test")[0][4], ds.get_X_y_data("train")[0][9]
    state = np.random.get_state()[1].copy()
    r = SHAPExplainer(ds, model).run(sample_index=4, baseline_sample_index=9)
    np.testing.assert_array_equal(np.random.get_state()[1], state)  # a baseline row draws nothing
    np.testing.assert_allclose(r.value["Effect"], model.estimator.coef_ * (x - b), atol=1e-8)
    np.testing.assert_array_equal(r.value["Value"], x)
    assert r.inputs == {"baseline_dataset": "train", "baseline_sample_index": 9, "baseline_sample_size": 500,
                        "dataset": "test", "random_state": 0, "sample_index": 4}


def test_kernel_shap_equals_a_direct_call_under_the_same_seed(linear):
    ds, model = linear
    Xt, Xb = ds.get_X_y_data("test")[0], ds.get_X_y_data("train")[0]
    r = SHAPExplainer(ds, model).run(sample_index=-1, baseline_sample_size=20, random_state=3)
    np.random.seed(3)
    background = shap.maskers.Independent(Xb, max_samples=20).data
    direct = shap.KernelExplainer(model=model.predict, data=background, feature_names=np.array(ds.feature_names))
    np.testing.assert_allclose(r.value["Effect"], direct.shap_values(Xt[-1], silent=True), rtol=1e-10)
    assert r.value["Effect"].sum() == pytest.approx(model.predict(Xt[-1:])[0] - model.predict(background).mean())


def test_a_classifier_is_explained_on_the_probability_of_class_one(cls):
    ds = cls(n=120)
    X, y, _ = ds.get_X_y_data("train")
    model = KvSKLearnClassifier(LogisticRegression().fit(X, y), name="lg")
    r = SHAPExplainer(ds, model).run(baseline_sample_size=30)
    np.random.seed(0)
    background = shap.maskers.Independent(X, max_samples=30).data
    x = ds.get_X_y_data("test")[0][:1]
    assert r.value["Effect"].sum() == pytest.approx(model.predict_proba(x)[0, 1] -
                                                    model.predict_proba(background)[:, 1].mean())


class Stub:
    """A kernel explainer giving fixed contributions in either of shap's return shapes."""

    shape = "list"
    values = np.array([[0.5, -0.1, -0.3], [-0.5, 0.1, 0.3]])  # outputs x features

    def __init__(self, model, data, feature_names):
        self.data = data

    def shap_values(self, sample, silent):
        assert silent is True
        if Stub.shape == "list":
            return [row for row in Stub.values]
        if Stub.shape == "vector":
            return Stub.values[1]
        return Stub.values.T.copy()  # features x outputs, as recent releases give


@pytest.mark.parametrize("shape, task", [("list", "Classification"), ("array", "Classification"),
                                          ("vector", "Regression"), ("array-one", "Regression")])
def test_both_return_shapes_give_the_same_effect(monkeypatch, splits, shape, task):
    monkeypatch.setattr(shap, "KernelExplainer", Stub)
    if shape == "array-one":
        monkeypatch.setattr(Stub, "values", Stub.values[1:])
        shape = "array"
    monkeypatch.setattr(Stub, "shape", shape)
    X = np.random.RandomState(0).normal(size=(20, 3))
    ds = splits(X, (X[:, 0] > 0).astype(int), task_type=task, names=["a", "b", "c"])
    model = KvSKLearnClassifier(LogisticRegression().fit(X, ds.y), name="m")
    r = SHAPExplainer(ds, model).run(baseline_sample_index=0)
    np.testing.assert_array_equal(r.value["Effect"], [-0.5, 0.1, 0.3])
    # value and table keep the feature order; the chart runs by absolute effect
    assert list(r.table["Name"]) == ["a", "b", "c"] and list(r.table.columns) == ["Name", "Value", "Effect"]
    assert r.options["series"][0]["x_value"] == ["b", "c", "a"]
    assert isinstance(r.options["grid"], dict)


def test_kernel_shap_seeds_the_process_wide_generator(linear):
    ds, model = linear
    SHAPExplainer(ds, model).run(baseline_sample_size=5, random_state=11)
    after = np.random.rand()
    SHAPExplainer(ds, model).run(baseline_sample_size=5, random_state=11)
    assert np.random.rand() == after


@pytest.mark.parametrize(
    "kwargs, name", [({"sample_index": True}, "sample_index"), ({"sample_index": np.int64(0)}, "sample_index"),
                     ({"baseline_sample_index": "0"}, "baseline_sample_index"),
                     ({"baseline_dataset": None}, "baseline_dataset"),
                     ({"baseline_sample_size": 5.0}, "baseline_sample_size")])
def test_declared_types(linear, kwargs, name):
    ds, model = linear
    with pytest.raises(TypeError, match="'%s'" % name):
        SHAPExplainer(ds, model).run(**kwargs)


def test_failures_of_the_parts(linear, cls):
    ds, model = linear
    with pytest.raises(IndexError, match="^Argument 'sample_index' must be a row position from -60 to 59 .* got 500.$"):
        SHAPExplainer(ds, model).run(sample_index=500)
    c = cls(n=40)
    c.proba = np.linspace(0, 1, 40)
    with pytest.raises(ValueError, match="Prediction proba for this X not available."):
        SHAPExplainer(c, KvScoredClassifier(c, name="scored")).run(baseline_sample_index=0)


def test_the_shap_logger_is_quiet():
    assert shap_module.SHAPExplainer and logging.getLogger("shap").level == logging.WARNING


@pytest.mark.parametrize("cls", [SHAPExplainer, LIMEExplainer])
def test_a_task_other_than_the_two_is_refused(linear, cls):
    ds, model = linear
    ds.task_type = "Clustering"
    with pytest.raises(ValueError, match="regression and classification"):
        cls(ds, model).run(**({"baseline_sample_index": 0} if cls is SHAPExplainer else {}))


# shap's default l1_reg keeps only some features and gives the rest exactly 0;
# the explainer's own options reach shap_values, through the suite as well
def test_the_explainers_options_are_passed_on(reg):
    ds = reg(n=300, p=14, coef=np.linspace(1.0, 0.05, 14))
    X, y, _ = ds.get_X_y_data("train")
    model = KvSKLearnRegressor(LinearRegression().fit(X, y), name="lr")
    plain = SHAPExplainer(ds, model).run(baseline_sample_size=30)
    every = SHAPExplainer(ds, model).run(baseline_sample_size=30, l1_reg=0)
    assert (plain.value["Effect"] == 0).any() and (every.value["Effect"] != 0).all()
    assert every.inputs["l1_reg"] == 0
    np.random.seed(0)
    background = shap.maskers.Independent(X, max_samples=30).data
    direct = shap.KernelExplainer(model=model.predict, data=background, feature_names=np.array(ds.feature_names))
    want = direct.shap_values(ds.get_X_y_data("test")[0][0], silent=True, l1_reg=0)
    np.testing.assert_allclose(every.value["Effect"], want, rtol=1e-10)
    assert "l1_reg" in SHAPExplainer.run.__doc__ and "**shap_kwargs" in SHAPExplainer.run.__doc__


def test_the_suite_passes_the_explainers_options(mlflow_home):
    import pandas as pd

    import tarsic

    rng = np.random.default_rng(0)
    frame = pd.DataFrame(rng.normal(size=(300, 14)), columns=["f%d" % i for i in range(14)])
    frame["y"] = frame.to_numpy() @ np.linspace(1.0, 0.05, 14)
    ds = tarsic.DataSet(name="shap-options")
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_random_split(random_state=0)
    X, y, _ = ds.get_X_y_data("train")
    model = KvSKLearnRegressor(LinearRegression().fit(X, y), name="lr")
    ts = tarsic.TestSuite(dataset=ds, model=model)
    assert (ts.explain_shap(baseline_sample_size=30).value["Effect"] == 0).any()
    r = ts.explain_shap(baseline_sample_size=30, l1_reg=0)
    assert (r.value["Effect"] != 0).all() and r.inputs["l1_reg"] == 0


def test_a_boosted_model_predicts_the_kernel_batches_on_a_pool_sized_by_their_rows(reg, boosting_pools):
    # the explainer's batches of a few thousand rows were spread over every core's OpenMP pool:
    # on a loaded machine its busy-waiting threads made a 40 ms explanation take seconds
    import sklearn.ensemble

    ds = reg(n=400, coef=[1.5, -2.0, 0.7])
    X, y, _ = ds.get_X_y_data("train")
    with boosting_pools() as seen:
        model = KvSKLearnRegressor(sklearn.ensemble.HistGradientBoostingRegressor(max_iter=10).fit(X, y), name="hgb")
        seen.clear()
        SHAPExplainer(ds, model).run(sample_index=0, baseline_sample_size=20)
    assert seen and all(step == "predict" and threads == {1} for step, threads in seen), seen
