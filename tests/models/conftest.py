import uuid

import numpy as np
import pytest


class SplitData:
    """A small stand-in for the dataset: splits, stored predictions and roles."""

    def __init__(self, X, y, task_type="Regression", w=None, name="toy", test_rows=None,
                 prediction=None, proba=None, feature_names=None, feature_types=None):
        n = len(y)
        test_rows = test_rows if test_rows is not None else n // 4
        self.name = name
        self.task_type = task_type
        self.X, self.y = X, y
        self.w = np.ones(n) if w is None else w
        self.idx = {"main": np.arange(n), "train": np.arange(test_rows, n), "test": np.arange(test_rows)}
        self.prediction, self.proba = prediction, proba
        self.feature_names = feature_names or ["x%d" % j for j in range(X.shape[1])]
        self.feature_types = feature_types or ["numerical"] * X.shape[1]
        self.calls = []

    def get_data_list(self):
        return list(self.idx)

    def get_X_y_data(self, dataset="main"):
        self.calls.append(dataset)
        i = self.idx[dataset]
        return self.X[i], self.y[i], self.w[i]

    def get_prediction_data(self, dataset="main"):
        return self.prediction[self.idx[dataset]]

    def get_prediction_proba_data(self, dataset="main"):
        return self.proba[self.idx[dataset]]

    @property
    def train_x(self):
        return self.X[self.idx["train"]]


def make_regression(n=200, seed=0, **kw):
    rng = np.random.RandomState(seed)
    X = rng.normal(size=(n, 3))
    y = X @ np.array([1.0, -2.0, 0.5]) + rng.normal(scale=0.1, size=n)
    return SplitData(X, y, task_type="Regression", **kw)


def make_classification(n=200, seed=0, **kw):
    rng = np.random.RandomState(seed)
    X = rng.normal(size=(n, 3))
    y = (X[:, 0] - X[:, 1] + rng.normal(scale=0.5, size=n) > 0).astype(int)
    return SplitData(X, y, task_type="Classification", **kw)


@pytest.fixture
def reg_data():
    return make_regression()


@pytest.fixture
def cls_data():
    return make_classification()


@pytest.fixture
def unique():
    return lambda prefix="t": "%s-%s" % (prefix, uuid.uuid4().hex[:10])


@pytest.fixture
def few_threads(monkeypatch):
    """Kernels and the libraries they drive keep to two threads: the machine's cores are shared."""
    monkeypatch.setenv("TARSIC_NUM_THREADS", "2")
