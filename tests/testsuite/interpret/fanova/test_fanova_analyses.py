"""The analyses the functional-ANOVA interpreter mixes in: effects, importances, pointwise views."""
import inspect
import json

import numpy as np
import pandas as pd
import pytest

from tarsic.models import KvXGBRegressor
from tarsic.testsuite.interpret.fanova.overall_effects import OverallEffects
from tarsic.testsuite.interpret.fanova.overall_ei import GlobalEffectImportance
from tarsic.testsuite.interpret.fanova.overall_fi import GlobalFeatureImportance
from tarsic.testsuite.interpret.fanova.pointwise_ei import LocalEffectImportance
from tarsic.testsuite.interpret.fanova.pointwise_fi import LocalFeatureImportance
from tarsic.testsuite.interpret.fanova.pointwise_linear_fi import LocalLinearFeatureImportance
from tarsic.utils.helper import NumpyEncoder

MIXINS = (OverallEffects, GlobalEffectImportance, GlobalFeatureImportance, LocalFeatureImportance,
          LocalEffectImportance, LocalLinearFeatureImportance)


class Data:
    name = "toy"
    feature_names = ["a", "b", "c"]
    feature_types = ["numerical", "categorical", "numerical"]
    n_features = 3

    def __init__(self):
        self.splits = {
            "test": (np.array([[0.0, 2.0, 5.0], [1.0, 1.0, 6.0], [4.0, 2.0, 7.0], [2.0, 3.0, 8.0]]),
                     np.array([1.0, 2.0, 3.0, 4.0]), None),
            "train": (np.array([[-1.0, 1.0, 0.0], [9.0, 1.0, 1.0]]), np.array([0.0, 1.0]), None),
        }
        self.calls = []

    def get_X_y_data(self, dataset):
        self.calls.append(dataset)
        return self.splits[dataset]


class Model:
    name = "toy-model"

    def __init__(self):
        self.tarsic_effects_ = {"main_effect": {"a": {"fidx": [0]}, "b": {"fidx": [1]}},
                                "interaction": {"a & c": {"fidx": [0, 2]}}}
        self.probes = []

    def predict_effect(self, fidx, X):
        self.probes.append((fidx, X.copy()))
        if isinstance(fidx, list):
            return X[:, fidx[0]] * 10 + X[:, fidx[1]]
        return 2 * X[:, fidx]


class Host(*MIXINS):
    def __init__(self, ei=None, pointwise=None, main=None, linear=None):
        self.dataset, self.model = Data(), Model()
        self.ei = ei or (np.array(["a", "b", "a & c"]), np.array([0.5, 0.1234, 0.04]))
        self.pointwise, self.main, self.linear = pointwise, main, linear
        self.hook_calls = []

    def calculate_ei(self, X):
        self.hook_calls.append(("ei", X))
        return self.ei

    def calculate_fi(self, X):
        return np.array(["a", "b", "c"]), np.array([0.3, -0.5, 0.1])

    def calculate_pointwise_fi(self, X):
        self.hook_calls.append(("pfi", X))
        return self.pointwise or (np.array(["a", "b", "c"]), np.array([-3.0, 1.0, 2.0]), np.array([2.5]))

    def predict_main_effect(self, X):
        self.hook_calls.append(("main", X))
        return self.main if self.main is not None else np.ones_like(X)

    def calculate_pointwise_ei(self, X):
        self.hook_calls.append(("pei", X))
        return (np.array(["a", "b", "a & c"]), np.array([1.0, 2.0, "1, 6"], dtype=object),
                np.array([-3.0, 1.0, 2.0]), np.array([0.5]))

    def calculate_pointwise_linear_fi(self, X):
        self.hook_calls.append(("plfi", X))
        return self.linear or (["a", "b", "c"], "ignored", np.array([1.0, -2.0, 0.5]), 0.5)


def bars(options):
    series = options["series"]
    return [d["value"] if isinstance(d, dict) else d for d in series[0]["data"]]


def test_mixins_have_no_base_no_constructor_and_documented_runs():
    for mixin in MIXINS:
        assert mixin.__bases__ == (object,) and "__init__" not in vars(mixin)
    for method in ("run_effects", "run_ei", "run_fi", "run_pointwise_fi", "run_pointwise_ei",
                   "run_pointwise_linear_fi"):
        doc = getattr(Host, method).__doc__
        assert doc and not doc.startswith(method + "(")
    # static builders answer on the class and on an instance alike
    assert isinstance(inspect.getattr_static(OverallEffects, "_visualize_main_effects"), staticmethod) or \
        OverallEffects._visualize_main_effects("a", "numerical", [0, 1], [1, 2], 0.1) == \
        Host()._visualize_main_effects("a", "numerical", [0, 1], [1, 2], 0.1)
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'importance'"):
        OverallEffects._visualize_main_effects("a", "numerical", [0, 1], [1, 2])


def test_main_effect_grid_probe_result_and_details_identity():
    h = Host()
    r = h.run_effects(features=["a", None], grid_size=5)
    assert r.key == "interpret_effect" and r.data == "toy" and r.model == "toy-model"
    assert list(r.inputs) == ["dataset", "features", "grid_size"] and r.inputs["features"] == ["a", None]
    np.testing.assert_allclose(r.value["Value"], np.linspace(0, 4, 5))
    np.testing.assert_allclose(r.value["Effect"], 2 * np.linspace(0, 4, 5))
    assert list(r.value) == ["Value", "Effect", "Details"]
    assert r.value["Details"] is h.model.tarsic_effects_["main_effect"]
    fidx, probe = h.model.probes[-1]
    assert fidx == 0 and isinstance(fidx, int) and probe.shape == (5, 3) and not probe[:, 1:].any()
    assert list(r.table.columns) == ["Value", "Effect"] and list(r.table.index) == [0, 1, 2, 3, 4]
    json.dumps(r.options, cls=NumpyEncoder)
    # c has no main-effect record although it has an importance
    h.ei = (np.array(["a", "b", "c", "a & c"]), np.array([0.1, 0.1, 0.1, 0.7]))
    h.model.tarsic_effects_["main_effect"].pop("a")
    with pytest.raises(ValueError, match=r"^This effect does not exit\. "):
        h.run_effects(features="a")


def test_categorical_grid_is_the_split_values_and_bars_take_their_text():
    h = Host()
    r = h.run_effects("b", grid_size=1)
    np.testing.assert_array_equal(r.value["Value"], [1.0, 2.0, 3.0])
    assert r.options["title"]["text"] == "b (12.3 %)"
    assert r.options["tooltip"]["precision"] == 4
    assert r.options["xAxis"][0]["data"] == ["1.0", "2.0", "3.0"]
    # the grid follows the split asked for
    r = h.run_effects("a", dataset="train", grid_size=3)
    np.testing.assert_allclose(r.value["Value"], [-1, 4, 9])
    assert h.dataset.calls[-1] == "train"


@pytest.mark.parametrize("features", [("c", "a"), ["a", "c"]])
def test_pair_mesh_effect_matrix_and_table(features):
    h = Host()
    r = h.run_effects(features=features, grid_size=3)
    ga, gc = np.linspace(0, 4, 3), np.linspace(5, 8, 3)
    fidx, probe = h.model.probes[-1]
    assert fidx == [0, 2] and probe.shape == (9, 3) and not probe[:, 1].any()
    # outer loop over the second grid reversed, inner over the first
    np.testing.assert_array_equal(probe[:, 0], np.tile(ga, 3))
    np.testing.assert_array_equal(probe[:, 2], np.repeat(gc[::-1], 3))
    M = r.value["Effect"]
    assert M.shape == (3, 3)
    np.testing.assert_allclose(M, 10 * ga[:, None] + gc[None, ::-1])
    assert r.table.index.name == "a" and r.table.columns.name == "c"
    np.testing.assert_allclose(r.table.columns, gc)
    for p in range(3):
        assert r.table.loc[ga[p], gc[0]] == M[p, -1]
    np.testing.assert_allclose(r.value["Value"][0], ga)
    assert r.value["Details"] is h.model.tarsic_effects_["interaction"]
    assert r.options["title"]["text"] == "a & c (4.0 %)"
    assert r.options["xAxis"][0]["name"] == "a" and r.options["yAxis"][0]["name"] == "c"


@pytest.mark.parametrize("features, error, match", [
    ("zz", ValueError, "Argument 'features': feature 'zz' is not a feature of the dataset; its features are 'a', "),
    ("a & c", ValueError, "Argument 'features': feature 'a & c' is not a feature"),
    (["a", "a"], ValueError, r"^This effect does not exit\. "),
    (["a", "b"], ValueError, r"^This effect does not exit\. "),
    ([None], ValueError, "one feature or a pair"),
    (["a", "b", "c"], ValueError, "one feature or a pair"),
])
def test_effect_refusals(features, error, match):
    h = Host()
    with pytest.raises(error, match=match):
        h.run_effects(features=features)
    looked_up = isinstance(features, list) and all(f in h.dataset.feature_names or f is None for f in features)
    # a name the dataset lacks fails before the split is read; a bad count after calculate_ei
    assert bool(h.hook_calls) == looked_up and h.model.probes == []


@pytest.mark.parametrize("kw, name", [({"dataset": None}, "dataset"), ({"grid_size": True}, "grid_size"),
                                      ({"grid_size": np.int64(3)}, "grid_size"), ({"grid_size": 2.0}, "grid_size"),
                                      ({"dataset": 1, "grid_size": 1.5}, "dataset")])
def test_effect_typed_arguments(kw, name):
    h = Host()
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        h.run_effects("a", **kw)
    assert h.dataset.calls == []


def test_effect_grid_edges():
    h = Host()
    assert list(h.run_effects("a", grid_size=1).value["Value"]) == [0.0]
    for size in (0, -1, 10**9):      # refused before any grid is laid out
        with pytest.raises(ValueError, match="Argument 'grid_size' must be an integer from 1 to 10000"):
            h.run_effects("a", grid_size=size)
    h.model.tarsic_effects_.pop("interaction")
    with pytest.raises(ValueError, match="does not exit"):
        h.run_effects(["a", "c"])


@pytest.mark.parametrize("run, key, column, title", [
    ("run_ei", "interpret_ei", "Importance", "Effect Importance"),
    ("run_fi", "interpret_fi", "Score", "Feature Importance"),
])
def test_overall_importances(run, key, column, title):
    h = Host(ei=(np.array(["a", "b", "c"]), np.array([0.3, -0.5, 0.1])))
    r = getattr(h, run)()
    assert r.key == key and r.inputs == {"dataset": "test"} and list(r.value) == ["Name", column]
    assert list(r.table.columns) == ["Name", column] and list(r.table["Name"]) == ["a", "b", "c"]
    assert r.options["title"]["text"] == title and r.options["xAxis"][0]["name"] == "Importance"
    assert r.options["yAxis"][0]["data"] == ["c", "a", "b"] and bars(r.options) == [0.1, 0.3, -0.5]
    assert isinstance(r.options["grid"], dict)
    item = r.options["series"][0]["data"][0]
    assert isinstance(item, dict) and "itemStyle" in item
    assert getattr(h, run)("train").inputs == {"dataset": "train"}
    with pytest.raises(TypeError, match="'dataset'"):
        getattr(h, run)(dataset=None)


def test_importance_chart_nan_last_and_empty():
    opts = GlobalEffectImportance._visualize_ei(np.array(["x", "y", "z"]), np.array([np.nan, -2.0, 1.0]))
    assert opts["yAxis"][0]["data"] == ["z", "y", "x"]
    h = Host(ei=(np.array([], dtype=str), np.array([])))
    r = h.run_ei()
    assert len(r.value["Name"]) == 0 and list(r.table.columns) == ["Name", "Importance"] and len(r.table) == 0


def test_pointwise_fi_centring_order_and_title():
    h = Host(pointwise=(np.array(["a", "b"]), np.array([5.0, 5.0]), np.array([2.5])),
             main=np.array([[1.0, 2.0], [3.0, 4.0]]))
    h.dataset.feature_names = ["a", "b"]
    h.dataset.splits["test"] = (np.array([[0.0, 0.0], [1.0, 1.0]]), np.array([1.0, 3.0]), None)
    r = h.run_pointwise_fi()
    np.testing.assert_allclose(r.value["Importance"], [3.0, 2.0])
    assert r.inputs == {"centered": True, "dataset": "test", "sample_index": 0}
    assert r.key == "interpret_fi_local" and r.func is None
    assert r.options["title"]["text"] == "Predicted: 2.5000 | Actual: 1.0000"
    h = Host()
    for centered in (False, 0, None, ""):
        r = h.run_pointwise_fi(sample_index=-1, centered=centered)
        assert ("main", ) not in [c[:1] for c in h.hook_calls]
        np.testing.assert_array_equal(r.value["Importance"], [-3.0, 1.0, 2.0])
    assert r.options["title"]["text"] == "Predicted: 2.5000 | Actual: 4.0000"
    np.testing.assert_array_equal(h.hook_calls[-1][1], h.dataset.splits["test"][0][-1])
    assert list(r.table["Name"]) == ["a", "b", "c"]
    assert r.options["yAxis"][0]["data"] == ["b", "c", "a"] and bars(r.options) == [1.0, 2.0, -3.0]
    h.run_pointwise_fi(centered="yes")
    assert h.hook_calls[-1][0] == "main"


@pytest.mark.parametrize("run", ["run_pointwise_fi", "run_pointwise_ei", "run_pointwise_linear_fi"])
@pytest.mark.parametrize("kw, name", [({"dataset": None}, "dataset"), ({"sample_index": True}, "sample_index"),
                                      ({"sample_index": np.int32(0)}, "sample_index")])
def test_pointwise_typed_arguments_and_range(run, kw, name):
    h = Host()
    with pytest.raises(TypeError, match=f"Argument '{name}'"):
        getattr(h, run)(**kw)
    with pytest.raises(IndexError):
        getattr(h, run)(sample_index=4)
    assert h.hook_calls == []


def test_pointwise_ei_one_row_matrix_and_no_centred_argument():
    h = Host()
    r = h.run_pointwise_ei(sample_index=-1)
    kind, X = h.hook_calls[-1]
    assert kind == "pei" and X.shape == (1, 3)
    assert r.key == "interpret_pointwise_ei" and r.inputs == {"dataset": "test", "sample_index": -1}
    assert list(r.value) == ["Name", "Importance", "Values"] and list(r.value["Values"]) == [1.0, 2.0, "1, 6"]
    assert r.options["title"]["text"] == "Predicted: 0.5000 | Actual: 4.0000"
    assert r.options["yAxis"][0]["data"] == ["b", "a & c", "a"]
    with pytest.raises(TypeError, match="unexpected keyword argument 'centered'"):
        h.run_pointwise_ei(centered=True)


def test_pointwise_linear_importance_centring_and_stems():
    h = Host()
    X = h.dataset.splits["test"][0]
    r = h.run_pointwise_linear_fi(sample_index=1)
    coef = np.array([1.0, -2.0, 0.5])
    np.testing.assert_allclose(r.value["Importance"], coef * (X[1] - X.mean(axis=0)))
    assert list(r.value) == ["Name", "Importance", "Values", "Coefficients"]
    assert list(r.inputs) == ["centered", "dataset", "sample_index"] and r.key == "interpret_pointwise_linear_fi"
    np.testing.assert_array_equal(r.value["Values"], X[1])
    raw = h.run_pointwise_linear_fi(sample_index=1, centered=False)
    np.testing.assert_allclose(raw.value["Importance"], coef * X[1])
    assert raw.options["title"]["text"] == "Predicted: 0.5000 | Actual: 2.0000"
    # the hook's own scores are ignored
    h2 = Host(linear=(["a", "b", "c"], np.array([9.0, 9.0, 9.0]), coef, 0.5))
    np.testing.assert_array_equal(h2.run_pointwise_linear_fi(sample_index=1).value["Importance"],
                                  r.value["Importance"])
    # every stem addresses its category by name, not by position
    order = list(r.options["yAxis"][0]["data"])
    lines = [s for s in r.options["series"] if s["type"] == "line"]
    assert len(lines) == 3 and all(pt[1] in order for s in lines for pt in s["data"][:2])
    assert r.options["tooltip"]


def test_pointwise_linear_single_row_split_is_all_zero():
    h = Host()
    h.dataset.splits["one"] = (np.array([[1.0, 2.0, 3.0]]), np.array([1.0]), None)
    r = h.run_pointwise_linear_fi(dataset="one")
    np.testing.assert_array_equal(r.value["Importance"], [0.0, 0.0, 0.0])


class FakeChart:
    class S:
        def __init__(self, type, x_value=None, data=None):
            self.type, self.x_value, self.data = type, x_value, data

    def __init__(self, series):
        self.series = series


def test_stem_readdressing_uses_the_latest_bar_series(monkeypatch):
    import vistrel
    made = {}

    def fake(**kw):
        made["chart"] = FakeChart([FakeChart.S("bar", x_value=["p", "q", "r"]),
                                   FakeChart.S("line", data=[[7, 2.9], [8, 2]])])
        made["chart"].set_title = lambda t: made.setdefault("title", t)
        made["chart"].set_tooltip = lambda precision: made.setdefault("precision", precision)
        made["chart"].render = lambda: {"ok": True}
        return made["chart"]

    monkeypatch.setattr(vistrel, "barstemplot", fake)
    out = LocalLinearFeatureImportance._visualize_pointwise_linear_fi(
        feature_names=["a", "b", "c"], feature_values=[1, 2, 3], target=1, prediction=0.5,
        scores=np.array([2.0, -3.0, 0.5]), coefs=[1, 2, 3])
    assert out == {"ok": True} and made["title"] == "Predicted: 0.5000 | Actual: 1.0000" and made["precision"] == 4
    assert made["chart"].series[1].data == [[7, "r"], [8, "r"]]

    def stem_first(**kw):
        return FakeChart([FakeChart.S("line", data=[[0, 0], [1, 0]])])

    monkeypatch.setattr(vistrel, "barstemplot", stem_first)
    with pytest.raises(ValueError, match="before any bar"):
        LocalLinearFeatureImportance._visualize_pointwise_linear_fi(["a"], [1], 1, 0.5, np.array([1.0]), [1])


class Planted:
    name = "planted"
    feature_names = ["a", "b", "c"]
    feature_types = ["numerical"] * 3
    n_features = 3

    def __init__(self):
        rng = np.random.default_rng(1)
        self.X = self.train_x = rng.uniform(-1, 1, size=(1500, 3))
        self.y = 3 * self.X[:, 0] + 2 * self.X[:, 1] * self.X[:, 2] + rng.normal(scale=0.1, size=1500)

    def get_X_y_data(self, dataset):
        return (self.X, self.y, None) if dataset == "train" else (self.X[:300], self.y[:300], None)


@pytest.fixture(scope="module")
def xgb_host():
    ds = Planted()
    model = KvXGBRegressor(max_depth=2, n_estimators=80, learning_rate=0.3, n_jobs=1).fit(ds.X, ds.y)
    return model.interpret(ds)


def test_real_model_pointwise_views_add_up_to_its_margin(xgb_host):
    h = xgb_host
    X = h.dataset.X[:300]
    margin = h.model.estimator.predict(X, output_margin=True)
    r = h.run_pointwise_fi(sample_index=7, centered=False)
    assert r.value["Importance"].sum() + h.model.tarsic_intercept_ == pytest.approx(margin[7], abs=1e-4)
    assert r.options["title"]["text"].startswith(f"Predicted: {margin[7]:0.4f}"[:14])
    centred = h.run_pointwise_fi(sample_index=7)
    mean_pred = margin.mean()
    assert centred.value["Importance"].sum() == pytest.approx(margin[7] - mean_pred, abs=1e-4)
    e = h.run_pointwise_ei(sample_index=7)
    assert e.value["Importance"].sum() + h.model.tarsic_intercept_ == pytest.approx(margin[7], abs=1e-4)
    fi = h.run_fi()
    assert list(fi.value["Name"]) == ["a", "b", "c"] and fi.options["yAxis"][0]["data"][-1] == "a"


def test_real_model_effects_match_predict_effect(xgb_host):
    h = xgb_host
    r = h.run_effects(features="a", grid_size=7)
    probe = np.zeros((7, 3))
    probe[:, 0] = r.value["Value"]
    np.testing.assert_allclose(r.value["Effect"], h.model.predict_effect(fidx=0, X=probe))
    pair = h.run_effects(features=("c", "b"), grid_size=4)
    gb, gc = pair.value["Value"]
    Z = np.zeros((1, 3))
    Z[0, 1], Z[0, 2] = gb[1], gc[0]
    assert pair.table.loc[gb[1], gc[0]] == pytest.approx(h.model.predict_effect(fidx=[1, 2], X=Z)[0])
    assert isinstance(pair.table, pd.DataFrame)


@pytest.mark.parametrize("kind", ["regressor", "classifier"])
def test_gam_pointwise_contributions_and_intercept_give_the_prediction(kind):
    from tarsic.models import KvGAMINetClassifier, KvGAMINetRegressor
    ds = Planted()
    y = ds.y if kind == "regressor" else (ds.y > 0).astype(float)
    cls = KvGAMINetRegressor if kind == "regressor" else KvGAMINetClassifier
    model = cls(feature_names=ds.feature_names, feature_types=ds.feature_types).fit(ds.X, y)
    host = model.interpret(ds)
    X = ds.X[:300]
    raw = model.decision_function(X) if kind == "classifier" else model.predict(X)
    for i in (0, 11):
        r = host.run_pointwise_fi(sample_index=i, centered=False)
        assert r.value["Importance"].sum() + model.tarsic_intercept_ == pytest.approx(raw[i], abs=1e-6)
        e = host.run_pointwise_ei(sample_index=i)
        assert np.sum(e.value["Importance"]) + model.tarsic_intercept_ == pytest.approx(raw[i], abs=1e-6)
    r = host.run_effects("a", grid_size=5)
    probe = np.zeros((5, 3))
    probe[:, 0] = r.value["Value"]
    np.testing.assert_allclose(r.value["Effect"], model.predict_effect(fidx=0, X=probe))


# a built-in model fitted on a table takes its columns as feature names, so the
# dataset's names reach its effects; fitted on an array, the refusal says which names it knows
@pytest.mark.parametrize("cls", ["KvElasticNet", "KvLogisticRegression", "KvGAMINetRegressor"])
def test_models_fitted_on_a_table_are_interpreted_by_its_names(mlflow_home, cls):
    import tarsic
    import tarsic.models

    rng = np.random.default_rng(0)
    frame = pd.DataFrame({"MedInc": rng.normal(size=300), "rooms": rng.normal(size=300)})
    target = 2 * frame["MedInc"] + rng.normal(size=300)
    frame["y"] = (target > 0).astype(int) if cls == "KvLogisticRegression" else target
    ds = tarsic.DataSet(name="names")
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_random_split(random_state=0)
    X, y, _ = ds.get_X_y_data("train")
    kwargs = {"max_iter": 20} if cls == "KvGAMINetRegressor" else {}
    model = getattr(tarsic.models, cls)(name="m", **kwargs).fit(pd.DataFrame(X, columns=ds.feature_names), y)
    assert model.feature_names_ == ["MedInc", "rooms"]
    r = tarsic.TestSuite(dataset=ds, model=model).interpret_effects(features="MedInc")
    assert r.table.shape[0] > 0
    bare = getattr(tarsic.models, cls)(name="m", **kwargs).fit(X, y)
    with pytest.raises(ValueError, match="'MedInc' is not an effect of the model, whose effects are 'X0', 'X1'; "
                                         "a model fitted on an array takes its names from feature_names"):
        tarsic.TestSuite(dataset=ds, model=bare).interpret_effects(features="MedInc")


@pytest.mark.parametrize("ftype", ["numerical", "categorical"])
def test_main_effect_charts_name_their_axes(ftype):
    chart = OverallEffects._visualize_main_effects("MedInc", ftype, [0.0, 1.0, 2.0], [0.5, -0.5, 1.0], 0.25)
    assert chart["xAxis"][0]["name"] == "MedInc" and chart["yAxis"][0]["name"] == "Effect"
    assert chart["title"]["text"] == "MedInc (25.0 %)"
