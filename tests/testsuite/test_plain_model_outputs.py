"""A plain estimator given straight to the suite has its outputs checked as a
wrapped model's are: a misshapen or invalid output is refused naming the model,
never scored into a plausible wrong figure, a bare IndexError or a NaN table."""
import numpy as np
import pandas as pd
import pytest
from sklearn import metrics
from sklearn.linear_model import LinearRegression, LogisticRegression

import tarsic
from tarsic.testsuite.studio_test_suite import StudioTestSuite

def _table(n=200, seed=0):
    rng = np.random.RandomState(seed)
    table = pd.DataFrame({"a": rng.normal(size=n), "b": rng.normal(size=n), "c": rng.choice([0, 1], n)})
    return table, rng


@pytest.fixture(scope="module")
def data(tmp_path_factory):
    import os

    before = os.environ.get("MLFLOW_HOME")
    os.environ["MLFLOW_HOME"] = str(tmp_path_factory.mktemp("store"))
    out = {}
    for task in ("classification", "regression"):
        table, rng = _table()
        table["y"] = ((table.a + rng.normal(scale=0.5, size=len(table))) > 0).astype(int) if task == "classification" \
            else 2 * table.a + table.b + rng.normal(size=len(table))
        ds = tarsic.DataSet(name="plain-" + task)
        ds.load_dataframe(table)
        ds.set_target("y")
        ds.set_random_split(test_ratio=0.3, random_state=0)
        ds.set_protected_features(["c"])
        out[task] = ds
    yield out
    if before is None:
        os.environ.pop("MLFLOW_HOME", None)
    else:
        os.environ["MLFLOW_HOME"] = before


PROBA_FAULTS = {  # what the model's predict_proba returns, from the true probabilities p
    "3 columns": lambda p: np.c_[p, p[:, :1]],
    "1-D": lambda p: p[:, 1],
    "1 column": lambda p: p[:, 1:],
    "NaN": lambda p: np.where(np.arange(len(p))[:, None] == 0, np.nan, p),
    "outside [0, 1]": lambda p: np.c_[1 + p[:, 1], -p[:, 1]],
    "rows not summing to 1": lambda p: p * 0.9,
    "wrong row count": lambda p: p[:-1],
}
PREDICT_FAULTS = {  # what a regressor's predict returns, from the true predictions v
    "2-D prediction": lambda v: np.c_[v, v],
    "NaN prediction": lambda v: np.where(np.arange(len(v)) == 0, np.nan, v),
}
MESSAGES = {
    "3 columns": r"returned probabilities of shape \((\d+), 3\) for \1 rows of X; expected shape \(\1, 2\): "
                 r"one row of two class probabilities per row\.",
    "1-D": r"returned probabilities of shape \((\d+),\) for \1 rows of X; expected shape \(\1, 2\)",
    "1 column": r"returned probabilities of shape \((\d+), 1\) for \1 rows of X; expected shape \(\1, 2\)",
    "NaN": r"returned 1 rows of NaN probabilities of \d+ rows from predict_proba; probabilities must be finite, "
           r"within \[0, 1\] and sum to 1 in each row\.",
    "outside [0, 1]": r"returned \d+ rows of probabilities outside \[0, 1\] of \d+ rows from predict_proba "
                      r"\(the first: 1\.\d+\)",
    "rows not summing to 1": r"returned \d+ rows of probabilities not summing to 1 of \d+ rows from predict_proba "
                             r"\(the first sums to 0\.9\)",
    "wrong row count": r"returned probabilities of shape \((\d+), 2\) for \d+ rows of X; expected shape",
    "2-D prediction": r"returned predictions of shape \((\d+), 2\) for \1 rows of X; expected shape \(\1,\): "
                      r"one prediction per row\.",
    "NaN prediction": r"returned 1 NaN predictions of \d+ rows from predict; predictions must be finite numbers\.",
}


class FaultyClassifier(LogisticRegression):
    def __init__(self, fault=None):
        super().__init__()
        self.fault = fault

    def predict_proba(self, X):
        p = super().predict_proba(X)
        return PROBA_FAULTS[self.fault](p) if self.fault else p


class FaultyRegressor(LinearRegression):
    def __init__(self, fault=None):
        super().__init__()
        self.fault = fault

    def predict(self, X):
        v = super().predict(X)
        return PREDICT_FAULTS[self.fault](v) if self.fault else v


def _fitted(ds, fault, name=None):
    X, y, _ = ds.get_X_y_data(dataset="train")
    cls = FaultyClassifier if ds.task_type == "Classification" else FaultyRegressor
    model = cls(fault).fit(X, y)
    if name:
        model.name = name
    return model


CALLS = {
    "accuracy table": ("diagnose_accuracy_table", {}),
    "reliability": ("diagnose_reliability", {}),
    "segment accuracy": ("diagnose_segment_accuracy", {"features": "a"}),
    "fairness": ("diagnose_fairness", {"group_config": {"c": {"feature": "c", "protected": 1, "reference": 0}}}),
    "lime": ("explain_lime", {"sample_index": 0}),
    "shap": ("explain_shap", {"sample_index": 0}),
}

CASES = [(fault, call) for fault in list(PROBA_FAULTS) + list(PREDICT_FAULTS) for call in CALLS]


@pytest.mark.parametrize("fault, call", CASES, ids=[f"{f}-{c}" for f, c in CASES])
def test_a_plain_estimators_faulty_output_is_refused_naming_it(data, fault, call):
    ds = data["classification" if fault in PROBA_FAULTS else "regression"]
    method, kwargs = CALLS[call]
    # named by its class, or by its `name` where it has one
    name = "bad3" if fault in ("NaN", "2-D prediction") else None
    model = _fitted(ds, fault, name)
    shown = name or type(model).__name__
    suite = StudioTestSuite(dataset=ds, model=model, name="plain")
    with pytest.raises(ValueError, match=rf"^Model '{shown}' " + MESSAGES[fault]):
        getattr(suite, method)(**kwargs)


def test_a_wrapper_subclass_that_overrides_predict_proba_is_checked(data):
    from tarsic.models import KvLogisticRegression

    class Override(KvLogisticRegression):
        def predict_proba(self, X):
            return np.asarray(super().predict_proba(X))[:, 1]

    ds = data["classification"]
    model = Override(name="over").fit(*ds.get_X_y_data(dataset="train")[:2])
    with pytest.raises(ValueError, match=r"^Model 'over' returned probabilities of shape \(\d+,\)"):
        StudioTestSuite(dataset=ds, model=model, name="plain").diagnose_accuracy_table()


@pytest.mark.parametrize("task", ["classification", "regression"])
def test_a_good_plain_estimator_scores_as_scikit_learn_does(data, task):
    ds = data[task]
    model = _fitted(ds, None)
    table = StudioTestSuite(dataset=ds, model=model, name="plain").diagnose_accuracy_table().table
    for split in ("train", "test"):
        X, y, _ = ds.get_X_y_data(dataset=split)
        if task == "classification":
            p = model.predict_proba(X)[:, 1]
            label = model.predict(X)
            want = {"AUC": metrics.roc_auc_score(y, p), "ACC": metrics.accuracy_score(y, label),
                    "F1": metrics.f1_score(y, label), "LogLoss": metrics.log_loss(y, p),
                    "Brier": metrics.brier_score_loss(y, p)}
        else:
            v = model.predict(X)
            want = {"MSE": metrics.mean_squared_error(y, v), "MAE": metrics.mean_absolute_error(y, v),
                    "R2": metrics.r2_score(y, v)}
        for metric, value in want.items():
            assert table.loc[split, metric] == pytest.approx(value, rel=1e-9, abs=1e-12), (split, metric)


NAMED_CALLS = [
    ("diagnose_fairness", CALLS["fairness"][1]),
    ("diagnose_segment_fairness", {"group_config": CALLS["fairness"][1]["group_config"], "features": "a"}),
    ("diagnose_residual_groups", {}),
    ("explain_pdp", {"features": "a"}),
    ("explain_perm_importance", {}),
    ("explain_lime", {"sample_index": 0}),
]


@pytest.mark.parametrize("task", ["classification", "regression"])
@pytest.mark.parametrize("method, kwargs", NAMED_CALLS, ids=[m for m, _ in NAMED_CALLS])
def test_an_unnamed_plain_estimators_result_is_named_by_its_class(data, task, method, kwargs):
    # these once ended in AttributeError: the estimator has no `name`
    ds = data[task]
    model = _fitted(ds, None)
    r = getattr(StudioTestSuite(dataset=ds, model=model, name="plain"), method)(**kwargs)
    assert r.model == type(model).__name__


COMPARE_CALLS = [("compare_accuracy_table", {}), ("compare_reliability", {}),
                 ("compare_segment_accuracy", {"features": "a"})]


@pytest.mark.parametrize("method, kwargs", COMPARE_CALLS, ids=[m for m, _ in COMPARE_CALLS])
def test_plain_estimators_compared_are_named_by_their_class_and_checked(data, method, kwargs):
    from sklearn.tree import DecisionTreeClassifier

    ds = data["classification"]
    X, y, _ = ds.get_X_y_data(dataset="train")
    tree = DecisionTreeClassifier(max_depth=2, random_state=0).fit(X, y)
    r = getattr(tarsic.TestSuite(dataset=ds, models=[_fitted(ds, None), tree], name="plain"), method)(**kwargs)
    assert list(r.model) == ["FaultyClassifier", "DecisionTreeClassifier"]
    suite = tarsic.TestSuite(dataset=ds, models=[_fitted(ds, "3 columns"), tree], name="plain")
    with pytest.raises(ValueError, match=r"^Model 'FaultyClassifier' " + MESSAGES["3 columns"]):
        getattr(suite, method)(**kwargs)
    with pytest.raises(ValueError, match=r"^Model name 'FaultyClassifier' is used by more than one model"):
        getattr(tarsic.TestSuite(dataset=ds, models=[_fitted(ds, None)] * 2, name="plain"), method)(**kwargs)


class _Counted:
    """An output that counts how often it is read as an array."""
    reads = 0

    def __init__(self, a):
        self.a = a

    def __array__(self, dtype=None, copy=None):
        _Counted.reads += 1
        return self.a if dtype is None else self.a.astype(dtype)

    def __len__(self):
        return len(self.a)


class _CountedClassifier(LogisticRegression):
    def predict_proba(self, X):
        return _Counted(super().predict_proba(X))


def test_a_wrapped_models_outputs_are_read_in_the_suite_as_often_as_a_plain_estimators(data):
    # the wrapper's own check is left to the suite's: one scan per output, not two
    from tarsic.models import KvSKLearnClassifier

    ds = data["classification"]
    X, y, _ = ds.get_X_y_data(dataset="train")
    reads = {}
    for kind, model in (("plain", _CountedClassifier().fit(X, y)),
                        ("wrapped", KvSKLearnClassifier(_CountedClassifier(), name="counted").fit(X, y))):
        _Counted.reads = 0
        StudioTestSuite(dataset=ds, model=model, name="plain").diagnose_accuracy_table()
        reads[kind] = _Counted.reads
    assert reads["wrapped"] == reads["plain"] > 0
