"""The neural-tree extractor: the raw and the purified record sum to the model's output, the raw
record's layout, the soft segments, and the constrained spline fit against scipy."""
import numpy as np
import pandas as pd
import pytest
from scipy.optimize import lsq_linear, minimize
from scipy.special import expit
from sklearn.linear_model import Ridge

from tarsic.models import KvNeuralTreeClassifier, KvNeuralTreeRegressor
from tarsic.testsuite.interpret.fanova.tree_ensemble import InterpretEnsembleTree
from tarsic.testsuite.interpret.fanova.tree_linear.extractor.deep_tree import InterpretDeepTree
from tarsic.testsuite.interpret.fanova.tree_linear.utils import create_basis

NAMES = ["a", "b", "c"]
TYPES = ["numerical", "categorical", "numerical"]


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(6)
    X = rng.normal(size=(300, 3))
    X[:, 1] = rng.integers(0, 3, size=300)
    y = X[:, 0] + X[:, 1] * (X[:, 2] > 0) + rng.normal(scale=0.1, size=300)
    return X, y


@pytest.fixture(scope="module")
def models(data):
    X, y = data
    reg = KvNeuralTreeRegressor(n_estimators=8, max_epochs=5, mono_increasing_list=[0],
                                mono_decreasing_list=[2]).fit(X, y)
    clf = KvNeuralTreeClassifier(n_estimators=8, max_epochs=5).fit(X, (y > 0.5).astype(int))
    return reg, clf


@pytest.mark.parametrize("purification", [False, True])
@pytest.mark.parametrize("which", [0, 1])
def test_record_sums_to_the_raw_output(data, models, which, purification, effect_sum):
    X, _ = data
    model = models[which]
    it = InterpretEnsembleTree(model, purification=purification, feature_names=NAMES, feature_types=TYPES).fit(X)
    raw = model.decision_function(X) if which else model.predict(X)
    np.testing.assert_allclose(effect_sum(it, X), raw, atol=1e-8)
    np.testing.assert_allclose(it._predict_raw_effects(X=X), raw, atol=1e-8)
    if not purification:
        assert it.effects_["main_effect"] == {}
        assert it.intercept_ == 0
    if purification:
        # the model's own mixin reaches the same extractor
        model.extract_model_info(X, NAMES, TYPES)
        assert list(model.tarsic_effects_["interaction"]) == list(it.effects_["interaction"])


def test_purified_pieces_keep_the_raw_interaction(data, models):
    X, _ = data
    ex = InterpretDeepTree(models[0], NAMES, TYPES).fit(X)
    raw = InterpretDeepTree(models[0], NAMES, TYPES, purification=False).fit(X)
    for name, e in ex.effects_["interaction"].items():
        fk = e["func_kwargs"]
        j, k = fk["fidx"]
        p1 = create_basis(X[:, [j]], 2, fk["knot_vector1"]).shape[1]
        m1 = ex._predict_func_1d_gam(X, j, 2, fk["knot_vector1"], fk["coef"][:p1], 0.0)
        m2 = ex._predict_func_1d_gam(X, k, 2, fk["knot_vector2"], fk["coef"][p1:], 0.0)
        np.testing.assert_allclose(ex._predict_func_2d_gam(inputs=X, **fk) + m1 + m2 + fk["intercept"],
                                   raw._predict_effect(fidx=[j, k], X=X), atol=1e-9)
        assert len(fk["knot_vector1"]) == 16
    # the pieces are centred on the purification's own sample
    assert ex._predict_effect(1, X).shape == (len(X),)
    np.testing.assert_array_equal(ex._predict_effect(0, X), ex._predict_effect([0], X))
    np.testing.assert_array_equal(ex._predict_effect((0,), X), ex._predict_effect([0], X))
    assert np.all(ex._predict_effect((2, 0), X) == 0)


def test_raw_layout_order_and_denominators():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(40, 12))

    class Stumps:
        """A neural tree of four stumps on columns 10, 2, 10 and 2 (numpy arrays as tensors)."""

        class T:
            def __init__(self, a):
                self.a = np.asarray(a, float)

            def detach(self):
                return self

            def cpu(self):
                return self

            def numpy(self):
                return self.a

        def __init__(self):
            w = rng.normal(size=(12, 8))
            self.net_ = type("N", (), {"w": self.T(w), "b": self.T(rng.normal(size=8)),
                                       "split_threshold": self.T([0.1, -0.2, 0.3, 0.0]),
                                       "output_layer": type("O", (), {"weight": self.T([[0.5, 1.0, 2.0, 1.5]])})()})()
            self.split_feature_indice_list_ = [10, 2, 10, 2]
            node = {1: {"is_leaf": False, "left_child_id": 2, "right_child_id": 3}, 2: {"is_leaf": True},
                    3: {"is_leaf": True}}
            self.estimator = type("E", (), {"estimators_": [type("S", (), {"tree_": node})()] * 4})()
            self.temperature = 0.2
            self.mono_increasing_list_index_, self.mono_decreasing_list_index_ = [], []

        def output(self, X):
            out = np.zeros(len(X))
            for t, f in enumerate(self.split_feature_indice_list_):
                m = expit((X[:, f] - self.net_.split_threshold.a[t]) / self.temperature)
                w, b = self.net_.w.a, self.net_.b.a
                left, right = X @ w[:, 2 * t] + b[2 * t], X @ w[:, 2 * t + 1] + b[2 * t + 1]
                out += self.net_.output_layer.weight.a[0, t] * ((1 - m) * left + m * right)
            return out

    model = Stumps()
    names = ["x%d" % i for i in range(12)]
    ex = InterpretDeepTree(model, names, ["numerical"] * 12, purification=False).fit(X)
    inter = ex.effects_["interaction"]
    s, p = 2, 12
    assert len(inter) == s * (p - 1) - s * (s - 1) // 2
    first = list(inter)[:11]
    assert first[0] == "x0 & x10" and first[-1] == "x10 & x11"
    both = inter["x2 & x10"]
    assert both["fidx"] == [2, 10] and [kw["split_fidx"] for kw in both["func_kwargs_list"]] == [10, 2]
    assert [kw["denominator_list"] for kw in both["func_kwargs_list"]] == [[1, 11, 11], [11, 1, 11]]
    kw = inter["x0 & x2"]["func_kwargs_list"][0]
    assert isinstance(kw["split_all"], pd.DataFrame) and list(kw["split_all"].columns) == ["lower", "upper"]
    assert kw["coef_all"].shape == (4, 12) and kw["temperature"] == 0.2
    np.testing.assert_allclose(ex._predict_raw_effects(X), model.output(X), atol=1e-10)
    pure = InterpretDeepTree(model, names, ["numerical"] * 12).fit(X)
    np.testing.assert_allclose(pure._predict_raw_effects(X), model.output(X), atol=1e-9)


def test_soft_segments_saturate_without_overflow():
    X = np.array([[0.0, 0.0], [1e6, 1.0], [-1e6, 1.0], [0.5, 2.0]])
    split = pd.DataFrame([[-np.inf, 0.0], [0.0, np.inf]], columns=["lower", "upper"])
    coef = pd.DataFrame([[1.0, 2.0], [3.0, 4.0]])
    icpt = pd.DataFrame([[1.0], [-1.0]])
    with np.errstate(all="raise"):
        out = InterpretDeepTree._pred_func_deep_tree(X, [0, 1], 0, split, coef, icpt, 0.1, [1, 1, 1])
    m = expit(X[:, 0] / 0.1)
    expect = ((1 - m) * 1 + m * 3) * X[:, 0] + ((1 - m) * 2 + m * 4) * X[:, 1] + (1 - m) - m
    np.testing.assert_allclose(out, expect, rtol=1e-12)
    assert out[0] == 0.0  # membership 0.5 each: intercepts cancel
    half = InterpretDeepTree._pred_func_deep_tree(X, [0, 1], 0, split, coef, icpt, 0.1, [2, 1, 2])
    np.testing.assert_allclose(half, ((1 - m) + m * 3) * X[:, 0] / 2 + ((1 - m) * 2 + m * 4) * X[:, 1]
                               + ((1 - m) - m) / 2)


def scipy_fit(B1, B2, y, m1, m2, alpha=0.01):
    basis = np.hstack([np.ones((len(y), 1)), B1, B2])
    n1 = B1.shape[1]
    cons = []
    for block, (start, flag, size) in enumerate([(0, m1, n1), (n1, m2, B2.shape[1])]):
        for i in range(size - 1):
            if flag == 1:
                cons.append({"type": "ineq", "fun": lambda b, i=i, s=start: b[s + i + 2] - b[s + i + 1]})
            elif flag == -1:
                cons.append({"type": "ineq", "fun": lambda b, i=i, s=start: b[s + i + 1] - b[s + i + 2]})
    obj = lambda b: np.sum((basis @ b - y) ** 2) + alpha * np.sum(b[1:] ** 2)
    res = minimize(obj, np.zeros(basis.shape[1]), constraints=cons)
    return res, obj


def exact_fit(B1, B2, y, m1, m2, alpha=0.01):
    """The same problem as bounded least squares, solved exactly by scipy's BVLS: beta = M z,
    a monotone block being its first coefficient plus signed steps z >= 0."""
    n1, n2 = B1.shape[1], B2.shape[1]
    k = 1 + n1 + n2
    M, lower = np.eye(k), np.full(k, -np.inf)
    for start, flag, size in ((1, m1, n1), (1 + n1, m2, n2)):
        if flag in (1, -1):
            for i in range(size):
                M[start + i, start:start + i + 1] = [1.0] + [flag] * i
            lower[start + 1:start + size] = 0.0
    design = np.vstack([np.hstack([np.ones((len(y), 1)), B1, B2]), np.sqrt(alpha) * np.eye(k)[1:]])
    z = lsq_linear(design @ M, np.r_[y, np.zeros(k - 1)], bounds=(lower, np.inf), method="bvls", tol=1e-15).x
    return M @ z


@pytest.mark.parametrize("m1, m2", [(1, 0), (-1, 1), (0, -1), (1, 1)])
def test_constrained_fit_matches_scipy(m1, m2):
    rng = np.random.default_rng(m1 + 3 * m2 + 4)
    x1, x2 = rng.uniform(0, 1, 200), rng.uniform(-1, 1, 200)
    knots1 = np.r_[[0] * 3, np.linspace(0, 1, 12)[1:-1], [1] * 3]
    knots2 = np.r_[[-1] * 3, np.linspace(-1, 1, 12)[1:-1], [1] * 3]
    B1, B2 = create_basis(x1[:, None], 2, knots1), create_basis(x2[:, None], 2, knots2)
    y = np.sin(6 * x1) + x2 ** 2 + rng.normal(scale=0.05, size=200)
    icpt, coef = InterpretDeepTree._fit_bspline_with_constraint(B1, B2, y, monotonic1=m1, monotonic2=m2, alpha=0.01)
    assert coef.shape == (26,)
    for block, flag in ((coef[:13], m1), (coef[13:], m2)):
        if flag:
            assert np.all(flag * np.diff(block) >= -1e-10)
    res, obj = scipy_fit(B1, B2, y, m1, m2)
    ours = obj(np.r_[icpt, coef])
    assert ours <= res.fun + 1e-9 * (1 + abs(res.fun))
    # SLSQP stops once the objective moves less than 1e-6 between steps (on finite-difference
    # gradients); along the nearly flat direction of the intercept against the basis, whose
    # columns sum to one, that leaves its coefficients up to a few 1e-4 away from the optimum
    np.testing.assert_allclose(np.r_[icpt, coef], res.x, atol=2e-3 * (1 + np.abs(res.x).max()))
    # the exact optimum of the same objective and constraints
    best = exact_fit(B1, B2, y, m1, m2)
    assert ours == pytest.approx(obj(best), rel=1e-6, abs=1e-6)
    np.testing.assert_allclose(np.r_[icpt, coef], best, rtol=0, atol=1e-6 * (1 + np.abs(best).max()))
    # a constant shift moves only the intercept
    icpt2, coef2 = InterpretDeepTree._fit_bspline_with_constraint(B1, B2, y + 5.0, m1, m2)
    assert icpt2 == pytest.approx(icpt + 5.0, abs=1e-8)
    np.testing.assert_allclose(coef2, coef, atol=1e-8)


def test_unconstrained_fit_is_the_ridge_fit():
    rng = np.random.default_rng(1)
    B1, B2, y = rng.uniform(size=(80, 5)), rng.uniform(size=(80, 4)), rng.normal(size=80)
    icpt, coef = InterpretDeepTree._fit_bspline_with_constraint(B1, B2, y, 0, 2)
    ridge = Ridge(alpha=0.01).fit(np.hstack([B1, B2]), y)
    assert icpt == pytest.approx(ridge.intercept_, abs=1e-9)
    np.testing.assert_allclose(coef, ridge.coef_, atol=1e-9)
    # a single-column block has no constraint; unequal rows are refused
    icpt, coef = InterpretDeepTree._fit_bspline_with_constraint(B1[:, :1], B2, y, 1, -1)
    assert coef.shape == (5,)
    with pytest.raises(ValueError, match="differ in their rows"):
        InterpretDeepTree._fit_bspline_with_constraint(B1[:-1], B2, y, 1, 0)
