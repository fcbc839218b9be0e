"""What every model class of the dashboard and the extractors shares: built with
no arguments, scikit-learn's protocol, binary classes, the input checks, and a
zoo on the demo data that trains, ranks, registers and reloads them."""
import copy
import pickle
import subprocess
import sys
import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.base import ClassifierMixin, RegressorMixin, clone
from sklearn.model_selection import GridSearchCV

import tarsic.models as tm
from tarsic.models.base import ModelBase

# small settings for speed where the defaults train long; the defaults themselves are tested below
REGRESSORS = {
    "KvLGBMRegressor": dict(n_estimators=20, n_jobs=2),
    "KvCatBoostRegressor": dict(iterations=20, thread_count=2),
    "KvGAMINetRegressor": dict(interact_num=2),
    "KvSplitTreeRegressor": dict(min_samples_leaf=10),
    "KvReLUDNNRegressor": dict(hidden_layer_sizes="8,8", max_iter=300),
    "KvExpertMixRegressor": dict(n_clusters=2, n_estimators=10),
    "KvGLMTreeRegressor": dict(),
    "KvGLMTreeBoostRegressor": dict(n_estimators=10),
    "KvNeuralTreeRegressor": dict(n_estimators=5, max_epochs=5),
}
CLASSIFIERS = {k.replace("Regressor", "Classifier"): v for k, v in REGRESSORS.items()}
OWN_CLASSIFIERS = ["KvGAMINetClassifier", "KvExpertMixClassifier", "KvGLMTreeClassifier",
                   "KvGLMTreeBoostClassifier", "KvNeuralTreeClassifier"]
NO_MISSING = ["KvGAMINetRegressor", "KvReLUDNNRegressor", "KvExpertMixRegressor", "KvGLMTreeRegressor",
              "KvGLMTreeBoostRegressor", "KvNeuralTreeRegressor"]
WITH_MISSING = ["KvLGBMRegressor", "KvCatBoostRegressor", "KvSplitTreeRegressor"]


pytestmark = pytest.mark.usefixtures("few_threads")


def data(n=240, seed=0, classifier=False):
    rng = np.random.RandomState(seed)
    X = rng.uniform(-2, 2, size=(n, 3))
    y = X[:, 0] - X[:, 1] ** 2 + 0.5 * X[:, 0] * X[:, 2] + rng.normal(scale=0.1, size=n)
    return X, ((y > np.median(y)).astype(int) if classifier else y)


def make(cls_name, **extra):
    kw = dict(REGRESSORS[cls_name] if cls_name in REGRESSORS else CLASSIFIERS[cls_name])
    kw.update(extra)
    return getattr(tm, cls_name)(**kw)


ALL = list(REGRESSORS) + list(CLASSIFIERS)


@pytest.mark.parametrize("name", ALL)
def test_protocol(name):
    classifier = name in CLASSIFIERS
    cls = getattr(tm, name)
    assert name in tm.__all__
    bare = cls()
    assert bare.name is None and isinstance(bare, ModelBase)
    assert isinstance(bare, ClassifierMixin if classifier else RegressorMixin)
    params = bare.get_params()
    assert "name" not in params and list(params) == list(cls().get_params())
    with pytest.raises(TypeError, match="'name'"):
        cls(name=3)

    model = make(name, name="m")
    assert model.set_params(name="n") is model and model.name == "n"
    X, y = data(classifier=classifier)
    assert model.fit(X, y) is model
    pred = model.predict(X)
    assert pred.shape == (len(X),)
    if classifier:
        proba = model.predict_proba(X)
        assert proba.shape == (len(X), 2)
        np.testing.assert_allclose(proba.sum(axis=1), 1, rtol=1e-6)
        p = np.clip(proba[:, 1], 1e-7, 1 - 1e-7)
        np.testing.assert_allclose(model.decision_function(X), np.log(p / (1 - p)), rtol=1e-5, atol=1e-5)
        assert model.score(X, y) > 0.6
        np.testing.assert_array_equal(np.unique(pred), [0, 1])
    else:
        assert model.score(X, y) > 0.3

    twin = clone(model)
    # a clone keeps the name (a search's best model is a clone)
    assert twin.name == "n" and twin.get_params().keys() == model.get_params().keys()
    for back in (copy.deepcopy(model), pickle.loads(pickle.dumps(model))):
        np.testing.assert_allclose(back.predict(X), pred)
        assert back.name == "n"


@pytest.mark.parametrize("name", ["KvLGBMRegressor", "KvGAMINetRegressor", "KvExpertMixClassifier",
                                  "KvGLMTreeBoostClassifier", "KvNeuralTreeRegressor", "KvReLUDNNClassifier",
                                  "KvCatBoostClassifier", "KvSplitTreeRegressor", "KvGLMTreeRegressor"])
def test_grid_search_with_two_jobs(name):
    classifier = name in CLASSIFIERS
    X, y = data(n=160, classifier=classifier)
    grid = {"KvLGBMRegressor": {"learning_rate": [0.05, 0.2]},
            "KvGAMINetRegressor": {"n_knots": [4, 8]},
            "KvExpertMixClassifier": {"n_clusters": [1, 2]},
            "KvGLMTreeBoostClassifier": {"max_depth": [1, 2]},
            "KvNeuralTreeRegressor": {"temperature": [0.05, 0.2]},
            "KvReLUDNNClassifier": {"hidden_layer_sizes": ["4", "4,4"]},
            "KvCatBoostClassifier": {"depth": [1, 2]},
            "KvSplitTreeRegressor": {"max_depth": [1, 2]},
            "KvGLMTreeRegressor": {"reg_lambda": [0.1, 10.0]}}[name]
    search = GridSearchCV(make(name), grid, cv=2, n_jobs=2).fit(X, y)
    assert set(search.best_params_) == set(grid)
    assert search.best_estimator_.predict(X).shape == (len(X),)


def test_importing_the_models_loads_no_boosting_library():
    code = "import tarsic.models, sys; assert 'lightgbm' not in sys.modules and 'catboost' not in sys.modules"
    subprocess.run([sys.executable, "-c", code], check=True)


DEFAULTS = [
    ("KvLGBMRegressor", dict(n_estimators=100, max_depth=2, num_leaves=4, learning_rate=0.1, min_child_samples=20,
                             random_state=0, verbose=-1, mono_increasing_list=[], mono_decreasing_list=[])),
    ("KvCatBoostClassifier", dict(iterations=100, depth=2, learning_rate=0.1, l2_leaf_reg=3.0, random_seed=0,
                                  silent=True)),
    ("KvGAMINetRegressor", dict(n_knots=8, interact_num=10, reg_alpha=1.0, max_iter=100, random_state=0)),
    ("KvSplitTreeClassifier", dict(max_depth=3, min_samples_leaf=50, random_state=0)),
    ("KvReLUDNNRegressor", dict(hidden_layer_sizes="40,40", activation="relu", alpha=0.0001,
                                learning_rate_init=0.001, max_iter=500, random_state=0)),
    ("KvExpertMixClassifier", dict(n_clusters=3, n_estimators=100, max_depth=2, learning_rate=0.1, random_state=0,
                                   mono_increasing_list=[], mono_decreasing_list=[])),
    ("KvGLMTreeBoostRegressor", dict(n_estimators=100, max_depth=1, learning_rate=0.1)),
]


@pytest.mark.parametrize("name, expected", DEFAULTS)
def test_defaults_are_the_parameter_table(name, expected):
    params = getattr(tm, name)().get_params()
    for k, v in expected.items():
        assert params[k] == v and type(params[k]) is type(v), k
    # rendered keywords give the same model as the bare constructor
    assert getattr(tm, name)(**params).get_params() == params


def test_own_parameter_order_ends_with_random_state_and_the_monotone_lists():
    assert list(tm.KvExpertMixRegressor().get_params())[-3:] == [
        "random_state", "mono_increasing_list", "mono_decreasing_list"]
    assert list(tm.KvLGBMClassifier().get_params())[-2:] == ["mono_increasing_list", "mono_decreasing_list"]
    assert list(tm.KvGAMINetClassifier().get_params()) == ["n_knots", "interact_num", "reg_alpha", "max_iter",
                                                           "random_state"]
    with pytest.raises(ValueError, match="Invalid parameter 'depth'"):
        tm.KvGAMINetRegressor().set_params(depth=3)


BINARY_ONLY = "^Classification supports binary targets with labels 0 and 1 only; the training target holds"


@pytest.mark.parametrize("name", list(CLASSIFIERS) + ["KvXGBClassifier"])
@pytest.mark.parametrize("labels, held", [(np.arange(3), "3 distinct values: [0, 1, 2]"),
                                          (np.array(["a", "b", "c", "d"]), "4 distinct values: ['a', 'b', 'c', 'd']"),
                                          # two rows of a continuous target have two values
                                          (np.array([0.3, 1.7]), "2 distinct values: [0.3, 1.7]")])
def test_every_classifier_refuses_a_third_class_or_a_continuous_target(name, labels, held):
    # a third class would otherwise be scored as if the target were binary; a
    # continuous one failed inside the library's fit, or fitted as two classes
    X, _ = data()
    model = make(name) if name in CLASSIFIERS else getattr(tm, name)()
    with pytest.raises(ValueError, match=BINARY_ONLY) as err:
        model.fit(X, labels[np.arange(len(X)) % len(labels)])
    assert held in str(err.value)
    if name in OWN_CLASSIFIERS:
        assert not hasattr(model, "classes_")


@pytest.mark.parametrize("name, refused", [("KvXGBClassifier", True), ("KvLGBMClassifier", False),
                                           ("KvGLMTreeClassifier", False)])
def test_two_labels_other_than_0_and_1_where_the_library_takes_them(name, refused):
    # XGBoost's classifier takes 0 and 1 only: refused before its fit, with the zoo's message
    X, y = data(classifier=True)
    model = make(name) if name in CLASSIFIERS else getattr(tm, name)(n_estimators=5)
    if refused:
        with pytest.raises(ValueError, match=BINARY_ONLY + " 2 distinct values"):
            model.fit(X, y * 2 + 3)
    else:
        assert set(np.unique(model.fit(X, y * 2 + 3).predict(X))) <= {3, 5}


@pytest.mark.parametrize("name", ALL)
def test_text_values_are_refused_naming_the_column(name):
    X, y = data(n=60, classifier=name in CLASSIFIERS)
    frame = pd.DataFrame(X, columns=["a", "b", "c"]).astype(object)
    frame.loc[3, "b"] = "high"
    with pytest.raises(ValueError, match="column 'b'"):
        make(name).fit(frame, y)


@pytest.mark.parametrize("name", NO_MISSING)
def test_missing_values_are_refused_naming_the_column(name):
    X, y = data(n=60)
    frame = pd.DataFrame(X, columns=["a", "b", "c"])
    frame.loc[5, "c"] = np.nan
    model = make(name)
    with pytest.raises(ValueError, match="missing values in column 'c'"):
        model.fit(frame, y)


@pytest.mark.parametrize("name", WITH_MISSING)
def test_missing_values_are_used_where_the_library_can(name):
    X, y = data(n=200)
    X[::7, 2] = np.nan
    assert np.isfinite(make(name).fit(X, y).predict(X)).all()


BAD_ARGUMENTS = [
    ("KvLGBMRegressor", dict(monotone_constraints=(1, 0)), "monotone_constraints"),
    ("KvLGBMRegressor", dict(mono_increasing_list=["nope"]), "mono_increasing_list"),
    ("KvExpertMixRegressor", dict(monotone_constraints=(1, 0, 0, 0)), "monotone_constraints"),
    ("KvExpertMixRegressor", dict(mono_decreasing_list=[7]), "mono_decreasing_list"),
    ("KvReLUDNNRegressor", dict(hidden_layer_sizes="40,x"), "hidden_layer_sizes"),
    ("KvReLUDNNRegressor", dict(hidden_layer_sizes="0"), "hidden_layer_sizes"),
    ("KvReLUDNNClassifier", dict(hidden_layer_sizes=""), "hidden_layer_sizes"),
    ("KvExpertMixRegressor", dict(n_clusters=0), "n_clusters"),
    ("KvExpertMixRegressor", dict(n_clusters=61), "n_clusters"),
    ("KvGAMINetRegressor", dict(n_knots=-1), "n_knots"),
    ("KvGAMINetClassifier", dict(interact_num=-1), "interact_num"),
    ("KvGLMTreeBoostRegressor", dict(n_estimators=0), "n_estimators"),
]


@pytest.mark.parametrize("name, kwargs, arg", BAD_ARGUMENTS)
def test_bad_arguments_fail_at_fit_before_fitting(name, kwargs, arg):
    model = make(name, **kwargs)  # constructors only store their arguments
    X, y = data(n=60, classifier=name in CLASSIFIERS)
    with pytest.raises(ValueError, match=arg):
        model.fit(X, y)
    with pytest.raises(Exception, match=f"Model {name} is not fitted"):
        model.predict(X)


@pytest.mark.parametrize("name", ["KvLGBMRegressor", "KvExpertMixRegressor", "KvLGBMClassifier",
                                  "KvExpertMixClassifier"])
@pytest.mark.parametrize("how", ["name", "position", "tuple", "both lists"])
def test_monotone_constraints_hold(name, how):
    classifier = name in CLASSIFIERS
    rng = np.random.RandomState(1)
    n = 400
    frame = pd.DataFrame(rng.uniform(-2, 2, size=(n, 3)), columns=["a", "b", "c"])
    raw = np.sin(2 * frame["a"]) - frame["b"] ** 2 + frame["c"] + rng.normal(scale=0.2, size=n)
    y = (raw > 0).astype(int) if classifier else raw
    model = make(name)
    if how == "name":
        model.set_params(mono_increasing_list=["a"])  # one list-valued keyword, as the tuning panel sets it
    elif how == "position":
        model.set_params(mono_decreasing_list=[0])
    elif how == "tuple":
        model.set_params(monotone_constraints=(1, 0, 0))
    else:
        model.set_params(mono_increasing_list=["a"], mono_decreasing_list=["a"])
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no constraint may reach the library as an unknown parameter
        model.fit(frame, y)
    sign = -1 if how == "position" else 1
    grid = np.repeat(frame.to_numpy()[:20], 60, axis=0)
    grid[:, 0] = np.tile(np.linspace(-2, 2, 60), 20)
    out = model.predict_proba(grid)[:, 1] if classifier else model.predict(grid)
    steps = np.diff(out.reshape(20, 60), axis=1) * sign
    assert (steps >= -1e-9).all()
    assert model.monotone_constraints_ == (sign, 0, 0)
    if how == "name":
        assert model.get_params()["mono_increasing_list"] == ["a"]


@pytest.fixture(scope="module")
def demo_tables():
    from tarsic.data import base
    tables = {}
    for demo in ("BikeSharing", "TaiwanCredit"):
        full = base.DataSetBase()
        full.load(demo)
        frame = full.to_df().sample(500, random_state=0).reset_index(drop=True)
        # the processing panel fills missing values before models that cannot use them
        frame = frame.fillna(frame.median(numeric_only=True))
        tables[demo] = (frame, full.target_feature_name, dict(zip(full.feature_names, full.feature_types)))
    return tables


def demo_dataset(tables, demo, unique):
    from tarsic.data.base import DataSetBase
    frame, target, types = tables[demo]
    ds = DataSetBase(name=unique("demo"))
    ds.load_dataframe(frame)
    ds.set_target(target)
    for f, t in types.items():
        if t == "categorical":
            ds.set_feature_type(f, "categorical")
    ds.set_random_split(random_state=0)
    return ds


@pytest.mark.slow
@pytest.mark.parametrize("demo, names", [("BikeSharing", list(REGRESSORS)), ("TaiwanCredit", list(CLASSIFIERS))])
def test_zoo_trains_ranks_registers_and_reloads_every_class(demo_tables, demo, names, unique):
    from tarsic.models.studio_model_zoo import StudioModelZoo
    ds = demo_dataset(demo_tables, demo, unique)
    zoo = StudioModelZoo(ds, experiment_name=unique("zoo"))
    for n in names:
        extra = {"feature_names": ds.feature_names, "feature_types": ds.feature_types} if "GAMINet" in n else {}
        zoo.add_model(make(n, **extra), name=n)
    zoo.train_all(silent=True)
    board = zoo.leaderboard()
    assert set(names) <= set(board.index)
    X = ds.get_X_y_data(dataset="test")[0]
    for n in names:
        zoo.register(n)
        back = zoo.load_registered_model(n)
        np.testing.assert_allclose(back.predict(X), zoo.get_model(n).predict(X))
        twin = clone(zoo.get_model(n))
        assert twin.name == zoo.get_model(n).name


@pytest.mark.parametrize("demo, name", [("BikeSharing", "KvGAMINetRegressor"), ("TaiwanCredit", "KvGAMINetClassifier")])
def test_gam_record_adds_up_on_the_demo_test_split(demo_tables, demo, name, unique):
    ds = demo_dataset(demo_tables, demo, unique)
    model = getattr(tm, name)(feature_names=ds.feature_names, feature_types=ds.feature_types, interact_num=3)
    model.fit(*ds.get_X_y_data(dataset="train")[:2])
    X = ds.get_X_y_data(dataset="test")[0]
    rec = model.tarsic_effects_
    assert list(rec["main_effect"]) == list(ds.feature_names)
    total = np.full(len(X), model.tarsic_intercept_)
    for e in rec["main_effect"].values():
        total += model.predict_effect(fidx=e["fidx"][0], X=X)
    for key, e in rec["interaction"].items():
        a, b = e["fidx"]
        assert key == "%s & %s" % (ds.feature_names[a], ds.feature_names[b]) and a < b
        total += model.predict_effect(fidx=[a, b], X=X)
    raw = model.decision_function(X) if "Classifier" in name else model.predict(X)
    np.testing.assert_allclose(total, raw, atol=1e-9)


# every built-in family, trained through the zoo: interpretations name the dataset's features
# (the linear models and GAMINet once named theirs X0, X1, ... and refused the dataset's names)
FAMILIES = ([("BikeSharing", n, kw) for n, kw in REGRESSORS.items()] +
            [("BikeSharing", "KvXGBRegressor", dict(n_estimators=10, n_jobs=2)), ("BikeSharing", "KvElasticNet", {})] +
            [("TaiwanCredit", n, kw) for n, kw in CLASSIFIERS.items()] +
            [("TaiwanCredit", "KvXGBClassifier", dict(n_estimators=10, n_jobs=2)),
             ("TaiwanCredit", "KvLogisticRegression", dict(max_iter=500))])


@pytest.mark.slow
@pytest.mark.parametrize("demo, cls_name, kw", FAMILIES, ids=[n for _, n, _ in FAMILIES])
def test_interpretations_of_a_zoo_trained_model_name_the_datasets_features(demo_tables, demo, cls_name, kw, unique):
    import tarsic
    from tarsic.exceptions import ModelNotSupported
    from tarsic.models.studio_model_zoo import StudioModelZoo

    ds = demo_dataset(demo_tables, demo, unique)
    zoo = StudioModelZoo(ds, experiment_name=unique("zoo"))
    zoo.add_model(getattr(tm, cls_name)(name=cls_name, **kw), name=cls_name)
    zoo.train(cls_name)
    ts = tarsic.TestSuite(dataset=ds, model=zoo.get_model(cls_name), name=unique("names"))
    try:
        fi = ts.interpret_fi().table
    except ModelNotSupported:
        return                         # a family without functional effects (the single tree)
    names = set(ds.feature_names)
    if isinstance(fi, dict):           # the mixture: one table per expert
        fi = next(iter(fi.values()))
    assert set(fi.iloc[:, 0]) <= names, fi.iloc[:, 0].tolist()
    top = fi.sort_values(fi.columns[1], ascending=False).iloc[0, 0]
    try:
        ts.interpret_effects(features=top)
    except ModelNotSupported:
        assert cls_name.startswith("KvReLUDNN")   # its regions are its interpretation
    if cls_name in ("KvElasticNet", "KvLogisticRegression"):
        coef = ts.interpret_coef().table
        assert set(coef.iloc[:, 0]) <= names and top in set(coef.iloc[:, 0]), coef.iloc[:, 0].tolist()
