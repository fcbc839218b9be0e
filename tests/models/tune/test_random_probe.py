"""The random probe front."""
import numpy as np
import pandas as pd
import pytest
import scipy.stats as st
from sklearn.model_selection import KFold, RandomizedSearchCV

from tarsic.models import KvElasticNet
from tarsic.models.tune import ModelTuneRandomProbe
from tarsic.models.tune.utils import METRIC_DICT


def test_defaults_draw_ten_settings_on_train(reg_data, unfitted):
    model = KvElasticNet()
    r = ModelTuneRandomProbe(reg_data, model).run({"alpha": st.uniform(0.01, 1.0)})
    assert r.key == "model_tune_random_probe"
    assert r.inputs == {"cv": None, "dataset": "train", "metric": None, "n_iter": 10, "n_jobs": None,
                        "param_distributions": r.inputs["param_distributions"], "random_state": 0}
    assert list(r.inputs) == sorted(r.inputs)
    assert len(r.table) == 10 and reg_data.calls == ["train"]
    assert list(r.table.columns) == ["alpha", "MSE", "MSE_rank", "Time"]
    assert r.options[("alpha", "MSE")]["title"]["text"] == "HPO (Random Probe): MSE"
    assert unfitted(model)


def test_positional_third_argument_is_n_iter(reg_data):
    r = ModelTuneRandomProbe(reg_data, KvElasticNet()).run({"alpha": st.uniform(0.01, 1.0)}, "test", 5)
    assert len(r.table) == 5 and reg_data.calls == ["test"]


def test_same_arguments_same_settings_and_agree_with_sklearn(reg_data):
    space = {"alpha": st.loguniform(1e-3, 1.0), "l1_ratio": [0.2, 0.5, 0.8]}
    a = ModelTuneRandomProbe(reg_data, KvElasticNet()).run(space, n_iter=4, metric=("MAE", "R2"), cv=KFold(3))
    b = ModelTuneRandomProbe(reg_data, KvElasticNet()).run(space, n_iter=4, metric=("MAE", "R2"), cv=KFold(3))
    pd.testing.assert_frame_equal(a.table.drop(columns="Time"), b.table.drop(columns="Time"))
    X, y, w = reg_data.get_X_y_data("train")
    direct = RandomizedSearchCV(KvElasticNet(), space, n_iter=4, random_state=0, cv=KFold(3), refit=False,
                                scoring={"MAE": METRIC_DICT["MAE"], "R2": METRIC_DICT["R2"]}).fit(X, y, sample_weight=w)
    assert a.value["params"] == direct.cv_results_["params"]
    np.testing.assert_allclose(a.table.sort_index()["MAE"], -direct.cv_results_["mean_test_MAE"])
    assert list(a.options) == [("alpha", "MAE"), ("alpha", "R2"), ("l1_ratio", "MAE"), ("l1_ratio", "R2"), "parallel"]


@pytest.mark.parametrize("kwargs, name", [
    ({"param_distributions": [{"alpha": [1.0]}]}, "param_distributions"),
    ({"param_distributions": None}, "param_distributions"),
    ({"param_distributions": {"alpha": [1.0]}, "dataset": None}, "dataset"),
    ({"param_distributions": {"alpha": [1.0]}, "n_iter": None}, "n_iter"),
    ({"param_distributions": {"alpha": [1.0]}, "n_iter": True}, "n_iter"),
    ({"param_distributions": {"alpha": [1.0]}, "n_jobs": False}, "n_jobs"),
    ({"param_distributions": {"alpha": [1.0]}, "random_state": None}, "random_state"),
    ({"param_distributions": {"alpha": [1.0]}, "random_state": True}, "random_state"),
])
def test_refused_arguments(reg_data, kwargs, name):
    with pytest.raises(TypeError, match="Argument '%s' has incorrect type" % name):
        ModelTuneRandomProbe(reg_data, KvElasticNet()).run(**kwargs)
    assert reg_data.calls == []


def test_categorical_parameters_and_settings_passed(reg_data, stub_search, parallel_calls):
    space = {"ints": [1, 2], "texts": ["a", "b"], "dist": st.uniform(), "flags": [True, False]}
    ModelTuneRandomProbe(reg_data, KvElasticNet()).run(space, n_iter=3, random_state=7, n_jobs=None)
    assert list(parallel_calls[0]["categorical_params_dict"]) == ["texts"]
    s = stub_search.made[0]
    assert s.space is space
    assert s.kw == {"n_iter": 3, "cv": None, "refit": False, "n_jobs": None, "random_state": 7}
