"""Images of one save call drawn in one browser session; a ranking chart as tall as its bars."""
import numpy as np
import pytest

import vistrel
from vistrel.plot.utils import BAR_ITEM_HEIGHT, bars_height
from vistrel.render import save
from vistrel.render import utils as render_utils


def _ranking(n):
    chart = vistrel.barplot(x=["feature_%02d" % i for i in range(n)], y=np.linspace(0.01, 0.3, n),
                            orient="horizontal")
    chart.set_title("PSI")
    return chart.render()


def test_sheets_lay_charts_out_in_rows_within_the_limits():
    sizes = [(600, 400)] * 30 + [(600, 900)]
    pages = save._sheets(sizes)
    placed = [k for placement, _ in pages for k, _, _ in placement]
    assert placed == list(range(31))
    for placement, (w, h) in pages:
        assert w <= save._SHEET_WIDTH and h <= save._SHEET_HEIGHT
        boxes = [(x, y, x + sizes[k][0], y + sizes[k][1]) for k, x, y in placement]
        assert all(b[2] <= w and b[3] <= h for b in boxes)
        for i, a in enumerate(boxes):  # no two charts share a pixel
            for b in boxes[i + 1:]:
                assert min(a[2], b[2]) <= max(a[0], b[0]) or min(a[3], b[3]) <= max(a[1], b[1])


def test_ranking_height_grows_with_its_bars():
    few, many = _ranking(5), _ranking(30)
    assert bars_height(few, 400) == 400
    grown = bars_height(many, 400)
    assert grown >= 30 * BAR_ITEM_HEIGHT and grown > 400
    assert bars_height(vistrel.lineplot([1, 2], [3, 4]).render(), 400) == 400
    assert "height:%dpx" % grown in render_utils.chart_html(many)
    assert save._image_option(many)[1] == (600, grown)
    assert many["figsize"] == {"width": 600, "height": 400}  # the option itself is kept


def test_save_all_checks_every_item_before_drawing(tmp_path, monkeypatch):
    monkeypatch.setattr(save, "run_browser", lambda *a, **k: pytest.fail("drew before checking"))
    with pytest.raises(ValueError, match="unknown image format"):
        save.vistrel_save_all([(_ranking(3), str(tmp_path / "a"), "png"), (_ranking(3), str(tmp_path / "b"), "bmp")])
    with pytest.raises(TypeError, match="must be a dict"):
        save.vistrel_save_all([([], str(tmp_path / "a"), "png")])
    assert save.vistrel_save_all([]) == []


@pytest.mark.browser
def test_one_browser_session_for_every_image_of_a_call(browser, tmp_path, monkeypatch, capsys):
    from PIL import Image
    sessions = []
    real = save.run_browser

    def counted(page, size, action, *args, **kwargs):
        sessions.append(action)
        return real(page, size, action, *args, **kwargs)

    monkeypatch.setattr(save, "run_browser", counted)
    x = np.random.default_rng(0).normal(size=500)
    charts = [vistrel.kdeplot(x=x + k).render() for k in range(6)] + [_ranking(30)]
    items = [(c, str(tmp_path / "img" / ("c%d" % k)), "png") for k, c in enumerate(charts)]
    items += [(charts[0], str(tmp_path / "img" / "first"), "jpg"), (charts[1], str(tmp_path / "vec"), "svg")]
    paths = save.vistrel_save_all(items)
    assert sessions == ["png", "dom"]
    assert paths[-1].endswith("vec.svg") and open(paths[-1]).read().lstrip().startswith("<svg")
    for path, (option, _, _) in zip(paths[:-1], items[:-1]):
        with Image.open(path) as img:
            assert img.size == save._image_option(option)[1]
            # drawn, not blank: the chart's own pixels are in the crop
            assert len(np.unique(np.asarray(img.convert("L")))) > 5
    assert "Saving images" in capsys.readouterr().err
