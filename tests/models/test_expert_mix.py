"""The mixture of experts: what the expert-mix interpreter reads (experts,
gates and centroids keyed "0".."k-1") and a prediction that is the
gate-weighted mixture."""
import numpy as np
import pytest
from sklearn.cluster import KMeans

from tarsic.models import KvExpertMixClassifier, KvExpertMixRegressor, KvXGBClassifier, KvXGBRegressor


pytestmark = pytest.mark.usefixtures("few_threads")


@pytest.fixture
def xy():
    rng = np.random.RandomState(0)
    centres = np.array([[-3.0, 0.0], [3.0, 0.0], [0.0, 4.0]])
    X = np.vstack([c + rng.normal(scale=0.6, size=(150, 2)) for c in centres])
    y = np.concatenate([X[:150, 1], -X[150:300, 1], X[300:, 0]]) + rng.normal(scale=0.05, size=450)
    return X, y


def mixture(model, X, classifier=False):
    G = np.column_stack([g.predict_proba(X)[:, -1] for g in model.pr_estimators_.values()])
    G = G / G.sum(axis=1, keepdims=True)
    out = [e.predict_proba(X)[:, 1] if classifier else e.predict(X) for e in model.estimators_.values()]
    return (G * np.column_stack(out)).sum(axis=1)


def test_layout_the_interpreter_reads(xy):
    X, y = xy
    model = KvExpertMixRegressor(n_clusters=3, n_estimators=30).fit(X, y)
    assert list(model.estimators_) == ["0", "1", "2"] == list(model.pr_estimators_)
    assert type(model.get_params()["n_clusters"]) is int
    assert model.centroids.shape == (3, 2)
    ref = KMeans(3, n_init=10, random_state=0).fit(X).cluster_centers_
    np.testing.assert_allclose(np.sort(model.centroids, axis=0), np.sort(ref, axis=0), atol=1e-6)
    for e in model.estimators_.values():
        assert isinstance(e, KvXGBRegressor) and e.estimator.max_depth == 2 and hasattr(e, "interpret")
    np.testing.assert_allclose(model.predict(X), mixture(model, X), rtol=1e-6, atol=1e-6)
    assert model.score(X, y) > 0.9


def test_classifier_mixes_probabilities(xy):
    X, y = xy
    labels = (y > 0).astype(int)
    model = KvExpertMixClassifier(n_clusters=2, n_estimators=20).fit(X, labels)
    assert all(isinstance(e, KvXGBClassifier) for e in model.estimators_.values())
    np.testing.assert_allclose(model.predict_proba(X)[:, 1], mixture(model, X, True), rtol=1e-6, atol=1e-7)
    assert model.score(X, labels) > 0.8


def test_single_cluster_has_a_constant_gate(xy):
    X, y = xy
    model = KvExpertMixRegressor(n_clusters=1, n_estimators=20).fit(X, y)
    np.testing.assert_array_equal(model.pr_estimators_["0"].predict_proba(X[:3]), [[0, 1]] * 3)
    np.testing.assert_allclose(model.predict(X), model.estimators_["0"].predict(X), rtol=1e-6)


def test_each_expert_sees_every_row_weighted_by_its_gate(xy):
    X, y = xy
    w = np.linspace(0.5, 2, len(X))
    model = KvExpertMixRegressor(n_clusters=2, n_estimators=10).fit(X, y, sample_weight=w)
    gate = model.pr_estimators_["1"].predict_proba(X)[:, -1]
    ref = KvXGBRegressor(n_estimators=10, max_depth=2, learning_rate=0.1, random_state=0).fit(X, y, gate * w)
    np.testing.assert_allclose(model.estimators_["1"].predict(X), ref.predict(X), rtol=1e-5, atol=1e-5)
