"""Permutation importance: scikit-learn's measure on the chosen rows, clipped, ranked in one chart."""
import numpy as np
import pytest
from sklearn.inspection import permutation_importance
from sklearn.linear_model import LinearRegression, LogisticRegression
from sklearn.tree import DecisionTreeRegressor

from tarsic.models import KvRegressor, KvSKLearnClassifier, KvSKLearnRegressor
from tarsic.testsuite.explain.perm_importance import PermImportanceExplainer
from tarsic.utils.results import ValidationResult


@pytest.fixture
def fitted(reg):
    ds = reg(n=400, coef=[3.0, 1.0, 0.2])
    X, y, _ = ds.get_X_y_data("train")
    return ds, KvSKLearnRegressor(LinearRegression().fit(X, y), name="lr")


@pytest.mark.parametrize("sample_size", [5000, 200])  # the test split has exactly 200 rows
def test_equals_scikit_learn_on_the_whole_split(fitted, sample_size):
    ds, model = fitted
    X, y, _ = ds.get_X_y_data("test")
    r = PermImportanceExplainer(ds, model).run(sample_size=sample_size, n_repeats=4, random_state=3)
    expected = permutation_importance(model, X, y, n_repeats=4, random_state=3).importances_mean
    np.testing.assert_allclose(r.value["Importance"], np.clip(expected, 0, None), rtol=0, atol=1e-12)
    assert list(r.value["Name"]) == ds.feature_names == list(r.table["Name"])
    assert list(r.table.columns) == ["Name", "Importance"] and list(r.table.index) == [0, 1, 2]


def test_a_larger_split_is_sampled_by_the_seed_alone(fitted):
    ds, model = fitted
    X, y, _ = ds.get_X_y_data("test")
    first = PermImportanceExplainer(ds, model).run(sample_size=50, n_repeats=3, random_state=7)
    np.random.seed(123)  # the process-wide generator plays no part
    second = PermImportanceExplainer(ds, model).run(sample_size=50, n_repeats=3, random_state=7)
    np.testing.assert_array_equal(first.value["Importance"], second.value["Importance"])
    rows = np.random.RandomState(7).choice(len(X), 50, replace=False)
    expected = permutation_importance(model, X[rows], y[rows], n_repeats=3, random_state=7).importances_mean
    np.testing.assert_allclose(first.value["Importance"], np.clip(expected, 0, None), atol=1e-12)


def test_the_process_wide_generator_is_left_alone(fitted):
    ds, model = fitted
    np.random.seed(5)
    state = np.random.get_state()[1].copy()
    PermImportanceExplainer(ds, model).run(sample_size=50, n_repeats=2)
    np.testing.assert_array_equal(np.random.get_state()[1], state)


def test_negative_means_are_clipped_to_zero(splits):
    rng = np.random.RandomState(0)
    X = rng.normal(size=(300, 2))
    ds = splits(X, X[:, 0] - X[:, 1])
    model = KvRegressor(predict_function=lambda A: A[:, 0] + A[:, 1], name="wrong-sign")
    Xt, yt, _ = ds.get_X_y_data("test")
    raw = permutation_importance(model, Xt, yt, n_repeats=5, random_state=0).importances_mean
    assert raw[1] < 0
    r = PermImportanceExplainer(ds, model).run(n_repeats=5)
    assert r.value["Importance"][1] == 0.0 and r.value["Importance"][0] == pytest.approx(raw[0])
    assert r.table["Importance"][1] == 0.0
    assert r.options["series"][0]["data"][0]["value"] == 0.0


def test_chart_ranks_from_least_to_most_important(fitted):
    ds, model = fitted
    r = PermImportanceExplainer(ds, model).run(n_repeats=3)
    assert isinstance(r, ValidationResult) and r.key == "explain_perm_importance" and r.func is None
    assert (r.data, r.model) == ("toy", "lr")
    assert r.inputs == {"dataset": "test", "n_repeats": 3, "random_state": 0, "sample_size": 5000}
    assert list(r.inputs) == sorted(r.inputs)
    axis = next(a for a in r.options["yAxis"] if a["type"] == "category")
    assert axis["data"] == ["x2", "x1", "x0"]
    assert r.options["title"]["text"] == "Permutation Feature Importance"
    # what the insight panel restyles
    items = r.options["series"][0]["data"]
    assert all(isinstance(item["itemStyle"], dict) for item in items) and isinstance(r.options["grid"], dict)
    html = r.plot(n_bars=1).data
    assert "x0" in html and ">x2<" not in html


@pytest.mark.parametrize(
    "kwargs, error, match",
    [
        ({"sample_size": True}, TypeError, "'sample_size'"),
        ({"dataset": 1}, TypeError, "'dataset'"),
        ({"sample_size": 0}, ValueError, "'sample_size'"),
        ({"n_repeats": 0}, ValueError, "n_repeats"),
        ({"n_repeats": 2.0}, TypeError, "'n_repeats'"),
        ({"n_repeats": True}, TypeError, "'n_repeats'"),
        ({"random_state": 1.5}, TypeError, "'random_state'"),
        ({"random_state": np.random.default_rng(0)}, TypeError, "'random_state'"),
    ],
)
def test_bad_arguments(fitted, kwargs, error, match):
    ds, model = fitted
    with pytest.raises(error, match=match):
        PermImportanceExplainer(ds, model).run(**kwargs)


class CountingRegressor(KvSKLearnRegressor):
    """Keeps scikit-learn's score (R^2 of predict) and counts the calls of predict."""

    calls = 0

    def predict(self, X):
        type(self).calls += 1
        return super().predict(X)


class CountingClassifier(KvSKLearnClassifier):
    calls = 0

    def predict(self, X):
        type(self).calls += 1
        return super().predict(X)


class OwnScore(KvSKLearnRegressor):
    """A score of its own (not a function of predict alone): each shuffled copy is scored by it."""

    def score(self, X, y):
        return -float(np.mean(np.abs(y - self.predict(X)))) - 0.01 * float(np.mean(X[:, 0]))


def _models(X, y):
    tree = DecisionTreeRegressor(max_depth=4, random_state=0).fit(X, y)
    labels = np.where(y > np.median(y), "high", "low")  # text classes reach the score as predict gives them
    return {
        "linear": (CountingRegressor, LinearRegression().fit(X, y), y),
        "tree": (CountingRegressor, tree, y),
        "classifier": (CountingClassifier, LogisticRegression().fit(X, labels), labels),
    }


@pytest.mark.parametrize("budget_mb", [None, "1"])
@pytest.mark.parametrize("kind", ["linear", "tree", "classifier"])
def test_every_copy_in_few_calls_and_bit_for_bit_scikit_learn(splits, kind, budget_mb, monkeypatch):
    rng = np.random.RandomState(4)
    X = rng.normal(size=(2400, 5))
    y = X @ [2.0, 1.0, 0.5, 0.0, -1.0] + 0.3 * rng.normal(size=2400)
    cls_, est, target = _models(X, y)[kind]
    ds = splits(X, target, task_type="Classification" if kind == "classifier" else "Regression")
    model = cls_(est, name=kind)
    Xt, yt, _ = ds.get_X_y_data("test")
    expected = permutation_importance(model, Xt, yt, n_repeats=6, random_state=11).importances_mean
    if budget_mb:
        monkeypatch.setenv("TARSIC_BATCH_MB", budget_mb)  # 21 copies of the 1200 x 5 sample a call
    cls_.calls = 0
    r = PermImportanceExplainer(ds, model).run(n_repeats=6, random_state=11)
    # the unshuffled rows and 6 repeats of 5 columns: 31 copies, not 31 calls
    assert cls_.calls == (1 if budget_mb is None else 2)
    np.testing.assert_array_equal(r.value["Importance"], np.clip(expected, 0, None))


def test_a_score_of_its_own_is_called_on_every_copy(fitted):
    ds, model = fitted
    own = OwnScore(model.estimator, name="own")
    X, y, _ = ds.get_X_y_data("test")
    r = PermImportanceExplainer(ds, own).run(n_repeats=3, random_state=2)
    expected = permutation_importance(own, X, y, n_repeats=3, random_state=2).importances_mean
    np.testing.assert_array_equal(r.value["Importance"], np.clip(expected, 0, None))
    # its figures are not R^2's
    r2 = permutation_importance(model, X, y, n_repeats=3, random_state=2).importances_mean
    assert not np.allclose(np.clip(r2, 0, None), r.value["Importance"])


def test_a_model_giving_too_few_predictions_is_refused(fitted):
    ds, model = fitted

    class Short(KvSKLearnRegressor):
        def predict(self, X):
            return super().predict(X)[:-1]

    # refused as any model's misshapen output is, naming the model and both shapes
    with pytest.raises(ValueError, match=r"^Model 'short' returned predictions of shape \((\d+),\) for \d+ rows of X"):
        PermImportanceExplainer(ds, Short(model.estimator, name="short")).run(n_repeats=2)


def test_shuffles_beyond_the_budget_go_one_copy_at_a_time(fitted, monkeypatch):
    ds, model = fitted
    counted = CountingRegressor(model.estimator, name="counted")
    X, y, _ = ds.get_X_y_data("test")
    monkeypatch.setenv("TARSIC_BATCH_MB", "1")  # 700 shuffles of 200 rows would hold 1.1 MB
    CountingRegressor.calls = 0
    r = PermImportanceExplainer(ds, counted).run(n_repeats=700, random_state=1)
    assert CountingRegressor.calls == 1 + 3 * 700
    expected = permutation_importance(model, X, y, n_repeats=700, random_state=1).importances_mean
    np.testing.assert_array_equal(r.value["Importance"], np.clip(expected, 0, None))


class OwnScoreClassifier(KvSKLearnClassifier):
    """A classifier scored by its own rule (balanced accuracy), not by the mix-in's accuracy."""

    def score(self, X, y):
        from sklearn.metrics import balanced_accuracy_score
        return balanced_accuracy_score(y, self.predict(X))


class CountedOwnScore(OwnScore):
    """Takes its score from the class above and only counts predict: still its own score."""

    calls = 0

    def predict(self, X):
        type(self).calls += 1
        return super().predict(X)


@pytest.mark.parametrize("own_cls, kind", [(OwnScore, "linear"), (CountedOwnScore, "linear"),
                                           (OwnScoreClassifier, "classifier")])
def test_a_model_subclass_overriding_score_keeps_its_score(splits, own_cls, kind):
    rng = np.random.RandomState(8)
    X = rng.normal(size=(600, 4))
    y = X @ [1.5, -1.0, 0.5, 0.0] + 0.5 * rng.normal(size=600)
    _, est, target = _models(X, y)[kind]
    ds = splits(X, target, task_type="Classification" if kind == "classifier" else "Regression")
    model = own_cls(est, name="own")
    Xt, yt, _ = ds.get_X_y_data("test")
    assert PermImportanceExplainer(ds, model)._prediction_score(model) is None
    expected = permutation_importance(model, Xt, yt, n_repeats=4, random_state=5).importances_mean
    CountedOwnScore.calls = 0
    r = PermImportanceExplainer(ds, model).run(n_repeats=4, random_state=5)
    np.testing.assert_array_equal(r.value["Importance"], np.clip(expected, 0, None))
    if own_cls is CountedOwnScore:
        assert CountedOwnScore.calls == 1 + 4 * 4  # its score, called on every copy


def _negative_mae(y, prediction):
    return -float(np.mean(np.abs(np.asarray(y) - np.asarray(prediction))))


class AbsoluteErrorExplainer(PermImportanceExplainer):
    def _prediction_score(self, model):
        return _negative_mae


class OwnScoreExplainer(PermImportanceExplainer):
    def _prediction_score(self, model):
        return None


@pytest.mark.parametrize("budget_mb, repeats, calls", [(None, 6, 1), ("1", 700, 1 + 3 * 700)])
def test_the_hook_scores_every_copy_batched_or_not(fitted, monkeypatch, budget_mb, repeats, calls):
    ds, model = fitted
    counted = CountingRegressor(model.estimator, name="counted")
    X, y, _ = ds.get_X_y_data("test")
    expected = permutation_importance(counted, X, y, n_repeats=repeats, random_state=4,
                                      scoring="neg_mean_absolute_error").importances_mean
    if budget_mb:
        monkeypatch.setenv("TARSIC_BATCH_MB", budget_mb)  # the shuffles exceed it: one copy a call
    CountingRegressor.calls = 0
    r = AbsoluteErrorExplainer(ds, counted).run(n_repeats=repeats, random_state=4)
    assert CountingRegressor.calls == calls
    np.testing.assert_allclose(r.value["Importance"], np.clip(expected, 0, None), rtol=1e-12, atol=1e-15)
    r2 = permutation_importance(counted, X, y, n_repeats=repeats, random_state=4).importances_mean
    assert not np.allclose(np.clip(r2, 0, None), r.value["Importance"])


def test_a_hook_giving_none_calls_the_models_score_on_every_copy(fitted):
    ds, model = fitted
    counted = CountingRegressor(model.estimator, name="counted")
    X, y, _ = ds.get_X_y_data("test")
    CountingRegressor.calls = 0
    r = OwnScoreExplainer(ds, counted).run(n_repeats=3, random_state=6)
    assert CountingRegressor.calls == 1 + 3 * 3
    expected = permutation_importance(counted, X, y, n_repeats=3, random_state=6).importances_mean
    np.testing.assert_array_equal(r.value["Importance"], np.clip(expected, 0, None))


def _r2_case(kind, n):
    rng = np.random.RandomState(n)
    y = rng.normal(size=n)
    pred = np.stack([y + rng.normal(scale=s, size=n) for s in (0.1, 1.0, 3.0)])
    if kind == "float32":
        pred = pred.astype(np.float32)
    elif kind == "constant response":
        y = np.full(n, 2.5)
    elif kind == "perfect":
        pred[1] = y
    elif kind == "perfect on a constant response":
        y = np.full(n, 2.5)
        pred[:] = y
    return y, pred


@pytest.mark.parametrize("n", [2, 7, 8, 129, 1000, 20001])
@pytest.mark.parametrize("kind", ["float64", "float32", "constant response", "perfect", "perfect on a constant response"])
def test_copies_scored_at_once_are_scikit_learns_r2_to_the_bit(kind, n):
    from sklearn.metrics import r2_score
    from tarsic.testsuite.explain.perm_importance import _r2_of_predictions
    y, pred = _r2_case(kind, n)
    got = _r2_of_predictions._score_copies(y, pred.ravel(), len(pred))
    assert got == [r2_score(y, p) for p in pred]
    assert _r2_of_predictions(y, pred[0]) == r2_score(y, pred[0])


@pytest.mark.parametrize("y, pred, copies", [
    (np.array([1.0]), np.array([1.0]), 1),  # one row: the library warns and gives NaN
    (np.array([1.0, np.nan]), np.array([1.0, 2.0]), 1),  # the library refuses what is not finite
    (np.array([1.0, 2.0]), np.array([1.0, np.inf]), 1),
    (np.array([1, 2, 3]), np.array([1.0, 2.0, 2.0]), 1),  # an integer response: float32 rules may apply
    (np.array([1.0, 2.0, 3.0]), np.array([1, 2, 2]), 1),
    (np.array([1.0, 2.0, 3.0]), np.ones(5), 2),  # predictions that are not copies * rows
    (np.array([1.0, 2.0, 3.0]), np.ones((3, 2)), 2),
])
def test_copies_the_library_would_score_otherwise_are_left_to_it(y, pred, copies):
    from tarsic.testsuite.explain.perm_importance import _r2_of_predictions
    assert _r2_of_predictions._score_copies(y, pred, copies) is None


def test_single_precision_predictions_bit_for_bit_scikit_learn(splits):
    rng = np.random.RandomState(2)
    X = rng.normal(size=(3000, 4))
    y = X @ [1.0, 0.5, -2.0, 0.0] + rng.normal(size=3000)
    ds = splits(X, y)
    model = KvRegressor(predict_function=lambda A: (A @ [1.0, 0.5, -2.0, 0.0]).astype(np.float32), name="f32")
    Xt, yt, _ = ds.get_X_y_data("test")
    expected = permutation_importance(model, Xt, yt, n_repeats=5, random_state=9).importances_mean
    r = PermImportanceExplainer(ds, model).run(n_repeats=5, random_state=9)
    np.testing.assert_array_equal(r.value["Importance"], np.clip(expected, 0, None))
