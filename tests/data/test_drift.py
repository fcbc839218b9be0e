"""The dataset's drift test: feature distances between two splits or row subsets."""
import warnings

import numpy as np
import pandas as pd
import pytest

from tarsic.data.studio_data_set import StudioDataSet


@pytest.fixture
def shifted():
    """Train rows 0-399, test rows 400-599; only `moved` shifts between them."""
    rng = np.random.default_rng(7)
    n_train, n_test = 400, 200
    moved = np.concatenate([rng.normal(0, 1, n_train), rng.normal(3, 1, n_test)])
    df = pd.DataFrame({
        "moved": moved,
        "steady": rng.normal(0, 1, n_train + n_test),
        "colour": rng.choice(["red", "blue"], n_train + n_test),
        "y": rng.normal(size=n_train + n_test),
    })
    ds = StudioDataSet()
    ds.load_dataframe(df)
    ds.set_target("y")
    ds.set_train_idx(np.arange(n_train))
    ds.set_test_idx(np.arange(n_train, n_train + n_test))
    return ds


@pytest.mark.parametrize("metric", ["PSI", "WD1", "KS"])
def test_shifted_feature_ranks_first(shifted, metric):
    r = shifted.data_drift_test(distance_metric=metric)
    scores = r.value["Distance_Scores"]
    assert list(scores)[0] == "moved"
    assert set(scores) == set(shifted.feature_names) == {"moved", "steady", "colour"}
    assert scores["moved"] > 5 * max(scores["steady"], 1e-3)
    values = list(scores.values())
    assert values == sorted(values, reverse=True)
    assert list(r.table["Feature"]) == list(scores) and list(r.table[metric]) == values


def test_result_layout_and_inputs(shifted):
    r = shifted.data_drift_test()
    assert r.key == "data_drift_test" and r.data == shifted.name
    assert r.inputs == {"dataset1": "train", "dataset2": "test", "distance_metric": "PSI", "name1": None,
                        "name2": None, "psi_bins": 10, "psi_method": "uniform", "sample_idx1": None,
                        "sample_idx2": None}
    names = r.get_figure_names()
    assert names[0] == "summary" and ("density", "moved") in names
    assert r.plot(name="summary").data  # draws


def test_row_subsets_and_names(shifted):
    # the first 200 train rows against the other 200: the same distribution
    same = shifted.data_drift_test(dataset1="train", dataset2="train", sample_idx1=list(range(200)),
                                   sample_idx2=np.arange(200, 400), name1="early", name2="late",
                                   distance_metric="WD1")
    assert same.value["Distance_Scores"]["moved"] < 0.5
    legend = str(same.options["density"]["moved"])
    assert "early" in legend and "late" in legend


@pytest.mark.parametrize(
    "kwargs, error, message",
    [({"distance_metric": "nope"}, ValueError,
      "^Distance metric `nope` is not supported. Argument 'distance_metric' must be one of 'PSI', 'WD1', 'KS'"),
     ({"dataset1": "nowhere"}, ValueError, "^Invalid dataset name nowhere.$"),
     ({"psi_bins": 10.0}, TypeError, "^Argument 'psi_bins' has incorrect type"),
     ({"name1": 3}, TypeError, "^Argument 'name1' has incorrect type")],
)
def test_bad_arguments(shifted, kwargs, error, message):
    with pytest.raises(error, match=message):
        shifted.data_drift_test(**kwargs)


def test_integer_categories_are_shown_as_integers():
    rng = np.random.default_rng(3)
    df = pd.DataFrame({"grade": rng.integers(1, 4, 300).astype(float), "x": rng.normal(size=300),
                       "y": rng.normal(size=300)})
    ds = StudioDataSet()
    ds.load_dataframe(df)
    ds.set_target("y")
    ds.set_feature_type("grade", "categorical")
    ds.set_train_idx(np.arange(200))
    ds.set_test_idx(np.arange(200, 300))
    chart = ds.data_drift_test().options["density"]["grade"]
    assert chart["series"][0]["type"] == "bar"
    assert chart["xAxis"][0]["data"] == ["1", "2", "3"]


def test_one_display_of_many_charts_carries_the_library_once():
    rng = np.random.default_rng(5)
    df = pd.DataFrame(rng.normal(size=(400, 30)), columns=["f%d" % i for i in range(30)])
    df["y"] = 0.0
    ds = StudioDataSet()
    ds.load_dataframe(df)
    ds.set_target("y")
    ds.set_train_idx(np.arange(200))
    ds.set_test_idx(np.arange(200, 400))
    result = ds.data_drift_test()
    assert len(result.get_figure_names()) == 31
    html = result.plot().data
    assert html.count("if(window.echarts)return") == 1
    assert len(html) < 3_000_000
    # every display brings its own copy: a second one draws on a page of its own
    assert result.plot().data.count("if(window.echarts)return") == 1


def without_ids(tree):
    """A chart tree without its random chart ids."""
    if isinstance(tree, dict):
        return {k: without_ids(v) for k, v in tree.items() if k != "chart_id"}
    if isinstance(tree, (list, tuple)):
        return [without_ids(v) for v in tree]
    return tree


@pytest.fixture
def numbers_only():
    """An all-numerical table on a shuffled split: whole numbers, missing and infinite values."""
    rng = np.random.default_rng(3)
    n = 700
    df = pd.DataFrame({
        "a": rng.normal(size=n),
        "count": rng.integers(0, 40, n),
        "gappy": np.where(rng.random(n) < 0.2, np.nan, rng.normal(2, 1, n)),
        "spiky": np.where(rng.random(n) < 0.02, np.inf, rng.exponential(size=n)),
        "y": rng.normal(size=n),
    })
    ds = StudioDataSet()
    ds.load_dataframe(df)
    ds.set_target("y")
    order = rng.permutation(n)
    ds.set_train_idx(order[:450])
    ds.set_test_idx(order[450:])
    return ds


@pytest.mark.parametrize("metric", ["PSI", "WD1", "KS"])
@pytest.mark.parametrize("rows", [None, (np.arange(0, 450, 3), [5, 1, 1, 200])])
def test_numerical_samples_read_from_the_table_give_the_figures_and_charts_of_the_row_copy(
        numbers_only, metric, rows):
    from tarsic.testsuite.utils import gap_metrics
    ds = numbers_only
    idx1, idx2 = rows if rows else (None, None)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the infinite values' warning is tested with the report
        got = ds.data_drift_test(distance_metric=metric, sample_idx1=idx1, sample_idx2=idx2)
    X = np.asarray(ds.get_X_y_data(dataset="train")[0])
    Y = np.asarray(ds.get_X_y_data(dataset="test")[0])
    if rows:
        X, Y = X[idx1], Y[np.asarray(idx2)]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        scores, options = gap_metrics.get_data_distance(
            X, Y, x_name="train", y_name="test", feature_names=list(ds.feature_names),
            feature_types=list(ds.feature_types), distance_metric=metric, psi_method="uniform", psi_bins=10)
    assert got.value["Distance_Scores"] == scores
    assert without_ids(got.options) == without_ids(options)


@pytest.mark.parametrize("rows", [None, (np.arange(0, 450, 2), np.arange(0, 250, 5))])
def test_infinite_values_of_the_table_are_counted_in_its_warning_and_stay_in_the_table(numbers_only, rows):
    from tarsic.testsuite.utils import gap_metrics
    ds = numbers_only
    idx1, idx2 = rows if rows else (None, None)
    X = np.asarray(ds.get_X_y_data(dataset="train")[0])
    Y = np.asarray(ds.get_X_y_data(dataset="test")[0])
    if rows:
        X, Y = X[idx1], Y[idx2]
    spiky = list(ds.feature_names).index("spiky")
    kept = np.isinf(np.asarray(ds.get_X_y_data(dataset="main")[0][:, spiky], dtype=float)).sum()
    assert kept > 0
    with pytest.warns(UserWarning, match="Infinite values left out") as got:
        ds.data_drift_test(sample_idx1=idx1, sample_idx2=idx2)
    with pytest.warns(UserWarning, match="Infinite values left out") as want:
        gap_metrics.get_data_distance(X, Y, x_name="train", y_name="test", feature_names=list(ds.feature_names),
                                      feature_types=list(ds.feature_types))
    expected = "'spiky' (%d in train, %d in test)" % (np.isinf(X[:, spiky]).sum(), np.isinf(Y[:, spiky]).sum())
    assert expected in str(got[0].message)
    assert [str(w.message) for w in got] == [str(w.message) for w in want]
    # the infinite values are left out of the report's own copy of the samples only
    assert np.isinf(np.asarray(ds.get_X_y_data(dataset="main")[0][:, spiky], dtype=float)).sum() == kept


@pytest.mark.parametrize("bad", [[1, 2], [0, 0, 0, 0, 0]])
def test_counted_report_refuses_counts_that_do_not_match_the_features(bad):
    from tarsic.testsuite.utils import gap_metrics
    X = np.zeros((5, 3))
    with pytest.raises(ValueError, match="^Argument 'infinite_x': %d counts for 3 features" % len(bad)):
        gap_metrics._data_distance_counted(X, X, bad, [0, 0, 0])


def test_an_extra_dataset_is_read_from_its_own_table(numbers_only):
    from tarsic.testsuite.utils import gap_metrics
    ds = numbers_only
    train = ds.to_df(raw_data=False).iloc[ds.schema.raw_train_idx]
    ds.set_raw_extra_data(name="later", data=train.assign(a=train["a"] + 2.0, gappy=-train["gappy"]))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        got = ds.data_drift_test(dataset1="train", dataset2="later")
        X = np.asarray(ds.get_X_y_data(dataset="train")[0])
        Y = np.asarray(ds.get_X_y_data(dataset="later")[0])
        scores, _ = gap_metrics.get_data_distance(X, Y, feature_names=list(ds.feature_names),
                                                  feature_types=list(ds.feature_types))
    assert got.value["Distance_Scores"] == scores
    assert scores["a"] > 1 and scores["gappy"] > 1 and scores["count"] == 0


def test_numerical_samples_keep_their_checks(numbers_only):
    ds = numbers_only
    with pytest.raises(ValueError, match="^Argument 'sample_idx2' must hold row positions from 0 to 249, got -1"):
        ds.data_drift_test(sample_idx2=[0, -1])
    with pytest.raises(ValueError, match="^Feature 'gappy' has only missing values in 'train'"):
        ds.data_drift_test(sample_idx1=np.flatnonzero(np.isnan(ds.get_X_y_data(dataset="train")[0][:, 2])))


def _in_order(n_train, n, infinite=False, seed=5):
    """An all-float table whose splits are runs of rows (train first): whole numbers, a
    run of missing values at the top, and infinite values where asked."""
    rng = np.random.default_rng(seed)
    df = pd.DataFrame({
        "a": rng.normal(size=n),
        "count": rng.integers(0, 40, n).astype(float),
        "gappy": np.where(np.arange(n) < 50, np.nan, rng.normal(2, 1, n)),
        "spiky": np.where(rng.random(n) < (0.02 if infinite else 0), np.inf, rng.exponential(size=n)),
        "y": rng.normal(size=n),
    })
    ds = StudioDataSet()
    ds.load_dataframe(df)
    ds.set_target("y")
    ds.set_train_idx(np.arange(n_train))
    ds.set_test_idx(np.arange(n_train, n))
    return ds


@pytest.mark.parametrize("infinite", [False, True])
@pytest.mark.parametrize("metric", ["PSI", "WD1", "KS"])
@pytest.mark.parametrize("splits, rows", [
    (("train", "test"), None),                                  # the second sample right after the first
    (("test", "train"), None),                                  # the second sample before the first
    (("train", "test"), (np.arange(60, 300), np.arange(250))),  # a gap between them
    (("train", "train"), (np.arange(100, 200), np.arange(150, 450))),  # overlapping runs of one split
    (("train", "test"), (np.arange(60, 300), [0, 1, 3])),      # one sample a run, the other not
])
def test_samples_read_in_place_from_runs_of_rows_give_the_figures_and_charts_of_the_row_copy(
        infinite, metric, splits, rows):
    from tarsic.testsuite.utils import gap_metrics
    ds = _in_order(450, 700, infinite)
    idx1, idx2 = rows if rows else (None, None)
    with warnings.catch_warnings(record=True) as got_warnings:
        warnings.simplefilter("always")
        got = ds.data_drift_test(dataset1=splits[0], dataset2=splits[1], distance_metric=metric,
                                 sample_idx1=idx1, sample_idx2=idx2)
    X = np.asarray(ds.get_X_y_data(dataset=splits[0])[0])
    Y = np.asarray(ds.get_X_y_data(dataset=splits[1])[0])
    if rows:
        X, Y = X[idx1], Y[np.asarray(idx2)]
    with warnings.catch_warnings(record=True) as want_warnings:
        warnings.simplefilter("always")
        scores, options = gap_metrics.get_data_distance(
            X, Y, x_name=splits[0], y_name=splits[1], feature_names=list(ds.feature_names),
            feature_types=list(ds.feature_types), distance_metric=metric, psi_method="uniform", psi_bins=10)
    assert got.value["Distance_Scores"] == scores
    assert without_ids(got.options) == without_ids(options)
    assert [str(w.message) for w in got_warnings] == [str(w.message) for w in want_warnings]
    assert ("'spiky' (" in str(got_warnings[0].message)) if infinite else not got_warnings
    # the infinite values are left out of the report's own copy only
    table = ds.get_X_y_data(dataset="main")[0]
    assert np.isinf(np.asarray(table[:, list(ds.feature_names).index("spiky")], dtype=float)).any() == infinite


@pytest.mark.parametrize("infinite", [False, True])
@pytest.mark.parametrize("rows, message", [
    (np.arange(50), "^Feature 'gappy' has only missing values in 'train'"),
    (np.arange(0), "^Argument 'dataset1': the sample of 'train' has no rows"),
])
def test_samples_read_in_place_keep_their_checks(rows, message, infinite):
    ds = _in_order(450, 700, infinite)
    with pytest.raises(ValueError, match=message):
        ds.data_drift_test(sample_idx1=rows)


def test_samples_read_in_place_take_no_copy_of_the_table():
    # a split of runs of rows is read where the table holds it: the report's memory stays
    # below half a copy of the two samples (what it holds is a chart's scratch)
    import tracemalloc
    ds = _in_order(150_000, 300_000)
    samples = 300_000 * 4 * 8
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        ds.data_drift_test()
        tracemalloc.start()
        try:
            ds.data_drift_test()
            peak = tracemalloc.get_traced_memory()[1]
        finally:
            tracemalloc.stop()
    assert peak < samples / 2
