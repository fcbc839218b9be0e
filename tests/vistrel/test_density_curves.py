"""Density charts drawn by the host package's one-call curve kernel: the same charts, to the
last bit, as the charting package's own numpy routines, whatever the layout of the points."""
import numpy as np
import pytest

import tarsic.testsuite.utils.gap_metrics  # noqa: F401  (hands the charting package its kernels)
import vistrel
from vistrel.plot import charts

RNG = np.random.default_rng(11)
BIG = RNG.normal(size=120_000)
# as the host handed them over (a test elsewhere may set them aside meanwhile)
HOST = (charts._linear_binning, charts._summary, charts._linear_binning_many, charts._summary_many,
        charts._curves_many)


@pytest.fixture
def host_kernels():
    assert HOST[-1] is not None
    saved = (charts._linear_binning, charts._summary, charts._linear_binning_many, charts._summary_many,
             charts._curves_many)
    charts.set_density_kernels(*HOST)
    yield HOST
    charts.set_density_kernels(*saved)


def _pooled(a, b, names=("train", "test")):
    return dict(x=np.r_[a, b], label=np.repeat(list(names), [len(a), len(b)]), label_order=list(names),
                common_norm=False, fill_area=True)


CASES = {
    "pooled samples": [_pooled(BIG[:60_000], BIG[60_000:] * 1.3 + 0.4)],
    "strided and reversed": [dict(x=BIG[::2], label=np.repeat(["a", "b"], 30_000)), dict(x=BIG[::-1])],
    "interleaved labels, common norm": [dict(x=BIG, label=np.tile(["a", "b", "c"], 40_000), common_norm=True)],
    "a constant group": [_pooled(np.full(20_000, 3.0), BIG[:20_000])],
    "a few points beside many": [_pooled(BIG[:40_000], BIG[:3])],
    "missing and infinite values": [_pooled(np.r_[BIG[:9_000], np.nan, np.inf], BIG[9_000:20_000]),
                                    _pooled(BIG[:10_000], BIG[10_000:20_000])],
    "a far outlier": [dict(x=np.r_[RNG.exponential(size=70_000), 900.0])],
    "a group of missing values only": [_pooled(np.full(10, np.nan), BIG[:10_000])],
}


@pytest.mark.parametrize("threads", ["1", "3"])
@pytest.mark.parametrize("case", list(CASES), ids=list(CASES))
def test_curves_of_the_host_kernel_equal_the_numpy_routines(host_kernels, case, threads, monkeypatch):
    monkeypatch.setenv("TARSIC_NUM_THREADS", threads)
    args = CASES[case]
    with_host = [c.render() for c in vistrel.kdeplots(args)]
    try:
        charts.set_density_kernels(None, None)
        alone = [vistrel.kdeplot(**kw).render() for kw in args]
    finally:
        charts.set_density_kernels(*host_kernels)
    assert [c["series"] for c in with_host] == [c["series"] for c in alone]
    assert [c["xAxis"] for c in with_host] == [c["xAxis"] for c in alone]


def test_host_curves_follow_the_kernel_density_of_scipy(host_kernels):
    import scipy.stats as st
    a, b = BIG[:50_000], BIG[50_000:] * 0.5 + 2.0
    series = vistrel.kdeplot(**_pooled(a, b)).render()["series"]
    for s, pts in zip(series, (a, b)):
        grid, dens = np.asarray(s["data"]).T
        h = 1.06 * np.std(pts) * len(pts) ** -0.2
        kde = st.gaussian_kde(pts, bw_method=h / np.std(pts, ddof=1))
        assert np.abs(dens - kde(grid)).max() <= 1e-4 * dens.max()
