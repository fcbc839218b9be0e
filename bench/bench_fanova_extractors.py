"""Effect extraction of linear-leaf LightGBM and CatBoost models against the libraries' own
per-feature contributions on the same rows, and the monotone spline fit against scipy's minimize."""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from harness import best_of, parse, report  # noqa: E402

settings = parse(__doc__, small={"rows": 20_000, "lgbm": 100, "cat": 60, "fits": 5},
                 full={"rows": 200_000, "lgbm": 1000, "cat": 500, "fits": 40})


def evaluate(it, X):
    total = np.full(len(X), float(it.intercept_))
    for group in ("main_effect", "interaction"):
        for e in it.effects_[group].values():
            f = e["fidx"]
            total += it._predict_effect(fidx=f[0] if len(f) == 1 else f, X=X)
    return total


def main():
    import catboost
    import lightgbm as lgb
    from scipy.optimize import lsq_linear, minimize

    from tarsic.testsuite.interpret.fanova.tree_ensemble import InterpretEnsembleTree
    from tarsic.testsuite.interpret.fanova.tree_linear.extractor.deep_tree import InterpretDeepTree
    from tarsic.testsuite.interpret.fanova.tree_linear.utils import create_basis

    rng = np.random.default_rng(0)
    n, p = settings["rows"], 20
    X = rng.normal(size=(n, p))
    y = X[:, 0] * X[:, 1] + np.sin(X[:, 2]) + X[:, 3:].sum(axis=1) * 0.1 + rng.normal(scale=0.1, size=n)
    names, types = ["x%d" % j for j in range(p)], ["numerical"] * p

    def extract(model):
        it = InterpretEnsembleTree(model, feature_names=names, feature_types=types).fit(X)
        return evaluate(it, X)

    model = lgb.LGBMRegressor(n_estimators=settings["lgbm"], max_depth=2, num_leaves=4, linear_tree=True,
                              n_jobs=2, verbose=-1).fit(X, y)
    ours, out = best_of(lambda: extract(model), 1)
    assert np.allclose(out, model.predict(X, raw_score=True), atol=1e-6)
    # LightGBM has no contributions of linear trees: its contributions of the same trees with constant
    # leaves are what a user gets closest to
    const = lgb.LGBMRegressor(n_estimators=settings["lgbm"], max_depth=2, num_leaves=4, n_jobs=2,
                              verbose=-1).fit(X, y)
    ref, _ = best_of(lambda: const.predict(X, pred_contrib=True, num_threads=2), 1)
    report("lightgbm linear-leaf effects", ours, "pred_contrib (constant leaves)", ref)

    cat = catboost.CatBoostRegressor(iterations=settings["cat"], depth=2, thread_count=2, verbose=0,
                                     allow_writing_files=False).fit(X, y)
    ours, out = best_of(lambda: extract(cat), 1)
    assert np.allclose(out, cat.predict(X, prediction_type="RawFormulaVal"), atol=1e-6)
    pool = catboost.Pool(X)
    ref, _ = best_of(lambda: cat.get_feature_importance(pool, type="ShapValues", thread_count=2), 1)
    report("catboost effects", ours, "ShapValues", ref)

    # the fits of a 200-tree model's purification: 1000 sample rows, two 13-column bases
    x = rng.uniform(size=(1000, 2))
    knots = np.r_[[0] * 3, np.linspace(0, 1, 12)[1:-1], [1] * 3]
    B1, B2 = create_basis(x[:, [0]], 2, knots), create_basis(x[:, [1]], 2, knots)
    targets = [np.sin(5 * x[:, 0] + k) + x[:, 1] ** 2 for k in range(settings["fits"])]
    ours, mine = best_of(lambda: [InterpretDeepTree._fit_bspline_with_constraint(B1, B2, t, 1, -1) for t in targets], 1)
    basis = np.hstack([np.ones((1000, 1)), B1, B2])

    def scipy_fit(t):
        cons = [{"type": "ineq", "fun": lambda b, i=i: b[i + 2] - b[i + 1]} for i in range(12)]
        cons += [{"type": "ineq", "fun": lambda b, i=i: b[13 + i + 1] - b[13 + i + 2]} for i in range(12)]
        return minimize(lambda b: np.sum((basis @ b - t) ** 2) + 0.01 * np.sum(b[1:] ** 2), np.zeros(27),
                        constraints=cons)

    ref, theirs = best_of(lambda: [scipy_fit(t) for t in targets], 1)
    worst = max(np.abs(np.r_[a, c] - r.x).max() / (1 + np.abs(r.x).max()) for (a, c), r in zip(mine, theirs))
    obj = lambda b, t: np.sum((basis @ b - t) ** 2) + 0.01 * np.sum(b[1:] ** 2)
    gain = max(abs(obj(r.x, t) - obj(np.r_[a, c], t)) for (a, c), r, t in zip(mine, theirs, targets))
    # SLSQP stops on a change of the objective below 1e-6 and may break the constraints by ~1e-8
    # (a lower objective bought with infeasibility); along the flat direction of the intercept
    # against the basis, whose columns sum to one, its coefficients stay up to ~3e-2 away. The
    # exact optimum of the same problem, as bounded least squares in the steps (BVLS), is the
    # reference for the coefficients.
    M = np.eye(27)
    for i in range(13):
        M[1 + i, 1:2 + i] = [1.0] + [1.0] * i
        M[14 + i, 14:15 + i] = [1.0] + [-1.0] * i
    lower = np.full(27, -np.inf)
    lower[2:14] = lower[15:27] = 0.0
    design = np.vstack([basis, 0.1 * np.eye(27)[1:]]) @ M
    exact = [M @ lsq_linear(design, np.r_[t, np.zeros(26)], bounds=(lower, np.inf), method="bvls", tol=1e-15).x
             for t in targets]
    off = max(np.abs(np.r_[a, c] - b).max() / (1 + np.abs(b).max()) for (a, c), b in zip(mine, exact))
    off_obj = max(abs(obj(np.r_[a, c], t) - obj(b, t)) / obj(b, t) for (a, c), b, t in zip(mine, exact, targets))
    print("bench monotone fit: to scipy's exact bounded least squares, largest coefficient difference %.2e "
          "and objective difference %.2e (relative); to scipy minimize (SLSQP) %.2e, objectives apart by up "
          "to %.2e" % (off, off_obj, worst, gain))
    report("monotone spline fits", ours, "scipy minimize", ref)


if __name__ == "__main__":
    main()
