"""A chart's HTML encodes its option once, through the compiled writer, as it stands: the
same text as the json module writes of the option's converted parts."""
import copy

import numpy as np
import pytest

import tarsic.testsuite.utils.gap_metrics  # noqa: F401  (a module drawing charts: hands the package its writer)
import vistrel
from vistrel.plot.nodes import Node, Rows
from vistrel.render import utils as ru


def _numpy_parts():
    return {"chart_id": "c", "title": Node(text="a<b>&", left="center"), "n": np.int64(3),
            "tooltip": {"precision": np.float32(0.5), "pair": (1, 2.5)}, "visualMap": {"min": float("nan")},
            "figsize": (300, 200), "style": {"margin": "2px"},
            "series": [{"type": "line", "data": Rows(np.array([1.0, 2.0]), np.array([0.5, np.inf]))}]}


def _many_bars():
    chart = vistrel.barplot(x=["f%d" % i for i in range(60)], y=np.arange(60.0), orient="horizontal")
    return chart.render()  # grows to give every bar's label its room


def _density():
    x = np.random.default_rng(2).normal(size=3000)
    return vistrel.kdeplot(x=x, label=np.repeat(["a", "b"], 1500), fill_area=True).render()


OPTIONS = {
    "rendered density": _density,
    "numpy values, tuples and NaN beside the points": _numpy_parts,
    "bars that grow the chart": _many_bars,
    "a key that is no text": lambda: {1: "one", "series": [], "figsize": {"width": 100, "height": 100}},
    "nested key that is no text": lambda: {"series": [], "legend": {2: "two", "data": ["x"]}},
}


@pytest.mark.parametrize("make", list(OPTIONS.values()), ids=list(OPTIONS))
def test_chart_html_is_the_text_of_the_json_module(make, monkeypatch):
    assert ru._json_writer is not None
    option = make()
    before = copy.deepcopy(option)
    with_writer = ru.chart_html(option, container_id="id", carry=())
    assert option == before  # the caller's option is left as it was
    monkeypatch.setattr(ru, "_json_writer", None)
    assert ru.chart_html(option, container_id="id", carry=()) == with_writer


def test_grown_bar_chart_keeps_the_callers_size():
    option = _many_bars()
    size = dict(option["figsize"])
    html = ru.chart_html(option, container_id="id", carry=())
    assert option["figsize"] == size
    assert "height:%dpx" % ru.bars_height(option, size["height"]) in html
    assert '"height": %d' % ru.bars_height(option, size["height"]) in html
