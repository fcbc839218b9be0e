"""The grid sweep front and the tuning result every front shares."""
import collections
import numpy as np
import pandas as pd
import pytest
from sklearn.model_selection import GridSearchCV, KFold
from sklearn.tree import DecisionTreeClassifier

from tarsic.models import KvElasticNet, KvSKLearnClassifier
from tarsic.models.tune import ModelTuneGridSweep
from tarsic.models.tune.utils import METRIC_DICT

def tree():
    return KvSKLearnClassifier(estimator=DecisionTreeClassifier(random_state=0), name="tree")


def test_worked_example(cls_data, parallel_calls):
    grid = {"max_depth": [2, 4, 6], "criterion": ["gini", "entropy"]}
    r = ModelTuneGridSweep(cls_data, tree()).run(param_grid=grid, metric=("AUC", "ACC"), cv=3)
    assert r.key == "model_tune_grid_sweep" and r.data == "toy" and r.model == "tree" and r.func is None
    assert list(r.table.columns) == ["max_depth", "criterion", "AUC", "ACC", "AUC_rank", "ACC_rank", "Time"]
    assert len(r.table) == 6
    assert list(r.options) == [("max_depth", "AUC"), ("max_depth", "ACC"), ("criterion", "AUC"),
                               ("criterion", "ACC"), "parallel"]
    assert list(parallel_calls[0]["categorical_params_dict"]) == ["criterion"]
    # the result shares the caller's search space and candidate lists
    assert r.inputs["param_grid"] is grid
    assert parallel_calls[0]["categorical_params_dict"]["criterion"] is grid["criterion"]
    assert parallel_calls[0]["search_result"] is r.value and parallel_calls[0]["index"] is True
    box = r.options[("criterion", "ACC")]
    assert box["title"]["text"] == "HPO (Grid Sweep): ACC" and box["xAxis"][0]["name"] == "criterion"
    # each metric's chart is titled by its metric
    assert r.options[("criterion", "AUC")]["title"]["text"] == "HPO (Grid Sweep): AUC"
    assert box["yAxis"][0]["name"] == "ACC" and "chart_id" in box
    html = r.plot().data
    assert all(r.options[k]["chart_id"] in html for k in r.options)


def test_loss_orientation_and_ranking_agree_with_grid_search(reg_data):
    grid = {"alpha": [1.0, 0.01, 0.1]}
    folds = KFold(4)
    r = ModelTuneGridSweep(reg_data, KvElasticNet()).run(param_grid=grid, metric=["MSE", "R2"], cv=folds)
    X, y, w = reg_data.get_X_y_data("train")
    direct = GridSearchCV(KvElasticNet(), grid, scoring={"MSE": METRIC_DICT["MSE"], "R2": METRIC_DICT["R2"]},
                          cv=folds, refit=False).fit(X, y.ravel(), sample_weight=w)
    np.testing.assert_allclose(r.value["mean_test_MSE"], direct.cv_results_["mean_test_MSE"])
    assert (r.value["mean_test_MSE"] < 0).all() and (r.table["MSE"] > 0).all()
    # rank 1 is the smallest loss; the labels are the candidates' numbers, moved with their rows
    assert list(r.table.index) == [1, 2, 0]
    assert r.table["MSE_rank"].tolist() == [1, 2, 3]
    assert r.table["MSE"].is_monotonic_increasing
    np.testing.assert_allclose(r.table.loc[0, "MSE"], -direct.cv_results_["mean_test_MSE"][0])


def test_default_metrics_and_inputs(reg_data, cls_data):
    r = ModelTuneGridSweep(reg_data, KvElasticNet()).run({"alpha": [0.1]})
    assert list(r.table.columns) == ["alpha", "MSE", "MSE_rank", "Time"] and len(r.table) == 1
    assert list(r.options) == [("alpha", "MSE"), "parallel"]
    assert r.inputs == {"cv": None, "dataset": "train", "metric": None, "n_jobs": None, "param_grid": {"alpha": [0.1]}}
    assert list(r.inputs) == sorted(r.inputs)
    r = ModelTuneGridSweep(cls_data, tree()).run({"max_depth": [2]}, cv=2)
    assert list(r.table.columns)[1] == "AUC"


def test_text_metric_equals_one_element_tuple(reg_data):
    a = ModelTuneGridSweep(reg_data, KvElasticNet()).run({"alpha": [0.1, 1.0]}, metric="MAE", cv=3)
    b = ModelTuneGridSweep(reg_data, KvElasticNet()).run({"alpha": [0.1, 1.0]}, metric=("MAE",), cv=3)
    pd.testing.assert_frame_equal(a.table.drop(columns="Time"), b.table.drop(columns="Time"))
    assert list(a.options) == list(b.options)
    assert a.inputs["metric"] == "MAE" and b.inputs["metric"] == ("MAE",)


class Derived(dict):
    pass


@pytest.mark.parametrize("kwargs, name", [
    ({"param_grid": [{"alpha": [1.0]}]}, "param_grid"),
    ({"param_grid": None}, "param_grid"),
    ({"param_grid": Derived(alpha=[1.0])}, "param_grid"),
    ({"param_grid": collections.OrderedDict(alpha=[1.0])}, "param_grid"),
    ({"param_grid": {"alpha": [1.0]}, "dataset": None}, "dataset"),
    ({"param_grid": {"alpha": [1.0]}, "n_jobs": True}, "n_jobs"),
    ({"param_grid": {"alpha": [1.0]}, "n_jobs": 2.0}, "n_jobs"),
])
def test_refused_arguments(reg_data, kwargs, name):
    with pytest.raises(TypeError, match="Argument '%s' has incorrect type" % name):
        ModelTuneGridSweep(reg_data, KvElasticNet()).run(**kwargs)
    assert reg_data.calls == []


def test_unknown_metric_fails_before_the_data_is_read(reg_data):
    with pytest.raises(KeyError, match="RMSE"):
        ModelTuneGridSweep(reg_data, KvElasticNet()).run({"alpha": [1.0]}, metric=["MSE", "RMSE"])
    assert reg_data.calls == []


def test_metric_set_fails_after_the_search(reg_data):
    with pytest.raises(TypeError, match="not subscriptable"):
        ModelTuneGridSweep(reg_data, KvElasticNet()).run({"alpha": [1.0]}, metric={"MSE"}, cv=2)
    assert reg_data.calls == ["train"]


def test_unknown_task_without_metric(reg_data):
    reg_data.task_type = "Ranking"
    with pytest.raises(TypeError):
        ModelTuneGridSweep(reg_data, KvElasticNet()).run({"alpha": [1.0]})
    assert reg_data.calls == []


def test_parameter_the_model_lacks_is_sklearns_error(reg_data):
    with pytest.raises(ValueError, match="Invalid parameter"):
        ModelTuneGridSweep(reg_data, KvElasticNet()).run({"depth": [1, 2]}, cv=2)


def test_panel_call_one_validation_split(reg_data, unfitted):
    n = len(reg_data.get_X_y_data("train")[1])
    reg_data.calls.clear()
    rows = np.random.RandomState(0).permutation(n)
    cut = int(n * 0.8)
    grid = {"alpha": [0.01, 0.1, 1.0], "l1_ratio": [0.2, 0.8]}
    model = KvElasticNet()
    r = ModelTuneGridSweep(reg_data, model).run(param_grid=grid, cv=[(rows[:cut], rows[cut:])], metric=["MSE", "MAE"])
    assert [set(p) for p in r.value["params"]] == [set(grid)] * 6
    assert list(r.table.columns) == ["alpha", "l1_ratio", "MSE", "MAE", "MSE_rank", "MAE_rank", "Time"]
    best = r.value["params"][r.table.index[0]]
    assert r.table.iloc[0]["alpha"] == best["alpha"]
    # the model passed in is untouched; the user applies the best parameters and fits a model of their own
    assert unfitted(model)
    mine = KvElasticNet(**best).fit(reg_data.X, reg_data.y)
    assert mine.predict(reg_data.X).shape == (len(reg_data.y),)


@pytest.mark.parametrize("case, categorical", [
    (["a", "b"], True), ([None, "a"], True), (("a", "b"), True), ([], True),
    (["a", 1], False), ([True, False], False), (["a", 0.5], False),
    (np.array(["a", "b"]), False), (range(3), False),
    ([np.int64(1), np.int64(2)], True), ([np.float64(1.0), np.float64(2.0)], False),
])
def test_categorical_test(reg_data, stub_search, parallel_calls, case, categorical):
    ModelTuneGridSweep(reg_data, KvElasticNet()).run({"p": case, "q": [1, 2]})
    cats = parallel_calls[0]["categorical_params_dict"]
    assert ("p" in cats) == categorical and "q" not in cats
    if categorical:
        assert cats["p"] is case


def test_search_gets_the_model_itself_and_settings(reg_data, stub_search):
    model = KvElasticNet()
    grid = {"alpha": [1.0]}
    ModelTuneGridSweep(reg_data, model).run(grid, n_jobs=-1, cv=4)
    s = stub_search.made[0]
    assert s.space is grid and list(s.scoring) == ["MSE"]
    assert s.kw == {"cv": 4, "refit": False, "n_jobs": -1}
