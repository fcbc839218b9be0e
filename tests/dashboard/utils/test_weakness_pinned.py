"""The weak-spot engine's whole output on the demo tables, held against the output it gave when
this file was written (weakness_pinned.json): the table (labels, segment ids, scores, flags), every
record (its segment, rows, bounds and scores), the charts' ticks and counts and the labels a
categorical chart shows. Any change to how a segment is cut, named or scored shows here.

`python tests/dashboard/utils/test_weakness_pinned.py` writes the file anew; do that only for an
intended change of output."""
import hashlib
import json
import math
import pathlib
import sys

import numpy as np
import pytest
from threadpoolctl import threadpool_limits

PINNED = pathlib.Path(__file__).with_name("weakness_pinned.json")

# (table, weakness, method, bins, features, performance_metric); the compared model always
CASES = {
    "bikes-performance-uniform": ("BikeSharing", "performance", "uniform", 5, None, None),
    "bikes-overfit-quantile": ("BikeSharing", "overfit", "quantile", 4, None, None),
    "bikes-robustness-quantile": ("BikeSharing", "robustness", "quantile", 6, ["hr", "weathersit", "hum"], "MAE"),
    "credit-performance-quantile": ("TaiwanCredit", "performance", "quantile", 5, None, None),
    "credit-performance-acc": ("TaiwanCredit", "performance", "uniform", 3, ["SEX", "PAY_1", "LIMIT_BAL"], "ACC"),
    "credit-overfit-uniform": ("TaiwanCredit", "overfit", "uniform", 5, ["SEX", "PAY_1", "AGE"], None),
    "credit-robustness-uniform": ("TaiwanCredit", "robustness", "uniform", 4, ["SEX", "EDUCATION", "AGE"], None),
    "simu-performance-uniform": ("SimuCredit", "performance", "uniform", 5, None, "LogLoss"),
}


def _models(table):
    from tarsic.data.studio_data_set import StudioDataSet
    from tarsic.models import KvXGBClassifier, KvXGBRegressor
    ds = StudioDataSet(name="pinned-" + table.lower())
    ds.load(table)
    ds.set_random_split(random_state=0)
    X, y, _ = ds.get_X_y_data("train")
    kind = KvXGBRegressor if ds.task_type == "Regression" else KvXGBClassifier
    target = kind(name="small", n_estimators=8, max_depth=2, n_jobs=1, random_state=0).fit(X, y)
    other = kind(name="deeper", n_estimators=12, max_depth=4, n_jobs=1, random_state=1).fit(X, y)
    return ds, target, other


def _plain(v):
    """A JSON-safe copy that keeps every float exactly (NaN as a string)."""
    if isinstance(v, dict):
        return {str(k): _plain(x) for k, x in v.items()}
    if isinstance(v, (list, tuple)):
        return [_plain(x) for x in v]
    if isinstance(v, np.ndarray):
        return _plain(v.tolist())
    if isinstance(v, (bool, np.bool_)):
        return bool(v)
    if isinstance(v, (int, np.integer)):
        return int(v)
    if isinstance(v, (float, np.floating)):
        return "nan" if math.isnan(v) else float(v)
    return str(v) if not isinstance(v, str) else v


def _rows_digest(ids):
    ids = np.asarray(ids, dtype=np.int64)
    return hashlib.sha256(ids.tobytes()).hexdigest()[:20]


def _snapshot(ws):
    table = ws.result.table
    out = {
        "columns": [str(c) for c in table.columns],
        "index": _plain(table.index.to_numpy()),
        "table": {str(c): _plain(table[c].tolist()) for c in table.columns},
        "segment_types": [type(s).__name__ for s in table["Segment"]],
        "records": [],
        "charts": {},
    }
    for r in ws.result.value:
        rec = {k: _plain(v) for k, v in r.items() if k != "Sample_ID"}
        rec["Segment_type"] = type(r["Segment"]).__name__
        rec["Sample_ID"] = [len(r["Sample_ID"]), _rows_digest(r["Sample_ID"])]
        out["records"].append(rec)
    for feature, chart in ws._features.items():
        out["charts"][str(feature)] = {
            "categorical": bool(chart["categorical"]), "ticks": _plain(chart["ticks"]),
            "counts": _plain(chart["counts"]), "segment_ids": _plain(chart["segment_ids"]),
            "scores": {str(k): _plain(v) for k, v in chart["scores"].items()},
        }
        if chart["categorical"]:  # the labels the chart shows under its bars
            opts = ws.plot_marginal(feature=feature, segment_id=chart["segment_ids"][0], figsize=(300, 200)).options
            out["charts"][str(feature)]["shown"] = _plain(
                [a.get("data") for a in opts["xAxis"] if isinstance(a, dict) and a.get("data") is not None])
    return out


def _run(case, models):
    from tarsic.dashboard.utils.weakness_slicing import WeaknessSlicing
    table, weakness, method, bins, features, metric = CASES[case]
    ds, target, other = models[table]
    ws = WeaknessSlicing(dataset=ds, model=target)
    ws.slicing_diagnose(compared_models=[other], method=method, bins=bins, features=features, metric=weakness,
                        performance_metric=metric)
    return _snapshot(ws)


class _Models(dict):
    def __missing__(self, table):
        self[table] = _models(table)
        return self[table]


@pytest.fixture(scope="module")
def models():
    return _Models()


def _close(got, want, where):
    """Equal, floats to a few units in the last place (the same sums in another order)."""
    if isinstance(want, float) and isinstance(got, float):
        assert got == pytest.approx(want, rel=1e-12, abs=1e-300), where
    elif isinstance(want, dict):
        assert isinstance(got, dict) and list(got) == list(want), where
        for k in want:
            _close(got[k], want[k], f"{where}.{k}")
    elif isinstance(want, list):
        assert isinstance(got, list) and len(got) == len(want), where
        for i, (g, w) in enumerate(zip(got, want)):
            _close(g, w, f"{where}[{i}]")
    else:
        assert got == want, where


pytestmark = pytest.mark.slow


@pytest.mark.parametrize("case", list(CASES))
def test_output_on_the_demo_tables_is_as_pinned(models, case):
    want = json.loads(PINNED.read_text())[case]
    with threadpool_limits(2):
        got = json.loads(json.dumps(_run(case, models)))
    _close(got, want, case)


if __name__ == "__main__":
    with threadpool_limits(2):
        m = _Models()
        PINNED.write_text(json.dumps({c: _run(c, m) for c in CASES}, indent=None, sort_keys=False) + "\n")
    sys.exit(0)
