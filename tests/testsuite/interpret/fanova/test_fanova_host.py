"""The functional-ANOVA interpreter: its hooks on the record a model carries, its mixins."""
import inspect

import numpy as np
import pytest

from tarsic.models import KvElasticNet, KvXGBClassifier, KvXGBRegressor
from tarsic.testsuite.interpret.fanova.base import InterpretFANOVA
from tarsic.testsuite.interpret.fanova.overall_effects import OverallEffects
from tarsic.testsuite.interpret.fanova.overall_ei import GlobalEffectImportance
from tarsic.testsuite.interpret.fanova.overall_fi import GlobalFeatureImportance
from tarsic.testsuite.interpret.fanova.pointwise_ei import LocalEffectImportance
from tarsic.testsuite.interpret.fanova.pointwise_fi import LocalFeatureImportance


class Planted:
    """y = 3a + b * c + noise, with a fourth feature that does nothing."""

    name = "planted"
    feature_names = ["a", "b", "c", "d"]
    feature_types = ["numerical"] * 4

    def __init__(self):
        rng = np.random.default_rng(0)
        self.train_x = rng.uniform(-1, 1, size=(3000, 4))
        self.train_y = 3 * self.train_x[:, 0] + 2 * self.train_x[:, 1] * self.train_x[:, 2] + \
            rng.normal(scale=0.1, size=3000)


@pytest.fixture(scope="module")
def host():
    ds = Planted()
    model = KvXGBRegressor(max_depth=2, n_estimators=200, learning_rate=0.2, n_jobs=1).fit(ds.train_x, ds.train_y)
    return model.interpret(ds)


def margin(host, X):
    return host.model.estimator.predict(X, output_margin=True)


def test_host_is_built_on_its_five_mixins(host):
    assert InterpretFANOVA.__mro__[1:6] == (OverallEffects, GlobalEffectImportance, GlobalFeatureImportance,
                                            LocalFeatureImportance, LocalEffectImportance)
    for mixin in InterpretFANOVA.__mro__[1:6]:
        assert mixin.__bases__ == (object,) and "__init__" not in vars(mixin)
    for method in ("get_main_effects", "get_interactions", "run_effects", "run_ei", "run_pointwise_ei", "run_fi",
                   "run_pointwise_fi"):
        assert getattr(InterpretFANOVA, method).__doc__
    assert list(inspect.signature(InterpretFANOVA.run_effects).parameters) == ["self", "features", "dataset",
                                                                              "grid_size"]
    with pytest.raises(TypeError, match="'dataset'"):
        host.run_fi(dataset=3)


def test_effect_names(host):
    assert host.get_main_effects() == ["a", "b", "c", "d"]
    assert "b & c" in host.get_interactions() and all(" & " in n for n in host.get_interactions())


def test_importances_are_fractions_ordered_as_planted(host):
    X = host.dataset.train_x
    names, ei = host.calculate_ei(X)
    again = host.calculate_ei(X=X)
    np.testing.assert_array_equal(ei, again[1])
    assert ei.sum() == pytest.approx(1) and (ei >= 0).all()
    order = [str(n) for n in names[np.argsort(-ei)]]
    assert order[:2] == ["a", "b & c"] and isinstance(names.tolist()[0], str)
    fnames, fi = host.calculate_fi(X=X)
    assert list(fnames) == ["a", "b", "c", "d"] and fi.sum() == pytest.approx(1)
    assert fi[0] > fi[1] > fi[3] and fi[2] > fi[3]


def test_pointwise_contributions_add_up_to_the_prediction(host):
    X = host.dataset.train_x[:50]
    names, contrib, pred = host.calculate_pointwise_fi(X=X[3])
    assert pred.shape == (1,) and list(names) == ["a", "b", "c", "d"]
    assert pred[0] == pytest.approx(margin(host, X[3:4])[0], abs=2e-5)
    assert contrib.sum() + host.model.tarsic_intercept_ == pytest.approx(pred[0])
    per_row = host.predict_main_effect(X)
    assert per_row.shape == (50, 4)
    np.testing.assert_allclose(per_row.sum(axis=1) + host.model.tarsic_intercept_, margin(host, X), atol=2e-5)
    np.testing.assert_allclose(per_row[3], contrib)
    enames, values, scores, p = host.calculate_pointwise_ei(X[3:4])
    assert len(enames) == len(values) == len(scores) and p[0] == pytest.approx(pred[0])
    k = list(enames).index("b & c")
    assert values[0] == X[3, 0] and values[k] == f"{X[3, 1]}, {X[3, 2]}"
    assert scores.sum() + host.model.tarsic_intercept_ == pytest.approx(pred[0])


def test_linear_models_without_an_intercept_are_served():
    ds = Planted()
    model = KvElasticNet(alpha=0.001).fit(ds.train_x, ds.train_y)
    model.extract_model_info(X=ds.train_x)
    host = InterpretFANOVA(model=model, dataset=ds)
    assert host.get_interactions() == []
    names, fi = host.calculate_fi(ds.train_x)
    assert fi.sum() == pytest.approx(1) and names[np.argmax(fi)] == "a"
    _, contrib, pred = host.calculate_pointwise_fi(X=ds.train_x[0])
    assert pred[0] == pytest.approx(contrib.sum())



@pytest.mark.parametrize("kind", ["classifier", "regressor"])
def test_demo_data_through_interpret(credit, kind):
    X, y, _ = credit.get_X_y_data(dataset="train")
    Xt, _, _ = credit.get_X_y_data(dataset="test")
    cls = KvXGBClassifier if kind == "classifier" else KvXGBRegressor
    model = cls(max_depth=2, n_estimators=60, n_jobs=1).fit(X, y)
    host = model.interpret(credit)
    assert isinstance(host, InterpretFANOVA) and host.model is model and host.dataset is credit
    assert host.calculate_fi(X=Xt)[1].sum() == pytest.approx(1)
    assert host.calculate_ei(X=Xt)[1].sum() == pytest.approx(1)
    total = model.tarsic_intercept_ + sum(
        model.predict_effect(fidx=e["fidx"][0] if len(e["fidx"]) == 1 else e["fidx"], X=Xt)
        for g in ("main_effect", "interaction") for e in model.tarsic_effects_[g].values())
    np.testing.assert_allclose(total, model.estimator.predict(Xt, output_margin=True), atol=5e-5)
