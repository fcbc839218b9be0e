"""The tuners' scorer table and the parallel-coordinates chart of a search."""
import numpy as np
import pytest
from sklearn import metrics
from sklearn.linear_model import LinearRegression, LogisticRegression

from tarsic.models import KvSKLearnClassifier, KvSKLearnRegressor
from tarsic.models.tune.utils import METRIC_DICT, visualize_parallel_plot
from tarsic.utils.constants import (CLASSIFICATION_METRIC_DEFAULT, CLASSIFICATION_METRICS,
                                    REGRESSION_METRIC_DEFAULT, REGRESSION_METRICS)


def test_every_listed_metric_has_a_signed_scorer():
    names = set(REGRESSION_METRICS) | set(CLASSIFICATION_METRICS)
    names |= {REGRESSION_METRIC_DEFAULT, CLASSIFICATION_METRIC_DEFAULT}
    assert names <= set(METRIC_DICT)
    losses = {"MSE", "MAE", "LogLoss", "Brier"}
    for name in names:
        assert METRIC_DICT[name]._sign == (-1 if name in losses else 1), name


def test_unknown_metric_is_a_key_error():
    with pytest.raises(KeyError, match="RMSE"):
        METRIC_DICT["RMSE"]


@pytest.mark.parametrize("name, fn", [("MSE", metrics.mean_squared_error), ("MAE", metrics.mean_absolute_error),
                                      ("R2", metrics.r2_score)])
def test_regression_scorers_agree_with_sklearn(reg_data, name, fn):
    model = KvSKLearnRegressor(estimator=LinearRegression()).fit(reg_data.X, reg_data.y)
    X, y = reg_data.X[:50], reg_data.y[:50] + 0.3
    expected = fn(y, model.predict(X))
    assert METRIC_DICT[name](model, X, y) * METRIC_DICT[name]._sign == pytest.approx(expected)


@pytest.mark.parametrize("name, fn, proba", [("AUC", metrics.roc_auc_score, True), ("ACC", metrics.accuracy_score, False),
                                             ("F1", metrics.f1_score, False), ("LogLoss", metrics.log_loss, True),
                                             ("Brier", metrics.brier_score_loss, True)])
def test_classification_scorers_agree_with_sklearn(cls_data, name, fn, proba):
    model = KvSKLearnClassifier(estimator=LogisticRegression()).fit(cls_data.X, cls_data.y)
    X, y = cls_data.X[:80], cls_data.y[:80]
    pred = model.predict_proba(X)[:, 1] if proba else model.predict(X)
    assert METRIC_DICT[name](model, X, y) * METRIC_DICT[name]._sign == pytest.approx(fn(y, pred))


def a_search():
    params = [{"alpha": 0.1, "kind": "a", "depth": None}, {"alpha": 1.0, "kind": "b", "depth": 3},
              {"alpha": 10.0, "kind": "a", "depth": 5}]
    return {"params": params, "param_alpha": np.array([0.1, 1.0, 10.0]),
            "mean_test_MSE": np.array([-1.0, -2.0, -3.0]), "mean_test_R2": np.array([0.9, 0.8, 0.7])}


def test_parallel_axes_follow_the_candidates():
    opt = visualize_parallel_plot(search_result=a_search(), categorical_params_dict={"kind": ["b", "a", "c"]},
                                  metric_list=["MSE", "R2"], index=True)
    axes = opt["parallelAxis"]
    assert [a["name"] for a in axes] == ["index", "alpha", "kind", "depth", "MSE", "R2"]
    assert axes[2]["type"] == "category" and axes[2]["data"] == ["b", "a", "c"]
    # None next to numbers makes a category axis
    assert axes[3]["type"] == "category" and set(axes[3]["data"]) == {"None", "3", "5"}
    assert axes[1]["type"] == "value" and all(a["min"] is None and a["max"] is None for a in axes)
    lines = opt["series"][0]["data"]
    assert len(lines) == 3
    # read like the table: the loss positive
    assert [row[4] for row in lines] == [1.0, 2.0, 3.0]
    assert [row[0] for row in lines] == [0, 1, 2]
    assert "chart_id" in opt and isinstance(opt["style"], dict)


def test_parallel_without_index_with_figsize_and_mutable():
    opt = visualize_parallel_plot(search_result=a_search(), categorical_params_dict={}, metric_list=["R2"],
                                  index=False, figsize=("100%", 4))
    assert opt["parallelAxis"][0]["name"] == "alpha"
    assert opt["figsize"] == {"width": "100%", "height": 400}
    opt["parallelAxis"][0]["min"] = None
    opt["style"]["overflow"] = "auto"
    assert opt["style"] == {"overflow": "auto"}


def test_parallel_with_fixed_text_parameters_the_panel_adds():
    search = a_search()
    search["params"] = [dict(p, loss="squared") for p in search["params"]]
    opt = visualize_parallel_plot(search_result=search, categorical_params_dict={}, metric_list=["MSE"], index=True)
    names = [a["name"] for a in opt["parallelAxis"]]
    assert names == ["index", "alpha", "kind", "depth", "loss", "MSE"]
    assert opt["parallelAxis"][4]["type"] == "category"
