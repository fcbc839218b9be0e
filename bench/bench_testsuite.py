"""The test suite's own costs against what a user would otherwise run.

    python bench/bench_testsuite.py          # 20 charts, 2,000 requests
    python bench/bench_testsuite.py --full   # 200 charts, 20,000 requests

- report: the HTML report writer (charting scripts embedded once) against
  concatenating each chart's own self-contained HTML, the page a user would
  otherwise assemble; the sizes of both pages are printed too.
- request: a request through the suite (type tests, gate, hashing, engine,
  fresh argument copies) against building the test and calling its run
  directly; the ratio shows the forwarding overhead (below 1x).
"""
import importlib
import json
import os
import sys
import tempfile
import uuid

sys.path.insert(0, os.path.dirname(__file__))
from harness import best_of, parse, report  # noqa: E402

os.environ.setdefault("MLFLOW_HOME", tempfile.mkdtemp(prefix="tarsic-bench-store-"))

import vistrel  # noqa: E402
from tarsic.dashboard.utils.report import create_html_reprt  # noqa: E402
from tarsic.testsuite.studio_test_suite import StudioTestSuite  # noqa: E402

SMALL = {"charts": 20, "requests": 2_000, "repeat": 3}
FULL = {"charts": 200, "requests": 20_000, "repeat": 3}


def charts(n):
    out = []
    for i in range(n):
        bar = vistrel.barplot(x=["f%d" % j for j in range(20)], y=[float(j) for j in range(20)], orient="vertical")
        bar.set_title("chart %d" % i)
        out.append(bar.render())
    return out


def entries(options):
    return [{"name": "r%d" % i, "data": '"ds"', "model": '"m"', "inputs": '{"metric": null}', "tables": "[]",
             "plots": json.dumps([o])} for i, o in enumerate(options)]


def by_hand(options):
    return "<html><body>%s</body></html>" % "".join(
        vistrel.vistrel_plot(o, return_html=True, silent=True) for o in options)


class Trivial:
    def __init__(self, dataset, model):
        self.dataset, self.model = dataset, model

    def run(self, **kwargs):
        return kwargs


def main():
    size = parse(__doc__, SMALL, FULL)
    options = charts(size["charts"])
    ours, page = best_of(lambda: create_html_reprt("bench", entries(options)), size["repeat"])
    theirs, hand = best_of(lambda: by_hand(options), size["repeat"])
    report("report_%d_charts" % size["charts"], ours, "vistrel_plot concatenation", theirs)
    print("size report_%d_charts: tarsic %d bytes, vistrel_plot concatenation %d bytes"
          % (size["charts"], len(page), len(hand)))

    accuracy = importlib.import_module("tarsic.testsuite.diagnose.accuracy")
    accuracy.AccuracyTable = Trivial
    ts = StudioTestSuite(dataset="ds", model="m", name="bench-" + uuid.uuid4().hex[:6])
    n = size["requests"]
    ours, _ = best_of(lambda: [ts.diagnose_accuracy_table(metric=("MSE", "MAE")) for _ in range(n)], size["repeat"])
    direct, _ = best_of(lambda: [Trivial("ds", "m").run(train_dataset="train", test_dataset="test",
                                                        metric=("MSE", "MAE")) for _ in range(n)], size["repeat"])
    report("request_x%d" % n, ours, "direct run", direct)


if __name__ == "__main__":
    main()
