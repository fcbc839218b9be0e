"""Bad input to the public calls: a clear error that names the argument, and
nothing lost - the dataset, the store and an earlier result stay as they were."""
import copy

import numpy as np
import pandas as pd
import pytest

import tarsic
from tarsic.models import KvXGBRegressor


@pytest.fixture(scope="module")
def setting(tmp_path_factory):
    import os

    home = tmp_path_factory.mktemp("store")
    before = os.environ.get("MLFLOW_HOME")
    os.environ["MLFLOW_HOME"] = str(home)
    rng = np.random.default_rng(0)
    n = 400
    table = pd.DataFrame({"a": rng.normal(size=n), "b": rng.gamma(2.0, 1.0, n),
                          "c": rng.choice([0, 1, 2], n), "empty": np.nan})
    table["y"] = table["a"] * 2 + table["b"] + rng.normal(size=n)
    ds = tarsic.DataSet(name="bad-input")
    ds.load_dataframe(table)
    ds.set_target("y")
    ds.set_random_split(test_ratio=0.3, random_state=0)
    ds.register(override=True)
    model = KvXGBRegressor(n_estimators=5, max_depth=2, name="xgb")
    model.fit(*ds.get_X_y_data("train")[:2])
    ts = tarsic.TestSuite(dataset=ds, model=model, name="bad-input")
    earlier = ts.diagnose_accuracy_table()
    ts.register("earlier", earlier)
    yield ds, ts, earlier
    if before is None:
        os.environ.pop("MLFLOW_HOME", None)
    else:
        os.environ["MLFLOW_HOME"] = before


def snapshot(ds, ts, earlier):
    return {"raw": ds.raw_data.copy(), "data": ds.data.copy(), "features": list(ds.feature_names),
            "types": list(ds.feature_types), "store": ds.list_registered_data()["Name"].tolist(),
            "tests": ts.list_registered_tests()["Name"].tolist(), "earlier": copy.deepcopy(earlier.table)}


CASES = [
    # counts and sizes that would crash, hang or exhaust memory
    ("data_drift_test", {"psi_bins": 0}, ValueError, "'psi_bins' must be an integer from 1 to 10000, got 0"),
    ("data_drift_test", {"psi_bins": -1}, ValueError, "'psi_bins' must be an integer from 1 to 10000"),
    ("data_drift_test", {"psi_bins": 10**12}, ValueError, "'psi_bins' must be an integer from 1 to 10000"),
    ("data_drift_test", {"psi_bins": 2.5}, TypeError, "Argument 'psi_bins' has incorrect type"),
    ("diagnose_segment_accuracy", {"bins": 10**9}, ValueError, "'bins' must be an integer from 1 to 10000"),
    ("diagnose_segment_accuracy", {"bins": {"a": -2}}, TypeError, "'bins': a mapping of features to bin edges"),
    ("interpret_effects", {"features": "a", "grid_size": 10**9}, ValueError, "'grid_size' must be an integer"),
    ("interpret_effects", {"features": "a", "grid_size": 0}, ValueError, "'grid_size' must be an integer"),
    ("explain_pdp", {"features": "a", "grid_resolution": 0}, ValueError, "'grid_resolution' must be an integer from 2"),
    ("pca_view", {"n_components": 0}, ValueError, "'n_components' must be an integer from 1"),
    ("feature_select_cit_fourier", {"n_fourier": 0}, ValueError, "'n_fourier' must be an integer from 1"),
    ("feature_select_cit_fourier", {"n_fourier": -3}, ValueError, "'n_fourier' must be an integer from 1"),
    ("feature_select_cit_fourier", {"n_forwards": 0}, ValueError, "'n_forwards' must be an integer from 1"),
    ("detect_outlier_cluster_lof", {"cluster_threshold": -1}, ValueError, "'cluster_threshold' must be a share"),
    ("subsample_random", {"sample_size": 0}, ValueError, "'sample_size' must be a share in \\(0, 1\\) or a row"),
    ("subsample_random", {"sample_size": 1.5}, ValueError, "'sample_size' must be a share in \\(0, 1\\) or a row"),
    # unknown features name the argument and what the dataset holds
    ("eda_1d", {"feature": "nope"}, ValueError, "Argument 'feature': feature 'nope' is not a feature of the dataset; "
                                                "its features are 'a', 'b'"),
    ("pair_view", {"feature_x": "a", "feature_y": "nope"}, ValueError, "Argument 'feature_y': feature 'nope'"),
    ("interpret_effects", {"features": "nope"}, ValueError, "Argument 'features': feature 'nope' is not a feature"),
    ("diagnose_residual_analysis", {"features": "nope"}, ValueError, "Argument 'features': feature 'nope'"),
    ("diagnose_residual_analysis", {}, ValueError, "name a feature .* or set use_prediction=True"),
    ("diagnose_segment_accuracy", {"features": "nope"}, ValueError, "Argument 'features': feature 'nope'"),
    ("scale_numerical+preprocess", {"features": ["nope"]}, ValueError, "Argument 'features': feature 'nope'"),
    ("impute_missing+preprocess", {"features": ["a", "nope"]}, ValueError, "Argument 'features': feature 'nope'"),
    ("impute_missing+preprocess", {"features": ["a", "empty"], "method": "median"}, ValueError,
     "impute_missing cannot fill 'empty' with method 'median'"),
    # a column with no values has no distribution
    ("data_drift_test", {}, ValueError, "Feature 'empty' has only missing values in 'train' \\(argument 'dataset1'\\)"),
]


@pytest.mark.parametrize("method, kwargs, error, message", CASES,
                         ids=[f"{m}-{'-'.join(map(str, k))}" for m, k, _, _ in CASES])
def test_bad_input_is_refused_and_loses_nothing(setting, method, kwargs, error, message):
    ds, ts, earlier = setting
    method, _, then = method.partition("+")
    target = ts if hasattr(ts, method) and not hasattr(ds, method) else ds
    before = snapshot(ds, ts, earlier)
    with pytest.raises(error, match=message):
        getattr(target, method)(**kwargs)
        if then:                       # a recorded step is checked when the plan is fitted
            getattr(ds, then)()
    if then:
        ds.reset_preprocess()
    after = snapshot(ds, ts, earlier)
    for key in ("raw", "data", "earlier"):
        pd.testing.assert_frame_equal(after[key], before[key])
    for key in ("features", "types", "store", "tests"):
        assert after[key] == before[key], key
    assert ts.load_registered_test("earlier")["value"] == earlier.value


@pytest.mark.parametrize("value, word", [(np.inf, "infinite"), (-np.inf, "infinite"), (np.nan, "missing")])
@pytest.mark.parametrize("cls", ["KvGLMTreeRegressor", "KvGLMTreeBoostRegressor", "KvNeuralTreeRegressor",
                                 "KvGAMINetRegressor", "KvReLUDNNRegressor"])
def test_built_in_models_refuse_non_finite_input_in_fit_and_predict(cls, value, word):
    import tarsic.models as models

    rng = np.random.default_rng(1)
    X = rng.normal(size=(80, 3))
    y = X[:, 0] + rng.normal(size=80) * 0.1
    bad = X.copy()
    bad[5, 2] = value
    model = getattr(models, cls)()
    with pytest.raises(ValueError, match=f"X has {word} values in column 2"):
        model.fit(bad, y)


# ---------------------------------------------------------------- counts without a bound, positions

COUNT_CASES = [
    ("explain_perm_importance", {"n_repeats": 10**12}, ValueError, "'n_repeats' must be an integer from 1 to 1000"),
    ("explain_perm_importance", {"n_repeats": 0}, ValueError, "'n_repeats' must be an integer from 1 to 1000"),
    ("feature_select_xgb_perm_importance", {"n_repeats": 10**12}, ValueError, "'n_repeats' must be an integer from 1"),
    ("diagnose_segment_accuracy", {"method": "auto-xgb1", "n_estimators": 10**12}, ValueError,
     "'n_estimators' must be an integer from 1 to 100000"),
    ("diagnose_segment_accuracy", {"method": "auto-xgb1", "n_estimators": 0}, ValueError,
     "'n_estimators' must be an integer from 1"),
    ("diagnose_segment_accuracy", {"method": "auto-xgb1", "n_estimators": -1}, ValueError,
     "'n_estimators' must be an integer from 1"),
    ("diagnose_robustness", {"n_repeats": 10**12}, ValueError, "'n_repeats' must be an integer from 1 to 1000"),
    ("detect_outlier_iso_forest", {"n_estimators": 10**12}, ValueError, "'n_estimators' must be an integer from 1"),
    ("explain_hstatistic", {"features": ["a", "b"], "sample_size": 1}, ValueError,
     "'sample_size': the H statistic needs at least 2 rows, the sample holds 1"),
    ("explain_lime", {"sample_index": 10**6}, IndexError,
     "'sample_index' must be a row position from -120 to 119 \\(a negative one counts from the end\\)"),
    ("explain_shap", {"sample_index": -121}, IndexError, "'sample_index' must be a row position from -120 to 119"),
    ("data_drift_test", {"sample_idx1": [0, 1, -1]}, ValueError,
     "'sample_idx1' must hold row positions from 0 to 279, got -1"),
    ("data_drift_test", {"sample_idx2": [0, 120]}, ValueError, "'sample_idx2' must hold row positions from 0 to 119"),
    # an option outside its list names the list
    ("diagnose_residual_groups", {"perturb_method": "bogus"}, ValueError,
     "'perturb_method' must be one of 'normal', 'quantile', got 'bogus'"),
    ("diagnose_slicing_reliability", {"features": "a", "method": "bogus"}, ValueError,
     "Binning method bogus is not supported. Argument 'method' must be one of 'uniform', 'quantile', "
     "'precompute', 'auto-xgb1'"),
    ("diagnose_accuracy_table", {"metric": "bogus"}, ValueError, "bogus"),
]


@pytest.mark.parametrize("method, kwargs, error, message", COUNT_CASES,
                         ids=[f"{m}-{'-'.join(map(str, k.values()))[:40]}" for m, k, _, _ in COUNT_CASES])
def test_counts_positions_and_options_are_refused_before_any_work(setting, method, kwargs, error, message):
    test_bad_input_is_refused_and_loses_nothing(setting, method, kwargs, error, message)


def test_a_tuning_run_refuses_an_unbounded_iteration_count(setting):
    from tarsic.models.tune.flock import ModelTuneFlock
    from tarsic.models.tune.random_probe import ModelTuneRandomProbe

    ds, ts, earlier = setting
    model = KvXGBRegressor(n_estimators=2, max_depth=1)
    with pytest.raises(ValueError, match="'n_iter' must be an integer from 1 to 100000, got 1000000000000"):
        ModelTuneFlock(ds, model).run({"max_depth": [1, 3]}, n_iter=10**12)
    with pytest.raises(ValueError, match="'n_particles' must be an integer from 1"):
        ModelTuneFlock(ds, model).run({"max_depth": [1, 3]}, n_particles=0)
    with pytest.raises(ValueError, match="'n_iter' must be an integer from 1"):
        ModelTuneRandomProbe(ds, model).run({"max_depth": [1, 2, 3]}, n_iter=10**12)


# ---------------------------------------------------------------- non-finite values never hide a figure

@pytest.fixture(scope="module")
def shifted():
    """Train and test of a 2-sd shift in 'a' (none in 'b'), a few infinite values in train."""
    rng = np.random.default_rng(3)
    n = 600
    table = pd.DataFrame({"a": rng.normal(size=n), "b": rng.normal(size=n)})
    table.loc[400:, "a"] += 2.0
    table["y"] = table["a"] + rng.normal(size=n)
    clean = table.copy()
    table.loc[[3, 17], "a"] = [np.inf, -np.inf]
    table.loc[5, "b"] = np.inf
    def dataset(frame, name, train):
        ds = tarsic.DataSet(name=name)
        ds.load_dataframe(frame)
        ds.set_target("y")
        ds.set_train_idx(train_idx=np.arange(train))
        ds.set_test_idx(test_idx=np.arange(train, len(frame)))
        return ds
    clean = clean.drop(index=[3, 17, 5]).reset_index(drop=True)
    return dataset(table, "with-inf", 400), dataset(clean, "clean", 397), table


@pytest.mark.parametrize("metric", ["PSI", "WD1", "KS"])
def test_drift_leaves_infinite_values_out_with_a_warning_naming_them(shifted, metric):
    from tarsic.testsuite.utils.gap_metrics import _calculate_distance_metric

    ds, _, table = shifted
    before = ds.raw_data.copy()
    with pytest.warns(UserWarning, match="Infinite values left out .*'a' \\(2 in train, 0 in test\\); "
                                         "'b' \\(1 in train, 0 in test\\)"):
        result = ds.data_drift_test(distance_metric=metric)
    scores = result.value["Distance_Scores"]
    X, _, _ = ds.get_X_y_data("train")
    Y, _, _ = ds.get_X_y_data("test")
    for j, name in enumerate(["a", "b"]):
        finite = np.where(np.isinf(X[:, j]), np.nan, X[:, j])
        assert scores[name] == _calculate_distance_metric(finite, Y[:, j], metric)[0]
        assert np.isfinite(scores[name])
    if metric == "PSI":  # the shift shows, where one infinite value once hid it (0.0 or NaN)
        assert scores["a"] > 2.5
    pd.testing.assert_frame_equal(ds.raw_data, before)


def test_drift_density_charts_hold_no_infinite_value(shifted):
    ds, _, _ = shifted
    with pytest.warns(UserWarning, match="Infinite values left out"):
        result = ds.data_drift_test()
    for name in ("a", "b"):  # each curve drawn from the finite values, none of them NaN or infinite
        series = result.options["density"][name]["series"]
        assert len(series) == 2
        for line in series:
            points = np.asarray(line["data"], dtype=float)
            assert len(points) > 10 and np.isfinite(points).all()


def test_feature_selection_refuses_infinite_values_naming_the_feature(shifted):
    ds, _, _ = shifted
    before = ds.raw_data.copy()
    with pytest.raises(ValueError, match="feature_select_cit_fourier: feature 'a' holds 2 infinite values of 400 "
                                         "in 'train' \\(argument 'dataset'\\)"):
        ds.feature_select_cit_fourier(dataset="train")
    pd.testing.assert_frame_equal(ds.raw_data, before)


def test_region_profile_refuses_rows_the_network_cannot_predict(shifted):
    import warnings

    from tarsic.models import KvReLUDNNRegressor

    ds, clean, _ = shifted
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model = KvReLUDNNRegressor(hidden_layer_sizes="4", max_iter=50).fit(*clean.get_X_y_data("train")[:2])
    X, _, _ = ds.get_X_y_data("train")
    with pytest.raises(ValueError) as predicted:
        model.predict(X)
    ts = tarsic.TestSuite(dataset=ds, model=model, name="relu-inf")
    with pytest.raises(ValueError) as profiled:
        ts.interpret_region_profile(feature="a", dataset="train")
    assert str(profiled.value) == str(predicted.value)
    assert "infinite values in column 0" in str(profiled.value)


@pytest.mark.parametrize("method", ["pearson", "spearman", "kendall"])
def test_corr_view_pairs_complete_rows_as_pandas_does(method):
    rng = np.random.default_rng(4)
    n = 200
    table = pd.DataFrame({"a": rng.normal(size=n), "b": rng.normal(size=n), "c": rng.normal(size=n),
                          "d": rng.normal(size=n), "gone": np.nan})
    table["b"] += table["a"]
    table.loc[rng.choice(n, 30, replace=False), "c"] = np.nan  # gaps of its own in one column
    ds = tarsic.DataSet(name="corr-nan")
    ds.load_dataframe(table)
    got = ds.corr_view(features=list(table.columns), method=method).table
    want = table.corr(method=method)
    np.testing.assert_allclose(got.drop(index="gone", columns="gone").to_numpy(),
                               want.drop(index="gone", columns="gone").to_numpy(), rtol=1e-10, atol=1e-12)
    assert got["gone"].isna().all() and got.loc["gone"].isna().all()


@pytest.mark.parametrize("scale", [1e-300, 1e-200, 1.0, 1e160, 1e300])
def test_correlation_ratio_does_not_depend_on_the_scale(scale):
    rng = np.random.default_rng(5)
    n = 300
    group = rng.choice([0, 1, 2], n)
    value = rng.normal(size=n) + 0.3 * group
    # the correlation ratio in plain numpy, on the unscaled column
    mean = value.mean()
    between = sum((group == g).sum() * (value[group == g].mean() - mean) ** 2 for g in range(3))
    eta = np.sqrt(between / ((value - mean) ** 2).sum())
    ds = tarsic.DataSet(name="corr-ratio")
    ds.load_dataframe(pd.DataFrame({"x": value * scale, "g": group}))
    ds.set_feature_type("g", "categorical")
    got = ds.corr_view(features=["x", "g"]).table
    assert got.loc["x", "g"] == pytest.approx(eta, rel=1e-10) and got.loc["g", "x"] == pytest.approx(eta, rel=1e-10)


def test_accuracy_of_huge_targets_is_scale_safe_or_says_it_overflows():
    from sklearn.metrics import mean_absolute_error, r2_score

    from tarsic.models.wrappers.arbitrary import KvRegressor

    rng = np.random.default_rng(6)
    x = rng.normal(size=300)
    y = (2 * x + rng.normal(size=300)) * 1e300
    ds = tarsic.DataSet(name="huge-target")
    ds.load_dataframe(pd.DataFrame({"a": x, "y": y}))
    ds.set_target("y")
    ds.set_random_split(test_ratio=0.3, random_state=0)
    model = KvRegressor(lambda X: 2 * np.asarray(X, dtype=float)[:, 0] * 1e300, name="huge")
    ts = tarsic.TestSuite(dataset=ds, model=model, name="huge")
    with pytest.warns(UserWarning, match="MSE on 'test' overflows: the mean of the squared errors exceeds"):
        table = ts.diagnose_accuracy_table().table
    X, yt, _ = ds.get_X_y_data("test")
    p = model.predict(X)
    assert table.loc["test", "R2"] == pytest.approx(r2_score(yt / 1e300, p / 1e300), rel=1e-12)
    assert table.loc["test", "MAE"] == pytest.approx(mean_absolute_error(yt / 1e300, p / 1e300) * 1e300, rel=1e-12)
    assert table.loc["test", "MSE"] == np.inf


# ---------------------------------------------------------------- every option is checked

@pytest.mark.parametrize("kwargs, message", [
    ({"psi_method": "bogus"}, "Argument 'psi_method' must be one of 'uniform', 'quantile', got 'bogus'"),
    ({"psi_method": "percent"}, "Argument 'psi_method' must be one of 'uniform', 'quantile', got 'percent'"),
    ({"distance_metric": "bogus"}, "Distance metric `bogus` is not supported. Argument 'distance_metric' must be "
                                   "one of 'PSI', 'WD1', 'KS', got 'bogus'"),
])
def test_drift_refuses_an_unknown_option_with_the_accepted_list(shifted, kwargs, message):
    _, clean, _ = shifted
    with pytest.raises(ValueError, match=message):
        clean.data_drift_test(**kwargs)


def test_an_unknown_metric_names_the_known_ones():
    from tarsic.testsuite.utils.metric_utils import get_scorer_funcs

    with pytest.raises(ValueError, match="Metric bogus is not supported. Argument 'metric' must be one of 'ACC', "
                                         "'AUC', 'F1', 'LogLoss', 'Brier', 'MSE', 'MAE', 'R2', got 'bogus'"):
        get_scorer_funcs(None, "bogus")


@pytest.mark.parametrize("setting_value", ["0", "-1", "abc", "", "2.5"])
def test_a_thread_setting_that_is_no_count_is_refused(shifted, monkeypatch, setting_value):
    _, clean, _ = shifted
    monkeypatch.setenv("TARSIC_NUM_THREADS", setting_value)
    with pytest.raises(ValueError, match=f"TARSIC_NUM_THREADS is '{setting_value}': it accepts a whole number "
                                         "of threads from 1"):
        clean.data_drift_test()


# ---------------------------------------------------------------- the store

def test_a_registration_that_did_not_finish_is_neither_listed_nor_loaded(setting):
    from tarsic.exceptions import StoreError

    ds, ts, earlier = setting
    before = snapshot(ds, ts, earlier)
    # what a writer killed before its record file leaves behind: a run of the name, still running, no file
    ghost = ts.mlflow_client.create_run(ts.experiment_id, run_name="ghost").info.run_id
    try:
        assert "ghost" not in ts.list_registered_tests()["Name"].tolist()
        for kwargs in ({}, {"run_id": ghost}):
            with pytest.raises(StoreError, match="The test result 'ghost'.* has no complete record in the store: "
                                                 "its registration did not finish"):
                ts.load_registered_test("ghost", **kwargs)
        with pytest.raises(KeyError, match="The test result 'earlier' of run 'no-such-run' is not registered"):
            ts.load_registered_test("earlier", run_id="no-such-run")
        assert ts.load_registered_test("never") is None
        after = snapshot(ds, ts, earlier)
        assert after["tests"] == before["tests"] and after["store"] == before["store"]
        assert ts.load_registered_test("earlier")["value"] == earlier.value
    finally:
        ts.mlflow_client.delete_run(ghost)


def test_a_thread_setting_that_is_no_count_lets_the_package_import(tmp_path):
    import os
    import subprocess
    import sys

    env = dict(os.environ, TARSIC_NUM_THREADS="abc", MLFLOW_HOME=str(tmp_path))
    code = ("import numpy as np, pandas as pd, tarsic\n"
            "ds = tarsic.DataSet(name='t')\n"
            "ds.load_dataframe(pd.DataFrame({'a': np.arange(20.0), 'y': np.arange(20.0)}))\n"
            "try:\n    ds.summary()\nexcept ValueError as e:\n    print(e)\n")
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    assert "TARSIC_NUM_THREADS is 'abc'" in out.stdout

# ---------------------------------------------------------------- what a model returns is checked
# before anything is scored: a NaN prediction once gave all-NaN tables, a probability of 1.7
# a Brier score above 1 and a label of 7 a plain miss, with no word.

def _first(X):
    return np.asarray(X, dtype=float)[:, 0]


REGRESSOR_OUTPUTS = {
    "half NaN": lambda X: np.where(_first(X) > 0, np.nan, _first(X)),
    "all inf": lambda X: np.full(len(X), np.inf),
    "text": lambda X: np.array(["x"] * len(X)),
}
CLASSIFIER_OUTPUTS = {  # (predict, predict_proba)
    "NaN proba": (lambda X: np.zeros(len(X), int), lambda X: np.full((len(X), 2), np.nan)),
    "above one": (lambda X: np.zeros(len(X), int), lambda X: np.tile([1.7, -0.7], (len(X), 1))),
    "negative": (lambda X: np.zeros(len(X), int), lambda X: np.tile([-0.2, 1.2], (len(X), 1))),
    "sum 1.2": (lambda X: np.zeros(len(X), int), lambda X: np.tile([0.6, 0.6], (len(X), 1))),
    "label 7": (lambda X: np.full(len(X), 7), lambda X: np.tile([0.3, 0.7], (len(X), 1))),
    # a classifier that saw one class: once a bare IndexError at column 1
    "one column": (lambda X: np.zeros(len(X), int), lambda X: np.ones((len(X), 1))),
}

OUTPUT_CASES = [
    ("half NaN", "diagnose_accuracy_table", {},
     r"^Model 'f' returned \d+ NaN predictions of 280 rows from predict; predictions must be finite numbers"),
    ("all inf", "diagnose_accuracy_table", {}, r"^Model 'f' returned 280 infinite predictions of 280 rows from predict"),
    ("text", "diagnose_accuracy_table", {}, r"^Model 'f' returned 280 text predictions of 280 rows from predict "
                                            r"\(the first: 'x'\)"),
    ("half NaN", "explain_shap", {"sample_index": 0}, r"^Model 'f' returned \d+ NaN predictions of \d+ rows"),
    ("text", "explain_shap", {"sample_index": 0}, r"^Model 'f' returned \d+ text predictions"),
    ("half NaN", "diagnose_reliability", {}, r"^Model 'f' returned \d+ NaN predictions"),
    ("half NaN", "explain_perm_importance", {}, r"^Model 'f' returned \d+ NaN predictions"),
    ("half NaN", "explain_pdp", {"features": "a"}, r"^Model 'f' returned \d+ NaN predictions"),
    ("all inf", "diagnose_robustness", {}, r"^Model 'f' returned \d+ infinite predictions"),
    ("NaN proba", "diagnose_accuracy_table", {},
     r"^Model 'f' returned 280 rows of NaN probabilities of 280 rows from predict_proba; probabilities must be "
     r"finite, within \[0, 1\] and sum to 1 in each row"),
    ("NaN proba", "diagnose_reliability", {}, r"^Model 'f' returned \d+ rows of NaN probabilities"),
    ("above one", "diagnose_accuracy_table", {},
     r"^Model 'f' returned 280 rows of probabilities outside \[0, 1\] of 280 rows from predict_proba "
     r"\(the first: 1.7\)"),
    ("negative", "diagnose_accuracy_table", {}, r"280 rows of probabilities outside \[0, 1\] .*\(the first: -0.2\)"),
    ("sum 1.2", "diagnose_accuracy_table", {},
     r"^Model 'f' returned 280 rows of probabilities not summing to 1 of 280 rows from predict_proba "
     r"\(the first sums to 1.2\)"),
    ("label 7", "diagnose_accuracy_table", {},
     r"^Model 'f' returned 280 predictions outside the target's labels \[0, 1\] of 280 rows from predict "
     r"\(the first: 7.0\); predictions must be labels of the target"),
    ("one column", "diagnose_accuracy_table", {},
     r"^Model 'f' returned probabilities of shape \(280, 1\) for 280 rows of X; expected shape \(280, 2\)"),
    ("one column", "explain_pdp", {"features": "a"}, r"^Model 'f' returned probabilities of shape \(\d+, 1\)"),
]


@pytest.fixture(scope="module")
def classification_setting(setting):
    ds, _, _ = setting
    table = ds.raw_data[["a", "b", "c"]].copy()
    table["y"] = (ds.raw_data["a"] > 0).astype(int)
    clf = tarsic.DataSet(name="bad-input-clf")
    clf.load_dataframe(table)
    clf.set_target("y")
    clf.set_random_split(test_ratio=0.3, random_state=0)
    return clf


@pytest.mark.parametrize("outputs, method, kwargs, message", OUTPUT_CASES,
                         ids=[f"{o}-{m}" for o, m, _, _ in OUTPUT_CASES])
def test_invalid_model_outputs_are_refused_naming_the_model_and_the_rows(setting, classification_setting, outputs,
                                                                         method, kwargs, message):
    from tarsic.models import KvClassifier, KvRegressor

    ds, ts, earlier = setting
    if outputs in REGRESSOR_OUTPUTS:
        data, model = ds, KvRegressor(REGRESSOR_OUTPUTS[outputs], name="f")
    else:
        data, model = classification_setting, KvClassifier(*CLASSIFIER_OUTPUTS[outputs], name="f")
    suite = tarsic.TestSuite(dataset=data, model=model, name="bad-input")
    before, data_before = snapshot(ds, ts, earlier), data.data.copy()
    with pytest.raises(ValueError, match=message):
        getattr(suite, method)(**kwargs)
    after = snapshot(ds, ts, earlier)
    pd.testing.assert_frame_equal(data.data, data_before)
    pd.testing.assert_frame_equal(after["earlier"], before["earlier"])
    assert after["tests"] == before["tests"] and after["store"] == before["store"]


@pytest.mark.parametrize("proba", [np.tile([0.3, 0.7], (6, 1)).astype(np.float32),   # a float32 library
                                   np.tile([1.0 - 1e-9, 1e-9], (6, 1)),               # rounding within 1e-6
                                   np.tile([0.3, 0.7], (6, 1))[:, ::-1]])             # a strided view
def test_valid_probabilities_pass_unchanged(proba):
    from tarsic.models import KvClassifier

    model = KvClassifier(lambda X: np.array(["no", "yes"])[np.arange(len(X)) % 2], lambda X: proba, name="f")
    model.classes_ = np.array(["no", "yes"])       # text labels among the classes pass
    X = np.zeros((6, 2))
    assert model.predict_proba(X) is proba
    assert list(model.predict(X)) == ["no", "yes"] * 3


BUILT_IN_CLASSIFIERS = ["KvLogisticRegression", "KvXGBClassifier", "KvLGBMClassifier", "KvCatBoostClassifier",
                        "KvSplitTreeClassifier", "KvReLUDNNClassifier", "KvGAMINetClassifier", "KvGLMTreeClassifier",
                        "KvGLMTreeBoostClassifier", "KvNeuralTreeClassifier", "KvExpertMixClassifier"]


@pytest.mark.parametrize("cls", BUILT_IN_CLASSIFIERS)
def test_every_built_in_classifier_refuses_a_third_class_with_the_zoos_message(cls):
    # the logistic regression once fitted one model per class and returned three probability columns
    import tarsic.models as models

    X = np.random.default_rng(0).normal(size=(60, 3))
    model = getattr(models, cls)()
    with pytest.raises(ValueError, match=r"^Classification supports binary targets with labels 0 and 1 only; the "
                                         r"training target holds 3 distinct values: \[0, 1, 2\]"):
        model.fit(X, np.arange(60) % 3)


# ---------------------------------------------------------------- messages that name what the user wrote,
# and the common mistakes of a newcomer, refused in our own words before any write

MESSAGE_CASES = [
    ("ds", "set_target", {"name": "nope"}, ValueError,
     r"^Invalid feature name: 'nope' is not a column of the dataset, whose columns are 'a', 'b', 'c', 'empty', "
     r"'y'\.$"),
    ("ds", "set_prediction", {"name": "nope"}, ValueError, r"^Invalid feature name: 'nope' is not a column"),
    ("ds", "encode_categorical", {"features": "regoin"}, ValueError,
     r"^Argument 'features': feature 'regoin' is not a feature of the dataset; its features are 'a', 'b', 'c'"),
    ("ds", "scale_numerical", {"features": ["a", "nope"]}, ValueError, r"^Argument 'features': feature 'nope'"),
    ("ds", "detect_outlier_iso_forest", {"threshold": 1.5}, ValueError,
     r"^Argument 'threshold' must be a quantile level in \[0, 1\], got 1.5\.$"),
    ("ds", "detect_outlier_pca", {"threshold": -0.1}, ValueError, r"^Argument 'threshold' must be a quantile level"),
    ("ds", "pair_view", {"feature_x": "a", "feature_y": "b", "smoother_order": -1}, ValueError,
     r"^Argument 'smoother_order' is the degree of the trend, an integer of at least 0, got -1\.$"),
    ("ts", "register", {"name": "n" * 300, "test_result": "earlier"}, ValueError,
     r"^Invalid name 'n{20}\.\.\.': it may be at most 200 bytes long, got 300\.$"),
]


@pytest.mark.parametrize("where, method, kwargs, error, message", MESSAGE_CASES,
                         ids=[f"{m}-{'-'.join(k)}" for _, m, k, _, _ in MESSAGE_CASES])
def test_messages_name_the_argument_and_lose_nothing(setting, where, method, kwargs, error, message):
    ds, ts, earlier = setting
    kwargs = {k: earlier if v == "earlier" else v for k, v in kwargs.items()}
    before = snapshot(ds, ts, earlier)
    roles = (ds.target_feature_name, ds.task_type)
    with pytest.raises(error, match=message):
        getattr(ds if where == "ds" else ts, method)(**kwargs)
    after = snapshot(ds, ts, earlier)
    for key in ("raw", "data", "earlier"):
        pd.testing.assert_frame_equal(after[key], before[key])
    for key in ("features", "types", "store", "tests"):
        assert after[key] == before[key], key
    assert (ds.target_feature_name, ds.task_type) == roles
    assert ds.get_preprocessor().steps == []          # a refused step is not recorded


def _small(table, target=None, name="mistake"):
    ds = tarsic.DataSet(name=name)
    ds.load_dataframe(table)
    if target:
        ds.set_target(target)
    ds.set_random_split(test_ratio=0.5 if len(table) < 10 else 0.3, random_state=0)
    return ds


def _zoo_train(ds, model):
    from tarsic.models.studio_model_zoo import StudioModelZoo
    zoo = StudioModelZoo(ds, name="mistakes")
    zoo.add_model(model, name=model.name)
    zoo.train(model.name)


def _table(n=120, text=False, binary=True):
    rng = np.random.default_rng(3)
    t = pd.DataFrame({"a": rng.normal(size=n), "b": rng.normal(size=n)})
    if text:
        t["region"] = rng.choice(["east", "west"], n)
    t["y"] = (t["a"] > 0).astype(int) if binary else t["a"] * 2 + rng.normal(size=n)
    return t


def _no_target():
    ds = _small(_table(), "y")
    ds.set_target(None)
    return ds


MISTAKES = {
    "untrained model in a suite": (
        lambda: tarsic.TestSuite(dataset=_small(_table(binary=False), "y"),
                                 model=_models().KvXGBRegressor(name="u"), name="m").diagnose_accuracy_table(),
        "NotFittedError", r"^Model 'u' \(KvXGBRegressor\) is not fitted: train it in its model zoo with "
                          r"zoo.train_all\(\) or zoo.train\('u'\), or fit it with model.fit\(X, y\)"),
    "untrained model of our own in a suite": (
        lambda: tarsic.TestSuite(dataset=_small(_table(), "y"), model=_models().KvGAMINetClassifier(name="g"),
                                 name="m").diagnose_accuracy_table(),
        "NotFittedError", r"is not fitted yet\..* Model 'g' \(KvGAMINetClassifier\) is not fitted: train it in its "
                          r"model zoo with zoo.train_all\(\) or zoo.train\('g'\)"),
    "untrained linear model in a suite": (
        lambda: tarsic.TestSuite(dataset=_small(_table(), "y"), model=_models().KvLogisticRegression(name="lr"),
                                 name="m").diagnose_accuracy_table(),
        "NotFittedError", r"Model 'lr' \(KvLogisticRegression\) is not fitted: train it in its model zoo"),
    "regressor on a 0/1 target": (
        lambda: _zoo_train(_small(_table(), "y", "zero-one"), _models().KvXGBRegressor(name="reg")),
        "ValueError", r"^Model 'reg' \(KvXGBRegressor\) is a regressor, and the task of dataset 'zero-one' is "
                      r"Classification: use a classifier, such as KvXGBClassifier"),
    "classifier on a continuous target": (
        lambda: _zoo_train(_small(_table(binary=False), "y"), _models().KvLogisticRegression(name="lr")),
        "ValueError", r"is a classifier, and the task of dataset 'mistake' is Regression: use a regressor, "
                      r"such as KvElasticNet"),
    "no target after set_target(None)": (
        lambda: _zoo_train(_no_target(), _models().KvXGBClassifier(name="x")),
        "ValueError", r"^Dataset 'mistake' has no target \(set_target\(None\) removes it\): name the target"),
    "text column left unencoded": (
        lambda: _zoo_train(_small(_table(text=True), "y"), _models().KvXGBClassifier(name="x")),
        "ValueError", r"^X holds text values in column 'region' \(the first: '(east|west)'\); models take "
                      r"numbers: encode the column with the dataset's encode_categorical\(features='region'\)"),
    "a continuous target typed from two rows": (
        lambda: _zoo_train(_small(pd.DataFrame({"a": [0.3, 1.2], "y": [-0.81, 0.55]}), "y"),
                           _models().KvXGBClassifier(name="x")),
        "ValueError", r"the training target holds 1 distinct values: \[-?0.\d+\]\. Encode it as 0/1 first\. The "
                      r"target 'y' holds fractions, but its type was inferred as categorical from the few distinct "
                      r"values of 2 rows.*set_task_type\('Regression'\)"),
}


def _models():
    import tarsic.models as models
    return models


@pytest.mark.parametrize("mistake", list(MISTAKES))
def test_common_mistakes_get_our_own_error(setting, mistake):
    from sklearn.exceptions import NotFittedError

    call, error, message = MISTAKES[mistake]
    with pytest.raises(NotFittedError if error == "NotFittedError" else ValueError, match=message):
        call()


def test_a_text_column_a_model_encodes_itself_still_trains(setting):
    # the zoo names a text column only when the fit fails on it
    from sklearn.compose import make_column_transformer
    from sklearn.linear_model import LogisticRegression
    from sklearn.pipeline import make_pipeline
    from sklearn.preprocessing import OneHotEncoder

    pipe = make_pipeline(make_column_transformer((OneHotEncoder(), [2]), remainder="passthrough"),
                         LogisticRegression())
    _zoo_train(_small(_table(text=True), "y"), _models().KvSKLearnClassifier(pipe, name="pipe"))
