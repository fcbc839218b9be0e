"""Small datasets with protected columns and fast models for the fairness tests."""
import copy

import numpy as np
import pandas as pd
import pytest

import tarsic
from tarsic.models import KvElasticNet, KvLogisticRegression
from tarsic.utils.constants import CLASSIFICATION, REGRESSION


def table(n=400, seed=0):
    """Two numerical features, one categorical, a protected sex (1/2), age and two
    membership weight columns; the target depends on x1, which is lower for sex 1."""
    rng = np.random.default_rng(seed)
    sex = np.where(rng.random(n) < 0.4, 1, 2)
    x1 = rng.normal(size=n) - 0.8 * (sex == 1)
    x2 = rng.uniform(0, 30, n)
    x3 = rng.integers(0, 3, n)
    age = rng.uniform(18, 70, n)
    w_p = rng.uniform(0, 1, n)
    logit = 1.5 * x1 + 0.05 * (x2 - 15) + 0.3 * x3
    y = (rng.random(n) < 1 / (1 + np.exp(-logit))).astype(int)
    return pd.DataFrame({"x1": x1, "x2": x2, "x3": x3, "sex": sex, "age": age, "w_p": w_p, "w_r": 1 - w_p,
                         "y": y, "yr": logit + rng.normal(scale=0.3, size=n)})


def make_dataset(task, n=400, seed=0):
    ds = tarsic.DataSet(name="fair-" + task.lower())
    frame = table(n, seed)
    ds.load_dataframe(frame.drop(columns=["yr" if task == CLASSIFICATION else "y"]))
    ds.set_target("y" if task == CLASSIFICATION else "yr")
    ds.set_task_type(task)
    ds.set_feature_type("x3", "categorical")
    ds.set_random_split(random_state=0)
    ds.set_protected_features(["sex", "age", "w_p", "w_r"])
    return ds


@pytest.fixture(scope="module")
def clf():
    ds = make_dataset(CLASSIFICATION)
    X, y, _ = ds.get_X_y_data("train")
    return ds, KvLogisticRegression(name="lr").fit(X, y)


@pytest.fixture(scope="module")
def reg():
    ds = make_dataset(REGRESSION)
    X, y, _ = ds.get_X_y_data("train")
    return ds, KvElasticNet(name="enet", alpha=0.01).fit(X, y)


# the configurations every test must leave as they were: by category, by
# range with and without bounds, and by weights
CONFIGS = {
    "category": {"sex": {"feature": "sex", "protected": 1, "reference": 2}},
    "range": {"old": {"feature": "age", "protected": {"lower": 50, "upper": 70, "upper_inclusive": True},
                      "reference": {"lower": 18, "upper": 50, "lower_inclusive": True}}},
    "open range": {"young": {"feature": "age", "protected": {"upper": 30}, "reference": {"lower": 30}}},
    "weights": {"soft": {"by_weights": True, "protected": "w_p", "reference": "w_r"}},
}


@pytest.fixture(params=list(CONFIGS))
def config(request):
    """A configuration and a deep copy to compare it with afterwards."""
    c = CONFIGS[request.param]
    return copy.deepcopy(c), copy.deepcopy(c)


@pytest.fixture
def suite(mlflow_home):
    """Builds a test suite over a dataset and a model, in a fresh tracking store."""
    return lambda ds, model: tarsic.TestSuite(dataset=ds, model=model, name="fairness-tests")


def recorded(config, ds, split="test"):
    """What a result records of `config`: a copy with the bounds an open range took on the split."""
    out = copy.deepcopy(config)
    data = ds.get_protected_data(split)
    for entry in out.values():
        for side in ("protected", "reference"):
            bound = entry.get(side)
            if isinstance(bound, dict):
                column = data[entry["feature"]]
                bound.setdefault("lower", column.min() - 1e-07)
                bound.setdefault("upper", column.max() + 1e-07)
    return out
