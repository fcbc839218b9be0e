import numpy as np
import pytest


class StubSearch:
    """Stands in for scikit-learn's search classes: one candidate per value list entry of the
    first parameter, scored by position, so the assembly can be checked on any search space."""

    made = []

    def __init__(self, estimator, param_grid=None, param_distributions=None, scoring=None, **kw):
        self.space = param_grid if param_grid is not None else param_distributions
        self.scoring, self.kw = scoring, kw
        StubSearch.made.append(self)

    def fit(self, X, y, sample_weight=None):
        n = 3
        params = [{k: (list(v)[i % len(v)] if hasattr(v, "__len__") and len(v) else None)
                   for k, v in self.space.items()} for i in range(n)]
        res = {"params": params, "mean_fit_time": np.full(n, 0.01)}
        for k in self.space:
            res["param_" + k] = np.ma.masked_array([p[k] for p in params], dtype=object)
        for j, m in enumerate(self.scoring):
            res["mean_test_" + m] = np.arange(n, dtype=float) * (j + 1)
            res["rank_test_" + m] = np.arange(n, 0, -1)
        self.cv_results_ = res
        return self


@pytest.fixture
def stub_search(monkeypatch):
    import sklearn.model_selection as ms
    StubSearch.made = []
    monkeypatch.setattr(ms, "GridSearchCV", StubSearch)
    monkeypatch.setattr(ms, "RandomizedSearchCV", StubSearch)
    return StubSearch


@pytest.fixture
def spy(monkeypatch):
    """spy(module, name): the keyword arguments of every call of module.name, which still runs."""
    def install(module, name):
        calls = []
        real = getattr(module, name)

        def recording(**kw):
            calls.append(kw)
            return real(**kw)

        monkeypatch.setattr(module, name, recording)
        return calls
    return install


@pytest.fixture
def parallel_calls(spy):
    """The keyword arguments of every call of the parallel chart, the real chart still made."""
    import tarsic.models.tune.utils as utils
    return spy(utils, "visualize_parallel_plot")


@pytest.fixture
def unfitted():
    """Whether a model object (its wrapped estimator) holds no fit."""
    return _unfitted


def _unfitted(model):
    from sklearn.exceptions import NotFittedError
    from sklearn.utils.validation import check_is_fitted
    try:
        check_is_fitted(model.estimator if hasattr(model, "estimator") else model)
    except NotFittedError:
        return True
    return False
