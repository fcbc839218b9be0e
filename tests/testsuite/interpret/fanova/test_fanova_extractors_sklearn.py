"""The scikit-learn extractors on fitted ensembles: the record sums to the model's raw output."""
import numpy as np
import pytest
from sklearn.ensemble import (GradientBoostingClassifier, GradientBoostingRegressor, RandomForestClassifier,
                              RandomForestRegressor)

from tarsic.testsuite.interpret.fanova.tree_constant.extractor.grad_boost import (
    InterpretGBDT, InterpretGBDTClassifier, InterpretGBDTRegressor)
from tarsic.testsuite.interpret.fanova.tree_constant.extractor.rand_forest import (
    InterpretRF, InterpretRFClassifier, InterpretRFRegressor)
from tarsic.testsuite.interpret.fanova.tree_ensemble import InterpretEnsembleTree

NAMES = ["a", "b", "c", "d"]
TYPES = ["numerical"] * 4


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(1)
    X = rng.normal(size=(400, 4))
    X[:, 2] = rng.integers(0, 4, size=400)
    y = 2 * X[:, 0] + X[:, 1] * X[:, 2] - X[:, 3] + rng.normal(scale=0.3, size=400)
    return X, y


def interpret(model, X, purification=True):
    return InterpretEnsembleTree(model, purification=purification, feature_names=NAMES,
                                 feature_types=TYPES).fit(X)


def raw(model, X):
    if isinstance(model, GradientBoostingClassifier):
        return model.decision_function(X)
    if isinstance(model, RandomForestClassifier):
        return model.predict_proba(X)[:, 1]
    return model.predict(X)


MODELS = {
    "gb-reg": lambda d: GradientBoostingRegressor(n_estimators=20, max_depth=d, random_state=0),
    "gb-reg-huber": lambda d: GradientBoostingRegressor(n_estimators=15, max_depth=d, loss="huber", random_state=0),
    "gb-clf": lambda d: GradientBoostingClassifier(n_estimators=20, max_depth=d, random_state=0),
    "gb-clf-exp": lambda d: GradientBoostingClassifier(n_estimators=10, max_depth=d, loss="exponential",
                                                       random_state=0),
    "rf-reg": lambda d: RandomForestRegressor(n_estimators=8, max_depth=d, random_state=0, n_jobs=1),
    "rf-clf": lambda d: RandomForestClassifier(n_estimators=8, max_depth=d, random_state=0, n_jobs=1),
}


@pytest.mark.parametrize("purification", [True, False])
@pytest.mark.parametrize("depth", [1, 2])
@pytest.mark.parametrize("kind", sorted(MODELS))
def test_shallow_record_reproduces_the_raw_output(data, kind, depth, purification, effect_sum):
    X, y = data
    model = MODELS[kind](depth).fit(X, y if kind.endswith("reg") or "reg-" in kind else y > 0.5)
    it = interpret(model, X, purification)
    np.testing.assert_allclose(effect_sum(it, X), raw(model, X), atol=1e-8)
    assert it.truncation_ == 0.0
    np.testing.assert_allclose(it._predict_raw_effects(X=X), raw(model, X), atol=1e-8)


@pytest.mark.parametrize("kind", ["gb-reg", "gb-clf", "rf-reg", "rf-clf"])
def test_deeper_trees_give_the_order_two_projection(data, kind, effect_sum):
    X, y = data
    model = MODELS[kind](4).fit(X, y if "reg" in kind else y > 0.5)
    it = interpret(model, X)
    assert 0.0 < it.truncation_ < 0.5
    # the left-out share is that of the residual on the sample, which stays near zero mean
    S = it.extractor_.sample_
    out = raw(model, S)
    residual = out - effect_sum(it, S)
    assert it.truncation_ == pytest.approx(residual.var() / out.var(), rel=1e-6)
    assert abs(residual.mean()) < 0.1 * out.std()


def test_classes_and_the_intercepts(data):
    X, y = data
    gb = GradientBoostingRegressor(n_estimators=5, max_depth=2).fit(X, y)
    ex = InterpretGBDTRegressor(gb, NAMES, TYPES)
    assert isinstance(ex, InterpretGBDT) and ex.RIGHT_INCLUDE is True and ex.FLOAT32 is False
    assert (ex.purification, ex.tolerance, ex.sample_size) == (True, 0.001, 1000)
    leaves, icpt = ex._leaf_flatting()
    assert icpt == pytest.approx(y.mean())
    assert all(r["values"] == pytest.approx(r["values"]) for r in leaves)
    assert len(leaves) == sum(t[0].get_n_leaves() for t in gb.estimators_)

    label = (X[:, 0] > 0.6).astype(int)
    clf = GradientBoostingClassifier(n_estimators=3, max_depth=1).fit(X, label)
    p = label.mean()
    assert InterpretGBDTClassifier(clf, NAMES, TYPES)._leaf_flatting()[1] == pytest.approx(np.log(p / (1 - p)))

    rf = RandomForestRegressor(n_estimators=4, max_depth=2, random_state=0, n_jobs=1).fit(X, y)
    leaves, icpt = InterpretRFRegressor(rf, NAMES, TYPES)._leaf_flatting()
    assert icpt == 0 and isinstance(icpt, int)
    assert isinstance(InterpretRFRegressor(rf, NAMES, TYPES), InterpretRF)


def test_single_leaf_trees_raise_the_intercept(data, effect_sum):
    X, y = data
    gb = GradientBoostingRegressor(n_estimators=6, max_depth=2, random_state=0).fit(X, y)
    base_leaves, base_icpt = InterpretGBDTRegressor(gb, NAMES, TYPES)._leaf_flatting()
    # make stage 2 a tree that is a single leaf of value 0.7
    from sklearn.tree import DecisionTreeRegressor
    stump = DecisionTreeRegressor(max_depth=2, min_samples_split=10 ** 6).fit(X, np.full(len(X), 0.7))
    assert stump.tree_.node_count == 1
    gb.estimators_[2, 0] = stump
    leaves, icpt = InterpretGBDTRegressor(gb, NAMES, TYPES)._leaf_flatting()
    assert icpt == pytest.approx(base_icpt + 0.7 * gb.learning_rate)
    it = interpret(gb, X)
    np.testing.assert_allclose(effect_sum(it, X), gb.predict(X), atol=1e-8)

    rf = RandomForestClassifier(n_estimators=4, max_depth=2, random_state=0, n_jobs=1).fit(X, y > 0)
    from sklearn.tree import DecisionTreeClassifier
    # a single-leaf tree of the forest's two classes: fit on both labels with no useful split
    one = DecisionTreeClassifier(max_depth=2, min_samples_split=10 ** 6).fit(X, y > 0)
    assert one.tree_.node_count == 1
    rf.estimators_[1] = one
    leaves, icpt = InterpretRFClassifier(rf, NAMES, TYPES)._leaf_flatting()
    assert icpt == pytest.approx(np.mean(y > 0) / 4)
    np.testing.assert_allclose(effect_sum(interpret(rf, X), X), rf.predict_proba(X)[:, 1], atol=1e-8)


def test_refusals_and_empty_forests(data, effect_sum):
    X, y = data
    three = GradientBoostingClassifier(n_estimators=2, max_depth=1).fit(X, np.digitize(X[:, 0], [-0.5, 0.5]))
    with pytest.raises(ValueError, match="3 classes"):
        interpret(three, X)
    rf = RandomForestRegressor(n_estimators=2, max_depth=1, n_jobs=1).fit(X, y)
    rf.estimators_ = []
    assert InterpretRFRegressor(rf, NAMES, TYPES)._leaf_flatting() == ([], 0)
    # three classes: the share of class column 1 (kept from the forest's definition)
    rf3 = RandomForestClassifier(n_estimators=3, max_depth=2, random_state=0, n_jobs=1)
    rf3.fit(X, np.digitize(X[:, 0], [-0.5, 0.5]))
    np.testing.assert_allclose(effect_sum(interpret(rf3, X), X), rf3.predict_proba(X)[:, 1], atol=1e-8)


def test_gb_started_from_zero(data, effect_sum):
    X, y = data
    gb = GradientBoostingRegressor(n_estimators=5, max_depth=2, init="zero").fit(X, y)
    np.testing.assert_allclose(effect_sum(interpret(gb, X), X), gb.predict(X), atol=1e-8)


def test_missing_values_follow_the_trees(data, effect_sum):
    X, y = data
    Xm = X.copy()
    Xm[::7, 1] = np.nan
    rf = RandomForestRegressor(n_estimators=5, max_depth=2, random_state=0, n_jobs=1).fit(Xm, y)
    np.testing.assert_allclose(effect_sum(interpret(rf, Xm), Xm), rf.predict(Xm), atol=1e-8)


@pytest.mark.parametrize("wrapper, estimator, classify", [
    ("KvSKLearnRegressor", GradientBoostingRegressor(n_estimators=20, max_depth=2, random_state=0), False),
    ("KvSKLearnClassifier", RandomForestClassifier(n_estimators=10, max_depth=2, random_state=0), True),
    ("KvSKLearnClassifier", GradientBoostingClassifier(n_estimators=10, max_depth=2, random_state=0), True),
])
def test_the_scikit_learn_wrappers_are_read_off_their_trees(data, mlflow_home, wrapper, estimator, classify):
    import pandas as pd

    import tarsic
    import tarsic.models

    X, y = data
    frame = pd.DataFrame(X, columns=NAMES).assign(y=(y > 0).astype(int) if classify else y)
    ds = tarsic.DataSet(name="sk-trees")
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_feature_type("c", "numerical")
    ds.set_random_split(random_state=0)
    Xt, yt, _ = ds.get_X_y_data("train")
    model = getattr(tarsic.models, wrapper)(estimator, name="sk").fit(Xt, yt)
    r = tarsic.TestSuite(dataset=ds, model=model).interpret_effects(features="a")
    assert len(r.table) > 0
    # the record the suite read adds up to the wrapped ensemble's raw output
    total = np.full(len(Xt), float(model.tarsic_intercept_))
    for group in ("main_effect", "interaction"):
        for e in model.tarsic_effects_.get(group, {}).values():
            f = e["fidx"]
            total += model.predict_effect(fidx=f[0] if len(f) == 1 else f, X=Xt)
    np.testing.assert_allclose(total, raw(model.estimator, Xt), rtol=1e-6, atol=1e-6)


def test_other_scikit_learn_models_are_still_refused(data, mlflow_home):
    import pandas as pd
    from sklearn.linear_model import Ridge

    import tarsic
    from tarsic.exceptions import ModelNotSupported
    from tarsic.models import KvSKLearnRegressor

    X, y = data
    ds = tarsic.DataSet(name="sk-ridge")
    ds.load_dataframe(pd.DataFrame(X, columns=NAMES).assign(y=y))
    ds.set_random_split(random_state=0)
    model = KvSKLearnRegressor(Ridge(), name="ridge").fit(*ds.get_X_y_data("train")[:2])
    with pytest.raises(ModelNotSupported, match="Model KvSKLearnRegressor does not support inherent interpretation."):
        tarsic.TestSuite(dataset=ds, model=model).interpret_effects(features="a")
