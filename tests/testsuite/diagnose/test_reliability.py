"""Reliability: one interval per judged row, their coverage, the widest rows and refusals."""
import math
import sys
from pathlib import Path

import numpy as np
import pytest

from tarsic.testsuite.diagnose.reliability import ReliabilityTest
from tarsic.models import KvClassifier, KvRegressor, KvScoredRegressor

sys.path.insert(0, str(Path(__file__).parent))
import conformal_reference  # noqa: E402


@pytest.mark.parametrize("train, test", [("test", "test"), ("train", "train"), ("train", "test")])
def test_one_interval_per_row_of_the_judged_split(reg, kit, train, test):
    ds, model = reg
    before = kit.snapshot(ds)
    result = ReliabilityTest(ds, model).run(train_dataset=train, test_dataset=test, alpha=0.2)
    X = ds.get_X_y_data(dataset=test)[0]
    n = len(X)
    interval = result.value["interval"]
    np.testing.assert_array_equal(interval["X"], X)
    assert all(len(interval[k]) == n for k in ("Width", "Lower", "Upper", "Covered"))
    np.testing.assert_allclose(interval["Width"], interval["Upper"] - interval["Lower"])
    y = ds.get_X_y_data(dataset=test)[1]
    np.testing.assert_array_equal(interval["Covered"], (y >= interval["Lower"]) & (y <= interval["Upper"]))
    assert list(result.table.columns) == ["Avg.Width", "Avg.Coverage", "Alpha"] and len(result.table) == 1
    assert result.table["Avg.Width"][0] == pytest.approx(np.mean(interval["Width"]))
    info = result.value["data_info"]
    assert (info["dataset1"], info["dataset2"], info["name1"], info["name2"]) == (test, test, "Unreliable", "Reliable")
    assert len(info["sample_idx1"]) == math.ceil(0.1 * n)
    assert min(interval["Width"][info["sample_idx1"]]) >= max(interval["Width"][info["sample_idx2"]])
    assert "chart_id" in result.options
    # the dashed cut-off at the narrowest of the widest rows, named in the legend
    cut = [s for s in result.options["series"] if "markLine" in s]
    assert [s["name"] for s in cut] == ["Cut-off of the widest 10%"]
    assert result.options["legend"]["show"] and result.options["legend"]["data"] == ["Cut-off of the widest 10%"]
    assert cut[0]["markLine"]["data"] == [{"xAxis": min(interval["Width"][info["sample_idx1"]])}]
    kit.unchanged(ds, before)


def test_intervals_cover_about_one_minus_alpha(kit):
    frame = kit.regression_frame(n=1500, seed=5)
    ds = kit.dataset_of(frame)
    from tarsic.models import KvElasticNet
    model = kit.fitted(KvElasticNet(alpha=1e-4), ds)
    coverage = [ReliabilityTest(ds, model).run(alpha=0.2, random_state=s).table["Avg.Coverage"][0] for s in range(4)]
    # 600 judged rows per seed: the mean of four lies within a few hundredths of 0.8
    assert np.mean(coverage) == pytest.approx(0.8, abs=0.03)
    # wider where the noise is larger (the weak region x2 > 1)
    result = ReliabilityTest(ds, model).run(alpha=0.2)
    x2 = result.value["interval"]["X"][:, 1].astype(float)
    widths = result.value["interval"]["Width"]
    assert widths[x2 > 1].mean() > 2 * widths[x2 <= 1].mean()


def test_classifier_sets(clf):
    ds, model = clf
    result = ReliabilityTest(ds, model).run(alpha=0.1)
    interval = result.value["interval"]
    y = ds.get_X_y_data(dataset="test")[1]
    assert "Lower" not in interval and len(interval["Set"]) == len(y)
    assert all(s in ([], [0], [1], [0, 1]) for s in interval["Set"])
    np.testing.assert_array_equal(interval["Width"], [len(s) for s in interval["Set"]])
    np.testing.assert_array_equal(interval["Covered"], [int(t) in s for t, s in zip(y, interval["Set"])])
    assert result.table["Avg.Coverage"][0] >= 0.85


def test_reproducible_without_the_global_generator(reg):
    state = np.random.get_state()
    a = ReliabilityTest(*reg).run(random_state=3)
    assert np.random.get_state()[1].tolist() == state[1].tolist()
    b = ReliabilityTest(*reg).run(random_state=3)
    np.testing.assert_array_equal(a.value["interval"]["Width"], b.value["interval"]["Width"])
    assert a.inputs == {"alpha": 0.1, "max_depth": 5, "random_state": 3, "test_dataset": "test", "test_size": 0.5,
                        "train_dataset": "test", "width_threshold": 0.1}


@pytest.mark.parametrize("kwargs, match", [
    ({"alpha": 0.0}, "'alpha'"), ({"alpha": 1.0}, "'alpha'"),
    ({"test_size": 1.0}, "'test_size'"), ({"width_threshold": 1.2}, "'width_threshold'"),
    ({"alpha": 0.001}, "at least 999 rows"),
])
def test_refusals(reg, kwargs, match):
    with pytest.raises(ValueError, match=match):
        ReliabilityTest(*reg).run(**kwargs)


@pytest.mark.parametrize("kwargs, name", [({"max_depth": 2.5}, "max_depth"), ({"random_state": None}, "random_state"),
                                          ({"train_dataset": 0}, "train_dataset")])
def test_wrong_types_are_refused(reg, kwargs, name):
    with pytest.raises(TypeError, match="Argument '%s'" % name):
        ReliabilityTest(*reg).run(**kwargs)


def test_a_pre_scored_model_is_judged(reg):
    ds, model = reg

    class Stored:
        def get_data_list(self):
            return ["train", "test"]

        def get_X_y_data(self, dataset="main"):
            return ds.get_X_y_data(dataset=dataset)

        def get_prediction_data(self, dataset="main"):
            return model.predict(ds.get_X_y_data(dataset=dataset)[0])

    scored = ReliabilityTest(ds, KvScoredRegressor(dataset=Stored())).run(train_dataset="train")
    direct = ReliabilityTest(ds, model).run(train_dataset="train")
    np.testing.assert_allclose(scored.value["interval"]["Width"], direct.value["interval"]["Width"])


@pytest.mark.parametrize("alpha, seed", [(0.1, 0), (0.25, 7)])
def test_intervals_equal_a_numpy_split_conformal(reg, alpha, seed):
    ds, model = reg
    X, y, _ = ds.get_X_y_data(dataset="test")
    X, y = np.asarray(X, float), np.asarray(y, float)
    interval = ReliabilityTest(ds, model).run(alpha=alpha, random_state=seed).value["interval"]
    lower, upper = conformal_reference.intervals(X, y, model.predict(X), alpha=alpha, seed=seed)
    np.testing.assert_array_equal(interval["Lower"], lower)
    np.testing.assert_array_equal(interval["Upper"], upper)
    np.testing.assert_array_equal(interval["Covered"], (y >= lower) & (y <= upper))


def test_sets_equal_a_numpy_split_conformal(clf):
    ds, model = clf
    X, y, _ = ds.get_X_y_data(dataset="test")
    interval = ReliabilityTest(ds, model).run(alpha=0.2, random_state=4).value["interval"]
    has0, has1 = conformal_reference.sets(np.asarray(y, float), model.predict_proba(X)[:, 1], alpha=0.2, seed=4)
    expected = [[c for c, keep in ((0, a), (1, b)) if keep] for a, b in zip(has0, has1)]
    assert interval["Set"] == expected
    assert len({id(s) for s in interval["Set"]}) == len(expected)  # a list of its own for each row


def test_sets_calibrated_on_another_split_equal_numpy(clf):
    ds, model = clf
    X_cal, y_cal, _ = ds.get_X_y_data(dataset="train")
    X, y, _ = ds.get_X_y_data(dataset="test")
    interval = ReliabilityTest(ds, model).run(train_dataset="train", alpha=0.2).value["interval"]
    p_cal, p1 = model.predict_proba(X_cal)[:, 1], model.predict_proba(X)[:, 1]
    q = conformal_reference.order_statistic(np.where(np.asarray(y_cal) == 1, 1 - p_cal, p_cal), 0.2)
    np.testing.assert_array_equal(interval["Set"].members, np.column_stack([p1 <= q, 1 - p1 <= q]))


@pytest.mark.parametrize("task", ["reg", "clf"])
def test_per_row_figures_are_arrays_that_read_and_store_as_the_plain_lists(request, task):
    import json
    import uuid

    from tarsic.testsuite.studio_test_suite import StudioTestSuite
    from tarsic.utils.helper import NumpyEncoder
    ds, model = request.getfixturevalue(task)
    result = ReliabilityTest(ds, model).run(alpha=0.2)
    interval, info = result.value["interval"], result.value["data_info"]
    n = len(interval["Width"])
    # the widest rows and the rest are one int64 array each, read as ints
    for key in ("sample_idx1", "sample_idx2"):
        assert np.asarray(info[key]).dtype == np.int64 and type(info[key][0]) is int
    assert sorted(list(info["sample_idx1"]) + list(info["sample_idx2"])) == list(range(n))
    if task == "clf":
        sets = interval["Set"]
        assert sets.members.shape == (n, 2) and sets == sets.tolist() and sets[-1] == sets.tolist()[-1]
        np.testing.assert_array_equal(sets.members.sum(axis=1), interval["Width"])
    # stored and read back, the record equals the plain JSON of the result
    ts = StudioTestSuite(name="reliability-" + uuid.uuid4().hex[:8])
    ts.register("rel", result)
    plain = json.loads(json.dumps(result.value, cls=NumpyEncoder))
    assert ts.load_registered_test("rel")["value"] == plain


class Layout:
    """The dataset's members, its features handed over in another layout or type."""

    def __init__(self, ds, convert):
        self._ds, self._convert = ds, convert

    def __getattr__(self, name):
        return getattr(self._ds, name)

    def get_X_y_data(self, dataset="main"):
        X, y, w = self._ds.get_X_y_data(dataset=dataset)
        return self._convert(np.asarray(X, float)), y, w


@pytest.mark.parametrize("convert", [np.asfortranarray, lambda X: X.astype(np.float32), lambda X: np.repeat(X, 2, axis=1)[:, ::2],
                                     lambda X: np.round(X * 100).astype(np.int64)],
                         ids=["fortran", "float32", "strided", "int64"])
@pytest.mark.parametrize("test_size", [0.5, 0.3])  # two folds, and three of unequal size
def test_every_layout_and_fold_count_equals_the_numpy_split_conformal(reg, convert, test_size):
    ds, model = reg
    laid = Layout(ds, convert)
    X, y, _ = laid.get_X_y_data(dataset="test")
    interval = ReliabilityTest(laid, model).run(test_size=test_size, random_state=2).value["interval"]
    k = max(2, round(1 / test_size))
    lower, upper = conformal_reference.intervals(X, np.asarray(y, float), model.predict(X), seed=2, k=k)
    np.testing.assert_array_equal(interval["Lower"], lower)
    np.testing.assert_array_equal(interval["Upper"], upper)
    assert interval["X"] is X or np.array_equal(interval["X"], X)


def test_a_judged_fold_beyond_one_predict_block_equals_the_numpy_split_conformal(monkeypatch):
    from sklearn.ensemble import HistGradientBoostingRegressor

    asked = []

    class Quick(HistGradientBoostingRegressor):
        """Few trees, so that a large split fits quickly; records the rows of each predict."""

        def fit(self, X, y, sample_weight=None):
            self.max_iter = 3
            return super().fit(X, y, sample_weight)

        def predict(self, X):
            asked.append(len(X))
            return super().predict(X)

    monkeypatch.setattr("sklearn.ensemble.HistGradientBoostingRegressor", Quick)
    monkeypatch.setattr(conformal_reference, "HistGradientBoostingRegressor", Quick)
    n = 150_000
    rng = np.random.RandomState(3)
    X = rng.normal(size=(n, 2))
    y = X[:, 0] + (1 + (X[:, 1] > 1)) * rng.normal(size=n)

    class Big:
        name, task_type = "big", "Regression"

        def get_X_y_data(self, dataset="test"):
            return X, y, None

    model = KvRegressor(predict_function=lambda A: 0.9 * A[:, 0], name="linear")
    interval = ReliabilityTest(Big(), model).run().value["interval"]
    ours = list(asked)
    assert max(ours) <= 1 << 16 < max(len(y) // 2, 1)
    asked.clear()
    lower, upper = conformal_reference.intervals(X, y, 0.9 * X[:, 0])
    assert sum(ours) == sum(asked)  # the same rows predicted, in blocks
    np.testing.assert_array_equal(interval["Lower"], lower)
    np.testing.assert_array_equal(interval["Upper"], upper)



def test_the_quantile_models_of_a_small_fold_run_on_one_openmp_thread(reg, boosting_pools):
    # their default pool takes every core and spreads each boosting iteration over it: on a
    # loaded machine the busy-waiting threads made one fit on a few hundred rows take minutes
    ds, model = reg
    with boosting_pools() as seen:
        ReliabilityTest(ds, model).run(alpha=0.2)
    assert seen and all(threads == {1} for _, threads in seen), seen


def sigmoid(z):
    return 1 / (1 + np.exp(-z))


class Judged:
    """One split of many rows, calibrating itself: the table, the sets and the chart at sizes the
    small fixtures never reach."""

    def __init__(self, X, y, task_type):
        self.X, self.y, self.task_type, self.name = X, y, task_type, "judged"

    def get_X_y_data(self, dataset="test"):
        return self.X, self.y, None


@pytest.fixture(scope="module")
def large_clf():
    rng = np.random.RandomState(8)
    n = 30_001
    X = rng.normal(size=(n, 2))
    p1 = sigmoid(2 * X[:, 0])
    X[::97, 1] = 0.5  # ties among the probabilities
    y = (rng.uniform(size=n) < p1).astype(float)
    model = KvClassifier(predict_function=lambda A: (sigmoid(2 * A[:, 0]) > 0.5).astype(float),
                         predict_proba_function=lambda A: np.column_stack([1 - sigmoid(2 * A[:, 0]), sigmoid(2 * A[:, 0])]),
                         name="logit")
    return Judged(X, y, "Classification"), model, p1


def histogram_of(values):
    """The chart's bars: numpy's automatic bins (50 where they would be more than 100)."""
    edges = np.histogram_bin_edges(values, "auto")
    if len(edges) > 101:
        edges = np.histogram_bin_edges(values, 50)
    counts, edges = np.histogram(values, edges)
    return (edges[:-1] + edges[1:]) / 2, counts


def bars(options):
    centers, counts = np.asarray(options["series"][0]["data"], float).T
    return centers, counts


@pytest.mark.parametrize("alpha, width_threshold, test_size", [(0.1, 0.1, 0.5), (0.3, 0.25, 0.5), (0.05, 0.1, 0.3),
                                                                (0.1, 0.0, 0.5), (0.1, 1.0, 0.5)])
def test_large_split_sets_widest_rows_table_and_chart_equal_numpy(large_clf, alpha, width_threshold, test_size):
    ds, model, p1 = large_clf
    result = ReliabilityTest(ds, model).run(alpha=alpha, width_threshold=width_threshold, test_size=test_size,
                                            random_state=1)
    interval = result.value["interval"]
    k = max(2, round(1 / test_size))
    has0, has1 = conformal_reference.sets(ds.y, p1, alpha=alpha, seed=1, k=k)
    np.testing.assert_array_equal(interval["Set"].members, np.column_stack([has0, has1]))
    width = has0.astype(float) + has1
    covered = np.where(ds.y == 1, has1, has0)
    np.testing.assert_array_equal(interval["Width"], width)
    np.testing.assert_array_equal(interval["Covered"], covered)
    assert result.table["Avg.Width"][0] == width.mean() and result.table["Avg.Coverage"][0] == covered.mean()
    # the widest rows: a stable sort's first ceil(share * n), ties by position
    widest = np.sort(np.argsort(-width, kind="stable")[:math.ceil(width_threshold * len(width))])
    np.testing.assert_array_equal(result.value["data_info"]["sample_idx1"], widest)
    np.testing.assert_array_equal(result.value["data_info"]["sample_idx2"], np.setdiff1d(np.arange(len(width)), widest))
    centers, counts = bars(result.options)
    expected_centers, expected_counts = histogram_of(width)
    np.testing.assert_array_equal(centers, expected_centers)
    np.testing.assert_array_equal(counts, expected_counts)


def test_large_split_sets_are_the_same_for_any_thread_count(large_clf, monkeypatch):
    ds, model, _ = large_clf
    runs = {}
    for threads in ("1", "3", "8"):
        monkeypatch.setenv("TARSIC_NUM_THREADS", threads)
        runs[threads] = ReliabilityTest(ds, model).run(test_size=0.3, random_state=5)
    first = runs["1"]
    for result in runs.values():
        np.testing.assert_array_equal(result.value["interval"]["Set"].members, first.value["interval"]["Set"].members)
        np.testing.assert_array_equal(result.value["interval"]["Covered"], first.value["interval"]["Covered"])
        assert result.table.equals(first.table) and result.options["series"] == first.options["series"]


@pytest.mark.parametrize("spread", ["normal", "lognormal", "few values"])
def test_large_split_interval_chart_and_widest_rows_equal_numpy(monkeypatch, spread):
    from sklearn.ensemble import HistGradientBoostingRegressor

    class Quick(HistGradientBoostingRegressor):
        def fit(self, X, y, sample_weight=None):
            self.max_iter = 3
            return super().fit(X, y, sample_weight)

    monkeypatch.setattr("sklearn.ensemble.HistGradientBoostingRegressor", Quick)
    rng = np.random.RandomState(4)
    n = 20_000
    X = rng.normal(size=(n, 2))
    noise = {"normal": rng.normal(size=n), "lognormal": rng.lognormal(sigma=2, size=n),
             "few values": rng.choice([0.0, 1.0, 5.0], size=n)}[spread]
    y = X[:, 0] + (1 + 3 * (X[:, 1] > 1)) * noise
    model = KvRegressor(predict_function=lambda A: 0.9 * A[:, 0], name="linear")
    result = ReliabilityTest(Judged(X, y, "Regression"), model).run()
    width = result.value["interval"]["Width"]
    centers, counts = bars(result.options)
    expected_centers, expected_counts = histogram_of(width)
    np.testing.assert_array_equal(centers, expected_centers)
    np.testing.assert_array_equal(counts, expected_counts)
    widest = np.sort(np.argsort(-width, kind="stable")[:math.ceil(0.1 * n)])
    np.testing.assert_array_equal(result.value["data_info"]["sample_idx1"], widest)
    assert result.table["Avg.Width"][0] == pytest.approx(width.mean(), rel=1e-12)
