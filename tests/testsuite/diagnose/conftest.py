"""Small datasets and models for the engine tests: a real dataset with its split, and a
stand-in dataset whose splits and feature types a test sets freely."""
import uuid

import numpy as np
import pandas as pd
import pytest
from threadpoolctl import threadpool_limits

import tarsic
from tarsic.models import KvElasticNet, KvLogisticRegression


@pytest.fixture(autouse=True)
def few_threads():
    # the quantile and cluster models fight for busy cores otherwise
    with threadpool_limits(2):
        yield


def regression_frame(n=800, seed=0):
    rng = np.random.RandomState(seed)
    frame = pd.DataFrame({"x1": rng.normal(size=n), "x2": rng.uniform(-2, 2, size=n),
                          "cat": rng.choice([0, 1, 2], size=n)})
    # the documented weak region: much more noise where x2 > 1
    noise = np.where(frame["x2"] > 1, 3.0, 0.3) * rng.normal(size=n)
    frame["w"] = rng.uniform(0.5, 2.0, size=n)
    frame["y"] = 3 * frame["x1"] + 0.5 * frame["cat"] + noise
    return frame


def classification_frame(n=800, seed=1):
    rng = np.random.RandomState(seed)
    frame = pd.DataFrame({"x1": rng.normal(size=n), "x2": rng.normal(size=n),
                          "cat": rng.choice([0, 1, 2], size=n)})
    logit = 2.5 * frame["x1"] - 0.5 * frame["x2"] + 0.3 * frame["cat"]
    frame["w"] = rng.uniform(0.5, 2.0, size=n)
    frame["y"] = (rng.uniform(size=n) < 1 / (1 + np.exp(-logit))).astype(int)
    return frame


def dataset_of(frame, weighted=False):
    ds = tarsic.DataSet(name="toy-" + uuid.uuid4().hex[:6])
    ds.load_dataframe(frame)
    ds.set_target("y")
    if weighted:
        ds.set_sample_weight("w")
    else:
        ds.set_inactive_features(["w"])
    ds.set_feature_type("cat", "categorical")
    ds.set_random_split(test_ratio=0.4, random_state=0)
    return ds


def fitted(model, ds):
    X, y, _ = ds.get_X_y_data(dataset="train")
    model.fit(X, y)
    return model


@pytest.fixture(scope="module")
def reg():
    ds = dataset_of(regression_frame())
    return ds, fitted(KvElasticNet(alpha=1e-4, name="enet"), ds)


@pytest.fixture(scope="module")
def reg_weighted():
    ds = dataset_of(regression_frame(), weighted=True)
    return ds, fitted(KvElasticNet(alpha=1e-4, name="enet"), ds)


@pytest.fixture(scope="module")
def clf():
    ds = dataset_of(classification_frame(), weighted=True)
    return ds, fitted(KvLogisticRegression(name="logit"), ds)


class Toy:
    """A stand-in dataset: named splits of (X, y, w) and the feature types a test wants."""

    def __init__(self, splits, feature_names, feature_types, name="toy"):
        self.splits, self.name = splits, name
        self.feature_names, self.feature_types = feature_names, feature_types

    def get_X_y_data(self, dataset="main"):
        X, y, w = self.splits[dataset]
        return X, y, w


class CountingModel:
    """A regressor that counts its predictions."""

    _estimator_type = "regressor"
    name = "counting"

    def __init__(self, coef):
        self.coef, self.calls = np.asarray(coef, dtype=float), 0

    def predict(self, X):
        self.calls += 1
        return np.asarray(X, dtype=float) @ self.coef

    def __sklearn_tags__(self):
        from sklearn.utils import Tags, TargetTags
        return Tags(estimator_type="regressor", target_tags=TargetTags(required=True))


def snapshot(ds, splits=("train", "test")):
    return {s: [None if a is None else np.array(a, copy=True) for a in ds.get_X_y_data(dataset=s)] for s in splits}


def unchanged(ds, before):
    for s, arrays in before.items():
        for a, b in zip(arrays, ds.get_X_y_data(dataset=s)):
            if a is None:
                assert b is None
            else:
                np.testing.assert_array_equal(a, np.asarray(b))


@pytest.fixture
def kit():
    """The stand-ins and checks above, for the test modules (conftest is not importable)."""
    import types
    return types.SimpleNamespace(Toy=Toy, CountingModel=CountingModel, snapshot=snapshot, unchanged=unchanged,
                                 regression_frame=regression_frame, classification_frame=classification_frame,
                                 dataset_of=dataset_of, fitted=fitted)
