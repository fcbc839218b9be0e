"""Residual analysis: the sample, the three kinds of x values, classification residuals
and the refusals."""
import numpy as np
import pytest

import tarsic
from tarsic.testsuite.diagnose.residual import ResidualAnalysis


def split_size(ds, name="test"):
    return len(ds.get_X_y_data(dataset=name)[0])


def test_sample_boundary_and_seeding(reg):
    ds, model = reg
    n = split_size(ds)
    np.random.seed(123)
    state = np.random.get_state()[1].copy()
    whole = ResidualAnalysis(ds, model).run(features="x1", sample_size=n)
    # a split of exactly sample_size rows: every row in order, generator untouched
    assert np.array_equal(np.random.get_state()[1], state)
    X, y, _ = ds.get_X_y_data(dataset="test")
    np.testing.assert_allclose(whole.value["x1"], np.asarray(X)[:, 0])
    np.testing.assert_allclose(whole.value["Residual"], np.ravel(y) - model.predict(X))
    drawn = ResidualAnalysis(ds, model).run(features="x1", sample_size=n - 1, random_state=7)
    np.random.seed(7)
    rows = np.random.choice(n, n - 1, replace=False)
    np.testing.assert_allclose(drawn.value["x1"], np.asarray(X)[rows, 0])
    assert list(drawn.table.index) == list(range(n - 1))
    again = ResidualAnalysis(ds, model).run(features="x1", sample_size=n - 1, random_state=7)
    np.testing.assert_array_equal(drawn.table.to_numpy(), again.table.to_numpy())


def test_x_values_by_case(reg):
    ds, model = reg
    X, y, _ = ds.get_X_y_data(dataset="test")
    pred = ResidualAnalysis(ds, model).run(use_prediction=1)
    assert list(pred.value) == ["prediction", "Residual"] and list(pred.table.columns) == ["prediction", "Residual"]
    np.testing.assert_allclose(pred.value["prediction"], model.predict(X))
    assert pred.inputs == {"dataset": "test", "features": None, "random_state": 0, "sample_size": 2000,
                           "use_prediction": 1}
    target = ResidualAnalysis(ds, model).run(features="y")
    np.testing.assert_allclose(target.value["y"], np.ravel(y))
    assert target.key == "diagnose_residual" and target.data == ds.name and target.model == "enet"
    assert "Residual Plot" in repr(target.options)


def test_classification_residuals_are_label_minus_probability(clf):
    ds, model = clf
    X, y, _ = ds.get_X_y_data(dataset="test")
    res = ResidualAnalysis(ds, model).run(features="x2")
    r = np.asarray(res.value["Residual"])
    np.testing.assert_allclose(r, np.ravel(y) - model.predict_proba(X)[:, 1])
    assert r.min() >= -1 and r.max() <= 1


@pytest.mark.parametrize("kwargs, error, match", [
    ({"features": "x1", "sample_size": 2000.0}, TypeError, "sample_size"),
    ({"features": "x1", "sample_size": True}, TypeError, "sample_size"),
    ({"features": "x1", "dataset": None}, TypeError, "dataset"),
    ({"features": 3}, TypeError, "features"),
    ({"features": "x1", "random_state": np.int64(0)}, TypeError, "random_state"),
    ({}, ValueError, "Argument 'features': name a feature .* or set use_prediction=True"),
    ({"features": "nope"}, ValueError, "Argument 'features': feature 'nope' is not a feature of the dataset; its features are"),
    ({"features": "x1", "dataset": "nowhere"}, Exception, None),
])
def test_refusals_leave_dataset_and_model(reg, kit, kwargs, error, match):
    ds, model = reg
    before = kit.snapshot(ds)
    coef = model.predict(ds.get_X_y_data(dataset="test")[0])
    with pytest.raises(error, match=match):
        ResidualAnalysis(ds, model).run(**kwargs)
    kit.unchanged(ds, before)
    np.testing.assert_array_equal(coef, model.predict(ds.get_X_y_data(dataset="test")[0]))


def test_through_the_suite(reg):
    ds, model = reg
    ts = tarsic.TestSuite(dataset=ds, model=model)
    res = ts.diagnose_residual_analysis(features="x2", sample_size=50)
    assert res.table.shape == (50, 2) and res.plot(popup=False) is not None
