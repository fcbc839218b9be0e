"""The training panel's refresh after a registration (its registered-model
leaderboard and parameter tables) against what a user would run by hand for the
same tables: load each registered model once, one comparison of the five, and
get_params of each (goal: the panel within 1.2 times of by hand, a ratio of at
least 0.83x at the full size).

    python bench/bench_panels_model.py          # small table, runs in seconds
    python bench/bench_panels_model.py --full   # 100,000 rows
"""
import os
import sys
import tempfile
import uuid

os.environ.setdefault("MLFLOW_HOME", tempfile.mkdtemp(prefix="tarsic-bench-store-"))
sys.path.insert(0, os.path.dirname(__file__))

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

from harness import best_of_rounds, parse, report  # noqa: E402

N_ROWS_SMALL = 5_000
N_ROWS_FULL = 100_000
N_MODELS = 5
REPEATS = 3


def demo_like(n, seed=0):
    """A bike-sharing-like regression table: hour, season, weather and a count target."""
    rng = np.random.RandomState(seed)
    hr = rng.randint(0, 24, n)
    temp = rng.uniform(0, 1, n)
    hum = rng.uniform(0, 1, n)
    return pd.DataFrame({
        "season": rng.randint(1, 5, n), "hr": hr, "workingday": rng.randint(0, 2, n),
        "temp": temp, "hum": hum, "windspeed": rng.exponential(0.2, n),
        "cnt": (50 * np.exp(-((hr - 8) ** 2) / 4) + 80 * np.exp(-((hr - 17) ** 2) / 6)
                + 100 * temp * (1 - 0.5 * hum) + rng.normal(scale=10, size=n)),
    })


def setup(n):
    from tarsic.dashboard.experiment import Experiment
    from tarsic.data.studio_data_set import StudioDataSet
    from tarsic.models import KvElasticNet, KvXGBRegressor
    from tarsic.models.studio_model_zoo import StudioModelZoo

    ds = StudioDataSet()
    ds.load_dataframe(demo_like(n))
    ds.set_random_split()
    name = f"bench{uuid.uuid4().hex[:6]}"
    ds.register(name=name, override=True)
    exp = Experiment(f"bench-{uuid.uuid4().hex[:6]}")
    exp.data_load(name)
    zoo = StudioModelZoo(exp.ds, experiment_name=f"{name}:{exp.name}")
    models = [KvXGBRegressor(n_estimators=20 * (k + 1), max_depth=3, n_jobs=1) for k in range(N_MODELS - 1)]
    models.append(KvElasticNet(alpha=0.01))
    for k, model in enumerate(models):
        zoo.add_model(model, name=f"m{k}")
        zoo.train(f"m{k}")
        exp.register_model(f"m{k}", modelzoo=zoo)
    return exp


def main():
    n = parse(__doc__, N_ROWS_SMALL, N_ROWS_FULL)
    exp = setup(n)
    from tarsic.dashboard.panels.lineup_panel import LineupPanel
    from tarsic.testsuite.studio_test_suite import StudioTestSuite

    panel = LineupPanel(exp)
    panel.show_panel()
    zoo = panel.model_zoo
    names = list(zoo.list_registered_models()["Name"])

    def by_hand():
        loaded = [zoo.load_registered_model(name, version=1) for name in names]
        value = StudioTestSuite(panel.ds, models=loaded).compare_accuracy_table().value
        return value, [m.get_params() for m in loaded]

    (t_panel, t_hand), (_, (value, _)) = best_of_rounds([panel._refresh_registered, by_hand], repeat=REPEATS)
    assert len(panel.leaderboard_out.desserts) == len(value) == N_MODELS
    report(f"training panel refresh of {N_MODELS} registered models on {n:,} rows", t_panel, "by hand", t_hand)


if __name__ == "__main__":
    main()
