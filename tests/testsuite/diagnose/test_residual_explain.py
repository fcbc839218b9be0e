"""The residual surrogate: its importances are its effects record's, the surrogate dataset
and suite work, xgb_kwargs reach xgboost, the residual column is named clear of the features."""
import numpy as np
import pandas as pd
import pytest

import tarsic
from tarsic.models import KvElasticNet
from tarsic.testsuite.diagnose.residual_explain import ResidualExplain
from tarsic.testsuite.interpret.fanova.base import InterpretFANOVA


def test_importances_are_those_of_the_effects_record(reg):
    ds, model = reg
    res = ResidualExplain(ds, model).run(dataset="train", n_estimators=30, n_jobs=1)
    X, _, _ = ds.get_X_y_data(dataset="train")
    fanova = InterpretFANOVA(model=res.value["Model"], dataset=ds)
    names, fi = fanova.calculate_fi(X=X)
    np.testing.assert_allclose(res.value["Feature Importance"]["Importance"], fi)
    assert list(res.value["Feature Importance"]["Name"]) == list(names)
    enames, ei = fanova.calculate_ei(X=X)
    np.testing.assert_allclose(res.value["Effect Importance"]["Importance"], ei)
    # the weak region of the fixture lies in x2: the surrogate ranks it first
    assert names[int(np.argmax(fi))] == "x2"
    assert list(res.value) == ["Model", "DataSet", "TestSuite", "Feature Importance", "Effect Importance"]
    assert list(res.options) == ["feature_importance", "effect_importance"]
    assert res.table is None and res.func is None and res.model == "enet"


def test_surrogate_dataset_and_suite(reg):
    ds, model = reg
    res = ResidualExplain(ds, model).run(n_estimators=10)
    sds = res.value["DataSet"]
    Xtr, ytr, _ = ds.get_X_y_data(dataset="train")
    Xte, yte, _ = ds.get_X_y_data(dataset="test")
    sX, sy, _ = sds.get_X_y_data(dataset="train")
    np.testing.assert_allclose(np.asarray(sX, dtype=float), np.asarray(Xtr, dtype=float))
    np.testing.assert_allclose(np.ravel(sy), np.abs(np.ravel(ytr) - model.predict(Xtr)))
    tX, ty, _ = sds.get_X_y_data(dataset="test")
    np.testing.assert_allclose(np.ravel(ty), np.abs(np.ravel(yte) - model.predict(Xte)))
    assert res.inputs == {"dataset": "test", "max_depth": 2, "n_estimators": 10, "xgb_kwargs": {}}
    assert res.value["Model"].name is None
    assert res.value["TestSuite"].diagnose_accuracy_table().table is not None


def test_xgb_kwargs_through_the_suite(reg):
    ds, model = reg
    ts = tarsic.TestSuite(dataset=ds, model=model)
    res = ts.diagnose_residual_explain(n_estimators=10, learning_rate=0.5)
    assert res.value["Model"].get_params()["learning_rate"] == 0.5
    assert res.inputs["xgb_kwargs"] == {"learning_rate": 0.5}
    assert res.plot(popup=False) is not None
    named = ResidualExplain(ds, model).run(n_estimators=5, name="surrogate")
    assert named.value["Model"].name == "surrogate" and named.inputs["xgb_kwargs"] == {"name": "surrogate"}


@pytest.mark.parametrize("renames, expected", [({}, "abs.res"), ({"x1": "abs.res_1"}, "abs.res"),
                                               ({"x1": "abs.res", "x2": "abs.res_1"}, "abs.res_2")])
def test_residual_column_name(kit, renames, expected):
    frame = kit.regression_frame(n=200).rename(columns=renames)
    ds = kit.dataset_of(frame)
    model = kit.fitted(KvElasticNet(name="enet"), ds)
    res = ResidualExplain(ds, model).run(n_estimators=5)
    assert res.value["DataSet"].target_feature_name == expected


def test_classification_response_lies_in_the_unit_interval(clf):
    ds, model = clf
    table = ResidualExplain(ds, model)._load_data(data_name="test", residual_name="abs.res")
    X, y, _ = ds.get_X_y_data(dataset="test")
    assert list(table.columns) == list(ds.feature_names) + ["abs.res"]
    assert list(table.index) == list(range(len(X)))
    np.testing.assert_allclose(table["abs.res"], np.abs(np.ravel(y) - model.predict_proba(X)[:, 1]))
    assert table["abs.res"].between(0, 1).all()


def test_visualize_orders_by_absolute_importance_signs_kept():
    opts = ResidualExplain._visualize(feature_names=["a", "b", "c"], feature_importance=[0.1, -0.5, 0.3],
                                      title="T")
    text = repr(opts)
    assert text.index("'a'") < text.index("'c'") < text.index("'b'")
    assert "-0.5" in text and "Importance" in text


@pytest.mark.parametrize("kwargs, name", [({"n_estimators": True}, "n_estimators"),
                                          ({"max_depth": 2.0}, "max_depth"),
                                          ({"max_depth": np.int64(2)}, "max_depth"),
                                          ({"dataset": None}, "dataset")])
def test_wrong_types_are_refused_before_any_work(kit, kwargs, name):
    X = np.arange(12.0).reshape(6, 2)
    model = kit.CountingModel([1.0, 0.0])
    toy = kit.Toy({"test": (X, X[:, 0], None)}, ["a", "b"], ["numerical", "numerical"])
    toy.task_type = "Regression"
    with pytest.raises(TypeError, match=name):
        ResidualExplain(toy, model).run(**kwargs)
    assert model.calls == 0


def test_bad_xgboost_setting_fails_in_xgboost(reg):
    ds, model = reg
    with pytest.raises(Exception):
        ResidualExplain(ds, model).run(n_estimators=5, max_depth=-3)


def test_the_surrogate_fits_on_one_openmp_thread_for_a_small_split_and_the_pool_comes_back(reg, monkeypatch):
    # xgboost's pool at every core spread a fit on a few thousand rows over all of them: on a
    # loaded machine its busy-waiting threads made the call take seconds
    import xgboost
    from threadpoolctl import ThreadpoolController

    def pool():
        return {lib.num_threads for lib in ThreadpoolController().select(user_api="openmp").lib_controllers}

    before = pool()
    if not before - {1}:
        pytest.skip("no OpenMP pool above one thread to hold")
    seen = []
    real = xgboost.XGBRegressor.fit

    def fit(self, *args, **kwargs):
        seen.append(pool())
        return real(self, *args, **kwargs)

    monkeypatch.setattr(xgboost.XGBRegressor, "fit", fit)
    ResidualExplain(*reg).run(n_estimators=10)
    assert seen == [{1}] and pool() == before
