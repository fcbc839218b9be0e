import numpy as np
import pytest

from tarsic.testsuite.base import TestBase as Base
from tarsic.utils import constants


class _Model:
    def __init__(self, task_type):
        self.task_type = task_type

    def predict(self, X):
        return np.asarray(X)[:, 0] * 2.0

    def predict_proba(self, X):
        p = np.clip(np.asarray(X)[:, 0], 0, 1)
        return np.column_stack([1 - p, p])


class _Derived(Base):
    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "derived_key"
        self.name = "Derived"


@pytest.mark.parametrize("by_keyword", [False, True])
def test_keeps_dataset_and_model_unchanged(by_keyword):
    ds, models = object(), [object(), object()]
    t = Base(dataset=ds, model=models) if by_keyword else Base(ds, models)
    assert t.dataset is ds and t.model is models


def test_a_missing_model_is_named():
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'model'"):
        Base(object())


def test_subclass_attributes_are_not_shadowed():
    t = _Derived("ds", "m")
    assert (t.key, t.name, t.dataset, t.model) == ("derived_key", "Derived", "ds", "m")
    assert not hasattr(Base("ds", "m"), "key")


def test_metric_defaults_alias_the_constants():
    t = Base(None, None)
    assert t.REGRESSION_METRIC_DEFAULT == constants.REGRESSION_METRIC_DEFAULT == "MSE"
    assert t.CLASSIFICATION_METRIC_DEFAULT == constants.CLASSIFICATION_METRIC_DEFAULT == "AUC"


@pytest.mark.parametrize(
    "task, metric, expected",
    [
        ("Regression", None, "MSE"),
        ("Classification", None, "AUC"),
        ("Regression", "MAE", "MAE"),
        ("Ranking", None, None),
    ],
)
def test_default_metric_follows_the_task(task, metric, expected):
    assert Base(None, _Model(task))._default_metric(metric) == expected


def test_default_metric_follows_an_overridden_class_default():
    class Custom(Base):
        REGRESSION_METRIC_DEFAULT = "R2"

    assert Custom(None, _Model("Regression"))._default_metric() == "R2"


@pytest.mark.parametrize(
    "task, expected",
    [("Regression", [0.4, 1.6]), ("Classification", [0.2, 0.8])],
)
def test_residual_prediction(task, expected):
    X = np.array([[0.2, 5.0], [0.8, 5.0]])
    np.testing.assert_allclose(Base(None, _Model(task))._residual_prediction(X), expected)
