"""The multivariate panel's UMAP tab: where its time goes, first and second call.

Default 2,000 rows; --full runs 6,000 rows (the size that took 89 s), both of 16
numerical and 4 categorical columns, in a temporary tracking store. The tab's
click, timed as a user waits for it, against what a user would otherwise write:
the same matrix (categories as codes, numbers standardised) fitted by umap-learn.
- first call: in a fresh process, numba's compilation of umap-learn and
  pynndescent included (loaded from numba's own cache once it was written);
  its split into neighbours and layout is printed;
- second call: another panel on the same rows and settings, the kept embedding;
- the same pair on every core, against the library's default of every core
  (the view fits with one worker whatever the cores).
Goal: the second call within a second, far ahead of a fit (ratio well above 1).
"""
import contextlib
import os
import sys
import tempfile
import time
from pathlib import Path

os.environ["MLFLOW_HOME"] = tempfile.mkdtemp(prefix="bench-panels-umap-")

import numpy as np  # noqa: E402

sys.path.insert(0, str(Path(__file__).parent))
from harness import panel_table, parse, quiet, registered_experiment, report, threads  # noqa: E402

from tarsic.dashboard.panels.multivar_panel import MultivarPanel  # noqa: E402

ROWS = parse(__doc__, small=2_000, full=6_000)
N_NUM, N_CAT = 16, 4
UMAP_TAB = 2


def timed(func):
    start = time.perf_counter()
    quiet(func)()
    return time.perf_counter() - start


def open_umap_tab(exp):
    """A new panel, then the UMAP tab's click: the wait a user sees."""
    panel = MultivarPanel(experiment=exp)
    quiet(panel.show_panel)()
    return timed(lambda: panel.switch_tab_general(UMAP_TAB)), panel


def plain_fit(table, n_jobs):
    from sklearn.preprocessing import OrdinalEncoder, StandardScaler
    import umap
    cats = [c for c in table if c.startswith("cat")]
    nums = [c for c in table if c not in cats]
    matrix = np.hstack([OrdinalEncoder().fit_transform(table[cats]), StandardScaler().fit_transform(table[nums])])
    return lambda: umap.UMAP(n_components=5, n_neighbors=10, n_jobs=n_jobs).fit_transform(matrix)


@contextlib.contextmanager
def split_of_the_fit():
    """The neighbour search and the layout of the fits in the block, timed apart."""
    import umap.umap_ as uu
    spent = {"neighbours": 0.0, "layout": 0.0}
    originals = uu.nearest_neighbors, uu.simplicial_set_embedding

    def timing(name, func):
        def run(*args, **kwargs):
            start = time.perf_counter()
            try:
                return func(*args, **kwargs)
            finally:
                spent[name] += time.perf_counter() - start
        return run

    uu.nearest_neighbors = timing("neighbours", originals[0])
    uu.simplicial_set_embedding = timing("layout", originals[1])
    try:
        yield spent
    finally:
        uu.nearest_neighbors, uu.simplicial_set_embedding = originals


def main():
    table = panel_table(ROWS, N_NUM, N_CAT, factors=4, first_levels=3)
    exp = registered_experiment(table, "bench-panels-umap", "bench_umap")
    name = "multivar UMAP tab %dx%d" % (ROWS, N_NUM + N_CAT + 1)
    with threads(1):
        import umap  # noqa: F401 (its import is not the tab's)
        with split_of_the_fit() as spent:
            first, panel = open_umap_tab(exp)
        rest = first - spent["neighbours"] - spent["layout"]
        print("%s first call: %.2f s, of which neighbours %.2f s (numba's compilation included on a cold cache),"
              " layout %.2f s, the rest %.2f s" % (name, first, spent["neighbours"], spent["layout"], rest))
        assert panel.switch_dict["umap"]["latest_result"] is not None
        fit = timed(plain_fit(table, 1))
        report(name + " first call 1 thread", first, "umap fit_transform", fit)
        second, _ = open_umap_tab(exp)
        report(name + " second call 1 thread", second, "umap fit_transform", fit)
    with threads(None):
        every = timed(plain_fit(table, -1))
        second, _ = open_umap_tab(exp)
        report(name + " second call all cores", second, "umap fit_transform n_jobs=-1", every)


if __name__ == "__main__":
    main()
