"""Resilience: the worst fractions of a split under four rankings, their layout and refusals."""
import numpy as np
import pytest

from tarsic.testsuite.diagnose.resilience import ResilienceTest
from tarsic.testsuite.utils.metric_utils import get_scorer_funcs


def test_worst_samples_are_the_largest_errors(reg_weighted, kit):
    ds, model = reg_weighted
    before = kit.snapshot(ds)
    result = ResilienceTest(ds, model).run()
    assert list(result.value) == [float("0.%d" % k) for k in range(1, 10)]
    X, y, w = ds.get_X_y_data(dataset="test")
    bad = np.abs(y - model.predict(X))
    _, score, _ = get_scorer_funcs(model, "MSE")
    entry = result.value[float("0.3")]
    rows = entry["data_info"]["sample_idx1"]
    assert len(rows) == int(np.ceil(0.3 * len(y)))
    assert bad[rows].min() >= np.delete(bad, rows).max()
    assert entry["score"] == pytest.approx(score(y[rows], model.predict(X[rows]), sample_weight=w[rows]), abs=1e-12)
    assert list(result.table.columns) == ["Fraction", "MSE"]
    assert list(result.table["MSE"]) == [v["score"] for v in result.value.values()]
    assert result.table["MSE"].is_monotonic_decreasing  # the worst tenth is worse than the worst nine tenths
    kit.unchanged(ds, before)


@pytest.mark.parametrize("method", ["worst-cluster", "outer-sample", "hard-sample"])
def test_other_rankings(clf, method):
    ds, model = clf
    result = ResilienceTest(ds, model).run(method=method, alphas=(0.5, 0.2), n_clusters=4)
    assert list(result.value) == [0.5, 0.2]
    n = len(ds.get_X_y_data(dataset="test")[1])
    for a, entry in result.value.items():
        info = entry["data_info"]
        assert sorted(info["sample_idx1"] + info["sample_idx2"]) == list(range(n))
        assert len(info["sample_idx1"]) >= np.ceil(a * n) - (method == "worst-cluster") * 0
        assert 0 <= entry["score"] <= 1
    again = ResilienceTest(ds, model).run(method=method, alphas=(0.5, 0.2), n_clusters=4)
    assert again.value[0.2]["data_info"] == result.value[0.2]["data_info"]


def test_hard_samples_are_worse_than_the_whole(clf):
    ds, model = clf
    result = ResilienceTest(ds, model).run(method="hard-sample", alphas=(0.2,))
    whole = get_scorer_funcs(model, "AUC")
    X, y, w = ds.get_X_y_data(dataset="test")
    assert result.value[0.2]["score"] < whole[1](y, whole[2](X), sample_weight=w)


@pytest.mark.parametrize("kwargs, match", [
    ({"alphas": (0.0,)}, "'alphas'"), ({"alphas": (0.5, 1.5)}, "'alphas'"),
    ({"method": "worst"}, "'method'"), ({"n_clusters": 0}, "'n_clusters'"),
    ({"method": "worst-cluster", "n_clusters": 100000}, "'n_clusters'"),
])
def test_refusals(reg, kwargs, match):
    with pytest.raises(ValueError, match=match):
        ResilienceTest(*reg).run(**kwargs)


@pytest.mark.parametrize("kwargs, name", [({"alphas": [0.1]}, "alphas"), ({"n_clusters": "3"}, "n_clusters"),
                                          ({"method": None}, "method")])
def test_wrong_types_are_refused(reg, kwargs, name):
    with pytest.raises(TypeError, match="Argument '%s'" % name):
        ResilienceTest(*reg).run(**kwargs)


def test_the_meta_models_of_hard_samples_run_on_one_openmp_thread_for_a_small_split(reg, boosting_pools):
    ds, model = reg
    with boosting_pools() as seen:
        ResilienceTest(ds, model).run(method="hard-sample", alphas=(0.2,))
    assert seen and all(threads == {1} for _, threads in seen), seen
