"""GLM trees, single and boosted: real fits, and the node layout the
linear-tree extractor reads."""
import numpy as np
import pytest

from tarsic.models import (KvGLMTreeBoostClassifier, KvGLMTreeBoostRegressor, KvGLMTreeClassifier,
                           KvGLMTreeRegressor)
from tarsic.models.wrappers.builtin.effects_base import FANOVATreeInterpretBase


pytestmark = pytest.mark.usefixtures("few_threads")


@pytest.fixture
def xy():
    rng = np.random.RandomState(0)
    X = rng.uniform(-2, 2, size=(1500, 3))
    # the slope of b changes with the side of a: a line per leaf, split on a
    y = np.where(X[:, 0] > 0, 2 * X[:, 1], -X[:, 1]) + 0.3 * X[:, 2] + rng.normal(scale=0.1, size=1500)
    return X, y


def walk(tree, X):
    """The prediction of a node dictionary, read as the extractor reads it."""
    nodes = list(tree.values())
    out = np.empty(len(X))
    for i, x in enumerate(X):
        node = nodes[0]
        while not node["is_leaf"]:
            nid = node["left_child_id"] if x[node["feature"]] <= node["threshold"] else node["right_child_id"]
            node = nodes[nid - 1]
        est = node["estimator"]
        out[i] = np.ravel(est.coef_) @ x + float(np.ravel(est.intercept_)[0])
    return out


def check_layout(tree, p):
    assert list(tree) == list(range(1, len(tree) + 1))
    for node in tree.values():
        if node["is_leaf"]:
            assert set(node) == {"is_leaf", "estimator"}
            assert np.ravel(node["estimator"].coef_).shape == (p,)
        else:
            assert set(node) == {"is_leaf", "feature", "threshold", "left_child_id", "right_child_id"}
            assert 1 < node["left_child_id"] <= len(tree) and 1 < node["right_child_id"] <= len(tree)


def test_tree_splits_where_the_slope_changes(xy):
    X, y = xy
    model = KvGLMTreeRegressor(max_depth=1).fit(X, y)
    check_layout(model.tree_, 3)
    root = model.tree_[1]
    assert not root["is_leaf"] and root["feature"] == 0 and abs(root["threshold"]) < 0.2
    left, right = model.tree_[root["left_child_id"]], model.tree_[root["right_child_id"]]
    assert left["estimator"].coef_[1] == pytest.approx(-1, abs=0.1)
    assert right["estimator"].coef_[1] == pytest.approx(2, abs=0.1)
    np.testing.assert_allclose(walk(model.tree_, X), model.predict(X), atol=1e-10)
    assert model.score(X, y) > 0.95
    assert isinstance(model, FANOVATreeInterpretBase)


def test_boosted_layout_and_sum(xy):
    X, y = xy
    model = KvGLMTreeBoostRegressor(n_estimators=20, learning_rate=0.2).fit(X, y)
    assert len(model.estimators_) == 20 and model.learning_rates_ == [1.0] + [0.2] * 19
    total = sum(r * walk(t.tree_, X) for t, r in zip(model.estimators_, model.learning_rates_))
    np.testing.assert_allclose(total, model.predict(X), atol=1e-9)
    for t in model.estimators_:
        check_layout(t.tree_, 3)
        assert len(t.tree_) in (1, 3)
    assert model.score(X, y) > 0.95


@pytest.mark.parametrize("cls", [KvGLMTreeClassifier, KvGLMTreeBoostClassifier])
def test_classifiers_work_on_the_log_odds(cls, xy):
    X, y = xy
    labels = np.where(y > 0, "yes", "no")
    model = cls().fit(X, labels)
    np.testing.assert_array_equal(model.classes_, ["no", "yes"])
    p = model.predict_proba(X)[:, 1]
    np.testing.assert_allclose(model.decision_function(X), np.log(p / (1 - p)), rtol=1e-6, atol=1e-8)
    assert (model.predict(X) == labels).mean() > 0.9
    trees = [model] if cls is KvGLMTreeClassifier else model.estimators_
    rates = [1.0] if cls is KvGLMTreeClassifier else model.learning_rates_
    tree = lambda t: t.tree_
    total = sum(r * walk(tree(t), X) for t, r in zip(trees, rates))
    np.testing.assert_allclose(total, model.decision_function(X), atol=1e-9)


def test_depth_zero_and_tiny_leaves(xy):
    X, y = xy
    flat = KvGLMTreeRegressor(max_depth=0).fit(X, y)
    assert len(flat.tree_) == 1
    few = KvGLMTreeRegressor(min_samples_leaf=1000).fit(X, y)  # no split can keep two such leaves
    assert len(few.tree_) == 1


def test_weights_move_the_fit(xy):
    X, y = xy
    w = np.where(X[:, 0] > 0, 1.0, 0.0)
    model = KvGLMTreeRegressor(max_depth=0, reg_lambda=0.0).fit(X, y, sample_weight=w)
    assert model.tree_[1]["estimator"].coef_[1] == pytest.approx(2, abs=0.05)
