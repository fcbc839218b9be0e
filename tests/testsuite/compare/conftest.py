"""Small datasets and several fast models for the comparisons."""
import uuid

import numpy as np
import pandas as pd
import pytest
from threadpoolctl import threadpool_limits

import tarsic
from tarsic.models import KvElasticNet, KvLogisticRegression
from tarsic.utils.constants import CLASSIFICATION, REGRESSION


@pytest.fixture(autouse=True)
def few_threads():
    with threadpool_limits(2):
        yield


def frame(n=600, seed=0):
    rng = np.random.default_rng(seed)
    sex = np.where(rng.random(n) < 0.4, 1, 2)
    x1 = rng.normal(size=n) - 0.5 * (sex == 1)
    x2 = rng.uniform(-2, 2, n)
    cat = rng.integers(0, 3, n)
    logit = 2.0 * x1 - 0.5 * x2 + 0.3 * cat
    y = (rng.random(n) < 1 / (1 + np.exp(-logit))).astype(int)
    noise = np.where(x2 > 1, 2.0, 0.3) * rng.normal(size=n)
    return pd.DataFrame({"x1": x1, "x2": x2, "cat": cat, "sex": sex, "y": y, "yr": 3 * x1 + 0.5 * cat + noise})


def make_dataset(task):
    ds = tarsic.DataSet(name=f"cmp-{task.lower()}-" + uuid.uuid4().hex[:6])
    ds.load_dataframe(frame().drop(columns=["yr" if task == CLASSIFICATION else "y"]))
    ds.set_target("y" if task == CLASSIFICATION else "yr")
    ds.set_task_type(task)
    ds.set_feature_type("cat", "categorical")
    ds.set_random_split(test_ratio=0.4, random_state=0)
    ds.set_protected_features(["sex"])
    return ds


def fit(model, ds):
    X, y, _ = ds.get_X_y_data(dataset="train")
    return model.fit(X, y)


@pytest.fixture(scope="module")
def clf():
    ds = make_dataset(CLASSIFICATION)
    return ds, [fit(KvLogisticRegression(name="lr-a"), ds), fit(KvLogisticRegression(C=0.01, name="lr-b"), ds)]


@pytest.fixture(scope="module")
def reg():
    ds = make_dataset(REGRESSION)
    return ds, [fit(KvElasticNet(alpha=1e-4, name="enet-a"), ds), fit(KvElasticNet(alpha=0.5, name="enet-b"), ds)]



