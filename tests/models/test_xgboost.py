import sys
import types

import numpy as np
import pytest
from sklearn.base import clone
from xgboost import XGBClassifier, XGBRegressor

from tarsic.models import KvXGBClassifier, KvXGBRegressor
from tarsic.models.base import ModelBase
from tarsic.models.wrappers.builtin.effects_base import FANOVATreeInterpretBase
from tarsic.models.wrappers.sklearn import KvSKLearnClassifier, KvSKLearnRegressor

ENSEMBLE = "tarsic.testsuite.interpret.fanova.tree_ensemble"
FANOVA = "tarsic.testsuite.interpret.fanova.base"


@pytest.fixture
def xy():
    rng = np.random.RandomState(0)
    X = rng.normal(size=(200, 3))
    return X, X[:, 0] - 2 * X[:, 1] + rng.normal(scale=0.1, size=200)


def test_defaults_and_named_construction():
    reg = KvXGBRegressor()
    assert reg.name is None and isinstance(reg.estimator, XGBRegressor)
    assert reg.get_params() == XGBRegressor().get_params()
    cls = KvXGBClassifier("m", n_estimators=50)
    assert cls.name == "m" and isinstance(cls.estimator, XGBClassifier) and cls.estimator.n_estimators == 50
    with pytest.raises(TypeError, match="'name'"):
        KvXGBRegressor(name=3)


def test_bases():
    for model, wrapper in ((KvXGBRegressor(), KvSKLearnRegressor), (KvXGBClassifier(), KvSKLearnClassifier)):
        assert isinstance(model, wrapper) and isinstance(model, FANOVATreeInterpretBase)
        assert isinstance(model, ModelBase)


def test_parameters_set_and_clone():
    model = KvXGBRegressor("a", n_estimators=7)
    assert "name" not in model.get_params()
    assert model.set_params(name="b", max_depth=4) is model
    assert model.name == "b" and model.estimator.max_depth == 4
    twin = clone(model)
    # the clone keeps the name (a search's best model is a clone)
    assert twin.name == "b" and twin.get_params() == model.get_params()
    assert twin.estimator is not model.estimator


def test_weighted_fit_and_forwarding(xy):
    X, y = xy
    w = np.where(X[:, 0] > 0, 10.0, 0.1)
    model = KvXGBRegressor(n_estimators=20, max_depth=2).fit(X, y, sample_weight=w)
    ref = XGBRegressor(n_estimators=20, max_depth=2).fit(X, y, sample_weight=w)
    np.testing.assert_allclose(model.predict(X), ref.predict(X), rtol=1e-6)
    assert model.feature_importances_.shape == (3,)


def test_classifier_decision_function_is_clipped_logit(xy):
    X, y = xy
    model = KvXGBClassifier(n_estimators=10).fit(X, (y > 0).astype(int))
    p = np.clip(model.predict_proba(X)[:, 1], 1e-7, 1 - 1e-7)
    np.testing.assert_allclose(model.decision_function(X), np.log(p / (1 - p)), rtol=1e-6)
    np.testing.assert_array_equal(model.classes_, [0, 1])


def test_no_record_before_extraction():
    model = KvXGBRegressor()
    for attr in ("tarsic_effects_", "tarsic_intercept_", "predict_effect"):
        with pytest.raises(AttributeError, match=f"'{attr}'"):
            getattr(model, attr)


class Data:
    def __init__(self, X):
        self.train_x = X
        self.feature_names = ["a", "b", "c"]
        self.feature_types = ["numerical"] * 3


def test_interpret_without_the_tree_interpreter_is_not_implemented(monkeypatch, xy):
    X, y = xy
    monkeypatch.setitem(sys.modules, ENSEMBLE, None)
    model = KvXGBRegressor(n_estimators=3).fit(X, y)
    with pytest.raises(NotImplementedError, match="InterpretEnsembleTree"):
        model.extract_model_info(X, ["a", "b", "c"], ["numerical"] * 3)
    with pytest.raises(NotImplementedError, match="^Effects of tree ensembles need InterpretEnsembleTree"):
        model.interpret(Data(X))
    assert model.predict(X).shape == (200,)


@pytest.fixture
def fake_interpreters(monkeypatch):
    made = []

    class InterpretEnsembleTree:
        def __init__(self, model, purification=False, feature_names=None, feature_types=None):
            self.args = (model, purification, feature_names, feature_types)
            made.append(self)

        def fit(self, X):
            if getattr(X, "shape", (0,))[0] == 0:
                raise ValueError("empty")
            self.effects_ = {"main_effect": {"a": {"fidx": [0]}}, "interaction": {}}
            self.intercept_ = 1.5
            self.X = X

        def _predict_effect(self, fidx, X):
            return np.full(len(X), float(np.sum(fidx)))

    class InterpretFANOVA:
        def __init__(self, model, dataset):
            self.model, self.dataset = model, dataset

    ens = types.ModuleType(ENSEMBLE)
    ens.InterpretEnsembleTree = InterpretEnsembleTree
    fan = types.ModuleType(FANOVA)
    fan.InterpretFANOVA = InterpretFANOVA
    monkeypatch.setitem(sys.modules, ENSEMBLE, ens)
    monkeypatch.setitem(sys.modules, FANOVA, fan)
    return made


def test_extraction_copies_the_interpreters_record(fake_interpreters, xy):
    X, y = xy
    model = KvXGBRegressor(n_estimators=3).fit(X, y)
    model.extract_model_info(X=X, feature_names=["a", "b", "c"], feature_types=["numerical"] * 3)
    first = fake_interpreters[-1]
    assert first.args == (model, True, ["a", "b", "c"], ["numerical"] * 3)
    assert model.tarsic_effects_ is first.effects_ and model.tarsic_intercept_ == 1.5
    np.testing.assert_array_equal(model.predict_effect(fidx=[0, 2], X=X[:4]), [2.0] * 4)
    # a failing extraction keeps the previous record
    with pytest.raises(ValueError, match="^empty$"):
        model.extract_model_info(X[:0], ["a", "b", "c"], ["numerical"] * 3)
    assert model.tarsic_effects_ is first.effects_


def test_interpret_uses_the_datasets_training_matrix(fake_interpreters, xy):
    X, y = xy
    model = KvXGBClassifier(n_estimators=3).fit(X, (y > 0).astype(int))
    data = Data(X[:30])
    one, two = model.interpret(data), model.interpret(data)
    assert one is not two and one.model is model and one.dataset is data
    assert fake_interpreters[-1].X is data.train_x and fake_interpreters[-1].args[2] == data.feature_names
