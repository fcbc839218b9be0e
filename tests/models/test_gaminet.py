"""The GAM with interactions: its record adds up to its output, effects are
centred and purified, the pairs it finds are the real ones, and its main
effects match scikit-learn's spline pipeline."""
import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone
from sklearn.linear_model import LinearRegression
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import SplineTransformer

from tarsic.models import KvGAMINetClassifier, KvGAMINetRegressor


pytestmark = pytest.mark.usefixtures("few_threads")


def table(n=1500, seed=0):
    rng = np.random.RandomState(seed)
    frame = pd.DataFrame({"a": rng.uniform(-2, 2, n), "b": rng.uniform(-2, 2, n), "c": rng.uniform(-2, 2, n),
                          "g": rng.choice([1.0, 5.0, 9.0], n)})
    y = (np.sin(2 * frame["a"]) + frame["b"] ** 2 + 1.5 * frame["a"] * frame["c"]
         + frame["g"].map({1.0: 0.0, 5.0: 1.0, 9.0: -1.0}) + rng.normal(scale=0.1, size=n))
    return frame, y.to_numpy()


TYPES = ["numerical", "numerical", "numerical", "categorical"]


def total(model, X):
    rec = model.tarsic_effects_
    out = np.full(len(X), model.tarsic_intercept_)
    for e in list(rec["main_effect"].values()) + list(rec["interaction"].values()):
        fidx = e["fidx"][0] if len(e["fidx"]) == 1 else e["fidx"]
        out += model.predict_effect(fidx=fidx, X=X)
    return out


@pytest.mark.parametrize("classifier", [False, True])
def test_record_adds_up_and_finds_the_pair(classifier):
    frame, y = table()
    if classifier:
        y = (y > np.median(y)).astype(int)
    model = (KvGAMINetClassifier if classifier else KvGAMINetRegressor)(feature_types=TYPES, interact_num=2)
    model.fit(frame, y)
    rec = model.tarsic_effects_
    assert list(rec["main_effect"]) == ["a", "b", "c", "g"]
    assert "a & c" in rec["interaction"] and 1 <= len(rec["interaction"]) <= 2
    assert rec["interaction"]["a & c"]["fidx"] == [0, 2]
    rows = table(seed=1)[0]  # unseen rows: the record is the model, not a fit of it
    raw = model.decision_function(rows) if classifier else model.predict(rows)
    np.testing.assert_allclose(total(model, rows), raw, atol=1e-10)
    if not classifier:
        assert model.score(frame, y) > 0.98


def test_effects_are_centred_and_pairs_purified():
    frame, y = table()
    w = np.where(frame["b"] > 0, 3.0, 1.0)
    model = KvGAMINetRegressor(feature_types=TYPES, interact_num=1).fit(frame, y, sample_weight=w)
    for j in range(4):
        assert abs(np.average(model.predict_effect(fidx=j, X=frame), weights=w)) < 1e-9
    pair = model.predict_effect(fidx=[0, 2], X=frame)
    assert abs(np.average(pair, weights=w)) < 1e-9
    # nothing of the pair is a function of one of its features alone
    for col in ("a", "c"):
        basis = SplineTransformer(n_knots=8, degree=3).fit_transform(frame[[col]])
        share = LinearRegression().fit(basis, pair, sample_weight=w).predict(basis)
        assert np.std(share) < 0.02 * np.std(pair)


def test_main_effects_match_the_spline_pipeline():
    rng = np.random.RandomState(2)
    X = rng.uniform(-3, 3, size=(2000, 3))
    y = np.sin(X[:, 0]) + np.abs(X[:, 1]) - 0.3 * X[:, 2] ** 3 + rng.normal(scale=0.2, size=2000)
    gam = KvGAMINetRegressor(interact_num=0, reg_alpha=0.0, n_knots=8).fit(X, y)
    pipe = make_pipeline(SplineTransformer(n_knots=8, degree=3, knots="quantile"), LinearRegression()).fit(X, y)
    np.testing.assert_allclose(gam.predict(X), pipe.predict(X), atol=0.03)
    assert abs(gam.score(X, y) - pipe.score(X, y)) < 1e-3


def test_clone_keeps_the_column_roles():
    frame, y = table(n=400)
    model = KvGAMINetRegressor(feature_types=TYPES, interact_num=0).fit(frame, y)
    twin = clone(model).fit(frame, y)
    assert twin.feature_types == TYPES and twin.name is None
    assert twin.gam_state_["main"][3]["levels"] == [1.0, 5.0, 9.0]
    np.testing.assert_allclose(twin.predict(frame), model.predict(frame))
    assert "feature_types" not in model.get_params()


@pytest.mark.parametrize("knots", [0, 1])
def test_few_knots_give_straight_lines(knots):
    frame, y = table(n=300)
    model = KvGAMINetRegressor(n_knots=knots, interact_num=0).fit(frame[["a", "b"]], y)
    e = model.predict_effect(fidx=0, X=frame[["a", "b"]])
    assert np.corrcoef(e, frame["a"])[0, 1] > 0.999


def test_unseen_level_and_bad_roles():
    frame, y = table(n=300)
    model = KvGAMINetRegressor(feature_types=TYPES, interact_num=0).fit(frame, y)
    rows = frame.head(3).copy()
    rows.loc[0, "g"] = 4.0  # a level the fit never saw: the average level
    assert model.predict_effect(fidx=3, X=rows)[0] == pytest.approx(-model.gam_state_["main_offset"][3])
    with pytest.raises(ValueError, match="fidx"):
        model.predict_effect(fidx=[0, 1], X=frame)
    with pytest.raises(ValueError, match="feature_types"):
        KvGAMINetRegressor(feature_types=["numerical"]).fit(frame, y)
    with pytest.raises(ValueError, match="feature_names"):
        KvGAMINetRegressor(feature_names=["a"]).fit(frame, y)


def test_interpret_returns_the_fanova_interpreter(monkeypatch):
    import sys
    import types
    mod = types.ModuleType("tarsic.testsuite.interpret.fanova.base")

    class InterpretFANOVA:
        def __init__(self, model, dataset):
            self.model, self.dataset = model, dataset

    mod.InterpretFANOVA = InterpretFANOVA
    monkeypatch.setitem(sys.modules, "tarsic.testsuite.interpret.fanova.base", mod)
    frame, y = table(n=200)
    model = KvGAMINetRegressor(interact_num=0).fit(frame, y)
    got = model.interpret("ds")
    assert isinstance(got, InterpretFANOVA) and got.model is model and got.dataset == "ds"
