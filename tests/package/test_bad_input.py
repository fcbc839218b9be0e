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
     r"^Invalid name 'n{40}'\.\.\. : it is 300 bytes long, and a name may hold at most 200 bytes"),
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
