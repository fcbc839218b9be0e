"""The split-tree interpreter: labels from the DOT export, the whole tree and one sample's path."""
import numpy as np
import pytest
from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor

import tarsic
from tarsic.models import KvSplitTreeClassifier, KvSplitTreeRegressor
from tarsic.testsuite.interpret.split_tree import InterpretSplitTree

T = InterpretSplitTree


class Data:
    name = "tree-data"

    def __init__(self, names=("a", "b", "c"), n=300, seed=0):
        rng = np.random.RandomState(seed)
        self.feature_names = list(names)
        self.X = rng.uniform(size=(n, len(names)))
        self.y = 3 * (self.X[:, 0] > 0.5) + self.X[:, 1] + 0.1 * rng.normal(size=n)

    def get_X_y_data(self, dataset):
        return (self.X[:200], self.y[:200], None) if dataset == "train" else (self.X[200:], self.y[200:], None)


class Model:
    name = "tree-model"

    def __init__(self, estimator):
        self.estimator = estimator

    def decision_path(self, X):
        assert X.dtype == np.float32 and X.shape[0] == 1
        return self.estimator.decision_path(X)


def walk(records):
    for r in records:
        yield r
        yield from walk(r.get("children", []))


@pytest.fixture(scope="module")
def data():
    return Data()


@pytest.mark.parametrize("kw", [{"max_depth": 3}, {"max_leaf_nodes": 4}, {"max_leaf_nodes": 7, "max_depth": 5}])
def test_every_node_shows_its_own_split(data, kw):
    tree = DecisionTreeRegressor(random_state=0, **kw).fit(data.X, data.y)
    records = list(walk(T._extract_tree_diagram(tree, feature_names=data.feature_names)))
    t = tree.tree_
    assert sorted(int(r["id"]) for r in records) == list(range(t.node_count))
    for r in records:
        k = int(r["id"])
        assert f"samples = {t.n_node_samples[k]}\n" in r["name"] and "lineStyle" not in r
        if t.children_left[k] == -1:
            assert "<=" not in r["name"] and "children" not in r
        else:
            assert r["name"].split("\n")[0].startswith(data.feature_names[t.feature[k]] + " <= ")
            assert [c["id"] for c in r["children"]] == [str(t.children_left[k]), str(t.children_right[k])]


def test_labels_are_unescaped_without_evaluation_and_keep_unicode():
    ds = Data(names=["x\\u00e9", "温度", "q\"uote"])
    tree = DecisionTreeRegressor(max_depth=2, random_state=0).fit(ds.X, ds.X[:, 1] + ds.X[:, 0])
    names = [r["name"] for r in walk(T._extract_tree_diagram(tree, ds.feature_names))]
    joined = "\n".join(names)
    assert "xé <=" in joined or "温度 <=" in joined
    assert "\\n" not in joined and "温度" in joined


def test_generic_names_root_leaf_and_classifier(data):
    clf = DecisionTreeClassifier(max_depth=1, random_state=0).fit(data.X, data.y > 2)
    root = T._extract_tree_diagram(clf)[0]
    assert root["name"].startswith("x[0] <= ") and "value = [" in root["name"]
    leaf = DecisionTreeRegressor(max_depth=1).fit(data.X, np.ones(len(data.X)))
    assert T._extract_tree_diagram(leaf, data.feature_names) == [
        {"name": leaf.tree_.node_count and T._extract_tree_diagram(leaf)[0]["name"], "id": "0"}]


def test_display_sets(data):
    tree = DecisionTreeRegressor(max_depth=3, random_state=0).fit(data.X, data.y)
    full = T._extract_tree_diagram(tree, data.feature_names, display_nodes=np.arange(tree.tree_.node_count))
    assert all(r["lineStyle"] == {"color": "yellow"} for r in walk(full))
    for nodes in ([], [1, 2]):
        assert list(T._extract_tree_diagram(tree, data.feature_names, display_nodes=nodes)[0]) == ["name", "id"]
    plain = T._extract_tree_diagram(tree, data.feature_names, display_nodes=[0, 1], highlight_color={})
    assert not any("lineStyle" in r for r in walk(plain)) and len(list(walk(plain))) == 5
    both = T._extract_tree_diagram([tree, tree], data.feature_names, display_nodes=[[0], None])
    assert len(both) == 2 and list(both[0]) == ["name", "id", "children", "lineStyle"]
    assert len(list(walk([both[1]]))) == tree.tree_.node_count and "lineStyle" not in both[1]
    assert T._extract_tree_diagram([], data.feature_names) == []


def test_global_and_local_results(data):
    tree = DecisionTreeRegressor(max_depth=3, random_state=0).fit(data.X[:200], data.y[:200])
    host = T(data, Model(tree))
    g = host.run_global_tree()
    assert (g.key, g.data, g.model, g.inputs) == ("interpret_tree_global", "tree-data", "tree-model", {})
    assert isinstance(g.options["grid"], dict) and g.value is None and g.table is None
    local = host.run_local_tree()
    assert local.key == "interpret_tree_local" and local.inputs == {"dataset": "test", "sample_index": 0}
    assert local.data is None and local.model is None and isinstance(local.options["grid"], dict)
    X = data.X[200:]
    path = set(tree.decision_path(X[[-1]].astype(np.float32)).indices)
    last = host.run_local_tree(sample_index=-1)
    diagram = T._extract_tree_diagram(tree, data.feature_names, display_nodes=sorted(path))
    assert last.options["series"] == T._visualize_local_tree(Model(tree), data.feature_names, sorted(path))["series"]
    records = list(walk(diagram))
    assert {int(r["id"]) for r in records if "lineStyle" in r} == path
    for r in records:
        if int(r["id"]) not in path:
            assert list(r) == ["name", "id"]
    leaves = tree.apply(X.astype(np.float32))
    i, j = np.flatnonzero(leaves == leaves[0])[:2] if (leaves == leaves[0]).sum() > 1 else (0, 0)
    assert host.run_local_tree(sample_index=int(i)).options["series"] == \
        host.run_local_tree(sample_index=int(j)).options["series"]


@pytest.mark.parametrize("kw, name", [({"dataset": None}, "dataset"), ({"sample_index": True}, "sample_index"),
                                      ({"sample_index": np.int64(1)}, "sample_index")])
def test_local_tree_refusals(data, kw, name):
    host = T(data, Model(DecisionTreeRegressor(max_depth=2).fit(data.X, data.y)))
    with pytest.raises(TypeError, match=f"Argument '{name}'"):
        host.run_local_tree(**kw)
    with pytest.raises(IndexError):
        host.run_local_tree(sample_index=100)


@pytest.mark.parametrize("cls", [KvSplitTreeRegressor, KvSplitTreeClassifier])
def test_front_requests_on_split_tree_models(cls):
    ds = tarsic.DataSet()
    ds.load("SimuCredit")
    ds.set_random_split()
    X, y, _ = ds.get_X_y_data(dataset="train")
    model = cls(max_depth=3).fit(X, y)
    ts = tarsic.TestSuite(dataset=ds, model=model, name="tree-e2e")
    g = ts.interpret_global_tree()
    assert g.key == "interpret_tree_global" and len(list(walk(g.options["series"][0]["data"]))) >= 1
    assert ts.interpret_local_tree(sample_index=2).key == "interpret_tree_local"
    g.plot()
    with pytest.raises(tarsic.exceptions.ModelNotSupported, match="interpret_fi is not supported"):
        ts.interpret_fi()
