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


def test_standalone_html_carries_the_library_once_even_after_the_kernel_had_it(result, monkeypatch):
    from vistrel.render import assets, utils

    lib = assets.library_source("echarts")
    # a kernel whose cell already had the library: plain HTML waits for it, a saved file would be blank
    monkeypatch.setattr(utils._DELIVERED, "plan", lambda needed, displayed: ((), None))
    assert result.plot(popup=False).data.count(lib) == 0
    page = result.plot(popup=False, standalone=True).data
    assert page.count(lib) == 1 and page.index(lib) < page.index('class="vistrel-chart"')
    assert page.count('class="vistrel-chart"') == 2
