"""Calls that fit or predict a library's boosted trees on a small split: the robustness of a
histogram gradient-boosting model and the residual surrogate (xgboost), on 3,000 rows.

    python bench/bench_small_fits.py          # 3,000 rows
    python bench/bench_small_fits.py --full   # 30,000 rows

Ours: the whole call through the test suite (figures, table and chart). The plain side is
what a user would otherwise write with the libraries' defaults: the same model predicting
the same number of normal-noise copies and scoring each with scikit-learn, and an
xgboost regressor of the same size fitted to the absolute residuals. A library pool at
every core spreads so few rows over all of them; on a loaded machine its busy-waiting
threads are what the ratio shows. All cores, then one thread on both sides (the load
average beside).
"""
import os
import sys
import tempfile
import uuid

import numpy as np
import pandas as pd

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import harness  # noqa: E402

os.environ.setdefault("MLFLOW_HOME", tempfile.mkdtemp(prefix="tarsic-bench-store-"))

import tarsic  # noqa: E402
from sklearn.ensemble import HistGradientBoostingRegressor  # noqa: E402
from sklearn.metrics import mean_squared_error  # noqa: E402
from tarsic.models import KvElasticNet, KvSKLearnRegressor  # noqa: E402
from tarsic.testsuite.studio_test_suite import StudioTestSuite  # noqa: E402

SMALL = {"rows": 3_000, "repeat": 3}
FULL = {"rows": 30_000, "repeat": 3}
LEVELS, REPEATS, TREES = (0.1, 0.2, 0.3, 0.4, 0.5), 10, 100


def split(rows, seed=0):
    rng = np.random.RandomState(seed)
    frame = pd.DataFrame({"x%d" % k: rng.normal(size=rows) for k in range(1, 6)})
    frame["y"] = 3 * frame["x1"] + np.sin(frame["x2"]) + np.where(frame["x3"] > 1, 3.0, 0.3) * rng.normal(size=rows)
    ds = tarsic.DataSet(name="bench-" + uuid.uuid4().hex[:6])
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_random_split(test_ratio=0.4, random_state=0)
    return ds


def plain_robustness(ds, model):
    X, y, _ = ds.get_X_y_data(dataset="test")
    X, y = np.asarray(X, float), np.asarray(y, float)
    rng, scale = np.random.default_rng(0), X.std(axis=0)
    base = model.predict(X)
    scores = [[mean_squared_error(y, model.predict(X + level * scale * rng.standard_normal(X.shape)))
               for _ in range(REPEATS)] for level in LEVELS]
    return base, scores


def plain_surrogate(ds, model):
    import xgboost
    X, y, _ = ds.get_X_y_data(dataset="test")
    response = np.abs(np.asarray(y, float) - model.predict(X))
    return xgboost.XGBRegressor(n_estimators=TREES, max_depth=2).fit(X, response).feature_importances_


def main():
    size = harness.parse(__doc__.splitlines()[0], SMALL, FULL)
    ds = split(size["rows"] * 5 // 2)
    X, y, _ = ds.get_X_y_data(dataset="train")
    with harness.threads(1):
        boosted = KvSKLearnRegressor(HistGradientBoostingRegressor(max_iter=100), name="hgb").fit(X, y)
    linear = KvElasticNet(alpha=1e-4, name="enet").fit(X, y)
    on_boosted = StudioTestSuite(dataset=ds, model=boosted, name="bench-" + uuid.uuid4().hex[:6])
    on_linear = StudioTestSuite(dataset=ds, model=linear, name="bench-" + uuid.uuid4().hex[:6])
    cases = [("diagnose_robustness_hgb", lambda: on_boosted.diagnose_robustness(
                  dataset="test", noise_levels=LEVELS, n_repeats=REPEATS), "numpy+predict",
              lambda: plain_robustness(ds, boosted)),
             ("diagnose_residual_xgb", lambda: on_linear.diagnose_residual_explain(
                  dataset="test", n_estimators=TREES), "xgboost fit",
              lambda: plain_surrogate(ds, linear))]
    n = size["rows"]
    for threads, tag in [(None, "all cores"), (1, "one thread")]:
        for name, ours, ref_name, ref in cases:
            with harness.threads(threads):
                (t_ours, t_ref), _ = harness.best_of_rounds([ours, ref], size["repeat"])
            harness.report("%s %d rows, %s" % (name, n, tag), t_ours, ref_name, t_ref)
    print("load average: %.1f %.1f %.1f" % os.getloadavg())


if __name__ == "__main__":
    main()
