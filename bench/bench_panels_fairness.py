"""What the fairness and weakness panels add to the analyses they start.

Segment tab of the fairness panel: `_update_diagnose` (the groups read from the settings row,
the segment-fairness run over every feature, the groups' tables joined and ranked, the
row-selectable table and the first row's chart drawn) against `diagnose_segment_fairness`
called directly with the same arguments (metric "AIR", 5 uniform bins, every feature sliced on
its own). Both run on the same demo-like classification table with a protected "Gender"
column, in the same process, timed round after round; their segment tables are checked equal.

Diagnosis tab of the weakness panel: `_update_diagnose` (the slicing diagnosis, the table of the
weakest segments and the first segment's chart, drawn) against `WeaknessSlicing.slicing_diagnose`
and `plot_marginal` called directly with the panel's default settings, on the same table and
model; the panel's table is checked equal to the direct call's.

Run with --full for the size the goal is stated for (a 100,000-row test split, 50 features).
"""
import contextlib
import io
import os
import sys
import tempfile
import uuid
from pathlib import Path

import numpy as np
import pandas as pd
from threadpoolctl import threadpool_limits

sys.path.insert(0, str(Path(__file__).parent))
from harness import best_of_rounds, parse, report  # noqa: E402

os.environ.setdefault("MLFLOW_HOME", tempfile.mkdtemp(prefix="tarsic-bench-store-"))

import tarsic  # noqa: E402
from tarsic.dashboard.panels import equity_panel  # noqa: E402
from tarsic.models import KvXGBClassifier  # noqa: E402
from tarsic.testsuite.studio_test_suite import StudioTestSuite  # noqa: E402

SIZE = parse(__doc__, {"rows": 5_000, "repeat": 3}, {"rows": 100_000, "repeat": 5})
ROWS, FEATURES, BINS = SIZE["rows"], 50, 5


def credit_table(rows):
    """A classification table like the credit demo: skewed, bounded and count columns, a
    binary protected "Gender" among the features, the tested split its test half."""
    rng = np.random.default_rng(0)
    n = 2 * rows
    X = np.column_stack([rng.normal(size=n) if j % 3 == 0 else
                         rng.lognormal(size=n) if j % 3 == 1 else rng.integers(0, 8, n).astype(float)
                         for j in range(FEATURES - 1)])
    gender = rng.integers(0, 2, n)
    logit = X[:, 0] - 0.5 * np.log1p(X[:, 1]) + 0.2 * X[:, 2] - 0.4 * gender + 0.3 * rng.normal(size=n)
    frame = pd.DataFrame(X, columns=["x%d" % j for j in range(FEATURES - 1)])
    frame["Gender"] = gender
    frame["Approved"] = (logit > 0).astype(int)
    ds = tarsic.DataSet(name="bench-fair-" + uuid.uuid4().hex[:6])
    ds.load_dataframe(frame)
    ds.set_target("Approved")
    ds.set_task_type("Classification")
    ds.set_random_split(test_ratio=0.5, random_state=0)
    ds.set_protected_features(["Gender"])
    return ds


class Experiment:
    """The little of an experiment the panel's constructor reads: no registered data."""

    name = "bench"

    def get_mlflow_experiment(self):
        return type("E", (), {"tags": {"raw_dataset": "", "md_datasets": "{}"}})()

    def get_dataset_info(self):
        return {"task_type": "Classification"}


def fairness_panel(ds, ts):
    """A panel on the table and suite, with one group (Gender 0 against 1) added on its settings tab."""
    panel = equity_panel.EquityPanel(Experiment())
    panel.ds, panel.ts, panel.single_model = ds, ts, True
    panel.data_select.v_model = "test"
    panel.param_dict["diagnose"]["binning_method"]["output"] = "Uniform"
    panel._settings_panel()
    row_widget = panel.switch_dict["settings"]["output_area"][0].children[0].children[0]
    row_widget.children[3]._handle_event(None, {"event": "click", "data": None}, [])
    return panel


def bench_segment_tab(ds, model):
    ts = StudioTestSuite(ds, model=model, name="bench-fair-" + uuid.uuid4().hex[:6])
    panel = fairness_panel(ds, ts)
    config = panel.get_group_config()
    features = tuple((f,) for f in ds.feature_names)

    def tab():
        # outside a kernel the drawn chart's display goes to stdout
        with contextlib.redirect_stdout(io.StringIO()):
            panel._update_diagnose()
        return panel.switch_dict["diagnose"]["latest_result"]

    def direct():
        return ts.diagnose_segment_fairness(group_config=config, dataset="test", features=features, method="uniform",
                                            bins=BINS, metric="AIR")

    (ours, reference), (shown, called) = best_of_rounds([tab, direct], repeat=SIZE["repeat"])
    for group, table in called.table.items():
        pd.testing.assert_frame_equal(shown.table[group], table)
    report("fairness segment tab (%d rows, %d features)" % (ROWS, FEATURES), ours, "diagnose_segment_fairness",
           reference)


def bench_weakness_diagnosis(ds, model):
    from tarsic.dashboard.panels.weak_spot_panel import WeakSpotPanel
    from tarsic.dashboard.utils.weakness_slicing import WeaknessSlicing
    panel = WeakSpotPanel(experiment=Experiment())
    panel.ds, panel.target_model = ds, model
    panel.segmented_analysis = WeaknessSlicing(dataset=ds, model=model)
    panel.data_select.v_model = "test"
    settings = {key: row["output"] for key, row in panel.param_dict["diagnose"].items()}
    figsize = (panel.flex_width(cols=2), panel.flex_height(cols=2))
    slicing = WeaknessSlicing(dataset=ds, model=model)

    def tab():
        with contextlib.redirect_stdout(io.StringIO()):
            panel._update_diagnose()
        return panel.data_grid.desserts

    def direct():
        slicing.slicing_diagnose(compared_models=[], dataset="test", method=settings["slice_method"].lower(),
                                 features=None, bins=settings["n_bins"], metric=settings["weakness_type"].lower(),
                                 performance_metric=settings["metric"])
        table = slicing.result.table
        slicing.plot_marginal(feature=table.iloc[0]["Feature"], segment_id=table.index[0], figsize=figsize)
        return table

    (ours, reference), (shown, table) = best_of_rounds([tab, direct], repeat=SIZE["repeat"])
    assert shown == table.round(4).head(10).values.tolist()
    report("weakness diagnosis tab (%d rows, %d features)" % (ROWS, FEATURES), ours,
           "slicing_diagnose+plot_marginal", reference)


def main():
    ds = credit_table(ROWS)
    X, y, _ = ds.get_X_y_data(dataset="train")
    with threadpool_limits(limits=4):
        model = KvXGBClassifier(name="credit-xgb", max_depth=2, n_estimators=50, n_jobs=4).fit(X, y)
        bench_segment_tab(ds, model)
        bench_weakness_diagnosis(ds, model)


if __name__ == "__main__":
    main()
