"""The two calls that results make into the charting package, end to end."""
import pytest

import vistrel

from tarsic.utils import results


@pytest.fixture
def result():
    bars = vistrel.barplot(x=["f%d" % i for i in range(10)], y=list(range(10)), orient="horizontal").render()
    line = vistrel.lineplot([0, 1], [1, 2]).render()
    return results.ValidationResult("k", options={"a": bars, "b": {"c": line}})


def test_plot_draws_every_chart(result):
    html = result.plot(n_bars=3, popup=False)
    assert html.data.count('class="vistrel-chart"') == 2
    assert result.options["a"]["yAxis"][0]["data"][0] == "f0"


def test_default_plot_save_creates_images_folder(browser, result, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    result.plot_save()
    assert sorted(p.name for p in (tmp_path / "images").iterdir()) == ["k-a.png", "k-b-c.png"]
    result.plot_save(name="a", file_name="out/fig", format="pdf")
    assert (tmp_path / "out" / "fig.pdf").read_bytes().startswith(b"%PDF")
