"""The exploration panels served in a notebook and walked in Chromium: each redraws after a change of split."""
import uuid

import pytest

pytestmark = pytest.mark.browser
expect = pytest.importorskip("playwright.sync_api").expect

HOSTILE = "<img src=x onerror=alert(1)>"

# small data: the multivariate panel's split change also fits a UMAP embedding
SETUP = """
import numpy as np, pandas as pd
from tarsic import DataSet
from tarsic.dashboard.experiment import Experiment
rng = np.random.default_rng(0)
n = 200
x1 = rng.normal(size=n)
frame = pd.DataFrame({"x1": x1, "x2": x1 + rng.normal(size=n), %r: rng.normal(size=n),
                      "colour": rng.choice(["red", "blue"], size=n), "y": x1 + rng.normal(size=n)})
ds = DataSet()
ds.load_dataframe(frame)
ds.set_target("y")
ds.set_random_split()
exp = Experiment(%r)
exp.data_load(ds, register_name="explore_walk")
"""


def chart_ids(area):
    expect(area.locator(".vistrel-chart canvas").first).to_be_attached(timeout=120_000)
    return [c.get_attribute("id") for c in area.locator(".vistrel-chart").all()]


def choose_split(page, area, split):
    # the panel's split selector; a Vuetify select opens on a forced click, its menu is the active one
    area.get_by_label("Select Data", exact=True).filter(visible=True).first.click(force=True)
    page.locator(".menuable__content__active").get_by_text(split, exact=True).click()


def redrawn(area, before):
    """Waits until the area holds a drawn chart that was not there before."""
    old = ", ".join(f"[id='{i}']" for i in before)
    expect(area.locator(f".vistrel-chart:not({old}) canvas").first).to_be_attached(timeout=120_000)


def test_exploration_panels_redraw_after_a_split_change(notebook_page, drawn_whole, told_in_the_page):
    names = []

    def cells(attempt):  # fresh names each attempt: a stalled first page may have stored under them
        names.append(f"explore-{uuid.uuid4().hex[:6]}")
        return [SETUP % (HOSTILE, names[-1]), "exp.eda_multivariate()", "exp.pair_view()", "exp.triple_view()"]

    page = notebook_page.open(cells, ready="text=EDA 3D Scatter")
    name = names[-1]
    multi = page.locator(".jp-OutputArea-child").filter(has_text="EDA Multivariate")
    pair = page.locator(".jp-OutputArea-child").filter(has_text="EDA 2D Charts")
    cloud = page.locator(".jp-OutputArea-child").filter(has_text="EDA 3D Scatter")

    # the correlation heatmap first, then the PCA tab's loadings and scatter, each whole in its card
    first = chart_ids(multi)
    assert drawn_whole(page) == {}
    multi.locator(".v-tab", has_text="PCA").click()
    redrawn(multi, first)
    expect(multi.locator(".vistrel-chart canvas").nth(1)).to_be_attached(timeout=120_000)
    pca = chart_ids(multi)
    assert drawn_whole(page) == {}
    # a share of more than every row is told by its field's name and range; the charts stay
    told_in_the_page(multi, "Sampling Proportion", "1.5",
                     "Sampling Proportion must be a number in (0, 1], got '1.5'.")
    assert chart_ids(multi) == pca
    choose_split(page, multi, "train")
    redrawn(multi, pca)
    multi.locator(".v-tab", has_text="UMAP").click()
    expect(multi.locator(".vistrel-chart canvas").first).to_be_visible(timeout=120_000)
    assert drawn_whole(page) == {}

    for area in (pair, cloud):
        before = chart_ids(area)
        choose_split(page, area, "test")
        redrawn(area, before)
        shown = chart_ids(area)
        told_in_the_page(area, "Sampling Proportion", "0", "Sampling Proportion must be a number in (0, 1], got '0'.")
        assert chart_ids(area) == shown
    assert drawn_whole(page) == {}

    # a column named like markup is offered as text, never made an element
    pair.get_by_label("Coordinate-X").filter(visible=True).first.click(force=True)
    expect(page.locator(".menuable__content__active").get_by_text(HOSTILE, exact=True)).to_be_visible()
    assert page.locator("img[src=x]").count() == 0
