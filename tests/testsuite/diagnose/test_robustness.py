"""Robustness: perturbation rules, common random numbers, the per-level layout and refusals."""
import math
import time

import numpy as np
import pandas as pd
import pytest

from tarsic.testsuite.diagnose.robustness import RobustnessTest
from tarsic.testsuite.utils.metric_utils import get_scorer_funcs
from tarsic.models import KvScoredRegressor


def copies(test, X, **kwargs):
    """The perturbed copies _repeat_perturb_pred hands the model."""
    seen = []

    def predict(Z):
        seen.append(np.array(Z, copy=True))
        return np.zeros(len(Z))

    test._repeat_perturb_pred(X, predict, **kwargs)
    return seen


def test_layout_follows_the_levels_given(reg, kit):
    ds, model = reg
    before = kit.snapshot(ds)
    result = RobustnessTest(ds, model).run(noise_levels=(0.3, 0.1, 0.3, 10.0, 2.0), n_repeats=3, threshold=0.25)
    assert list(result.value) == [0.3, 0.1, 10.0, 2.0] and all(type(k) is float for k in result.value)
    n = len(ds.get_X_y_data(dataset="test")[1])
    for level, entry in result.value.items():
        assert sorted(entry) == ["data_info", "mean", "score", "std"] and len(entry["score"]) == 3
        assert entry["mean"] == pytest.approx(np.mean(entry["score"])) and entry["std"] == pytest.approx(np.std(entry["score"]))
        info = entry["data_info"]
        assert sorted(info) == ["dataset1", "dataset2", "name1", "name2", "sample_idx1", "sample_idx2"]
        assert (info["name1"], info["name2"], info["dataset1"], info["dataset2"]) == ("Worst", "Base", "test", "test")
        assert len(info["sample_idx1"]) == math.ceil(0.25 * n)
        assert sorted(info["sample_idx1"] + info["sample_idx2"]) == list(range(n))
        assert all(type(i) is int for i in info["sample_idx1"])
    X, y, w = ds.get_X_y_data(dataset="test")
    _, score, predict = get_scorer_funcs(model, "MSE")
    assert list(result.table.columns) == ["Noise Level", "MSE", "Std"]
    assert list(result.table["Noise Level"]) == [0.0, 0.3, 0.1, 10.0, 2.0]
    assert result.table["MSE"][0] == pytest.approx(score(y, predict(X), sample_weight=w))
    assert result.options["xAxis"][0]["data"] == ["0.3", "0.1", "10.0", "2.0"]  # boxes in level order
    assert result.inputs["noise_levels"] == (0.3, 0.1, 0.3, 10.0, 2.0) and result.inputs["perturb_features"] is None
    kit.unchanged(ds, before)


def test_scores_fall_as_the_noise_grows_on_the_feature_the_model_leans_on(reg):
    result = RobustnessTest(*reg).run(noise_levels=(0.1, 0.5, 1.0), perturb_features="x1", n_repeats=4)
    means = [result.value[level]["mean"] for level in (0.1, 0.5, 1.0)]
    assert result.table["MSE"][0] < means[0] < means[1] < means[2]


def test_common_random_numbers_scale_one_draw(reg):
    # a linear model's change is linear in the level when the draws are shared
    ds, model = reg
    test = RobustnessTest(ds, model)
    X = ds.get_X_y_data(dataset="test")[0]
    base = model.predict(X)
    one = test._repeat_perturb_pred(X, model.predict, n_repeats=3, perturb_features=("x1", "x2"), noise_level=0.1)
    two = test._repeat_perturb_pred(X, model.predict, n_repeats=3, perturb_features=("x1", "x2"), noise_level=0.2)
    assert one.shape == (len(X), 3)
    np.testing.assert_allclose(two - base[:, None], 2 * (one - base[:, None]), rtol=1e-9, atol=1e-9)
    # repeats differ, runs repeat, the global generator is neither seeded nor drawn from
    state = np.random.get_state()
    again = test._repeat_perturb_pred(X, model.predict, n_repeats=3, perturb_features=("x1", "x2"), noise_level=0.1)
    assert np.random.get_state()[1].tolist() == state[1].tolist()
    np.testing.assert_array_equal(one, again)
    assert not np.allclose(one[:, 0], one[:, 1])
    other = test._repeat_perturb_pred(X, model.predict, n_repeats=3, perturb_features=("x1", "x2"), noise_level=0.1,
                                      random_state=7)
    assert not np.allclose(one, other)


def test_normal_noise_moves_only_the_chosen_numerical_column(reg):
    ds, model = reg
    X = ds.get_X_y_data(dataset="test")[0]
    seen = copies(RobustnessTest(ds, model), X, n_repeats=20, perturb_features="x2", noise_level=0.5)
    moved = np.concatenate([Z[:, 1] - X[:, 1] for Z in seen])
    assert np.std(moved) == pytest.approx(0.5 * np.std(X[:, 1]), rel=0.05) and abs(np.mean(moved)) < 0.05
    for Z in seen:
        np.testing.assert_array_equal(Z[:, [0, 2]], X[:, [0, 2]])


def test_quantile_moves_stay_in_the_column_and_level_zero_is_identity(reg):
    ds, model = reg
    X = ds.get_X_y_data(dataset="test")[0]
    test = RobustnessTest(ds, model)
    for Z in copies(test, X, n_repeats=3, perturb_method="quantile", noise_level=0.3):
        assert X[:, 0].min() <= Z[:, 0].min() and Z[:, 0].max() <= X[:, 0].max()
        assert not np.array_equal(Z[:, 0], X[:, 0])
    for Z in copies(test, X, n_repeats=2, perturb_method="quantile", noise_level=0.0):
        np.testing.assert_array_equal(Z, X)


def test_categories_are_redrawn_text_included_and_nan_stays(kit):
    rng = np.random.RandomState(0)
    n = 2000
    X = np.empty((n, 3), dtype=object)
    X[:, 0] = rng.normal(size=n)
    X[:, 1] = rng.choice(["red", "green", "blue"], size=n, p=[0.6, 0.3, 0.1])
    X[:, 2] = rng.choice([1.0, 2.0], size=n)
    X[:5, 0] = np.nan
    toy = kit.Toy({}, ["num", "colour", "code"], ["numerical", "categorical", "categorical"])
    seen = copies(RobustnessTest(toy, None), X, n_repeats=2, noise_level=0.5)
    for Z in seen:
        assert set(Z[:, 1]) <= {"red", "green", "blue"} and set(Z[:, 2]) <= {1.0, 2.0}
        changed = np.mean(Z[:, 1] != X[:, 1])
        # half the rows redraw; a redraw keeps its value with chance 0.36 + 0.09 + 0.01
        assert changed == pytest.approx(0.5 * 0.54, abs=0.04)
        assert all(isinstance(v, float) and np.isnan(v) for v in Z[:5, 0])


@pytest.mark.parametrize("kwargs, match", [
    ({"threshold": 1.5}, "'threshold'"),
    ({"n_repeats": 0}, "'n_repeats'"),
    ({"noise_levels": -0.1}, "'noise_levels'"),
    ({"noise_levels": (0.1, "a")}, "'noise_levels'"),
    ({"perturb_method": "uniform"}, "'perturb_method'"),
    ({"perturb_features": ("x1", "nope")}, "nope"),
    ({"metric": "AUCC"}, "Metric AUCC is not supported"),
    ({"metric": "AUC"}, "not a regression metric"),
])
def test_bad_values_are_refused_before_any_prediction(kit, kwargs, match):
    X = np.arange(20.0).reshape(10, 2)
    model = kit.CountingModel([1.0, 1.0])
    toy = kit.Toy({"test": (X, X.sum(axis=1), None)}, ["x1", "x2"], ["numerical"] * 2)
    with pytest.raises(ValueError, match=match):
        RobustnessTest(toy, model).run(**kwargs)
    assert model.calls == 0


@pytest.mark.parametrize("kwargs, name", [({"n_repeats": 2.0}, "n_repeats"), ({"dataset": 0}, "dataset"),
                                          ({"random_state": "0"}, "random_state"), ({"metric": 1}, "metric"),
                                          ({"threshold": "0.1"}, "threshold")])
def test_wrong_types_are_refused(reg, kwargs, name):
    # a float argument is converted by the toolkit, which names what float() refuses
    with pytest.raises(TypeError, match="Argument '%s' has incorrect type" % name):
        RobustnessTest(*reg).run(**kwargs)


def test_share_of_worst_rows_rounds_like_the_panel(kit):
    X = np.arange(20.0).reshape(10, 2)
    toy = kit.Toy({"test": (X, X.sum(axis=1), None)}, ["x1", "x2"], ["numerical"] * 2)
    result = RobustnessTest(toy, kit.CountingModel([1.0, 1.0])).run(threshold=0.3, n_repeats=2, noise_levels=0.0)
    assert len(result.value[0.0]["data_info"]["sample_idx1"]) == 3
    # four zeros from the panel are one level
    result = RobustnessTest(toy, kit.CountingModel([1.0, 1.0])).run(noise_levels=(0.0, 0.0, 0.0, 0.0), n_repeats=2)
    assert list(result.value) == [0.0]


def test_a_pre_scored_model_cannot_be_perturbed(reg):
    ds, model = reg

    class Stored:
        def get_data_list(self):
            return ["test"]

        def get_X_y_data(self, dataset="main"):
            return ds.get_X_y_data(dataset=dataset)

        def get_prediction_data(self, dataset="main"):
            return model.predict(ds.get_X_y_data(dataset=dataset)[0])

    with pytest.raises(ValueError, match="Prediction for this X not available."):
        RobustnessTest(ds, KvScoredRegressor(dataset=Stored())).run(n_repeats=1)


def test_classifier_sensitivity_reads_the_probability(clf):
    ds, model = clf
    result = RobustnessTest(ds, model).run(metric="ACC", noise_levels=(0.5,), n_repeats=3)
    assert list(result.table.columns) == ["Noise Level", "ACC", "Std"]
    assert 0 < result.value[0.5]["mean"] <= 1


class CostlyCounting:
    """A linear regressor counting its calls, each with a fixed cost as a boosted-tree library's has."""

    _estimator_type = "regressor"
    name = "costly"

    def __init__(self, coef=(1.0, -0.5)):
        self.coef, self.calls = np.asarray(coef, dtype=float), 0

    def predict(self, X):
        self.calls += 1
        time.sleep(0.02)
        return self.answer(X)

    def answer(self, X):
        return np.asarray(X, dtype=float) @ self.coef

    def __sklearn_tags__(self):
        from sklearn.utils import Tags, TargetTags
        return Tags(estimator_type="regressor", target_tags=TargetTags(required=True))


class CodedModel(CostlyCounting):
    """The same on a table with a text column, as a model fed object rows would be."""

    def answer(self, X):
        X = np.asarray(X, dtype=object)
        colour = np.select([X[:, 1] == "red", X[:, 1] == "green"], [1.0, 2.0], 3.0)
        return np.nan_to_num(X[:, 0].astype(float)) * colour


@pytest.mark.parametrize("method", ["normal", "quantile"])
@pytest.mark.parametrize("text", [False, True])
def test_every_level_and_repeat_in_one_call_and_the_figures_of_one_copy_a_call(kit, method, text, monkeypatch):
    rng = np.random.RandomState(3)
    n = 70_000  # a copy of 1.1 MB: a budget of 1 MB takes one copy a call
    X = np.empty((n, 2), dtype=object) if text else np.empty((n, 2))
    X[:, 0] = rng.normal(size=n)
    X[:, 1] = rng.choice(["red", "green", "blue"], size=n) if text else rng.normal(size=n)
    if text:
        X[:4, 0] = np.nan  # stays NaN in every copy; the model reads it as 0
    y = np.nan_to_num(X[:, 0].astype(float)) + rng.normal(size=n)
    toy = kit.Toy({"test": (X, y, None)}, ["x1", "x2"], ["numerical", "categorical" if text else "numerical"])
    model = CodedModel() if text else CostlyCounting()
    kwargs = dict(n_repeats=4, noise_levels=(0.1, 0.5, 0.2), perturb_method=method, threshold=0.2)
    model.calls = 0
    together = RobustnessTest(toy, model).run(**kwargs)
    assert model.calls == 1 + 1  # the split, then its 12 perturbed copies stacked
    monkeypatch.setenv("TARSIC_BATCH_MB", "1")
    model.calls = 0
    apart = RobustnessTest(toy, model).run(**kwargs)
    assert model.calls == 1 + 12
    assert np.isfinite(together.value[0.5]["mean"])
    assert together.value == apart.value
    pd.testing.assert_frame_equal(together.table, apart.table)


def test_a_boosted_model_predicts_a_small_split_on_one_openmp_thread(reg, boosting_pools):
    # the library model's pool at every core spread a few thousand rows' predictions over all of
    # them: on a loaded machine its busy-waiting threads made the call take many seconds
    import sklearn.ensemble
    from tarsic.models import KvSKLearnRegressor

    ds, _ = reg
    X, y, _ = ds.get_X_y_data(dataset="train")
    with boosting_pools() as seen:
        model = KvSKLearnRegressor(sklearn.ensemble.HistGradientBoostingRegressor(max_iter=20), name="hgb")
        model.fit(X, y)
        seen.clear()  # the user's own fit is not the call's
        RobustnessTest(ds, model).run(noise_levels=(0.1, 0.5), n_repeats=3)
    assert seen and all(step == "predict" and threads == {1} for step, threads in seen), seen
