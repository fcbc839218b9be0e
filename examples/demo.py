"""Run tarsic on built-in demo data and write the charts to an HTML file."""
import sys

import numpy as np

from tarsic.utils.results import ValidationResult


def main(path="tarsic-demo.html"):
    rng = np.random.default_rng(0)
    errors = rng.gamma(2.0, 1.0, size=8)
    option = {
        "chart_id": "demo",
        "title": {"text": "Mean absolute error by segment"},
        "xAxis": [{"type": "category", "data": ["segment %d" % i for i in range(8)]}],
        "yAxis": [{"type": "value"}],
        "series": [{"type": "bar", "data": [round(float(e), 3) for e in errors]}],
    }
    result = ValidationResult("demo", options={"errors": option})
    html = result.plot(figsize=(8, 5))
    with open(path, "w", encoding="utf-8") as f:
        f.write(html.data)
    print("wrote %s with %d chart(s)" % (path, len(result.get_figure_names())))


if __name__ == "__main__":
    main(*sys.argv[1:])
