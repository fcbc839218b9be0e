import copy
import os
import re

import mlflow
import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LinearRegression, LogisticRegression
from sklearn import metrics

from tarsic.exceptions import ModelNotSupported
from tarsic.models import KvElasticNet, KvLogisticRegression, KvRegressor, KvSKLearnClassifier, KvSKLearnRegressor
from tarsic.models.studio_model_zoo import StudioModelZoo
from tarsic.utils.constants import CLASSIFICATION_METRICS, REGRESSION_METRICS
from tarsic.utils.mlflow import get_mlflow_config


@pytest.fixture
def zoo(reg_data, unique):
    return StudioModelZoo(reg_data, experiment_name=unique("zoo"))


@pytest.fixture
def cls_zoo(cls_data, unique):
    return StudioModelZoo(cls_data, experiment_name=unique("zoo"))


class TestConstruction:
    def test_defaults(self, reg_data):
        z = StudioModelZoo(reg_data)
        assert z.models == {} and z.run_logs == {} and z.random_state == 0 and z.dataset is reg_data
        assert re.fullmatch(r"modelzoo-[0-9a-f]{8}", z.experiment_name)
        assert z.mlflow_tag == "tarsic-model" and isinstance(z.experiment_id, str)
        assert z.leaderboard().empty

    def test_experiment_name_wins_over_name(self, reg_data, unique):
        e, n = unique("e"), unique("n")
        assert StudioModelZoo(reg_data, name=n, experiment_name=e).experiment_name == e
        assert StudioModelZoo(reg_data, name=n).experiment_name == n

    @pytest.mark.parametrize(
        "kwargs, arg",
        [({"random_state": None}, "random_state"), ({"random_state": True}, "random_state"),
         ({"models": []}, "models"), ({"name": 3}, "name"), ({"experiment_name": b"x"}, "experiment_name")],
    )
    def test_argument_types(self, reg_data, kwargs, arg):
        with pytest.raises(TypeError, match="'%s'" % arg):
            StudioModelZoo(reg_data, **kwargs)

    def test_given_dictionary_is_the_zoos(self, reg_data, unique):
        models = {"raw": object()}
        z = StudioModelZoo(reg_data, models=models, experiment_name=unique())
        assert z.models is models
        z.add_model(KvRegressor(len), name="f")
        assert "f" in models

    def test_same_experiment_name_shares_one_experiment(self, reg_data, unique):
        name = unique("shared")
        a, b = StudioModelZoo(reg_data, experiment_name=name), StudioModelZoo(reg_data, experiment_name=name)
        assert a.experiment_id == b.experiment_id
        exp = mlflow.get_experiment(a.experiment_id)
        assert list(exp.tags) == ["register_purpose"]

    def test_deleted_experiment_is_not_restored(self, reg_data, unique):
        name = unique("gone")
        z = StudioModelZoo(reg_data, experiment_name=name)
        z.mlflow_client.delete_experiment(z.experiment_id)
        with pytest.raises(mlflow.exceptions.MlflowException, match="Cannot set a deleted experiment"):
            StudioModelZoo(reg_data, experiment_name=name)


class TestModels:
    def test_add_under_own_or_given_name(self, zoo):
        m = KvSKLearnRegressor(LinearRegression(), name="own")
        zoo.add_model(m)
        zoo.add_model(m, name="other")
        assert zoo.list_model_names() == ["own", "other"] and m.name == "own"
        assert zoo.get_model("other") is m

    def test_taken_name_and_replace(self, zoo):
        first, second = KvRegressor(len, name="m"), KvRegressor(len, name="m")
        zoo.add_model(first)
        zoo.add_model(KvRegressor(len), name="z")
        with pytest.raises(NameError, match="^Model name m exists, please provide a new name.$"):
            zoo.add_model(second)
        assert zoo.get_model("m") is first
        zoo.add_model(second, replace=True)
        assert zoo.get_model("m") is second and zoo.list_model_names() == ["m", "z"]

    @pytest.mark.parametrize(
        "fixture, hint",
        [("zoo", "tarsic_sklearn_regressor or tarsic_arbitrary_regressor"),
         ("cls_zoo", "tarsic_sklearn_classifier or tarsic_arbitrary_classifier")],
    )
    def test_unwrapped_model_refused_with_hint(self, request, fixture, hint):
        z = request.getfixturevalue(fixture)
        z.add_model(KvRegressor(len), name="kept")
        msg = "Model not supported. Make sure to wrap your model using tarsic.models.wrappers.api." + hint
        with pytest.raises(ModelNotSupported, match="^" + re.escape(msg) + "$"):
            z.add_model(LinearRegression(), name="new")
        with pytest.raises(ModelNotSupported, match="^" + re.escape(msg) + "$"):
            z.add_model(LinearRegression(), name="kept", replace=True)
        with pytest.raises(NameError, match="^Model name kept exists, please provide a new name.$"):
            z.add_model(LinearRegression(), name="kept")
        assert isinstance(z.get_model("kept"), KvRegressor) and z.list_model_names() == ["kept"]

    def test_model_name_of_wrong_type(self, zoo):
        with pytest.raises(TypeError, match="^Argument 'name' has incorrect type"):
            zoo.add_model(KvRegressor(len, name=5))
        assert zoo.models == {}

    def test_get_model_errors(self, zoo):
        with pytest.raises(TypeError, match="'name'"):
            zoo.get_model(None)
        with pytest.raises(ValueError, match="^Model nope not found$"):
            zoo.get_model("nope")


class CountingRegressor(KvSKLearnRegressor):
    calls = 0

    def predict(self, X):
        type(self).calls += 1
        return self.estimator.predict(X)


class CountingClassifier(KvSKLearnClassifier):
    calls = {"predict": 0, "proba": 0}

    def predict(self, X):
        type(self).calls["predict"] += 1
        return self.estimator.predict(X)

    def predict_proba(self, X):
        type(self).calls["proba"] += 1
        return self.estimator.predict_proba(X)


class TestTraining:
    def test_record_layout_and_scores(self, zoo, reg_data):
        reg_data.w = np.linspace(0.5, 2.0, len(reg_data.y))
        zoo.add_model(KvSKLearnRegressor(LinearRegression()), name="lr")
        assert zoo.train("lr") is None
        record = zoo.run_logs["lr"]
        keys = ["start_time", "end_time", "Duration"]
        for m in REGRESSION_METRICS:
            keys += ["train " + m, "test " + m]
        assert list(record) == keys
        assert re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d", record["start_time"])
        assert isinstance(record["Duration"], float) and record["Duration"] >= 0
        X, y, w = reg_data.get_X_y_data(dataset="test")
        ref = LinearRegression().fit(*reg_data.get_X_y_data(dataset="train")[:2],
                                     sample_weight=reg_data.get_X_y_data(dataset="train")[2])
        assert record["test MSE"] == pytest.approx(metrics.mean_squared_error(y, ref.predict(X), sample_weight=w))
        assert record["test MSE"] > 0  # stored unsigned

    def test_one_prediction_per_split_and_family(self, zoo, cls_zoo):
        CountingRegressor.calls = 0
        zoo.add_model(CountingRegressor(LinearRegression()), name="c")
        zoo.train("c")
        assert CountingRegressor.calls == 2
        CountingClassifier.calls = {"predict": 0, "proba": 0}
        cls_zoo.add_model(CountingClassifier(LogisticRegression()), name="c")
        cls_zoo.train("c")
        assert CountingClassifier.calls == {"predict": 2, "proba": 2}
        assert list(cls_zoo.run_logs["c"])[3:5] == ["train " + CLASSIFICATION_METRICS[0],
                                                      "test " + CLASSIFICATION_METRICS[0]]

    def test_retraining_keeps_position_and_failure_keeps_record(self, zoo, reg_data):
        zoo.add_model(KvElasticNet(alpha=0.01), name="a")
        zoo.add_model(KvSKLearnRegressor(LinearRegression()), name="b")
        zoo.train("a")
        zoo.train("b")
        old = dict(zoo.run_logs["a"])
        zoo.train("a")
        assert list(zoo.run_logs) == ["a", "b"] and zoo.run_logs["a"] != old

        def broken_fit(X, y, w):
            raise RuntimeError("fit failed")

        zoo.add_model(KvRegressor(len, fit_function=broken_fit), name="b", replace=True)
        zoo.run_logs["b"] = before = {"kept": 1}
        zoo.models["b"] = KvRegressor(len, fit_function=broken_fit)
        with pytest.raises(RuntimeError, match="fit failed"):
            zoo.train("b")
        assert zoo.run_logs["b"] is before

    def test_replacing_a_model_drops_its_scores(self, zoo):
        zoo.add_model(KvElasticNet(alpha=0.01), name="m")
        zoo.train("m")
        zoo.add_model(KvSKLearnRegressor(LinearRegression()), name="m", replace=True)
        assert "m" not in zoo.leaderboard().index and "m" not in zoo.run_logs

    def test_unknown_name_fails_before_fetching(self, zoo, reg_data):
        reg_data.calls.clear()
        with pytest.raises(ValueError, match="not found"):
            zoo.train("missing")
        assert reg_data.calls == []

    def test_train_all_progress_and_leaderboard(self, zoo, capsys):
        zoo.add_model(KvElasticNet(alpha=5.0), name="weak")
        zoo.add_model(KvSKLearnRegressor(LinearRegression()), name="strong")
        zoo.train_all(silent=True)
        assert capsys.readouterr().err == ""
        zoo.train_all()
        assert "2/2" in capsys.readouterr().err
        board = zoo.leaderboard()
        assert list(board.index) == ["weak", "strong"]
        assert list(zoo.leaderboard(order_by="test R2").index) == ["strong", "weak"]
        assert list(zoo.leaderboard(order_by="test R2", ascending=True).index) == ["weak", "strong"]
        with pytest.raises(KeyError, match="nope"):
            zoo.leaderboard(order_by="nope")

    def test_leaderboard_shows_the_scores_before_the_fit_time(self, zoo):
        zoo.add_model(KvSKLearnRegressor(LinearRegression()), name="lin")
        zoo.train("lin")
        # the record keeps its own order; the board leads with what ranks the models
        assert list(zoo.run_logs["lin"])[:3] == ["start_time", "end_time", "Duration"]
        scores = ["train MSE", "test MSE", "train MAE", "test MAE", "train R2", "test R2"]
        assert list(zoo.leaderboard().columns) == scores + ["Duration", "start_time", "end_time"]
        assert list(zoo.leaderboard(order_by="Duration").columns) == list(zoo.leaderboard().columns)

    def test_train_all_names_the_failing_model(self, zoo):
        def broken(X, y, sample_weight=None):
            raise ArithmeticError("bad fit")

        zoo.add_model(KvSKLearnRegressor(LinearRegression()), name="first")
        zoo.add_model(KvRegressor(lambda X: X[:, 0], fit_function=broken), name="broken")
        zoo.add_model(KvSKLearnRegressor(LinearRegression()), name="last")
        with pytest.raises(RuntimeError, match="^Training the model 'broken' failed: bad fit$") as caught:
            zoo.train_all(silent=True)
        assert isinstance(caught.value.__cause__, ArithmeticError)
        assert list(zoo.run_logs) == ["first"]

    @pytest.mark.parametrize("labels", [[0, 1, 2], ["no", "yes"], [-1, 1]])
    def test_classification_needs_a_zero_one_target(self, cls_data, unique, labels):
        cls_data.y = np.resize(np.array(labels, dtype=object if isinstance(labels[0], str) else None),
                               len(cls_data.y))
        zoo = StudioModelZoo(cls_data, experiment_name=unique("bin"))
        zoo.add_model(KvSKLearnClassifier(LogisticRegression()), name="lr")
        with pytest.raises(ValueError, match="^Classification supports binary targets with labels 0 and 1 only"):
            zoo.train("lr")
        assert zoo.run_logs == {}

    def test_train_all_on_empty_zoo(self, zoo):
        zoo.train_all(silent=True)
        assert zoo.run_logs == {}


class TestRegistry:
    @pytest.fixture
    def trained(self, zoo, unique):
        name = unique("m")
        zoo.add_model(KvElasticNet(alpha=0.01, feature_types=["numerical", "numerical", "numerical"]), name=name)
        zoo.train(name)
        return zoo, name

    def test_register_twice_gives_two_versions_with_own_runs(self, trained):
        zoo, name = trained
        zoo.register(name, tags={"owner": "a"})
        zoo.register(name)
        versions = zoo.mlflow_client.search_model_versions("name='%s'" % name)
        assert sorted(v.version for v in versions) == [1, 2]
        assert len({v.run_id for v in versions}) == 2
        for v in versions:
            assert v.source == "%s/%s" % (zoo.experiment_id, v.run_id)
            path = os.path.join(get_mlflow_config()[2], zoo.experiment_id, v.run_id, "artifacts", name + ".pkl")
            assert os.path.isfile(path)
        rm = zoo.mlflow_client.get_registered_model(name)
        assert rm.tags == {"artifact_type": "tarsic-model", "experiment_id": zoo.experiment_id}

    def test_register_name_load_and_predictions(self, trained, reg_data, unique):
        zoo, name = trained
        prod = unique("prod")
        tags = {"owner": "a", "dataset": "x"}
        zoo.register(name, register_name=prod, description="d", tags=tags)
        assert tags == {"owner": "a", "dataset": "toy"}
        back = zoo.load_registered_model(prod)
        assert back.name == prod + "-1" and zoo.get_model(name).name is None
        X = reg_data.get_X_y_data(dataset="test")[0]
        np.testing.assert_allclose(back.predict(X), zoo.get_model(name).predict(X))
        assert zoo.load_registered_model(prod, version=1).name == prod + "-1"
        v = zoo.mlflow_client.get_model_version(prod, 1)
        assert v.tags == {"owner": "a", "dataset": "toy"} and v.description == "d"

    def test_load_errors(self, trained, unique):
        zoo, name = trained
        zoo.register(name)
        with pytest.raises(ValueError, match="^Cannot find registered dataset version 7.$"):
            zoo.load_registered_model(name, version=7)
        missing = unique("none")
        with pytest.raises(ValueError, match="^Cannot find registered model %s.$" % missing):
            zoo.load_registered_model(missing, version=1)
        with pytest.raises(TypeError, match="'version'"):
            zoo.load_registered_model(name, version="1")

    # a name longer than a file name can be is refused before anything is written
    @pytest.mark.parametrize("bad", ["../x", "a/b", "a\\b", ".", "..", "a\0b", "x" * 300, "\u00e9" * 101])
    def test_register_names_cannot_leave_the_run_folder(self, trained, bad):
        zoo, name = trained
        runs = len(zoo.mlflow_client.search_runs([zoo.experiment_id]))
        with pytest.raises(ValueError, match="register name"):
            zoo.register(name, register_name=bad)
        with pytest.raises(ValueError, match="register name"):
            zoo.load_registered_model(bad)
        assert len(zoo.mlflow_client.search_runs([zoo.experiment_id])) == runs

    def test_run_of_another_experiment_is_refused(self, trained, reg_data, unique):
        zoo, name = trained
        other = StudioModelZoo(reg_data, experiment_name=unique("other"))
        foreign = other.mlflow_client.create_run(other.experiment_id).info.run_id
        with pytest.raises(ValueError, match="belongs to experiment"):
            zoo.register(name, run_id=foreign)
        assert zoo.list_registered_models(name=name).empty
        own = zoo.mlflow_client.create_run(zoo.experiment_id).info.run_id
        zoo.register(name, run_id=own)
        assert zoo.load_registered_model(name).name == name + "-1"

    def test_register_unknown_model_writes_nothing(self, zoo):
        runs = len(zoo.mlflow_client.search_runs([zoo.experiment_id]))
        with pytest.raises(ValueError, match="not found"):
            zoo.register("absent")
        assert len(zoo.mlflow_client.search_runs([zoo.experiment_id])) == runs

    def test_list_and_delete(self, trained, reg_data, unique):
        zoo, name = trained
        zoo.register(name)
        zoo.register(name)
        table = zoo.list_registered_models(name=name)
        assert list(table.columns) == ["Name", "Version", "Tags"]
        assert list(table["Version"]) == [2, 1] and table["Tags"][0]["dataset"] == "toy"
        everything = zoo.list_registered_models()
        row = everything[everything["Name"] == name]
        assert row["Version"].tolist() == [2]
        assert len(zoo.list_registered_models(flat=True).query("Name == @name")) == 2
        with pytest.raises(ValueError, match="Unsupported format: xml"):
            zoo.list_registered_models(format="xml")
        runs = [v.run_id for v in zoo.mlflow_client.search_model_versions("name='%s'" % name)]
        zoo.delete_registered_model(name, dataset="other-data")
        assert len(zoo.list_registered_models(name=name)) == 2
        zoo.delete_registered_model(name, dataset="toy")
        assert zoo.list_registered_models(name=name).empty
        for run_id in runs:
            assert not os.path.exists(os.path.join(get_mlflow_config()[2], zoo.experiment_id, run_id))
        zoo.delete_registered_model(name, dataset="toy")  # unknown name: nothing to do


def test_zoo_on_the_dataset_base_with_categorical_features(unique):
    from tarsic.data import base
    rng = np.random.RandomState(3)
    n = 400
    frame = pd.DataFrame({"num": rng.normal(size=n), "cat": rng.choice([3, 7, 9], size=n)})
    frame["y"] = 2 * frame["num"] + frame["cat"].map({3: 0.0, 7: 1.0, 9: -1.0}) + rng.normal(scale=0.1, size=n)
    ds = base.DataSetBase(name=unique("data"))
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_feature_type("cat", "categorical")
    ds.set_random_split()
    zoo = StudioModelZoo(ds, experiment_name=unique("zoo"))
    model = KvElasticNet(feature_names=ds.feature_names, feature_types=ds.feature_types, alpha=1e-4)
    zoo.add_model(model, name="enet")
    zoo.train_all(silent=True)
    assert zoo.leaderboard().loc["enet", "test R2"] > 0.95
    assert model.coef_.shape == (4,)
    zoo.register("enet")
    back = zoo.load_registered_model("enet")
    X = ds.get_X_y_data(dataset="test")[0]
    np.testing.assert_allclose(back.predict(X), model.predict(X))


class TestRegistryAcrossZoos:
    """Models are registered by many zoos (one experiment each); readers filter by dataset."""

    @pytest.fixture
    def two_zoos(self, reg_data, unique):
        name = unique("shared")
        other = copy.copy(reg_data)
        other.y = -2 * reg_data.y  # another dataset: the two models differ
        zoos = []
        for data in (reg_data, other):
            data.name = unique("data")
            z = StudioModelZoo(data, experiment_name=unique("zoo"))
            z.add_model(KvElasticNet(alpha=0.01), name=name)
            z.train(name)
            z.register(name)
            zoos.append(z)
        return zoos, name

    def test_versions_of_every_zoo_are_listed_and_loaded(self, two_zoos):
        (a, b), name = two_zoos
        assert a.experiment_id != b.experiment_id
        table = a.list_registered_models(name=name)
        assert list(table["Version"]) == [2, 1]
        assert [t["dataset"] for t in table["Tags"]] == [b.dataset.name, a.dataset.name]
        # version 2 lives in b's experiment; a reads it from there
        X = b.dataset.get_X_y_data(dataset="test")[0]
        np.testing.assert_allclose(a.load_registered_model(name, version=2).predict(X),
                                   b.get_model(name).predict(X))

    def test_delete_removes_only_that_datasets_versions(self, two_zoos):
        (a, b), name = two_zoos
        a.delete_registered_model(name, dataset=b.dataset.name)
        table = a.list_registered_models(name=name)
        assert list(table["Version"]) == [1] and table["Tags"][0]["dataset"] == a.dataset.name
        back = b.load_registered_model(name)
        assert back.name == name + "-1"
        X = a.dataset.get_X_y_data(dataset="test")[0]
        np.testing.assert_allclose(back.predict(X), a.get_model(name).predict(X))

    def test_records_and_empty_listing_keep_the_columns(self, two_zoos, unique):
        (a, _), name = two_zoos
        records = a.list_registered_models(name=name, format="records")
        assert [(r["Name"], r["Version"]) for r in records] == [(name, 2), (name, 1)]
        empty = a.list_registered_models(name=unique("never"))
        assert empty.empty and list(empty.columns) == ["Name", "Version", "Tags"]

    @pytest.mark.parametrize(
        "kwargs",
        [{"register_name": "../x"}, {"register_name": "a/b"}, {"register_name": None, "name": ".."}],
        ids=["parent", "separator", "zoo-name"],
    )
    def test_direct_registration_refuses_path_names(self, zoo, kwargs):
        model = KvRegressor(len)
        runs = len(zoo.mlflow_client.search_runs([zoo.experiment_id]))
        args = {"name": "m", "model": model, "experiment_id": zoo.experiment_id, **kwargs}
        with pytest.raises(ValueError, match="register name"):
            zoo._register_model(**args)
        assert len(zoo.mlflow_client.search_runs([zoo.experiment_id])) == runs
