"""The fairness test's distribution charts of large groups: the points drawn equal the
ones the charting package picks from the whole curves, and the KS test is scipy's."""
import numpy as np
import pytest
from scipy.stats import ks_2samp

import vistrel
from tarsic.models import KvLogisticRegression, KvXGBClassifier
from tarsic.testsuite.diagnose.fairness import FairnessTest
from tarsic.utils.constants import CLASSIFICATION

from .conftest import make_dataset

SEX = {"sex": {"feature": "sex", "protected": 1, "reference": 2}}


@pytest.fixture(scope="module")
def large():
    # groups of about 10,000 and 15,000 test rows: both above the size a curve is drawn whole
    ds = make_dataset(CLASSIFICATION, n=125_000, seed=4)
    X, y, _ = ds.get_X_y_data("train")
    return ds, X, y


def whole_curve_chart(values_by_group):
    """The chart the charting package draws from both groups' whole curves."""
    xs, ys = [], []
    for v in values_by_group:
        x, counts = np.unique(v, return_counts=True)
        xs.append(x)
        ys.append(np.cumsum(counts) / v.size)
    return vistrel.ecdfplot(x=xs, y=ys, label=["Reference", "Protected"]).render()


@pytest.mark.parametrize("model", [
    KvLogisticRegression(name="lr"),                                          # a distinct value per row
    KvXGBClassifier(name="xgb", n_estimators=3, max_depth=2, n_jobs=1),       # a few dozen distinct values
], ids=["many distinct", "few distinct"])
def test_large_groups_draw_the_points_picked_from_the_whole_curves(large, model):
    ds, X, y = large
    model.fit(X, y)
    r = FairnessTest(ds, model).run(dict(SEX))
    X_test = ds.get_X_y_data("test")[0]
    sex = ds.get_protected_data("test")["sex"].to_numpy()
    out = model.predict_proba(X_test)[:, 1]
    ref, pro = out[sex == 2], out[sex == 1]
    assert min(ref.size, pro.size) > vistrel.plot.config.ECDF_POINTS

    want = whole_curve_chart([ref, pro])
    got = r.options["sex"]
    assert [s["name"] for s in got["series"]] == ["Reference", "Protected"]
    for g, w in zip(got["series"], want["series"]):
        assert g["data"] == w["data"]
        assert len(g["data"]) <= vistrel.plot.config.ECDF_LEVELS + 1
    ks = ks_2samp(ref, pro)
    assert r.value["sex"]["distance"] == pytest.approx(ks.statistic, rel=1e-12, abs=1e-15)
    assert got["title"]["text"] == "KS = %.4f; p = %.4f (sex)" % (ks.statistic, ks.pvalue)


def test_the_model_is_asked_once_for_each_kind_of_output(large):
    ds, X, y = large
    calls = []

    class Counted(KvLogisticRegression):
        def predict(self, X):
            calls.append("predict")
            return super().predict(X)

        def predict_proba(self, X):
            calls.append("predict_proba")
            return super().predict_proba(X)

    model = Counted(name="counted").fit(X, y)
    calls.clear()
    FairnessTest(ds, model).run({**SEX, "again": {"feature": "sex", "protected": 2, "reference": 1}})
    assert sorted(calls) == ["predict", "predict_proba"]
