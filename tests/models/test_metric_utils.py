import numpy as np
import pytest
from sklearn import metrics
from sklearn.linear_model import LinearRegression, LogisticRegression

from tarsic.models import KvSKLearnClassifier, KvSKLearnRegressor, KvScoredRegressor
from tarsic.testsuite.utils.metric_utils import get_scorer_funcs
from tarsic.utils.constants import CLASSIFICATION_METRICS, REGRESSION_METRICS

rng = np.random.RandomState(0)
Y = rng.randint(0, 2, 60)
P = np.clip(Y * 0.3 + rng.uniform(0, 0.7, 60), 0, 1)
LABEL = (P > 0.5).astype(int)
W = rng.uniform(0.1, 2, 60)
YR = rng.normal(size=60)
PR = YR + rng.normal(scale=0.3, size=60)


@pytest.mark.parametrize(
    "metric, sign, y, pred, reference",
    [
        ("ACC", 1, Y, LABEL, metrics.accuracy_score),
        ("AUC", 1, Y, P, metrics.roc_auc_score),
        ("F1", 1, Y, LABEL, metrics.f1_score),
        ("LogLoss", -1, Y, P, metrics.log_loss),
        ("Brier", -1, Y, P, metrics.brier_score_loss),
        ("MSE", -1, YR, PR, metrics.mean_squared_error),
        ("MAE", -1, YR, PR, metrics.mean_absolute_error),
        ("R2", 1, YR, PR, metrics.r2_score),
    ],
)
def test_signs_and_weighted_scores(metric, sign, y, pred, reference):
    s, score, _ = get_scorer_funcs(None, metric)
    assert s == sign
    assert score(y, pred) == pytest.approx(reference(y, pred))
    assert score(y=y.reshape(-1, 1), prediction=pred, sample_weight=W) == pytest.approx(
        reference(y, pred, sample_weight=W))
    assert score(y, pred, sample_weight=W) != pytest.approx(score(y, pred))


@pytest.mark.parametrize("metric", ["AUC", "ACC", "LogLoss", "MSE", "R2"])
@pytest.mark.parametrize("case", ["empty", "zero weight"])
def test_undefined_scores_are_nan(metric, case):
    _, score, _ = get_scorer_funcs(None, metric)
    if case == "empty":
        assert np.isnan(score(np.array([]), np.array([])))
    else:
        assert np.isnan(score(Y[:4], P[:4], sample_weight=np.zeros(4)))


def test_auc_on_one_class_is_nan_and_logloss_still_defined():
    assert np.isnan(get_scorer_funcs(None, "AUC")[1](np.ones(5), P[:5]))
    assert np.isfinite(get_scorer_funcs(None, "LogLoss")[1](np.ones(5), P[:5]))


@pytest.mark.parametrize("metric", [None, "RMSE", "auc", 3])
def test_unknown_metric(metric):
    with pytest.raises(ValueError, match="^Metric %s is not supported. Argument 'metric' must be one of 'ACC', "
                                         "'AUC', 'F1', 'LogLoss', 'Brier', 'MSE', 'MAE', 'R2', got " % metric):
        get_scorer_funcs(None, metric)


def test_metric_lists_are_all_supported():
    # each listed metric scores a perfect and a poor prediction, better first by its sign
    for m in CLASSIFICATION_METRICS:
        sign, score, _ = get_scorer_funcs(None, m)
        perfect, poor = (Y, 1 - Y) if m in ("ACC", "F1") else (Y * 0.98 + 0.01, 1 - P)
        assert sign * score(Y, perfect) > sign * score(Y, poor), m
    for m in REGRESSION_METRICS:
        sign, score, _ = get_scorer_funcs(None, m)
        assert sign * score(YR, YR) > sign * score(YR, -YR), m


def test_prediction_functions_by_metric():
    X = rng.normal(size=(40, 2))
    y = (X[:, 0] > 0).astype(int)
    model = KvSKLearnClassifier(LogisticRegression()).fit(X, y)
    for m in ("AUC", "LogLoss", "Brier"):
        np.testing.assert_array_equal(get_scorer_funcs(model, m)[2](X), model.predict_proba(X)[:, 1])
    for m in ("ACC", "F1"):
        np.testing.assert_array_equal(get_scorer_funcs(model, m)[2](X), model.predict(X))
    reg = KvSKLearnRegressor(LinearRegression()).fit(X, X[:, 0])
    assert get_scorer_funcs(reg, "MSE")[2](X).shape == (40,)


def test_prediction_is_a_fresh_array(reg_data):
    # writing into the prediction must not change what the dataset stores
    reg_data.prediction = reg_data.y.copy()
    stored = reg_data.prediction.copy()
    model = KvScoredRegressor(reg_data)
    out = get_scorer_funcs(model, "MSE")[2](reg_data.get_X_y_data(dataset="main")[0])
    out[:] = -1
    np.testing.assert_array_equal(reg_data.prediction, stored)
