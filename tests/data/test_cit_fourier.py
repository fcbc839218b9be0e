"""The conditional-independence feature selector: its tests, its search and its result."""
import math
import sys
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

from tarsic.data.feature_selection import cit_fourier as module
from tarsic.data.feature_selection.cit_fourier import FeatureSelectCitFourier as F

sys.path.insert(0, str(Path(__file__).parent))
import cit_reference as ref  # noqa: E402


def close(a, b, rtol=1e-8):
    return math.isclose(float(a), float(b), rel_tol=rtol, abs_tol=1e-12)


# ---------------------------------------------------------------- features

def test_normalize():
    x = np.array([[1.0, 5.0], [2.0, 5.0], [4.0, 5.0]])
    keep = x.copy()
    out = F.normalize(x)
    np.testing.assert_array_equal(x, keep)
    np.testing.assert_allclose(out[:, 0], ref.normalize(x)[:, 0], rtol=1e-14)
    assert (out[:, 1] == 0).all()
    with pytest.raises(ValueError, match="^normalize needs a two-dimensional array .*got 1 dimension"):
        F.normalize(np.arange(3.0))


def test_random_fourier_features():
    x = np.random.default_rng(1).normal(size=(40, 3))
    a = F.random_fourier_features(x, n_fourier=7, sigma=0.7, random_state=3)
    assert a.shape == (40, 7) and np.abs(a).max() <= math.sqrt(2)
    np.testing.assert_allclose(a, ref.random_fourier_features(x, 7, 0.7, 3), rtol=1e-12)
    np.testing.assert_array_equal(F.random_fourier_features(x, 7, 0, 3), F.random_fourier_features(x, 7, 1, 3))
    assert not np.array_equal(F.random_fourier_features(x, 7), F.random_fourier_features(x, 7))  # unseeded
    with pytest.raises(ValueError, match="two-dimensional"):
        F.random_fourier_features(np.arange(4.0))


# ---------------------------------------------------------------- the unconditional test

@pytest.mark.parametrize("x, y", [
    (np.ones(30), np.arange(30.0)),
    (np.arange(30.0), np.full(30, 2.0)),
    (np.r_[np.nan, np.arange(29.0)], np.arange(30.0)),
    (np.arange(30.0), np.r_[np.inf, np.arange(29.0)]),
])
def test_rit_degenerate_is_exactly_one_zero(x, y):
    p, s = F.rit(x, y)
    assert (p, s) == (1, 0) and type(p) is int and type(s) is int


def test_rit_agrees_with_the_transcription():
    rng = np.random.default_rng(0)
    x = rng.normal(size=700)
    y = np.sin(x) + rng.normal(size=700)
    p, s = F.rit(x, y, n_fourier2=4, random_state=2)
    pr, sr = ref.rit(x, y, n_fourier2=4, random_state=2)
    assert close(s, sr) and close(p, pr)
    assert F.rit(x.reshape(-1, 1), y, n_fourier2=4, random_state=2) == (p, s)


def test_widths_from_the_leading_rows(monkeypatch):
    seen = []
    orig = F.random_fourier_features

    def spy(x, n_fourier=25, sigma=1, random_state=None):
        seen.append((x.shape[1], n_fourier, sigma))
        return orig(x, n_fourier=n_fourier, sigma=sigma, random_state=random_state)

    rng = np.random.default_rng(4)
    x, y = rng.normal(size=900), rng.normal(size=900)
    monkeypatch.setattr(F, "random_fourier_features", staticmethod(spy))
    F.rit(x, y)
    first = list(seen)
    seen.clear()
    tail = rng.permutation(np.arange(500, 900))
    order = np.r_[np.arange(500), tail]
    F.rit(x[order], y[order])
    assert [s[2] for s in seen] == pytest.approx([s[2] for s in first], rel=1e-12)
    assert [s[1] for s in first] == [5, 5]
    seen.clear()
    two = np.r_[np.zeros(400), np.ones(500)]  # most leading pairs at distance 0
    F.rit(two, y)
    assert seen[0][2] == 0.0


# ---------------------------------------------------------------- p-values (within [0, 1])

@pytest.mark.parametrize("lpb4, expected", [
    (lambda w, s: -0.5, 1.0),                 # an approximation below 0: p clipped to 1
    (lambda w, s: 2.0, 0),                    # above 1: p clipped to 0
    (lambda w, s: float("nan"), "hbe"),       # NaN falls back to hbe
    (lambda w, s: (_ for _ in ()).throw(RuntimeError("x")), "hbe"),
])
def test_p_value_fallback_and_clip(monkeypatch, lpb4, expected):
    monkeypatch.setattr(module, "lpb4", lpb4)
    monkeypatch.setattr(module, "hbe", lambda w, s: 0.75)
    rng = np.random.default_rng(5)
    x, y = rng.normal(size=50), rng.normal(size=50)
    p, _ = F.rit(x, y)
    assert p == (0.25 if expected == "hbe" else expected)
    p2, _ = F.cit_fourier(x, y, rng.normal(size=(50, 2)))
    assert p2 == p


# ---------------------------------------------------------------- the conditional test

def test_cit_fourier_agrees_with_the_transcription():
    rng = np.random.default_rng(3)
    z = rng.normal(size=(800, 4))
    x = z[:, :1] + rng.normal(size=(800, 1))
    y = z.sum(axis=1) + rng.normal(size=800)
    p, s = F.cit_fourier(x, y, z, n_fourier=20, n_fourier2=4, random_state=1)
    pr, sr = ref.cit_fourier(x, y, z, n_fourier=20, n_fourier2=4, random_state=1)
    assert close(s, sr) and close(p, pr)
    assert F.cit_fourier(x.ravel(), y, z, 20, 4, 1) == (p, s)
    # a constant conditioning column is dropped first
    with_const = np.column_stack([z[:, :2], np.full(800, 3.0), z[:, 2:]])
    assert F.cit_fourier(x, y, with_const, 20, 4, 1) == (p, s)


def test_cit_fourier_hand_overs(monkeypatch):
    calls = []
    monkeypatch.setattr(F, "rit", staticmethod(lambda x, y, **kw: calls.append(kw) or ("rit", kw)))
    rng = np.random.default_rng(6)
    x, y = rng.normal(size=30), rng.normal(size=30)
    assert F.cit_fourier(x, y, n_fourier2=7, random_state=3) == ("rit", {"n_fourier2": 7, "random_state": 3})
    for z in (np.empty((30, 0)), np.ones((30, 2))):
        assert F.cit_fourier(x, y, z, n_fourier2=7, random_state=3) == ("rit", {"random_state": 3})
    assert F.cit_fourier(np.ones(30), y, rng.normal(size=(30, 2))) == (1, 0)
    assert F.cit_fourier(x, np.r_[np.nan, y[1:]], rng.normal(size=(30, 2))) == (1, 0)


# ---------------------------------------------------------------- the search, on the transcription

@pytest.mark.parametrize("seed", [0, 1, 2])
def test_planted_boundary_found_and_copy_pruned(seed):
    X, y = ref.planted(1500, seed=seed)
    sel, logs = F.fbedk(X, y, threshold=1e-6)
    rsel, rlogs = ref.fbedk(X, y, threshold=1e-6)
    assert sorted(sel) == [0, 1] and sel == rsel
    assert len(logs) == len(rlogs)
    # x3 passes the first tests with x1 and is pruned once x1 is selected
    assert logs[0]["p-value"][2] <= 1e-6
    for a, b in zip(logs, rlogs):
        assert a["selected"] == b["selected"]
        # conditioning on one column makes Czz near singular: its pseudo-inverse
        # amplifies rounding, so a few digits are lost there
        np.testing.assert_allclose(a["statistic"], b["statistic"], rtol=1e-5)
        np.testing.assert_array_equal(np.isnan(a["p-value"]), np.isnan(b["p-value"]))


def test_shared_iteration_gives_the_member_by_member_numbers(monkeypatch):
    X, y = ref.planted(600, n_noise=4, seed=7)
    fast = F.forward(X, y, [], threshold=0.05, n_fourier=10, n_fourier2=3)
    orig, calls = F.cit_fourier, []
    monkeypatch.setattr(F, "_forward_tests", F._forward_tests_alone)
    monkeypatch.setattr(F, "cit_fourier", staticmethod(lambda **kw: calls.append(1) or orig(**kw)))
    slow = F.forward(X, y, [], threshold=0.05, n_fourier=10, n_fourier2=3)
    assert calls
    assert fast[0] == slow[0]
    for a, b in zip(fast[1], slow[1]):
        np.testing.assert_array_equal(a["statistic"], b["statistic"])
        np.testing.assert_array_equal(a["p-value"], b["p-value"])


# ---------------------------------------------------------------- the search's rules, on a stubbed test

class Table:
    """A stand-in test: (p, stat) by (column, conditioning tuple), else (1.0, 0.0)."""

    def __init__(self, rules):
        self.rules, self.calls = rules, []

    def __call__(self, x, y, z=None, n_fourier=25, n_fourier2=5, random_state=0):
        col = int(round(x[0, 0]))
        cond = tuple(int(round(v)) for v in z[0]) if z is not None else ()
        self.calls.append((col, cond))
        return self.rules.get((col, cond), self.rules.get((col, "*"), (1.0, 0.0)))


def stub(monkeypatch, rules):
    t = Table(rules)
    monkeypatch.setattr(F, "_forward_tests", F._forward_tests_alone)
    monkeypatch.setattr(F, "cit_fourier", staticmethod(t))
    # row 0 holds the column positions, so the stub can read which column it got
    x = np.tile(np.arange(4.0), (3, 1))
    return t, x, np.zeros(3)


def test_forward_rules(monkeypatch):
    t, x, y = stub(monkeypatch, {
        (0, ()): (0.001, 5.0), (1, ()): (0.01, 9.0), (2, ()): (0.5, 20.0), (3, ()): (float("nan"), 1.0),
        (0, (1,)): (0.01, 2.0),
    })
    mine = []
    sel, logs = F.forward(x, y, mine, threshold=0.01)
    assert sel is mine and mine == [1, 0]            # the largest statistic, p == threshold passes
    assert [c for c, _ in t.calls] == [0, 1, 2, 3, 0]  # 2 failed, 3 NaN: dropped for the run
    assert [r["selected"] for r in logs] == [[1], [1, 0]]
    assert logs[0]["selected"] is not mine
    np.testing.assert_array_equal(logs[1]["p-value"], [0.01, np.nan, np.nan, np.nan])
    assert list(logs[0]) == ["selected", "p-value", "statistic"]


def test_forward_conditions_on_sorted_selection(monkeypatch):
    t, x, y = stub(monkeypatch, {})
    F.forward(x, y, [3, 1])
    assert t.calls == [(0, (1, 3)), (2, (1, 3))]
    t.calls.clear()
    assert F.forward(x, y, [0, 1, 2, 3]) == ([0, 1, 2, 3], [])
    assert t.calls == []


def test_forward_k_and_backward(monkeypatch):
    t, x, y = stub(monkeypatch, {
        (2, ()): (0.0, 3.0), (0, ()): (0.0, 2.0), (1, ()): (0.0, 1.0),
        (0, (2,)): (0.0, 2.0), (1, (2,)): (0.0, 1.0),
        # backward: 1 kept (p == threshold), 0 removed (p above), 2 kept (NaN)
        (1, (0, 2)): (0.01, 1.0), (0, (1, 2)): (0.2, 0.5), (2, (1,)): (float("nan"), 0.0),
    })
    sel, logs = F.fbedk(x, y, n_forwards=3, threshold=0.01)
    assert sel == [2, 1]
    assert [r["selected"] for r in logs] == [[2], [2, 0], [2, 0, 1], [2, 1]]
    back = logs[-1]
    assert back["p-value"][0] == 0.2 and np.isnan(back["p-value"][[1, 2, 3]]).all()
    assert F.fbedk(x, y, n_forwards=0) == ([], [])


def test_backward_reverse_order_and_reduced_conditioning(monkeypatch):
    t, x, y = stub(monkeypatch, {(2, "*"): (0.9, 1.0), (1, "*"): (0.9, 1.0), (0, "*"): (0.9, 1.0)})
    mine = [0, 1, 2]
    sel, logs = F.backward(x, y, mine, threshold=0.01)
    assert sel is mine and mine == []
    assert [(c, set(z)) for c, z in t.calls] == [(2, {0, 1}), (1, {0}), (0, set())]
    assert [r["selected"] for r in logs] == [[0, 1], [0], []]


# ---------------------------------------------------------------- run

class Data:
    def __init__(self, X, y, names=None):
        self.X, self.y, self.name, self.reads = X, y, "toy", 0
        self.feature_names = names or [f"f{j}" for j in range(X.shape[1])]

    def get_X_y_data(self, dataset):
        self.reads += 1
        assert dataset == "train"
        return self.X, self.y, None


def test_run_result(monkeypatch):
    X, y = ref.planted(800, n_noise=2, seed=1)
    d = Data(X, y, ["x1", "x2", "x3", "n1", "n2"])
    r = F(d).run(threshold=0)
    assert r.key == "data_fs_cit_fourier" and r.data == "toy"
    assert r.inputs == {"dataset": "train", "n_forwards": 2, "n_fourier": 25, "n_fourier2": 5,
                        "random_state": 0, "threshold": 0.0}
    assert list(r.inputs) == sorted(r.inputs) and type(r.inputs["threshold"]) is float
    sel, logs = F.fbedk(X.astype(float), y.astype(float), threshold=0.0)
    assert r.value["selected"] == [d.feature_names[j] for j in sel]
    assert list(r.value) == ["step_logs", "selected"]
    t = r.table
    assert t.index.name == "Names" and t.columns.name == "Steps"
    assert list(t.index) == d.feature_names and list(t.columns) == list(range(len(logs)))
    if logs:
        assert set(t.index[t[len(logs) - 1] == "Selected"]) == set(r.value["selected"])
    assert r.options["title"]


def test_run_statuses(monkeypatch):
    nan = float("nan")
    logs = [{"selected": [1], "p-value": np.array([0.1, 0.0, 0.1000001, nan]), "statistic": np.zeros(4)},
            {"selected": [], "p-value": np.array([nan, 0.5, nan, nan]), "statistic": np.zeros(4)}]
    monkeypatch.setattr(F, "fbedk", staticmethod(lambda x, y, **kw: ([], logs)))
    d = Data(np.zeros((5, 4)), np.zeros(5))
    r = F(d).run(threshold=0.1)
    assert r.table[0].tolist() == ["Candidate", "Selected", "Pruned", "Pruned"]
    assert r.table[1].tolist() == ["Pruned"] * 4
    assert r.value == {"step_logs": logs, "selected": []}


def test_run_without_steps(monkeypatch):
    monkeypatch.setattr(F, "fbedk", staticmethod(lambda x, y, **kw: ([], [])))
    r = F(Data(np.zeros((5, 3)), np.zeros(5))).run()
    assert r.value == {"step_logs": [], "selected": []}
    assert r.table.shape == (3, 0) and list(r.table.index) == ["f0", "f1", "f2"]


@pytest.mark.parametrize("kwargs, name", [
    ({"n_fourier": 25.0}, "n_fourier"), ({"n_forwards": True}, "n_forwards"), ({"dataset": None}, "dataset"),
    ({"random_state": np.int64(1)}, "random_state"), ({"threshold": "x"}, "threshold"),
])
def test_run_refuses_types_before_reading(kwargs, name):
    d = Data(np.zeros((5, 2)), np.zeros(5))
    with pytest.raises(TypeError, match=name):
        F(d).run(**kwargs)
    assert d.reads == 0


def test_run_needs_a_target():
    with pytest.raises(ValueError, match="no target"):
        F(Data(np.zeros((5, 2)), None)).run()


@pytest.mark.slow
def test_demo_table_strong_features():
    from tarsic.data.studio_data_set import StudioDataSet
    ds = StudioDataSet()
    ds.load("SimuCredit")
    ds.set_random_split(random_state=0)
    selected = ds.feature_select_cit_fourier().value["selected"]
    assert {"Balance", "Delinquency Status", "Utilization"} <= set(selected)
