"""The score-based feature selectors: permutation importance and correlation, and
the selector result they share."""
import numpy as np
import pandas as pd
import pytest
from sklearn.inspection import permutation_importance

from tarsic.data.feature_selection import correlation, xgb_perm_importance
from tarsic.data.feature_selection.correlation import FeatureSelectCORR
from tarsic.data.feature_selection.xgb_perm_importance import FeatureSelectXgbPermImportance
from tarsic.models import KvXGBClassifier, KvXGBRegressor
from tarsic.utils.constants import CLASSIFICATION, NUMERICAL, REGRESSION

NAN = float("nan")


class Data:
    """The dataset members the selectors read."""

    def __init__(self, X, y, task=REGRESSION, types=None):
        self.X, self.y, self.reads = X, y, 0
        self.name, self.task_type = "toy", task
        self.feature_names = [f"f{j}" for j in range(X.shape[1])]
        self.feature_types = types or [NUMERICAL] * X.shape[1]
        self.target_feature_name = "y"
        self.all_feature_names = self.feature_names + ["y"]
        self.all_feature_types = self.feature_types + [NUMERICAL]
        self.target_feature_index = X.shape[1]

    def get_X_y_data(self, dataset):
        self.reads += 1
        return self.X, self.y, None


@pytest.fixture
def toy():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(200, 4))
    y = 2 * X[:, 0] - X[:, 1] + 0.1 * rng.normal(size=200)
    return Data(X, y)


def fake_importance(monkeypatch, means):
    class R:
        importances_mean = np.asarray(means, dtype=float)
    monkeypatch.setattr(xgb_perm_importance, "permutation_importance", lambda **kw: R())

    class M:
        def __init__(self, **kw):
            pass

        def fit(self, X, y):
            return self
    monkeypatch.setattr(xgb_perm_importance, "XGBRegressor", M)


# ---------------------------------------------------------------- the shared result

@pytest.mark.parametrize("means, threshold, selected, order", [
    ([3, 1, -2, 1], 0.1, ["f0", "f1", "f3"], [0, 1, 3, 2]),   # ties in feature order, negative counts as 0
    ([2, 2, 0, 0], 0.5, [], [0, 1, 2, 3]),                     # a share equal to the threshold is not selected
    ([0, -1, 0, 0], 0.1, [], [0, 1, 2, 3]),                    # nothing important: NaN throughout
    ([1, 1, 1, 1], -1.0, ["f0", "f1", "f2", "f3"], [0, 1, 2, 3]),
])
def test_shares_selection_and_ranking(monkeypatch, toy, means, threshold, selected, order):
    fake_importance(monkeypatch, means)
    r = FeatureSelectXgbPermImportance(toy).run(threshold=threshold)
    m = np.clip(np.asarray(means, float), 0, None)
    with np.errstate(invalid="ignore"):
        shares = m / m.sum()
    assert r.value == {"selected": selected}
    t = r.table
    assert list(t.columns) == ["Name", "Importance", "Selected"] and list(t.index) == order
    np.testing.assert_array_equal(t["Importance"].to_numpy(), shares[order])
    assert t["Selected"].tolist() == [bool(s > threshold) for s in shares[order]]
    series = r.options["series"][0]
    assert r.options["title"]["text"] == "Feature Selection (XgbPermImportance)"
    assert r.key == "data_fs_xgb_perm_importance"


def test_nan_scores_rank_last_and_bars_ascend(monkeypatch, toy):
    scores = {"f0": 0.3, "f1": NAN, "f2": -0.8, "f3": 0.3}

    def fake_target_corr(data, features, target, feature_names, feature_types, target_type):
        return np.array([scores[f] for f in features])
    monkeypatch.setattr(correlation, "calculate_target_corr", fake_target_corr)
    r = FeatureSelectCORR(toy).run(threshold=0.3)
    assert r.value == {"selected": ["f2"]}                     # by magnitude; 0.3 == threshold not selected
    assert list(r.table.index) == [2, 0, 3, 1]
    assert r.table["Name"].tolist() == ["f2", "f0", "f3", "f1"]
    assert r.table["Selected"].tolist() == [True, False, False, False]
    assert r.inputs == {"dataset": "train", "random_state": 0, "threshold": 0.3}
    assert r.key == "data_fs_corr" and r.options["title"]["text"] == "Feature Selection (Correlation)"
    text = str(r.options)
    assert text.index("'f1'") < text.index("'f3'") < text.index("'f2'")  # bars from the smallest up
    assert "0.3" in str(r.options) and "dashed" in text


# ---------------------------------------------------------------- permutation importance, real

@pytest.fixture
def few_threads(monkeypatch):
    """The selector's models on two threads: xgboost on every core fights the other tests."""
    built = []
    for name in ["XGBRegressor", "XGBClassifier"]:
        def make(*args, _cls=getattr(xgb_perm_importance, name), **kwargs):
            built.append((_cls.__name__, args, dict(kwargs)))
            return _cls(*args, **{**kwargs, "n_jobs": 2})
        monkeypatch.setattr(xgb_perm_importance, name, make)
    return built


def test_perm_importance_matches_scikit_learn(toy, few_threads, monkeypatch):
    monkeypatch.setenv("TARSIC_NUM_THREADS", "3")  # the package's budget, not every core
    r = FeatureSelectXgbPermImportance(toy).run(n_repeats=3, threshold=0.1, random_state=1)
    assert few_threads == [("XGBRegressor", (), {"max_depth": 2, "n_estimators": 500, "n_jobs": 3})]
    model = KvXGBRegressor(max_depth=2, n_estimators=500, n_jobs=2).fit(toy.X, toy.y)
    m = permutation_importance(model, toy.X, toy.y, n_repeats=3, random_state=1).importances_mean
    m = np.clip(m, 0, None)
    shares = pd.Series(m / m.sum())
    np.testing.assert_allclose(r.table["Importance"].sort_index().to_numpy(), shares.to_numpy(), rtol=1e-10)
    assert r.value["selected"] == ["f0", "f1"]
    assert r.inputs == {"dataset": "train", "n_repeats": 3, "random_state": 1, "threshold": 0.1}


def test_perm_importance_classifier(toy, few_threads):
    d = Data(toy.X, (toy.y > 0).astype(int), task=CLASSIFICATION)
    r = FeatureSelectXgbPermImportance(d).run(n_repeats=2)
    assert few_threads[0][0] == "XGBClassifier"
    assert "f0" in r.value["selected"]
    assert np.isclose(r.table["Importance"].sum(), 1.0)


@pytest.mark.parametrize("task", [REGRESSION, CLASSIFICATION])
def test_perm_importance_is_the_packaged_models_bit_for_bit(toy, few_threads, task):
    # the selector's figures are those of the package's own boosted-tree models, to the bit
    y = toy.y if task == REGRESSION else (toy.y > 0.3).astype(int)
    d = Data(toy.X, y, task=task)
    r = FeatureSelectXgbPermImportance(d).run(n_repeats=4, threshold=0.05, random_state=7)
    cls = KvXGBRegressor if task == REGRESSION else KvXGBClassifier
    model = cls(max_depth=2, n_estimators=500, n_jobs=2).fit(toy.X, y)
    m = np.clip(permutation_importance(model, toy.X, y, n_repeats=4, random_state=7).importances_mean, 0, None)
    np.testing.assert_array_equal(r.table["Importance"].sort_index().to_numpy(), m / m.sum())


def test_perm_importance_refuses_labels_other_than_0_and_1(toy):
    d = Data(toy.X, np.where(toy.y > 0, 2, 1), task=CLASSIFICATION)
    with pytest.raises(ValueError, match="labels 0 and 1 only; the training target holds 2 distinct values"):
        FeatureSelectXgbPermImportance(d).run(n_repeats=1)


@pytest.mark.parametrize("task", ["Ranking", None])
def test_unknown_task_type_before_any_work(toy, task):
    toy.task_type = task
    with pytest.raises(ValueError, match="task type"):
        FeatureSelectXgbPermImportance(toy).run()
    assert toy.reads == 0


@pytest.mark.parametrize("cls, kwargs, name", [
    (FeatureSelectXgbPermImportance, {"n_repeats": 2.0}, "n_repeats"),
    (FeatureSelectXgbPermImportance, {"random_state": True}, "random_state"),
    (FeatureSelectXgbPermImportance, {"dataset": None}, "dataset"),
    (FeatureSelectCORR, {"random_state": np.int32(0)}, "random_state"),
    (FeatureSelectCORR, {"threshold": "0.2"}, "threshold"),
])
def test_types_refused_before_reading(toy, cls, kwargs, name):
    with pytest.raises(TypeError, match=name):
        cls(toy).run(**kwargs)
    assert toy.reads == 0


@pytest.mark.parametrize("cls", [FeatureSelectXgbPermImportance, FeatureSelectCORR])
def test_needs_a_target(toy, cls):
    toy.y = None
    with pytest.raises(ValueError, match="no target"):
        cls(toy).run()


# ---------------------------------------------------------------- correlation, real

def test_correlation_is_pearsons_magnitude(toy):
    r = FeatureSelectCORR(toy).run(threshold=0, random_state=5)
    expected = [abs(np.corrcoef(toy.X[:, j], toy.y)[0, 1]) for j in range(4)]
    np.testing.assert_allclose(r.table["Importance"].sort_index().to_numpy(), expected, rtol=1e-10)
    assert r.value["selected"] == ["f0", "f1", "f2", "f3"]
    again = FeatureSelectCORR(toy).run(threshold=0, random_state=6)
    pd.testing.assert_frame_equal(r.table, again.table)


@pytest.mark.parametrize("threshold", [0.05, 0.3])
def test_correlation_selection_equals_pandas_corrwith(threshold):
    # missing values, ties and a column-major matrix, as pandas measures them pair by pair
    rng = np.random.default_rng(4)
    X = rng.normal(size=(3000, 9))
    X[:, 3] = np.round(X[:, 3])
    X[::17, 2] = np.nan
    y = X[:, 0] - 0.4 * X[:, 3] + 0.2 * np.nan_to_num(X[:, 2]) + rng.normal(size=3000)
    y[::29] = np.nan
    d = Data(np.asfortranarray(X), y)
    r = FeatureSelectCORR(d).run(threshold=threshold)
    frame = pd.DataFrame(X, columns=d.feature_names)
    scores = frame.corrwith(pd.Series(y)).abs()
    assert r.value["selected"] == list(frame.columns[scores > threshold])
    np.testing.assert_allclose(r.table["Importance"].sort_index().to_numpy(), scores.to_numpy(), rtol=1e-12)


def test_constant_feature_scores_nan_and_ranks_last():
    rng = np.random.default_rng(1)
    X = np.column_stack([np.ones(50), rng.normal(size=50)])
    d = Data(X, X[:, 1] + rng.normal(size=50))
    r = FeatureSelectCORR(d).run(threshold=-1)
    assert r.value["selected"] == ["f1"] and list(r.table.index) == [1, 0]


@pytest.mark.slow
@pytest.mark.parametrize("method, kwargs", [
    ("feature_select_corr", {"threshold": 0.1}),
    ("feature_select_xgb_perm_importance", {"n_repeats": 2}),
])
def test_demo_table_strong_features(method, kwargs, few_threads):
    from tarsic.data.studio_data_set import StudioDataSet
    ds = StudioDataSet()
    ds.load("SimuCredit")
    ds.set_random_split(test_ratio=0.9, random_state=0)
    selected = getattr(ds, method)(**kwargs).value["selected"]
    assert {"Balance", "Delinquency Status", "Utilization"} <= set(selected)


@pytest.mark.parametrize("task", [REGRESSION, CLASSIFICATION])
@pytest.mark.parametrize("split", ["train", "main"])
@pytest.mark.parametrize("coded_feature", [True, False])
def test_correlation_from_the_buffers_gives_the_matrix_figures(task, split, coded_feature, objects_only):
    from tarsic import DataSet
    rng = np.random.default_rng(8)
    n = 4000
    frame = pd.DataFrame({
        "a": rng.normal(size=n), "k": rng.integers(0, 50, n), "f": rng.normal(size=n).astype(np.float32),
        "c": rng.integers(0, 3, n),
    })
    frame.loc[::13, "a"] = np.nan
    frame["y"] = frame["k"] * 0.1 + np.nan_to_num(frame["a"]) + rng.normal(size=n)
    if not coded_feature:  # every column numerical: measured from the table's own buffers
        frame = frame.drop(columns=["c"])
    if task == CLASSIFICATION:
        frame["y"] = (frame["y"] > frame["y"].median()).astype(int)
    d = DataSet()
    d.load_dataframe(frame)
    d.set_target("y")
    d.set_task_type(task)
    d.set_random_split(test_ratio=0.3, random_state=2)
    ours = FeatureSelectCORR(d).run(dataset=split, threshold=0.05)
    theirs = FeatureSelectCORR(objects_only(d)).run(dataset=split, threshold=0.05)
    pd.testing.assert_frame_equal(ours.table, theirs.table, check_exact=True)
    assert ours.value == theirs.value
    if task == REGRESSION:  # the numerical features' scores are pandas' Pearson magnitudes
        X, y, _ = d.get_X_y_data(split)
        numerical = [j for j, t in enumerate(d.feature_types) if t == NUMERICAL]
        assert len(numerical) == 3 and len(d.feature_names) == 3 + coded_feature
        scores = pd.DataFrame(X[:, numerical].astype(float)).corrwith(pd.Series(y)).abs()
        np.testing.assert_allclose(ours.table["Importance"].sort_index().to_numpy()[numerical], scores.to_numpy(),
                                   rtol=1e-12)


@pytest.mark.parametrize("column", ["tiny_among_ones", "huge_positive", "with_infinity", "constant"])
def test_correlation_from_the_buffers_keeps_the_bits_at_extreme_magnitudes(column, objects_only):
    # the buffers' sweep takes a column's sum unscaled where scaling it afterwards is exact,
    # else as get_data's path takes it: the same figures to the bit either way
    from tarsic import DataSet
    rng = np.random.default_rng(11)
    n = 2500
    x = rng.normal(size=n)
    values = {"tiny_among_ones": np.where(np.arange(n) % 5 == 0, x * 1e-307, x),
              "huge_positive": (np.abs(x) + 1) * 1e305,
              "with_infinity": np.where(np.arange(n) == 7, np.inf, x),
              "constant": np.full(n, 3.0)}[column]
    frame = pd.DataFrame({"x": values, "z": rng.normal(size=n)})
    frame["y"] = x + rng.normal(size=n)
    d = DataSet()
    d.load_dataframe(frame)
    d.set_target("y")
    d.set_random_split(test_ratio=0.4, random_state=3)
    ours = FeatureSelectCORR(d).run(threshold=0.1)
    theirs = FeatureSelectCORR(objects_only(d)).run(threshold=0.1)
    pd.testing.assert_frame_equal(ours.table, theirs.table, check_exact=True)


def test_correlation_reads_a_working_table_of_strided_columns_in_place(objects_only):
    from tarsic import DataSet
    rng = np.random.default_rng(9)
    X = rng.normal(size=(3000, 5))
    X[:, 4] = X[:, 0] - X[:, 2] + rng.normal(size=3000)
    X[::7, 1] = np.nan
    frame = pd.DataFrame(X, columns=["a", "b", "c", "d", "y"], copy=False)  # columns a row apart
    d = DataSet()
    d.load_dataframe(frame.copy())
    d._set_data(frame)
    d.set_random_split(test_ratio=0.5, random_state=1)
    columns, _ = d._numeric_columns(d.feature_names, "train")
    assert columns[0].strides == (40,) and np.shares_memory(columns[0], X)
    ours = FeatureSelectCORR(d).run(threshold=0.1)
    theirs = FeatureSelectCORR(objects_only(d)).run(threshold=0.1)
    pd.testing.assert_frame_equal(ours.table, theirs.table, check_exact=True)
    X_train, y_train, _ = d.get_X_y_data("train")
    scores = pd.DataFrame(X_train).corrwith(pd.Series(y_train)).abs()
    np.testing.assert_allclose(ours.table["Importance"].sort_index().to_numpy(), scores.to_numpy(), rtol=1e-12)


@pytest.mark.parametrize("method, kwargs", [("feature_select_corr", {"threshold": 0.1}),
                                            ("summary", {})])
def test_a_dataset_loaded_from_the_store_reads_its_own_columns(mlflow_home, method, kwargs):
    # the store's copy holds float64 columns whose dtype is numpy's equal, not its own object:
    # the correlation selector refused them ("numeric columns must be 1-D float64")
    from tarsic import DataSet
    rng = np.random.default_rng(2)
    frame = pd.DataFrame(rng.normal(size=(300, 3)), columns=["a", "b", "c"])
    frame["y"] = frame["a"] + 0.1 * rng.normal(size=300)
    d = DataSet(name="stored-columns")
    d.load_dataframe(frame)
    d.set_target("y")
    d.set_random_split(test_ratio=0.3, random_state=0)
    d.register(name="stored-columns")
    back = DataSet()
    back.load_registered_data("stored-columns")
    got, want = getattr(back, method)(**kwargs), getattr(d, method)(**kwargs)
    tables = (lambda r: r.table if isinstance(r.table, dict) else {"": r.table})
    for key, table in tables(want).items():
        pd.testing.assert_frame_equal(tables(got)[key], table)
