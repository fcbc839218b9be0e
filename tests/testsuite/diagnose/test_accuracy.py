"""The accuracy table: metrics of both splits, their gap, its layout and refusals."""
import numpy as np
import pytest

from tarsic.testsuite.diagnose.accuracy import AccuracyTable
from tarsic.testsuite.utils.metric_utils import get_scorer_funcs
from tarsic.models import KvScoredRegressor



@pytest.mark.parametrize("setup, metrics", [("reg_weighted", ["MSE", "MAE", "R2"]),
                                            ("clf", ["AUC", "ACC", "F1", "LogLoss", "Brier"])])
def test_scores_agree_with_the_metric_functions(request, kit, setup, metrics):
    ds, model = request.getfixturevalue(setup)
    before = kit.snapshot(ds)
    result = AccuracyTable(ds, model).run()
    assert list(result.table.index) == ["train", "test", "gap"] and list(result.table.columns) == metrics
    for m in metrics:
        _, score, predict = get_scorer_funcs(model, m)
        for split in ("train", "test"):
            X, y, w = ds.get_X_y_data(dataset=split)
            assert result.value[m][split] == pytest.approx(score(y, predict(X), sample_weight=w), abs=1e-12)
        assert result.value[m]["gap"] == result.value[m]["test"] - result.value[m]["train"]
        assert result.table.loc["gap", m] == result.value[m]["gap"]
    assert sorted(result.options) == sorted(metrics) and all("chart_id" in c for c in result.options.values())
    assert result.key == "diagnose_accuracy_table" and result.data == ds.name and result.model == model.name
    kit.unchanged(ds, before)


@pytest.mark.parametrize("metric, columns", [(None, ["MSE", "MAE", "R2"]), ("MAE", ["MAE"]),
                                             (("R2", "MSE"), ["R2", "MSE"]), (["MSE"], ["MSE"])])
def test_metric_forms(reg, metric, columns):
    ds, model = reg
    result = AccuracyTable(ds, model).run(metric=metric)
    assert list(result.table.columns) == columns
    assert result.inputs == {"metric": metric, "test_dataset": "test", "train_dataset": "train"}


def test_unknown_metric_is_refused_before_any_prediction(kit):
    X = np.arange(12.0).reshape(6, 2)
    model = kit.CountingModel([1.0, 0.0])
    toy = kit.Toy({"train": (X, X[:, 0], None), "test": (X, X[:, 0], None)}, ["a", "b"], ["numerical"] * 2)
    with pytest.raises(ValueError, match="Metric AUCC is not supported"):
        AccuracyTable(toy, model).run(metric=("MSE", "AUCC"))
    assert model.calls == 0


def test_an_empty_split_is_named(kit):
    X = np.arange(12.0).reshape(6, 2)
    toy = kit.Toy({"train": (X, X[:, 0], None), "test": (X[:0], X[:0, 0], None)}, ["a", "b"], ["numerical"] * 2)
    with pytest.raises(ValueError, match="'test' has no rows"):
        AccuracyTable(toy, kit.CountingModel([1.0, 0.0])).run()


@pytest.mark.parametrize("kwargs, name", [({"train_dataset": 1}, "train_dataset"), ({"test_dataset": None}, "test_dataset")])
def test_wrong_types_are_refused(reg, kwargs, name):
    with pytest.raises(TypeError, match="Argument '%s' has incorrect type" % name):
        AccuracyTable(*reg).run(**kwargs)


def test_a_pre_scored_model_is_scored(reg):
    ds, model = reg
    X, y, _ = ds.get_X_y_data(dataset="test")
    scored = KvScoredRegressor(dataset=_ScoredView(ds, model), name="scored")
    result = AccuracyTable(ds, scored).run(metric="MSE")
    assert result.value["MSE"]["test"] == pytest.approx(np.mean((y - model.predict(X)) ** 2))


class _ScoredView:
    """The dataset's splits with stored predictions, as a pre-scored model reads them."""

    def __init__(self, ds, model):
        self.ds, self.model = ds, model

    def get_data_list(self):
        return ["train", "test"]

    def get_X_y_data(self, dataset="main"):
        return self.ds.get_X_y_data(dataset=dataset)

    def get_prediction_data(self, dataset="main"):
        return self.model.predict(self.ds.get_X_y_data(dataset=dataset)[0])
