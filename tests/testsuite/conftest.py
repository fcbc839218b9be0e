"""Fixtures shared by the suite's diagnose, explain and interpret tests."""
import pytest


@pytest.fixture
def boosting_pools(monkeypatch):
    """with boosting_pools() as seen: scikit-learn's histogram boosting models made inside record,
    at each fit and predict, the sizes of the OpenMP pools then ([("fit", {threads}), ...]); the
    pools' sizes are the same after as before."""
    import contextlib

    import sklearn.ensemble
    from threadpoolctl import ThreadpoolController

    def pool():
        return {lib.num_threads for lib in ThreadpoolController().select(user_api="openmp").lib_controllers}

    if not pool():
        pytest.skip("no OpenMP library loaded")

    @contextlib.contextmanager
    def recording():
        seen = []

        class Recording(sklearn.ensemble.HistGradientBoostingRegressor):
            def fit(self, X, y, **kwargs):
                seen.append(("fit", pool()))
                return super().fit(X, y, **kwargs)

            def predict(self, X):
                seen.append(("predict", pool()))
                return super().predict(X)

        before = pool()
        with monkeypatch.context() as patch:
            patch.setattr(sklearn.ensemble, "HistGradientBoostingRegressor", Recording)
            yield seen
        assert pool() == before
    return recording
