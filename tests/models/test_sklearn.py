import copy
import pickle
import warnings

import numpy as np
import pytest
from sklearn.base import BaseEstimator, RegressorMixin, clone, is_classifier, is_regressor
from sklearn.linear_model import LinearRegression, LogisticRegression, Ridge
from sklearn.model_selection import cross_val_score
from sklearn.tree import DecisionTreeClassifier

from tarsic.models.base import ModelBase
from tarsic.models.wrappers.sklearn import KvSKLearnClassifier, KvSKLearnRegressor


class NoWeightRegressor(RegressorMixin, BaseEstimator):
    """fit takes no sample_weight."""

    def fit(self, X, y):
        self.calls_ = getattr(self, "calls_", 0) + 1
        self.mean_ = float(np.mean(y))
        return self

    def predict(self, X):
        return np.full(len(X), self.mean_)


class BrokenWeightRegressor(RegressorMixin, BaseEstimator):
    """fit takes weights but fails inside with a TypeError."""

    calls = 0

    def fit(self, X, y, sample_weight=None):
        type(self).calls += 1
        raise TypeError("bad dtype inside fitting")


class KwargsRegressor(RegressorMixin, BaseEstimator):
    def fit(self, X, y, **kw):
        self.seen_ = kw
        return self


class ProbaStub(BaseEstimator):
    def __init__(self, p=None):
        self.p = p

    def fit(self, X, y):
        return self

    def predict_proba(self, X):
        return np.column_stack([1 - self.p, self.p])


@pytest.fixture
def xy():
    rng = np.random.RandomState(0)
    X = rng.normal(size=(120, 3))
    y = X @ [1.0, 2.0, -1.0] + rng.normal(scale=0.1, size=120)
    return X, y


@pytest.mark.parametrize("cls", [KvSKLearnRegressor, KvSKLearnClassifier])
class TestConstruction:
    def test_holds_the_very_estimator(self, cls):
        est = Ridge()
        w = cls(est)
        assert w.name is None
        params = w.get_params()
        assert list(params) == ["name", "estimator"] and params["estimator"] is est
        assert w.get_params(deep=False) == w.get_params(deep=True)
        assert isinstance(w, ModelBase)

    @pytest.mark.parametrize("name", [5, b"x", True, ["a"]])
    def test_name_must_be_text(self, cls, name):
        with pytest.raises(TypeError, match="'name'"):
            cls(Ridge(), name=name)

    @pytest.mark.parametrize("name", ["m", None])
    def test_text_or_none_accepted(self, cls, name):
        assert cls(Ridge(), name=name).name == name


class TestFitWithWeights:
    def test_weights_reach_estimator(self, xy):
        X, y = xy
        w = np.linspace(0.1, 3, len(y))
        model = KvSKLearnRegressor(LinearRegression()).fit(X, y, sample_weight=w)
        ref = LinearRegression().fit(X, y, sample_weight=w)
        np.testing.assert_allclose(model.coef_, ref.coef_)

    def test_estimator_without_weights_warns_and_fits_once(self, xy):
        X, y = xy
        est = NoWeightRegressor()
        model = KvSKLearnRegressor(est)
        with pytest.warns(UserWarning, match="sample_weight"):
            assert model.fit(X, y, sample_weight=np.ones(len(y))) is model
        assert est.calls_ == 1 and est.mean_ == pytest.approx(np.mean(y))

    def test_no_warning_without_weights(self, xy):
        X, y = xy
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            KvSKLearnRegressor(NoWeightRegressor()).fit(X, y)

    def test_type_error_inside_fit_is_not_masked(self, xy):
        X, y = xy
        BrokenWeightRegressor.calls = 0
        with pytest.raises(TypeError, match="bad dtype inside fitting"):
            KvSKLearnRegressor(BrokenWeightRegressor()).fit(X, y, sample_weight=np.ones(len(y)))
        assert BrokenWeightRegressor.calls == 1

    def test_var_keyword_fit_gets_weights(self, xy):
        X, y = xy
        est = KwargsRegressor()
        KvSKLearnRegressor(est).fit(X, y, sample_weight="w")
        assert est.seen_ == {"sample_weight": "w"}


class TestParameters:
    def test_set_params_routes_name_estimator_and_rest(self):
        e1, e2 = Ridge(alpha=1.0), Ridge(alpha=2.0)
        w = KvSKLearnRegressor(e1, name="a")
        assert w.set_params(name="b", estimator=e2, alpha=0.1) is w
        assert w.name == "b" and w.estimator is e2
        assert e2.alpha == 0.1 and e1.alpha == 1.0

    def test_estimator_refusal_keeps_name_and_estimator(self):
        e2 = Ridge()
        w = KvSKLearnRegressor(Ridge(), name="a")
        with pytest.raises(ValueError, match="Invalid parameter 'no_such_param'"):
            w.set_params(name="b", estimator=e2, no_such_param=1)
        assert w.name == "b" and w.estimator is e2

    def test_clone_of_fitted_wrapper_is_unfitted_with_same_name(self, xy):
        X, y = xy
        w = KvSKLearnRegressor(Ridge(alpha=3.0), name="r").fit(X, y)
        twin = clone(w)
        assert type(twin) is KvSKLearnRegressor and twin.name == "r"
        assert twin.estimator is not w.estimator and twin.estimator.alpha == 3.0
        assert w.__sklearn_is_fitted__() and not twin.__sklearn_is_fitted__()


@pytest.mark.parametrize(
    "p, expected",
    [(0.5, 0.0), (0.9, np.log(9)), (0.0, np.log(1e-07 / 0.9999999)), (1.0, np.log(0.9999999 / 1e-07)),
     (0.25, np.log(1 / 3))],
)
def test_decision_function_is_clipped_logit(p, expected):
    model = KvSKLearnClassifier(ProbaStub(p=np.array([p, p])))
    out = model.decision_function(np.zeros((2, 1)))
    assert out.shape == (2,) and np.all(np.isfinite(out))
    np.testing.assert_allclose(out, expected, rtol=1e-9)


def test_decision_function_uses_own_predict_proba():
    class Shifted(KvSKLearnClassifier):
        def predict_proba(self, X):
            return np.array([[0.1, 0.9]])

    assert Shifted(ProbaStub(p=np.array([0.5]))).decision_function(None)[0] == pytest.approx(np.log(9))


def test_single_column_probabilities_are_refused_naming_both_shapes():
    # once a bare IndexError at the selection of column 1
    class OneColumn(ProbaStub):
        def predict_proba(self, X):
            return np.ones((len(X), 1))

    with pytest.raises(ValueError, match=r"^Model 'KvSKLearnClassifier' returned probabilities of shape \(3, 1\) "
                                         r"for 3 rows of X; expected shape \(3, 2\)"):
        KvSKLearnClassifier(OneColumn()).decision_function(np.zeros((3, 1)))


class TestFittedStateAndForwarding:
    def test_fitted_check_and_forwarded_classes(self):
        X = np.array([[0.0], [1.0], [2.0], [3.0]])
        y = np.array([0, 0, 1, 1])
        model = KvSKLearnClassifier(DecisionTreeClassifier())
        assert model.__sklearn_is_fitted__() is False
        with pytest.raises(AttributeError, match="classes_"):
            model.classes_
        model.fit(X, y)
        assert model.__sklearn_is_fitted__() is True
        np.testing.assert_array_equal(model.classes_, [0, 1])

    def test_regressor_has_predict_proba_exactly_when_estimator_has(self):
        assert not hasattr(KvSKLearnRegressor(Ridge()), "predict_proba")
        assert hasattr(KvSKLearnRegressor(DecisionTreeClassifier()), "predict_proba")

    def test_wrapper_without_estimator_fails_cleanly(self):
        bare = KvSKLearnRegressor.__new__(KvSKLearnRegressor)
        with pytest.raises(AttributeError):
            bare.anything
        assert bare.__sklearn_is_fitted__() is False

    def test_protocol_names_act_on_wrapper(self, xy):
        class Sneaky(Ridge):
            # a forwarded copy hook would hand back the estimator, not the wrapper
            def __deepcopy__(self, memo):
                return "estimator copy"

            def __reduce_ex__(self, proto):
                return (Ridge, ())

        X, y = xy
        w = KvSKLearnRegressor(Sneaky(), name="s").fit(X, y)
        for other in (copy.deepcopy(w), copy.copy(w), pickle.loads(pickle.dumps(w))):
            assert type(other) is KvSKLearnRegressor and other.name == "s"
        assert repr(w).startswith("KvSKLearnRegressor(")
        with pytest.raises(AttributeError):
            w.__array__

    def test_pickle_round_trip_keeps_fit(self, xy):
        X, y = xy
        w = KvSKLearnRegressor(Ridge(), name="p").fit(X, y)
        back = pickle.loads(pickle.dumps(w))
        np.testing.assert_allclose(back.predict(X), w.predict(X))
        back.name = "renamed"


class TestScikitLearnProtocol:
    def test_estimator_kind_tags(self):
        assert is_regressor(KvSKLearnRegressor(Ridge())) and not is_classifier(KvSKLearnRegressor(Ridge()))
        assert is_classifier(KvSKLearnClassifier(LogisticRegression()))

    def test_cross_validation_and_mixin_score(self):
        rng = np.random.RandomState(1)
        X = rng.normal(size=(150, 2))
        y = (X[:, 0] > 0).astype(int)
        model = KvSKLearnClassifier(LogisticRegression(), name="lg")
        scores = cross_val_score(model, X, y, cv=3)
        assert scores.shape == (3,) and scores.min() > 0.8
        model.fit(X, y)
        assert model.score(X, y) == pytest.approx(np.mean(model.predict(X) == y))

    @pytest.mark.parametrize("member", ["score", "predict", "predict_proba", "decision_function"])
    def test_model_base_defines_no_prediction_members(self, member):
        assert member not in vars(ModelBase)


class Misshapen(BaseEstimator, RegressorMixin):
    def __init__(self, shape=None):
        self.shape = shape

    def fit(self, X, y):
        return self

    def predict(self, X):
        return np.zeros(self.shape(len(X)))

    def predict_proba(self, X):
        return np.full(self.shape(len(X)), 0.5)


@pytest.mark.parametrize("cls, method, shape, shown", [
    (KvSKLearnRegressor, "predict", lambda n: n - 1, "predictions of shape (4,) for 5 rows of X; expected shape (5,)"),
    (KvSKLearnRegressor, "predict", lambda n: (n, 2), "predictions of shape (5, 2) for 5 rows"),
    (KvSKLearnClassifier, "predict_proba", lambda n: (n + 1, 2), "probabilities of shape (6, 2) for 5 rows"),
    (KvSKLearnClassifier, "predict_proba", lambda n: (n, 3), "probabilities of shape (5, 3) for 5 rows"),
])
def test_wrapped_outputs_of_the_wrong_shape_are_refused(cls, method, shape, shown):
    with pytest.raises(ValueError, match=r"^Model 'odd' returned ") as err:
        getattr(cls(Misshapen(shape), name="odd"), method)(np.zeros((5, 2)))
    assert shown in str(err.value)


@pytest.mark.parametrize("y", [np.arange(30) % 3, np.array(list("abcde") * 6)])
def test_classifier_fit_refuses_a_third_class(y):
    # scikit-learn would fit a multi-class model that the analyses then score as binary
    model = KvSKLearnClassifier(LogisticRegression())
    with pytest.raises(ValueError, match="^Classification supports binary targets with labels 0 and 1 only"):
        model.fit(np.random.RandomState(0).normal(size=(30, 2)), y)
    assert not model.__sklearn_is_fitted__()
