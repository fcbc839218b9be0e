"""What the data panels add to the work they start.

Default 10,000 rows x 50 features; --full runs the stated size, 100,000 x 50:
a demo-like table of 40 numerical and 10 categorical columns in a temporary
tracking store. Pairs, each timed in the same rounds:
- the multivariate panel's correlation tab against the dataset's corr_view;
- its PCA tab (a fresh PCA run, the loadings and the sampled scatter drawn)
  against the dataset's pca_view.
Goal: each tab within 1.1 times of its call (a printed ratio of at least 0.91).
- the registry panel's experiment index over 20 dashboard experiments (100
  with --full), half of them with a registered result, against one experiment
  search and one run search per experiment by hand. Goal: within 1.5 times
  (a printed ratio of at least 0.67).
"""
import os
import sys
import tempfile
from pathlib import Path

os.environ["MLFLOW_HOME"] = tempfile.mkdtemp(prefix="bench-panels-data-")

sys.path.insert(0, str(Path(__file__).parent))
from harness import best_of_rounds, panel_table, parse, quiet, registered_experiment, report  # noqa: E402

from tarsic.dashboard.experiment import Experiment  # noqa: E402
from tarsic.dashboard.panels.multivar_panel import MultivarPanel  # noqa: E402

ROWS = parse(__doc__, small=10_000, full=100_000)
N_NUM, N_CAT = 40, 10
ROUNDS = 3


def multivar_panel():
    exp = registered_experiment(panel_table(ROWS, N_NUM, N_CAT, factors=5, first_levels=4), "bench-panels-data",
                                "bench_wide")
    panel = MultivarPanel(experiment=exp)
    quiet(panel.show_panel)()
    return panel


def bench_corr_tab(panel):
    ds = panel.ds
    (ours, ref), _ = best_of_rounds([quiet(panel._update_corr), quiet(lambda: ds.corr_view(dataset="main"))],
                                    repeat=ROUNDS)
    report("multivar correlation tab %dx%d" % (ROWS, N_NUM + N_CAT), ours, "corr_view", ref)


def bench_pca_tab(panel):
    ds = panel.ds

    def tab():
        panel.pca_params = {"n_components": None}  # the tab's kept run is not reused
        panel._update_pca()

    (ours, ref), _ = best_of_rounds([quiet(tab), quiet(lambda: ds.pca_view(n_components=5, dataset="main"))],
                                    repeat=ROUNDS)
    report("multivar PCA tab %dx%d" % (ROWS, N_NUM + N_CAT), ours, "pca_view", ref)


EXPERIMENTS = 20 if ROWS < 100_000 else 100


def bench_registry_index():
    """The registry panel's experiment index against one experiment search and one run search per experiment."""
    import mlflow
    from tarsic.dashboard.panels.catalog_panel import CatalogPanel
    from tarsic.utils.constants import TARSIC_DATASET_TAG

    panel = quiet(CatalogPanel)()
    client = mlflow.tracking.MlflowClient()
    for k in range(EXPERIMENTS):
        exp = quiet(lambda: Experiment("bench-index-%03d" % k))()
        if k % 2:  # half of them with a registered result
            client.set_terminated(client.create_run(exp.experiment_id, run_name="result").info.run_id)

    def by_hand():
        rows, token = [], None
        while True:
            page = client.search_experiments(page_token=token)
            for e in page:
                if "register_purpose" in e.tags or e.name in (TARSIC_DATASET_TAG, "Default"):
                    continue
                rows.append((e.name, e.tags.get("raw_dataset", ""),
                             len(client.search_runs([e.experiment_id], max_results=1)) == 0))
            token = page.token
            if not token:
                return rows

    (ours, ref), (_, rows) = best_of_rounds([panel._index_page_, by_hand], repeat=ROUNDS)
    assert len(panel.exps) == len(rows) >= EXPERIMENTS
    report("registry experiment index %d experiments" % len(rows), ours, "searches by hand", ref)


def main():
    panel = multivar_panel()
    bench_corr_tab(panel)
    bench_pca_tab(panel)
    bench_registry_index()


if __name__ == "__main__":
    main()
