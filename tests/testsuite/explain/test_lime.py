"""LIME: lime's local surrogate turned into raw-unit coefficients, working values and one chart."""
import numpy as np
import pytest
from lime.lime_tabular import LimeTabularExplainer
from sklearn.linear_model import LinearRegression, LogisticRegression

from tarsic.models import KvScoredRegressor, KvSKLearnClassifier, KvSKLearnRegressor
from tarsic.testsuite.explain.lime import LIMEExplainer


def linear(ds):
    X, y, _ = ds.get_X_y_data("train")
    return KvSKLearnRegressor(LinearRegression().fit(X, y), name="lr")


def test_a_linear_model_gives_back_its_coefficients(reg):
    ds = reg(n=600, coef=[2.0, -1.0, 0.5], noise=0.0)
    r = LIMEExplainer(ds, linear(ds)).run(sample_index=3)
    np.testing.assert_allclose(r.value["Coefficient"], [2.0, -1.0, 0.5], rtol=0.05)
    X = ds.get_X_y_data("test")[0]
    np.testing.assert_array_equal(r.value["Value"], X[3])
    assert list(r.table.columns) == ["Name", "Value", "Contribution", "Coefficient"]
    assert list(r.table["Name"]) == ds.feature_names


def test_a_classifier_is_explained_through_class_one_as_lime_does(cls):
    ds = cls(n=300)
    X, y, _ = ds.get_X_y_data("train")
    model = KvSKLearnClassifier(LogisticRegression().fit(X, y), name="lg")
    r = LIMEExplainer(ds, model).run(sample_index=5, random_state=4)
    Xt = ds.get_X_y_data("test")[0]
    explainer = LimeTabularExplainer(Xt, mode="classification", feature_names=ds.feature_names,
                                     discretize_continuous=False, categorical_features=[], random_state=4,
                                     verbose=False)
    exp = explainer.explain_instance(Xt[5], model.predict_proba)
    expected = np.zeros(3)
    for j, w in exp.local_exp[1]:
        expected[j] = w / explainer.scaler.scale_[j]
    np.testing.assert_allclose(r.value["Coefficient"], expected, rtol=1e-12)
    centred = Xt[5] - explainer.scaler.mean_
    np.testing.assert_allclose(r.value["Contribution"], expected * centred, rtol=1e-12)


@pytest.fixture
def mixed(splits, types):
    """x0 numerical, x1 categorical with three levels, x2 categorical shared by every row."""
    num, cat = types
    rng = np.random.RandomState(1)
    X = np.column_stack([rng.normal(size=200), rng.randint(0, 3, 200), np.full(200, 4.0)])
    ds = splits(X, X[:, 0] + X[:, 1], types=[num, cat, cat])
    return ds, linear(ds)


def test_working_values_centred_and_not(mixed):
    ds, model = mixed
    X = ds.get_X_y_data("test")[0]
    centred = LIMEExplainer(ds, model).run(sample_index=2)
    raw = LIMEExplainer(ds, model).run(sample_index=2, centered=0)
    c, v = raw.value["Coefficient"], raw.value["Contribution"]
    assert v[0] == pytest.approx(c[0] * X[2, 0]) and v[1] == pytest.approx(c[1]) and v[2] == pytest.approx(c[2])
    share = np.mean(X[:, 1] == X[2, 1])
    cc = centred.value
    assert cc["Contribution"][1] == pytest.approx(cc["Coefficient"][1] * (1 - share))
    assert cc["Contribution"][2] == 0.0  # every row shares its value
    assert centred.inputs == {"centered": True, "dataset": "test", "random_state": 0, "sample_index": 2}
    assert raw.inputs["centered"] == 0


def test_unweighted_features_contribute_nothing_and_come_first(reg):
    ds = reg(n=400, p=12, noise=0.0)
    r = LIMEExplainer(ds, linear(ds)).run()
    coef = r.value["Coefficient"]
    assert (coef == 0).sum() == 2  # lime weighs ten features by default
    zero = {ds.feature_names[j] for j in np.flatnonzero(coef == 0)}
    bars = r.options["series"][0]
    assert set(bars["x_value"][:2]) == zero
    assert list(np.abs(r.value["Contribution"])[[ds.feature_names.index(n) for n in bars["x_value"]]]) == \
        sorted(np.abs(r.value["Contribution"]))


def test_stems_are_labelled_by_the_bars_and_the_chart_carries_a_grid(reg):
    ds = reg(n=200)
    r = LIMEExplainer(ds, linear(ds)).run(sample_index=-1)
    np.testing.assert_array_equal(r.value["Value"], ds.get_X_y_data("test")[0][-1])
    bars, stems = r.options["series"][0], r.options["series"][1:4]
    assert [s["data"][0][1] for s in stems] == bars["x_value"] == [s["data"][1][1] for s in stems]
    by_name = dict(zip(r.value["Name"], r.value["Coefficient"]))
    assert [s["data"][1][0] for s in stems] == pytest.approx([by_name[n] for n in bars["x_value"]])
    assert isinstance(r.options["grid"], dict) and "chart_id" in r.options


@pytest.mark.parametrize(
    "kwargs, name", [({"sample_index": True}, "sample_index"), ({"random_state": 1.0}, "random_state"),
                     ({"dataset": None}, "dataset"), ({"sample_index": np.int64(1)}, "sample_index")])
def test_declared_types(reg, kwargs, name):
    ds = reg(n=50)
    with pytest.raises(TypeError, match="'%s'" % name):
        LIMEExplainer(ds, linear(ds)).run(**kwargs)


def test_rows_outside_the_split_and_pre_scored_models_fail_as_their_parts_do(reg):
    ds = reg(n=50)
    with pytest.raises(IndexError, match="^Argument 'sample_index' must be a row position from -25 to 24 .* got 25.$"):
        LIMEExplainer(ds, linear(ds)).run(sample_index=25)
    ds.prediction = ds.y.copy()
    with pytest.raises(ValueError, match="Prediction for this X not available."):
        LIMEExplainer(ds, KvScoredRegressor(ds, name="scored")).run()
