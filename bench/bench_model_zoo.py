"""Overhead of the model zoo: train_all + leaderboard of three models against the
same fits, predictions and metrics made by hand (goal: tarsic within 10 % of by
hand, that is a ratio above 0.91x).

    python bench/bench_model_zoo.py          # small table, runs in seconds
    python bench/bench_model_zoo.py --full   # 200,000 rows
"""
import os
import sys
import tempfile
import time

N_ROWS_SMALL = 20_000
N_ROWS_FULL = 200_000
REPEATS = 3

os.environ.setdefault("MLFLOW_HOME", tempfile.mkdtemp(prefix="tarsic-bench-store-"))

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
from sklearn import metrics  # noqa: E402
from sklearn.linear_model import ElasticNet, LinearRegression  # noqa: E402
from xgboost import XGBRegressor  # noqa: E402

from tarsic.models import KvElasticNet, KvSKLearnRegressor, KvXGBRegressor  # noqa: E402
from tarsic.models.studio_model_zoo import StudioModelZoo  # noqa: E402


class DemoTable:
    """A demo-like regression table with its train/test split (numerical features)."""

    task_type = "Regression"
    name = "bench"

    def __init__(self, n, seed=0):
        rng = np.random.RandomState(seed)
        hr = rng.randint(0, 24, n).astype(float)
        temp = rng.uniform(0, 1, n)
        hum = rng.uniform(0, 1, n)
        wind = rng.exponential(0.2, n)
        mnth = rng.randint(1, 13, n).astype(float)
        self.X = np.column_stack([hr, temp, hum, wind, mnth])
        self.y = (50 * np.exp(-((hr - 8) ** 2) / 4) + 80 * np.exp(-((hr - 17) ** 2) / 6)
                  + 100 * temp * (1 - 0.5 * hum) + rng.normal(scale=10, size=n))
        self.w = np.ones(n)
        cut = int(0.8 * n)
        perm = rng.permutation(n)
        self.idx = {"train": perm[:cut], "test": perm[cut:]}

    def get_X_y_data(self, dataset="main"):
        i = self.idx[dataset]
        return self.X[i], self.y[i], self.w[i]


def models():
    return {
        "lr": (KvSKLearnRegressor(LinearRegression()), LinearRegression()),
        "enet": (KvElasticNet(alpha=0.01), ElasticNet(alpha=0.01)),
        "xgb": (KvXGBRegressor(n_estimators=50, max_depth=4, n_jobs=1),
                XGBRegressor(n_estimators=50, max_depth=4, n_jobs=1)),
    }


def by_hand(data, estimators):
    rows = {}
    Xtr, ytr, wtr = data.get_X_y_data(dataset="train")
    Xte, yte, wte = data.get_X_y_data(dataset="test")
    for name, est in estimators.items():
        t0 = time.time()
        est.fit(Xtr, ytr, sample_weight=wtr)
        t1 = time.time()
        ptr, pte = est.predict(Xtr), est.predict(Xte)
        row = {"start_time": t0, "end_time": t1, "Duration": t1 - t0}
        for m, f in (("MSE", metrics.mean_squared_error), ("MAE", metrics.mean_absolute_error),
                     ("R2", metrics.r2_score)):
            row["train " + m] = f(ytr, ptr, sample_weight=wtr)
            row["test " + m] = f(yte, pte, sample_weight=wte)
        rows[name] = row
    return pd.DataFrame(rows).T


def zoo_of(data, wrapped):
    # building the zoo binds it to the tracking store: set up, not timed
    zoo = StudioModelZoo(data, experiment_name="bench-model-zoo")
    for name, model in wrapped.items():
        zoo.add_model(model, name=name)
    return zoo


def with_zoo(zoo):
    zoo.train_all(silent=True)
    return zoo.leaderboard()


def best_of(fn, setup=lambda: None):
    times = []
    for _ in range(REPEATS):
        arg = setup()
        t = time.perf_counter()
        fn() if arg is None else fn(arg)
        times.append(time.perf_counter() - t)
    return min(times)


def main():
    n = N_ROWS_FULL if "--full" in sys.argv else N_ROWS_SMALL
    data = DemoTable(n)
    pairs = models()
    wrapped = {k: v[0] for k, v in pairs.items()}
    plain = {k: v[1] for k, v in pairs.items()}
    with_zoo(zoo_of(data, {k: v[0] for k, v in models().items()}))  # warm-up: store and imports
    t_zoo = best_of(with_zoo, setup=lambda: zoo_of(data, wrapped))
    t_ref = best_of(lambda: by_hand(data, plain))
    print("bench train_all+leaderboard (%d rows, 3 models): tarsic %.3f s, by hand %.3f s, ratio %.2fx"
          % (n, t_zoo, t_ref, t_ref / t_zoo))


if __name__ == "__main__":
    main()
