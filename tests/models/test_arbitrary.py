import numpy as np
import pytest
from sklearn.base import clone

from tarsic.models.base import ModelBase
from tarsic.models.wrappers.arbitrary import KvClassifier, KvRegressor


class Recorder:
    def __init__(self, result=None):
        self.calls, self.result = [], result

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.result


X = np.arange(8.0).reshape(4, 2)


def test_regressor_from_prediction_alone_is_fitted_and_cannot_fit():
    model = KvRegressor(lambda X: X[:, 0])
    assert isinstance(model, ModelBase)
    assert model.name is None and model.hyperparameters == {} and model.is_fitted_ is True
    with pytest.raises(ValueError, match="^The provided fit function is not callable.$"):
        model.fit(X, X[:, 0])


def test_classifier_from_functions_alone_has_binary_classes_list():
    model = KvClassifier(lambda X: X[:, 0], lambda X: X)
    assert model.classes_ == [0, 1] and type(model.classes_) is list and model.is_fitted_


def test_classifier_with_fit_function_is_fitted_by_fit():
    fit = Recorder()
    model = KvClassifier(lambda X: X, lambda X: X, fit_function=fit)
    assert not hasattr(model, "is_fitted_") and not hasattr(model, "classes_")
    assert model.fit(X, np.array([2, 0, 2, 1])) is model
    np.testing.assert_array_equal(model.classes_, [0, 1, 2])
    assert model.is_fitted_ is True


def test_failing_fit_leaves_state_unchanged():
    def boom(*a, **k):
        raise RuntimeError("no")

    model = KvClassifier(lambda X: X, lambda X: X, fit_function=boom)
    with pytest.raises(RuntimeError, match="no"):
        model.fit(X, np.array([0, 1, 0, 1]))
    assert not hasattr(model, "is_fitted_") and not hasattr(model, "classes_")


def test_hyperparameters_reach_fit_and_regressor_prediction_only():
    fit, pred, proba = Recorder(), Recorder(np.zeros(4)), Recorder(np.full((4, 2), 0.5))
    reg = KvRegressor(pred, fit_function=fit, alpha=0.1)
    reg.fit(X, "y")
    args, kwargs = fit.calls[-1]
    assert args[0] is X and args[1] == "y" and args[2] is None and kwargs == {"alpha": 0.1}
    reg.predict(X)
    assert pred.calls[-1] == ((X,), {"alpha": 0.1})

    cls = KvClassifier(pred, proba, fit_function=fit, alpha=0.1)
    cls.predict(X)
    cls.predict_proba(X)
    assert pred.calls[-1] == ((X,), {}) and proba.calls[-1] == ((X,), {})


def test_callee_cannot_change_hyperparameters():
    def greedy(X, y, w, **kw):
        kw["alpha"] = 99

    model = KvRegressor(lambda X, **k: X, fit_function=greedy, alpha=1)
    model.fit(X, None)
    assert model.hyperparameters == {"alpha": 1}


@pytest.mark.parametrize(
    "make, keys",
    [
        (lambda: KvRegressor(len, fit_function=None, name="r", alpha=0.1),
         ["predict_function", "fit_function", "name", "alpha"]),
        (lambda: KvClassifier(len, len, name="c", alpha=0.1),
         ["predict_function", "predict_proba_function", "fit_function", "name", "alpha"]),
    ],
)
def test_get_params_order_and_clone(make, keys):
    model = make()
    assert list(model.get_params()) == keys
    assert model.get_params(deep=False) == model.get_params()
    twin = clone(model)
    assert type(twin) is type(model) and twin.get_params() == model.get_params()


def test_set_params_routes_named_keys_and_stores_the_rest():
    model = KvRegressor(len, alpha=0.1)
    assert model.set_params(alpha=0.5, name="new", **{"est__depth": 3}) is model
    assert model.name == "new"
    assert model.hyperparameters == {"alpha": 0.5, "est__depth": 3}


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: KvRegressor(5).predict(X), "The provided predict function is not callable."),
        (lambda: KvClassifier(len, 5).predict_proba(X), "The provided predict proba function is not callable."),
        (lambda: KvClassifier(len, 5).decision_function(X), "The provided predict proba function is not callable."),
    ],
)
def test_uncallable_functions_fail_at_use(call, message):
    with pytest.raises(ValueError, match="^" + message + "$"):
        call()


def test_replaced_function_takes_effect_and_fit_function_set_later():
    model = KvRegressor(lambda X: np.zeros(len(X)))
    model.set_params(predict_function=lambda X: np.ones(len(X)), fit_function=Recorder())
    np.testing.assert_array_equal(model.predict(X), np.ones(4))
    assert model.fit(X, None) is model and model.is_fitted_


def test_decision_function_values():
    rows = np.array([[0.0, 1.0], [1.0, 0.0], [0.25, 0.75], [0.5, 0.5]])
    out = KvClassifier(len, lambda X: rows).decision_function(X)
    np.testing.assert_allclose(out, [16.118095, -16.118095, np.log(3), 0.0], atol=1e-6)


ROWS = np.zeros((10, 2))
WRONG_SHAPES = [
    ("regressor", "predict", lambda X: np.zeros(len(X) - 1), "predictions of shape (9,)"),
    ("regressor", "predict", lambda X: np.zeros((len(X), 2)), "predictions of shape (10, 2)"),
    ("regressor", "predict", lambda X: np.zeros(3), "predictions of shape (3,)"),
    ("regressor", "predict", lambda X: np.zeros((len(X), 1)), "predictions of shape (10, 1)"),
    ("classifier", "predict", lambda X: np.zeros((len(X), 2)), "predictions of shape (10, 2)"),
    ("classifier", "predict_proba", lambda X: np.full((len(X) - 1, 2), 0.5), "probabilities of shape (9, 2)"),
    ("classifier", "predict_proba", lambda X: np.full((len(X), 3), 0.3), "probabilities of shape (10, 3)"),
    ("classifier", "predict_proba", lambda X: np.full(len(X), 0.5), "probabilities of shape (10,)"),
    ("classifier", "decision_function", lambda X: np.full((len(X) + 1, 2), 0.5), "probabilities of shape (11, 2)"),
]


@pytest.mark.parametrize("kind, method, output, shown", WRONG_SHAPES)
def test_outputs_of_the_wrong_shape_are_refused_naming_the_model_and_shapes(kind, method, output, shown):
    # a misshapen array would broadcast or align into a plausible score
    if kind == "regressor":
        model = KvRegressor(output, name="shaky")
    else:
        good = lambda X: np.full((len(X), 2), 0.5)
        model = KvClassifier(output if method == "predict" else (lambda X: np.zeros(len(X))),
                             good if method == "predict" else output, name="shaky")
    with pytest.raises(ValueError, match=r"^Model 'shaky' returned ") as err:
        getattr(model, method)(ROWS)
    assert shown in str(err.value) and "for 10 rows of X" in str(err.value)


def test_outputs_of_the_right_shape_pass_unchanged():
    pred, labels, proba = np.arange(10.0), np.arange(10) % 2, np.full((10, 2), 0.5)
    model = KvClassifier(lambda X: labels, lambda X: proba)
    assert model.predict(ROWS) is labels and model.predict_proba(ROWS) is proba
    assert KvRegressor(lambda X: pred).predict(ROWS.tolist()) is pred
