"""The linear-model interpreter: its coefficient table, pointwise views and the FANOVA analyses."""
import json

import numpy as np
import pandas as pd
import pytest

import tarsic
from tarsic.exceptions import ModelNotSupported
from tarsic.models import KvElasticNet, KvLogisticRegression
from tarsic.utils.helper import NumpyEncoder


def frame(task, n=400, seed=0):
    rng = np.random.RandomState(seed)
    df = pd.DataFrame({"num1": rng.normal(size=n), "cat": rng.choice([0.0, 1.0, 2.0], size=n),
                       "num12": rng.uniform(-1, 1, size=n)})
    score = 1.5 * df.num1 - df.num12 + np.array([0.0, 2.0, -1.0])[df.cat.astype(int)]
    df["y"] = score + rng.normal(scale=0.2, size=n) if task == "Regression" else \
        (score + rng.logistic(size=n) > 0).astype(float)
    return df


def dataset(task):
    ds = tarsic.DataSet(name="lin-" + task)
    ds.load_dataframe(frame(task))
    ds.set_target("y")
    ds.set_task_type(task)
    ds.set_feature_type("cat", "categorical")
    ds.set_random_split(test_ratio=0.25, random_state=0)
    return ds


@pytest.fixture(scope="module", params=["Regression", "Classification"])
def fitted(request):
    ds = dataset(request.param)
    cls = KvElasticNet if request.param == "Regression" else KvLogisticRegression
    X, y, _ = ds.get_X_y_data(dataset="train")
    model = cls(feature_names=ds.feature_names, feature_types=ds.feature_types, name="lin").fit(X, y)
    return ds, model, model.interpret(ds)


def linear_predictor(model, X):
    return model.decision_function(X) if hasattr(model, "decision_function") else model.predict(X)


def test_every_feature_is_a_main_effect_and_a_linear_fit_has_no_interactions(fitted):
    ds, model, host = fitted
    assert host.model is model and host.dataset is ds
    assert host.get_main_effects() == ds.feature_names and host.get_interactions() == []


def test_coefficients_equal_the_fitted_ones_in_model_order(fitted):
    ds, model, host = fitted
    r = host.run_coef()
    assert r.key == "interpret_glm_coef" and r.inputs == {"features": None} and r.data == ds.name
    np.testing.assert_allclose(r.value["Coefficients"], np.ravel(model.coef_))
    assert list(r.value["Name"])[0] == "num1" and list(r.value["Name"])[-1] == "num12"
    assert list(r.table.columns) == ["Name", "Coefficients"] and list(r.table.index) == list(range(len(r.table)))
    coefs = r.value["Coefficients"]
    np.testing.assert_allclose(np.abs(coefs)[np.argsort(np.abs(coefs))],
                               np.abs([d["value"] for d in r.options["series"][0]["data"]]))
    assert r.options["title"]["text"] == "Model Coefficients"
    json.dumps({"value": r.value, "options": r.options}, cls=NumpyEncoder)


@pytest.mark.parametrize("features, names", [
    ("num1", ["num1"]),
    (("num12", "num1"), ["num1", "num12"]),
    (["num1", "num1", "nothing"], ["num1"]),
])
def test_coefficient_selection(fitted, features, names):
    _, _, host = fitted
    r = host.run_coef(features)
    assert list(r.value["Name"]) == names and r.inputs == {"features": features}


def test_categorical_coefficients_and_refusals(fitted):
    _, model, host = fitted
    r = host.run_coef(features="cat")
    assert len(r.table) == 3 and all(n.startswith("cat") for n in r.value["Name"])
    known = "; its features are 'num1', 'cat', 'num12'.$"
    with pytest.raises(ValueError, match=r"^Argument 'features' names no feature of the model \(\('nothing',\)\)" + known):
        host.run_coef(features=("nothing",))
    with pytest.raises(ValueError, match=r"^Argument 'features' names no feature of the model \(\(\)\)" + known):
        host.run_coef(features=())
    with pytest.raises(TypeError, match=r"^Argument 'features' has incorrect type \(expected str or tuple of str, got int\)$"):
        host.run_coef(features=3)


def test_pointwise_linear_importance_reproduces_the_prediction(fitted):
    ds, model, host = fitted
    X, y, _ = ds.get_X_y_data(dataset="test")
    pred = linear_predictor(model, X)
    for i in (0, 5, -1):
        r = host.run_pointwise_linear_fi(sample_index=i, centered=False)
        # coefficient times value gives each feature's effect, intercept aside
        effects = [model.predict_effect(fidx=j, X=X[[i]])[0] for j in range(3)]
        np.testing.assert_allclose(r.value["Importance"], effects, atol=1e-10)
        assert r.value["Importance"].sum() + float(np.ravel(model.intercept_)[0]) == pytest.approx(pred[i])
        assert r.options["title"]["text"] == f"Predicted: {pred[i]:0.4f} | Actual: {y[i]:0.4f}"
        np.testing.assert_allclose(r.value["Coefficients"][[0, 2]], np.ravel(model.coef_)[[0, 4]])
    centred = host.run_pointwise_linear_fi(sample_index=5)
    coefs = centred.value["Coefficients"]
    np.testing.assert_allclose(centred.value["Importance"], coefs * (X[5] - X.mean(axis=0)))


@pytest.mark.parametrize("run", ["run_pointwise_fi", "run_pointwise_ei"])
def test_pointwise_views_show_the_model_prediction(fitted, run):
    ds, model, host = fitted
    X, _, _ = ds.get_X_y_data(dataset="test")
    r = getattr(host, run)(sample_index=3)
    assert r.options["title"]["text"].startswith(f"Predicted: {linear_predictor(model, X[[3]])[0]:0.4f} |")


def test_front_requests_on_a_linear_model(fitted):
    ds, model, _ = fitted
    ts = tarsic.TestSuite(dataset=ds, model=model, name="lin-e2e")
    assert ts.interpret_coef().key == "interpret_glm_coef"
    assert ts.interpret_fi().key == "interpret_fi"
    assert ts.interpret_effects(features="cat").key == "interpret_effect"
    assert ts.interpret_pointwise_linear_fi(sample_index=1).key == "interpret_pointwise_linear_fi"
    with pytest.raises(ModelNotSupported, match="interpret_region_summary is not supported for model"):
        ts.interpret_region_summary()
