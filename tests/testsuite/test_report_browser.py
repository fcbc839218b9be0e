"""The exported report looked at in Chromium: every axis name and title of every chart is
drawn whole inside its own chart, charts share rows on a wide page and never overlap."""
import numpy as np
import pandas as pd
import pytest

pytestmark = pytest.mark.browser


@pytest.fixture
def report(mlflow_home, tmp_path):
    import tarsic
    from tarsic.utils.results import ValidationResult

    rng = np.random.default_rng(0)
    n = 600
    table = pd.DataFrame({"month": rng.integers(1, 13, n), "hour_of_the_day": rng.integers(0, 24, n),
                          "a_rather_long_feature_name": rng.normal(size=n), "y": rng.normal(size=n)})
    ds = tarsic.DataSet(name="layout")
    ds.load_dataframe(table)
    ds.set_target("y")
    ds.set_random_split(test_ratio=0.3, random_state=0)
    ts = tarsic.TestSuite(dataset=ds, model=None, name="layout")
    board = pd.DataFrame({"Model": ["A", "B"], "test MSE": [1.0, 2.0], "Duration (s)": [0.1, 0.2]})
    ts.register("board", ValidationResult("model_leaderboard", data="layout", table=board))
    ts.register("drift", ds.data_drift_test(dataset1="train", dataset2="test", distance_metric="PSI"))
    path = tmp_path / "report.html"
    ts.export_report(str(path))
    return path.read_text(encoding="utf-8")


def test_exported_report_draws_every_axis_name_and_title_whole(report, chart_text_probe):
    from vistrel.render import save
    try:
        save.find_browser()
    except RuntimeError:
        pytest.skip("no Chromium")
    # the report's own page, drawn as SVG so that its texts can be measured
    page = report.replace(";var m={},id=", ';var m={"renderer":"svg"},id=')
    head, _, tail = page.rpartition("</body>")  # the chart library holds the text too
    page = head + chart_text_probe.html(delay=2500) + "</body>" + tail
    dom = save.run_browser(page, (1400, 1000), "dom")
    charts = chart_text_probe.read(dom)["charts"]
    assert len(charts) == 4  # the ranking and one chart a feature
    features = ["month", "hour_of_the_day", "a_rather_long_feature_name"]
    for drawn in charts:
        texts = {t["text"]: t for t in drawn["texts"]}
        named = [f for f in features if f in texts]
        assert named, texts.keys()
        for t in drawn["texts"]:
            # a text box holds the font's whole line height: a pixel or two of it may stick out
            assert t["left"] >= -2 and t["top"] >= -2, t
            assert t["right"] <= drawn["width"] + 2 and t["bottom"] <= drawn["height"] + 2, (t, drawn["height"])
    densities = [d for d in charts if any(t["text"].startswith("Density Comparison") for t in d["texts"])]
    assert len(densities) == 3
    for drawn in densities:
        names = [t["text"] for t in drawn["texts"]]
        assert names.count(next(f for f in features if f in names)) == 2  # beneath the title and on its axis
    bars = [d for d in densities if "Percentage" in [t["text"] for t in d["texts"]]]
    assert len(bars) == 2  # the month and the hour are drawn as bars of their values
    # on a wide page charts share rows, and no two overlap
    assert len({round(d["top"]) for d in charts}) < len(charts)
    for i, a in enumerate(charts):
        for b in charts[i + 1:]:
            apart = (a["left"] + a["width"] <= b["left"] + 1 or b["left"] + b["width"] <= a["left"] + 1 or
                     a["top"] + a["height"] <= b["top"] + 1 or b["top"] + b["height"] <= a["top"] + 1)
            assert apart, (a, b)
