"""Stored test records: their size on disk and `export_report` of ten of them, against
the plain code a user would write: each result's record dumped as one JSON file
(json with the package's NumpyEncoder) and read back with json.load to make the same
report (the same entries handed to the same HTML writer).

    python bench/bench_records.py          # 5,000 judged rows, in seconds
    python bench/bench_records.py --full   # 50,000 judged rows

The dataset is registered, as a team that keeps its results keeps its data: a result's
copy of a split's features (reliability's judged rows) is then stored as a reference to
the registered rows, checked by a fingerprint on loading; the dataset's own files are
not counted (they are stored whether or not results are).

Goal at 50,000 judged rows: the records a tenth of the plain JSON's size; export_report
faster than reading the plain JSON files. Size lines print the record's JSON and its
binary sidecar apart; a ratio is plain bytes over ours. Figures for all cores and, from
a child process, one thread; the load average beside.
"""
import json
import math
import os
import sys
import tempfile
import uuid

import numpy as np
import pandas as pd

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import harness  # noqa: E402
import isolated  # noqa: E402

os.environ.setdefault("MLFLOW_HOME", tempfile.mkdtemp(prefix="tarsic-bench-store-"))

import tarsic  # noqa: E402
from tarsic.dashboard.utils.report import create_html_reprt  # noqa: E402
from tarsic.models import KvLogisticRegression  # noqa: E402
from tarsic.utils.helper import NumpyEncoder  # noqa: E402
from tarsic.utils.mlflow import get_mlflow_config  # noqa: E402

SMALL = {"rows": 5_000, "repeat": 3}
FULL = {"rows": 50_000, "repeat": 3}
FEATURES = 8
GROUPS = {"g": {"feature": "group", "protected": 1, "reference": 0}}


def suite(rows):
    """A classification split of `rows` judged rows with a protected group, and a model."""
    rng = np.random.default_rng(0)
    n = 2 * rows
    X = rng.normal(size=(n, FEATURES))
    group = (rng.random(n) < 0.3).astype(int)
    logit = X[:, :3] @ np.array([1.0, -0.8, 0.6]) - 0.5 * group
    frame = pd.DataFrame(X, columns=["x%d" % j for j in range(FEATURES)]).assign(
        group=group, y=(rng.random(n) < 1 / (1 + np.exp(-logit))).astype(int))
    ds = tarsic.DataSet(name="bench-records-" + uuid.uuid4().hex[:6])
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_task_type("Classification")
    ds.set_protected_features(["group"])
    ds.set_test_idx(test_idx=np.arange(rows))
    ds.set_train_idx(train_idx=np.arange(rows, n))
    ds.register()
    X_train, y_train, _ = ds.get_X_y_data("train")
    model = KvLogisticRegression(name="lr").fit(X_train, y_train)
    return tarsic.TestSuite(dataset=ds, model=model, name="bench-records-" + uuid.uuid4().hex[:6])


def results(ts):
    return {
        "accuracy": ts.diagnose_accuracy_table(),
        "reliability": ts.diagnose_reliability(),
        "resilience": ts.diagnose_resilience(),
        "robustness": ts.diagnose_robustness(),
        "residual": ts.diagnose_residual_analysis(features="x0"),
        "segment_accuracy": ts.diagnose_segment_accuracy(),
        "overfit": ts.diagnose_slicing_overfit(),
        "slicing_reliability": ts.diagnose_slicing_reliability(features="x0"),
        "fairness": ts.diagnose_fairness(group_config=GROUPS),
        "importance": ts.explain_perm_importance(),
    }


def plain_record(r):
    table = r.table.to_dict() if isinstance(r.table, pd.DataFrame) else (
        {k: t.to_dict() for k, t in r.table.items()} if isinstance(r.table, dict) else r.table)
    return {"key": r.key, "inputs": r.inputs, "model": r.model, "data": r.data, "value": r.value,
            "options": r.options, "table": table}


def plain_entry(name, rec):
    """The report entry as a user would make it from the plain record."""
    opts, charts = rec["options"], []
    if opts:
        if "chart_id" in opts:
            charts = [opts]
        else:
            for v in opts.values():
                charts.extend([v] if "chart_id" in v else list(v.values()))
    table, tables = rec["table"], []
    if table is not None:
        depth2 = isinstance(table, dict) and table and all(
            isinstance(v, dict) and v and all(isinstance(c, dict) for c in v.values()) for v in table.values())
        frames = [pd.DataFrame(t) for t in table.values()] if depth2 else [pd.DataFrame(table)]
        tables = [f.round(6).to_dict(orient="split") for f in frames]
    text = lambda v: json.dumps(v, cls=NumpyEncoder)  # noqa: E731
    return {"name": name, "data": text(rec["data"]), "model": text(rec["model"]), "inputs": text(rec["inputs"]),
            "tables": text(tables).replace("nan", "null").replace("NaN", "null"),
            "plots": text(charts).replace("nan", "null").replace("NaN", "null")
                                 .replace('"nameGap": "auto"', '"nameGap": 40')}


def plain_report(folder, names, path):
    entries = []
    for name in reversed(names):
        with open(os.path.join(folder, name + ".json")) as f:
            entries.append(plain_entry(name, json.load(f)))
    html = create_html_reprt("bench", entries)
    with open(path, "w", encoding="utf-8") as f:
        f.write(html)


def sizes(ts, found, plain_folder):
    root = get_mlflow_config()[2]
    total_ours = total_json = total_plain = 0
    for name in found:
        run_id = ts.list_registered_tests(name=name)["Id"][0]
        folder = os.path.join(root, str(ts.experiment_id), run_id, "artifacts")
        files = os.listdir(folder)
        ours = sum(os.path.getsize(os.path.join(folder, f)) for f in files)
        record = os.path.getsize(os.path.join(folder, name + ".json"))
        plain = os.path.getsize(os.path.join(plain_folder, name + ".json"))
        total_ours, total_json, total_plain = total_ours + ours, total_json + record, total_plain + plain
        print("bench record size %s: tarsic %.3f MB (JSON %.3f MB, sidecar %.3f MB), plain JSON %.3f MB, "
              "ratio %.1fx" % (name, ours / 1e6, record / 1e6, (ours - record) / 1e6, plain / 1e6,
                               plain / max(ours, 1)))
    print("bench record size all %d: tarsic %.3f MB (JSON %.3f MB), plain JSON %.3f MB, ratio %.1fx "
          "(JSON alone %.1fx; goal 10x)" % (len(found), total_ours / 1e6, total_json / 1e6, total_plain / 1e6,
                                           total_plain / total_ours, total_plain / total_json))


def timings(size):
    ts = suite(size["rows"])
    found = results(ts)
    plain_folder = tempfile.mkdtemp(prefix="tarsic-bench-plain-")
    for name, r in found.items():
        ts.register(name, r)
        with open(os.path.join(plain_folder, name + ".json"), "w") as f:
            json.dump(plain_record(r), f, cls=NumpyEncoder)
    if os.environ.get("TARSIC_NUM_THREADS") is None:
        sizes(ts, found, plain_folder)
    names = list(found)
    out = tempfile.mkdtemp(prefix="tarsic-bench-report-")
    ours, theirs = harness.rounds([lambda: ts.export_report(os.path.join(out, "ours.html")),
                                   lambda: plain_report(plain_folder, names, os.path.join(out, "plain.html"))],
                                  size["repeat"])[0]
    harness.report_rounds(isolated.label("export_report of %d results, %d rows" % (len(names), size["rows"])),
                          ours, "json.load of the plain records", theirs)
    print("bench export_report goal: ratio above 1x (the records decode faster than their plain JSON)")


def main():
    size = harness.parse(__doc__, SMALL, FULL)
    isolated.run(lambda: timings(size), lambda: None)


if __name__ == "__main__":
    main()
