import numpy as np
import pytest
from scipy.stats.mstats import mquantiles

from tarsic.utils.constants import CATEGORICAL, NUMERICAL


class Splits:
    """The dataset members the explainers read: splits of one feature matrix, names, types, task."""

    def __init__(self, X, y=None, task_type="Regression", names=None, types=None, test_rows=None, name="toy"):
        n = len(X)
        self.name = name
        self.task_type = task_type
        self.X = np.asarray(X, dtype=float)
        self.y = np.zeros(n) if y is None else np.asarray(y)
        self.feature_names = list(names or ["x%d" % j for j in range(self.X.shape[1])])
        self.feature_types = list(types or [NUMERICAL] * self.X.shape[1])
        cut = n // 2 if test_rows is None else test_rows
        self.idx = {"main": np.arange(n), "test": np.arange(cut), "train": np.arange(cut, n)}
        self.prediction = self.proba = None

    def get_data_list(self):
        return list(self.idx)

    def get_X_y_data(self, dataset="main"):
        i = self.idx[dataset]
        return self.X[i], self.y[i], None

    def get_prediction_data(self, dataset="main"):
        return self.prediction[self.idx[dataset]]

    def get_prediction_proba_data(self, dataset="main"):
        p = self.proba[self.idx[dataset]]
        return np.column_stack([1 - p, p])


@pytest.fixture
def splits():
    return Splits


@pytest.fixture
def types():
    return NUMERICAL, CATEGORICAL


def regression_data(n=400, p=3, seed=0, coef=None, noise=0.1, **kw):
    rng = np.random.RandomState(seed)
    X = rng.normal(size=(n, p))
    coef = np.arange(1, p + 1, dtype=float) if coef is None else np.asarray(coef, dtype=float)
    y = X @ coef + noise * rng.normal(size=n)
    return Splits(X, y, **kw)


def classification_data(n=400, p=3, seed=0, **kw):
    rng = np.random.RandomState(seed)
    X = rng.normal(size=(n, p))
    y = (X[:, 0] - X[:, 1] + 0.5 * rng.normal(size=n) > 0).astype(int)
    return Splits(X, y, task_type="Classification", **kw)


@pytest.fixture
def reg():
    return regression_data


@pytest.fixture
def cls():
    return classification_data


class Counting:
    """A regressor whose calls are counted: shows that refusals come before any prediction."""

    def __init__(self, func):
        self.func, self.calls, self.name, self.most_rows = func, 0, "counting", 0

    def predict(self, X):
        self.calls += 1
        self.most_rows = max(self.most_rows, len(X))
        return self.func(np.asarray(X, dtype=float))


@pytest.fixture
def counting():
    return Counting


def _mquantile_grids(X, columns, percentiles, resolution, categorical=()):
    """The evenly spaced grids between scipy's mquantiles of each numerical column with at least
    as many distinct values as the resolution: scikit-learn took their ends from mquantiles up
    to 1.9 and from numpy's linear quantiles since 1.10, so it is handed the grid to compare on."""
    grids = {}
    for c in columns:
        if c not in categorical and len(np.unique(X[:, c])) >= resolution:
            lo, hi = mquantiles(X[:, c], prob=percentiles)
            grids[c] = np.linspace(lo, hi, resolution)
    return grids


@pytest.fixture
def mquantile_grids():
    return _mquantile_grids
