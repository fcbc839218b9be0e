"""Neural trees: a real fit that starts from boosted GLM stumps, and the
network layout the soft-tree extractor reads and rebuilds exactly."""
import numpy as np
import pandas as pd
import pytest

from tarsic.models import KvGLMTreeBoostRegressor, KvNeuralTreeClassifier, KvNeuralTreeRegressor
from tarsic.models.wrappers.builtin.effects_base import FANOVATreeInterpretBase


pytestmark = pytest.mark.usefixtures("few_threads")


@pytest.fixture
def xy():
    rng = np.random.RandomState(0)
    X = rng.uniform(-2, 2, size=(1200, 3))
    y = np.where(X[:, 0] > 0, 2 * X[:, 1], -X[:, 1]) + 0.3 * X[:, 2] + rng.normal(scale=0.1, size=1200)
    return X, y


def rebuild(model, X):
    """The sum the soft-tree extractor rebuilds from the network's arrays."""
    net = model.net_
    v = net.output_layer.weight.detach().cpu().numpy().ravel()
    W, b = net.w.detach().cpu().numpy(), net.b.detach().cpu().numpy()
    th = net.split_threshold.detach().cpu().numpy()
    out = np.zeros(len(X))
    for t, f in enumerate(model.split_feature_indice_list_):
        s = 1 / (1 + np.exp(-(X[:, f] - th[t]) / model.temperature))
        out += v[t] * ((1 - s) * (X @ W[:, 2 * t] + b[2 * t]) + s * (X @ W[:, 2 * t + 1] + b[2 * t + 1]))
    return out


def test_layout_and_exact_rebuild(xy):
    X, y = xy
    model = KvNeuralTreeRegressor(n_estimators=12).fit(X, y)
    T = 12
    net = model.net_
    assert net.output_layer.weight.numpy().shape == (1, T)
    assert net.w.numpy().shape == (3, 2 * T) and net.b.numpy().shape == (2 * T,)
    assert net.split_threshold.numpy().shape == (T,)
    assert len(model.split_feature_indice_list_) == T
    assert isinstance(model.estimator, KvGLMTreeBoostRegressor)
    for tree in model.estimator.estimators_:
        nodes = list(tree.tree_.values())
        assert len(nodes) == 3 and not nodes[0]["is_leaf"]
        assert (nodes[0]["left_child_id"], nodes[0]["right_child_id"]) == (2, 3)
    np.testing.assert_allclose(rebuild(model, X), model.predict(X), atol=1e-10)
    assert model.score(X, y) > 0.9 and model.n_epochs_ >= 1
    assert isinstance(model, FANOVATreeInterpretBase)


def test_fine_tuning_does_not_lose_to_its_start(xy):
    X, y = xy
    start = KvNeuralTreeRegressor(n_estimators=10, max_epochs=0).fit(X, y)
    tuned = KvNeuralTreeRegressor(n_estimators=10, max_epochs=30).fit(X, y)
    assert tuned.score(X, y) >= start.score(X, y) - 1e-3
    # without epochs the network is the softened ensemble it started from
    assert start.net_.output_layer.weight.numpy().ravel().tolist() == start.estimator.learning_rates_


def test_classifier_sum_is_the_log_odds(xy):
    X, y = xy
    model = KvNeuralTreeClassifier(n_estimators=10, max_epochs=10).fit(X, (y > 0).astype(int))
    np.testing.assert_allclose(rebuild(model, X), model.decision_function(X), atol=1e-10)
    assert model.score(X, (y > 0).astype(int)) > 0.85


def test_monotone_lists_by_name_and_position(xy):
    X, y = xy
    frame = pd.DataFrame(X, columns=["a", "b", "c"])
    model = KvNeuralTreeRegressor(n_estimators=3, max_epochs=1, mono_increasing_list=["c", 0],
                                  mono_decreasing_list=["c", "b"]).fit(frame, y)
    assert model.mono_increasing_list_index_ == [0, 2]  # a feature in both lists is increasing
    assert model.mono_decreasing_list_index_ == [1]


def test_stump_without_split_is_kept_exact():
    X = np.column_stack([np.ones(200), np.arange(200.0)])
    y = 3 * X[:, 1] + 1
    model = KvNeuralTreeRegressor(n_estimators=2, max_epochs=0, min_samples_leaf=150).fit(X, y)
    np.testing.assert_allclose(model.predict(X), model.estimator.predict(X), rtol=1e-6)
    for tree in model.estimator.estimators_:
        assert len(tree.tree_) == 3
