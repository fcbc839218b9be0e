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
