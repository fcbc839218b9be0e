"""The expert-mix interpreter: fan-out over the experts, effects side by side and gate-averaged, gate weights,
clusters."""
import numpy as np
import pytest

import tarsic
from tarsic.models import KvExpertMixRegressor, KvXGBRegressor
from tarsic.testsuite.interpret.expert_mix import InterpretExpertMixFANOVA


class Data:
    name = "mix-data"
    feature_names = ["a", "b", "c"]
    feature_types = ["numerical", "numerical", "categorical"]
    n_features = 3

    def __init__(self):
        rng = np.random.RandomState(0)
        self.X = np.column_stack([rng.uniform(-1, 1, 900), rng.uniform(-1, 1, 900), rng.randint(0, 3, 900)])
        self.train_x = self.X[:600]
        self.y = 2 * self.X[:, 0] + self.X[:, 0] * self.X[:, 1] + 0.5 * self.X[:, 2] + 0.05 * rng.normal(size=900)

    def get_X_y_data(self, dataset):
        return (self.X[:600], self.y[:600], None) if dataset == "train" else (self.X[600:], self.y[600:], None)


class Gate:
    def __init__(self, fn):
        self.fn, self.calls = fn, 0

    def predict_proba(self, X):
        self.calls += 1
        p = np.clip(self.fn(X), 0, 1)
        return np.column_stack([1 - p, p])


class Mix:
    name = "mix"

    def __init__(self, experts, gates, centroids=None):
        self.estimators_ = experts
        self.pr_estimators_ = gates
        self.centroids = centroids


@pytest.fixture(scope="module")
def data():
    return Data()


@pytest.fixture(scope="module")
def experts(data):
    out = {}
    for k, depth in enumerate((1, 2, 2)):
        out[str(k)] = KvXGBRegressor(max_depth=depth, n_estimators=30, n_jobs=1, random_state=k).fit(
            data.X[:600], data.y[:600])
    return out


def test_interpreters_built_once_and_fan_out_in_expert_order(data, experts):
    gates = {k: Gate(lambda X: np.full(len(X), 0.5)) for k in experts}
    host = InterpretExpertMixFANOVA(data, Mix(experts, gates))
    private = host._InterpretExpertMixFANOVA__interpreter
    assert list(private) == ["0", "1", "2"]
    r = host.run_fi()
    assert r.key == "interpret_fi" and r.inputs == {"dataset": "test"} and r.data == "mix-data"
    assert list(r.value) == list(r.table) == list(r.options) == ["0", "1", "2"]
    assert list(r.value["1"]) == ["Name", "Score"]
    p = host.run_pointwise_fi(sample_index=3, centered=0)
    assert list(p.inputs) == ["centered", "dataset", "sample_index"] and p.inputs["centered"] == 0
    assert host.run_ei().key == "interpret_ei" and host.run_pointwise_ei().key == "interpret_pointwise_ei"
    for call, name in ((lambda: host.run_fi(dataset=None), "dataset"),
                       (lambda: host.run_pointwise_ei(sample_index=True), "sample_index"),
                       (lambda: host.run_pointwise_ei(dataset=1, sample_index=np.int64(0)), "dataset")):
        with pytest.raises(TypeError, match=f"Argument '{name}'"):
            call()
    empty = InterpretExpertMixFANOVA(data, Mix({}, {}))
    assert empty.run_fi().value == {} and empty.run_fi().options == {}


def test_effects_per_expert_and_the_combined_chart(data, experts):
    host = InterpretExpertMixFANOVA(data, Mix(experts, {}))
    one = host.run_effects("a", grid_size=7)
    assert one.key == "interpret_effects" and list(one.options) == ["0", "1", "2", "all"]
    assert list(one.inputs) == ["dataset", "features", "grid_size"]
    assert len(one.value["0"]["Value"]) == 7
    assert host.run_effects(["a", None], grid_size=7).value["0"]["Effect"].tolist() == \
        one.value["0"]["Effect"].tolist()
    assert one.options["all"]["title"]["text"] == "a"
    pair = host.run_effects(("b", "a"), grid_size=4)
    # the depth-one expert holds no pair
    assert pair.value["0"] is None and pair.options["1"] is not None and "all" not in pair.options
    with pytest.raises(ValueError, match=r"^This effect does not exist\.$"):
        host.run_effects(["a", "a"])
    with pytest.raises(ValueError, match="Argument 'features': feature 'zz' is not a feature"):
        host.run_effects("zz")
    with pytest.raises(TypeError, match="'grid_size'"):
        host.run_effects("a", grid_size=2.0)


def test_one_expert_average_reproduces_its_effect_and_zero_gates_give_nan(data, experts):
    gate = Gate(lambda X: 0.3 + 0.2 * X[:, 0])
    host = InterpretExpertMixFANOVA(data, Mix({"0": experts["1"]}, {"0": gate}))
    avg = host.run_effects_expert_mix_average("a", grid_size=6, sample_size=50)
    own = host.run_effects("a", grid_size=6)
    np.testing.assert_allclose(avg.value["Effect"], own.value["0"]["Effect"], atol=1e-12)
    assert gate.calls == 6 and list(avg.table.columns) == ["Value", "Effect"]
    pair = host.run_effects_expert_mix_average(("b", "a"), grid_size=3, sample_size=50)
    np.testing.assert_allclose(pair.value["Effect"], own_pair := host.run_effects(["a", "b"], grid_size=3)
                               .value["0"]["Effect"], atol=1e-12)
    assert pair.table.index.name == "a" and pair.table.shape == own_pair.shape
    dead = InterpretExpertMixFANOVA(data, Mix({"0": experts["1"]}, {"0": Gate(lambda X: np.zeros(len(X)))}))
    assert np.isnan(dead.run_effects_expert_mix_average("a", grid_size=3).value["Effect"]).all()


def test_average_weights_missing_experts_as_zero_and_seeds_the_draw(data, experts):
    gates = {"0": Gate(lambda X: np.full(len(X), 0.25)), "1": Gate(lambda X: np.full(len(X), 0.75))}
    host = InterpretExpertMixFANOVA(data, Mix({"0": experts["0"], "1": experts["1"]}, gates))
    pair = host.run_effects_expert_mix_average(["a", "b"], grid_size=3, sample_size=10, random_state=4)
    own = host.run_effects(["a", "b"], grid_size=3).value["1"]["Effect"]
    np.testing.assert_allclose(pair.value["Effect"], 0.75 * own, atol=1e-12)
    state = np.random.get_state()[1].copy()
    host.run_effects_expert_mix_average("a", grid_size=2, sample_size=300)  # all 300 rows: no draw
    assert (np.random.get_state()[1] == state).all()
    with pytest.raises(ValueError, match="does not exist"):
        host.run_effects_expert_mix_average(["a", "a"])
    with pytest.raises(TypeError, match="'sample_size'"):
        host.run_effects_expert_mix_average("a", sample_size=None)


class LaidOut:
    """A gate whose probabilities come in a given memory layout."""

    def __init__(self, fn, layout):
        self.fn, self.layout = fn, layout

    def predict_proba(self, X):
        p = np.clip(self.fn(X), 0, 1)
        return self.layout(np.column_stack([1 - p, p]))


@pytest.mark.parametrize("layout, rtol", [
    (np.ascontiguousarray, 1e-12),
    (np.asfortranarray, 1e-12),                            # a binary classifier's transposed stack
    (lambda P: np.repeat(P, 2, axis=1)[:, 1::2], 1e-12),   # a strided view
    (lambda P: P.astype(np.float32), 1e-6),
    (lambda P: P.tolist(), 1e-12),
    (lambda P: P[:, 1], 1e-12),                            # one column only
], ids=["C", "F", "strided", "float32", "list", "1-D"])
def test_average_reads_the_last_probability_column_of_any_layout(data, experts, layout, rtol):
    fns = (lambda X: 0.2 + 0.3 * (X[:, 0] > 0), lambda X: 0.6 - 0.2 * X[:, 1] ** 2)
    gates = {"0": LaidOut(fns[0], layout), "1": LaidOut(fns[1], layout)}
    host = InterpretExpertMixFANOVA(data, Mix({"0": experts["1"], "1": experts["2"]}, gates))
    got = host.run_effects_expert_mix_average(("a", "b"), grid_size=3, sample_size=300).value["Effect"]
    # the rule by hand: each row's probabilities normalised, their column means weighting the effects
    own = host.run_effects(["a", "b"], grid_size=3).value
    grid, XX = own["1"]["Value"], data.X[600:].copy()
    want = np.zeros((3, 3))
    for i, va in enumerate(grid[0]):
        for j, vb in enumerate(grid[1]):
            XX[:, 0], XX[:, 1] = va, vb
            P = np.column_stack([np.clip(f(XX), 0, 1) for f in fns])
            w = (P / P.sum(axis=1, keepdims=True)).mean(axis=0)
            want[i, j] = np.average([own[k]["Effect"][i, j] for k in ("0", "1")], weights=w)
    np.testing.assert_allclose(got, want, rtol=rtol)


def test_local_weights_and_cluster_records(data, experts):
    gates = {"0": Gate(lambda X: np.full(len(X), 0.2)), "1": Gate(lambda X: np.full(len(X), 0.6))}
    centroids = np.array([[0.5, 0.0, 1.0], [-0.5, 0.0, 1.0]])
    host = InterpretExpertMixFANOVA(data, Mix({"0": experts["0"], "1": experts["1"]}, gates, centroids))
    w = host.run_local_expert_mix_weights(sample_index=-1)
    np.testing.assert_allclose(w.value["weight"], [0.25, 0.75])
    assert list(w.value) == ["name", "weight", "feature_name", "feature_value"]
    assert w.options["title"]["text"] == "Weights for test Data with Index -1"
    np.testing.assert_array_equal(w.value["feature_value"], data.X[-1])
    c = host.run_cluster_analysis()
    X = data.X[600:]
    label = np.argmin(((X[:, None, :] - centroids[None]) ** 2).sum(-1), axis=1)
    assert list(c.value) == [0, 1] and c.key == "interpret_cluster_analysis"
    info = c.value[1]["data_info"]
    assert list(info) == ["dataset1", "dataset2", "sample_idx1", "sample_idx2", "name1", "name2"]
    assert info["sample_idx1"] == np.flatnonzero(label == 1).tolist() and info["name1"] == "Cluster 1"
    assert c.value[0]["size"] + c.value[1]["size"] == len(X)
    assert c.value[0]["percentage"] == pytest.approx((label == 0).mean())


def test_front_on_a_real_expert_mix():
    ds = tarsic.DataSet()
    ds.load("BikeSharing")
    ds.set_random_split()
    X, y, _ = ds.get_X_y_data(dataset="train")
    model = KvExpertMixRegressor(n_clusters=3, n_estimators=15).fit(X[:2000], y[:2000])
    ts = tarsic.TestSuite(dataset=ds, model=model, name="mix-e2e")
    assert list(ts.interpret_fi().value) == ["0", "1", "2"]
    assert "all" in ts.interpret_effects(features="hr").options
    r = ts.interpret_effects_expert_mix_average(features="hr", grid_size=5, sample_size=200)
    ts.register("avg", r)
    ts.register("w", ts.interpret_local_expert_mix_weights())
    cluster = ts.interpret_expert_mix_cluster_analysis()
    # the analysis keys its clusters by integers, which the registry's JSON encoding refuses
    with pytest.raises(TypeError):
        ts.register("clusters", cluster)
