"""The insight panel's chart service: which suite analysis each chart asks for by model class,
how the importance charts are restyled and wired to their click event, what a click answers,
and the local charts; on a recording suite, and on a real model and suite end to end."""
import copy
import uuid

import pytest

import tarsic
from tarsic.dashboard.utils import explainability
from tarsic.dashboard.utils.explainability import Explainability
from tarsic.utils.results import ValidationResult
from vistrel.render.local_server import utils as events

TREE, LINEAR, RELU, MIX = "KvSplitTreeClassifier", "KvElasticNet", "KvReLUDNNRegressor", "KvExpertMixClassifier"


def bars(*names):
    return {"series": [{"data": [{"name": n, "value": i, "itemStyle": {}} for i, n in enumerate(names)],
                        "x_value": list(names)}],
            "grid": {"left": "3%", "top": "10%"}, "figsize": {"width": 1, "height": 1},
            "title": {"text": "T", "left": "center"}}


class Suite:
    """Records every request and answers with a result of that request's key; expert-mix
    answers hold one chart per expert, `missing` features have no effect chart."""

    def __init__(self, experts=None, missing=(), fail=None):
        self.calls, self.experts, self.missing, self.fail = [], experts, set(missing), fail

    def __getattr__(self, name):
        if not name.startswith(("explain_", "interpret_")):
            raise AttributeError(name)

        def request(**kwargs):
            self.calls.append((name, kwargs))
            if self.fail:
                raise self.fail
            feature = kwargs.get("features", kwargs.get("feature"))
            if feature in self.missing:
                return ValidationResult(key=name, options=None)
            if self.experts and name in ("interpret_fi", "interpret_effects", "interpret_pointwise_fi",
                                         "interpret_pointwise_ei"):
                return ValidationResult(key=name, model="m", inputs=dict(kwargs), data="d",
                                        value={str(i): f"value{i}" for i in range(self.experts)},
                                        table={str(i): f"table{i}" for i in range(self.experts)},
                                        options={str(i): dict(bars("a", "b"), expert=i) for i in range(self.experts)})
            return ValidationResult(key=name, model="m", data="d", inputs=dict(kwargs), options=bars("a", "b", "c"))

        return request


@pytest.fixture
def drawn(monkeypatch):
    """The HTML step of the chart package, recorded."""
    seen = []

    def plot(option, return_html=False, silent=False, standalone=None):
        seen.append((option, return_html, silent))
        return "<html of %s>" % option.get("link_id")

    monkeypatch.setattr(explainability.mc.render.utils, "vistrel_plot", plot)
    return seen


def click(result, name):
    return events.dispatch_event(result.options["event"]["event_id"], {"selected": name})


# ------------------------------------------------------------------ the overall importance and its click

@pytest.mark.parametrize("model_name, method, kwargs, asked, clicked", [
    ("", "explain_overall_fi", {}, ("explain_perm_importance", {"dataset": "train"}),
     ("explain_pdp", {"features": "b", "dataset": "train"})),
    (TREE, "explain_overall_fi", {}, ("explain_perm_importance", {"dataset": "train"}),
     ("explain_pdp", {"features": "b", "dataset": "train"})),
    ("", "interpret_overall_fi", {}, ("interpret_fi", {"dataset": "train"}),
     ("interpret_effects", {"features": "b", "dataset": "train"})),
    (LINEAR, "interpret_overall_fi", {}, ("interpret_fi", {"dataset": "train"}),
     ("interpret_effects", {"features": "b", "dataset": "train"})),
    # ReLU networks: importance from the model, clicks from the region profiles (keyword `feature`)
    (RELU, "interpret_overall_fi", {}, ("interpret_fi", {"dataset": "train"}),
     ("interpret_region_profile", {"feature": "b", "dataset": "train"})),
    (MIX, "interpret_overall_fi", {"model_idx": 2}, ("interpret_fi", {"dataset": "train"}),
     ("interpret_effects", {"features": "b", "dataset": "train"})),
])
def test_overall_importance_routes_and_its_click_draws_the_clicked_feature(drawn, model_name, method, kwargs,
                                                                           asked, clicked):
    suite = Suite(experts=3 if model_name == MIX else None)
    helper = Explainability(suite, model_name=model_name)
    result = getattr(helper, method)(link_id="frame-1", dataset="train", figsize=(640, 300), **kwargs)
    assert suite.calls == [asked]
    options = result.options
    assert options["series"][0]["data"][-1]["itemStyle"] == {"color": "#ff7f0e"}
    assert [d["itemStyle"] for d in options["series"][0]["data"][:-1]] == [{}] * (len(options["series"][0]["data"]) - 1)
    assert options["grid"] == {"left": "5%", "top": "10%"}
    assert options["figsize"] == {"width": 640, "height": 300}
    # only the inherent chart is drawn at a fixed size
    assert options.get("auto_size", "absent") == (False if method == "interpret_overall_fi" else "absent")
    event = options["event"]
    assert list(event) == ["type_", "event_id", "link_id", "task"]
    assert (event["type_"], event["link_id"], event["task"]) == ("click", "frame-1", "singleselect")
    assert float(event["event_id"]) > 0 and repr(float(event["event_id"])) == event["event_id"]
    shared = events._EVENTS[event["event_id"]]["py_input"]
    assert list(shared) == ["ts", "figsize", "link_id", "func"]
    assert shared["ts"] is suite and shared["figsize"] == (640, 300) and shared["link_id"] == "frame-1"
    assert events.get_resource(event["event_id"]) == {}

    # a model changed after the chart was made: the click still reads the helper's class name then
    assert click(result, "b") == "<html of frame-1>"
    assert suite.calls[-1] == clicked
    linked, return_html, silent = drawn[-1]
    assert (return_html, silent) == (True, True)
    assert linked["figsize"] == {"width": 640, "height": 300} and linked["auto_size"] is False
    assert linked["link_id"] == "frame-1"
    if model_name == MIX:
        assert linked["expert"] == 2
    assert events.get_resource(event["event_id"])["selected"] == "b"


def test_each_call_registers_its_own_event_and_returns_what_the_method_promises():
    suite = Suite()
    helper = Explainability(suite)
    first = helper.explain_overall_fi("frame")
    second = helper.explain_overall_fi("frame")
    ids = first.options["event"]["event_id"], second.options["event"]["event_id"]
    assert ids[0] != ids[1] and all(i in events._EVENTS for i in ids)
    assert events._EVENTS[ids[0]]["func"] is not events._EVENTS[ids[1]]["func"]
    # explain_overall_fi: a copy of the result; interpret_overall_fi: the result itself, edited
    suite = Keeping()
    helper = Explainability(suite)
    perm = helper.explain_overall_fi("frame")
    answer = suite.answers["explain_perm_importance"]
    assert perm is not answer and perm.options is answer.options and perm.inputs == answer.inputs
    assert helper.interpret_overall_fi("frame") is suite.answers["interpret_fi"]
    effect = helper.explain_gloabl_effect("a", None)
    assert effect is not suite.answers["explain_pdp"] and effect.options is suite.answers["explain_pdp"].options


class Keeping(Suite):
    """Keeps the last answer of each request."""

    def __init__(self, **kw):
        super().__init__(**kw)
        self.answers = {}

    def __getattr__(self, name):
        request = super().__getattr__(name)

        def answer(**kwargs):
            self.answers[name] = request(**kwargs)
            return self.answers[name]
        return answer


def test_a_split_tree_gets_its_whole_tree_unchanged_and_no_event():
    suite = Suite()
    before = dict(events._EVENTS)
    result = Explainability(suite, model_name="KvSplitTreeRegressor").interpret_overall_fi("frame", model_idx=1)
    assert suite.calls == [("interpret_global_tree", {})]
    assert result.options == bars("a", "b", "c") and events._EVENTS == before


def test_an_expert_result_holds_that_experts_entries_only():
    result = Explainability(Suite(experts=3), model_name=MIX).interpret_overall_fi("frame", dataset="test", model_idx=2)
    assert (result.key, result.model, result.inputs) == ("interpret_fi", "m", {"dataset": "test"})
    assert (result.value, result.table, result.options["expert"]) == ("value2", "table2", 2)
    assert (result.data, result.func) == (None, None)
    with pytest.raises(KeyError):
        Explainability(Suite(experts=2), model_name=MIX).interpret_overall_fi("frame", model_idx=2)


def test_a_feature_without_an_effect_chart(drawn):
    suite = Suite(missing={"b"})
    helper = Explainability(suite)
    result = helper.interpret_overall_fi("frame")
    assert click(result, "b") == "No llm for this feature" and drawn == []
    effect = helper.interpret_global_effect(chart_id="c", defalut_feature="b")
    assert effect.key == "interpret_effects" and effect.options is None


# ------------------------------------------------------------------ the effect charts

@pytest.mark.parametrize("model_name, asked", [
    ("", ("interpret_effects", {"features": "a", "dataset": "train"})),
    (RELU, ("interpret_region_profile", {"feature": "a", "dataset": "train"})),
    (MIX, ("interpret_effects", {"features": "a", "dataset": "train"})),
])
def test_inherent_effect_chart(model_name, asked):
    suite = Suite(experts=3 if model_name == MIX else None)
    effect = Explainability(suite, model_name=model_name).interpret_global_effect(
        chart_id=None, defalut_feature="a", dataset="train", model_idx=1, figsize=(300, 200))
    assert suite.calls == [asked]
    options = effect.options
    assert (options["auto_size"], options["link_id"], options["figsize"]) == (False, None, {"width": 300, "height": 200})
    assert "chart_id" not in options
    if model_name == MIX:
        assert options["expert"] == 1 and effect.value == "value1"


@pytest.mark.parametrize("chart_id", [None, "explain_effect1.5"])
def test_post_hoc_effect_chart(chart_id):
    suite = Suite()
    effect = Explainability(suite).explain_gloabl_effect(default_feature="a", chart_id=chart_id, dataset="train")
    assert suite.calls == [("explain_pdp", {"features": "a", "dataset": "train"})]
    options = effect.options
    assert (options["link_id"], options["chart_id"], options["auto_size"]) == (chart_id, chart_id, False)
    assert options["figsize"] == {"width": 400, "height": 400}


def test_a_failing_effect_computation_raises_its_own_error():
    with pytest.raises(KeyError, match="unknown feature"):
        Explainability(Suite(fail=KeyError("unknown feature"))).explain_gloabl_effect("a", None)


def test_in_a_kernel_the_muted_effect_call_still_raises_its_own_error(run_notebook):
    # inside a kernel an output widget would absorb the error and the method fail for want of a result
    outputs = run_notebook([
        "from IPython.display import HTML, display\n"
        "from tarsic.dashboard.utils.explainability import Explainability\n"
        "class Suite:\n"
        "    def explain_pdp(self, **kw):\n"
        "        raise LookupError('no feature zz')\n"
        "try:\n"
        "    Explainability(Suite()).explain_gloabl_effect('zz', None)\n"
        "except Exception as e:\n"
        "    display(HTML(type(e).__name__ + ': ' + str(e)))\n"])
    assert outputs == [["LookupError: no feature zz"]]


# ------------------------------------------------------------------ local charts

@pytest.mark.parametrize("model_name, method, asked, title", [
    ("", "explain_local_lime", ("explain_lime", {"dataset": "train", "sample_index": 7}), {"text": "LIME"}),
    (TREE, "explain_local_shap",
     ("explain_shap", {"dataset": "train", "sample_index": 7, "baseline_sample_size": 100}), {"text": "SHAP"}),
    (TREE, "interpret_pointwise_fi", ("interpret_local_tree", {"sample_index": 7, "dataset": "train"}),
     {"text": "T", "left": "center"}),
    (LINEAR, "interpret_pointwise_fi", ("interpret_pointwise_linear_fi", {"sample_index": 7, "dataset": "train"}),
     {"text": "T (FI)", "left": "center"}),
    ("KvLogisticRegression", "interpret_pointwise_fi",
     ("interpret_pointwise_linear_fi", {"sample_index": 7, "dataset": "train"}), {"text": "T (FI)", "left": "center"}),
    ("KvReLUDNNClassifier", "interpret_pointwise_fi",
     ("interpret_pointwise_linear_fi", {"sample_index": 7, "dataset": "train"}), {"text": "T (FI)", "left": "center"}),
    ("", "interpret_pointwise_fi", ("interpret_pointwise_fi", {"dataset": "train", "sample_index": 7}),
     {"text": "T (FI)", "left": "center"}),
    ("KvXGBRegressor", "interpret_pointwise_ei", ("interpret_pointwise_ei", {"dataset": "train", "sample_index": 7}),
     {"text": "T (EI)", "left": "center"}),
    (MIX, "interpret_pointwise_ei", ("interpret_pointwise_ei", {"dataset": "train", "sample_index": 7}),
     {"text": "T (EI)", "left": "center"}),
])
def test_local_charts(model_name, method, asked, title):
    suite = Suite(experts=3 if model_name == MIX else None)
    kwargs = {"model_idx": 1} if method.startswith("interpret") else {}
    result = getattr(Explainability(suite, model_name=model_name), method)(dataset="train", sample_idx=7,
                                                                          figsize=(600, 350), **kwargs)
    assert suite.calls == [asked]
    options = result.options
    assert options["title"] == title
    assert options["grid"]["left"] == "5%" and options["figsize"] == {"width": 600, "height": 350}
    assert result.key == asked[0]
    if model_name == MIX:
        # the chosen expert's chart alone; the values keep every expert
        assert options["expert"] == 1 and result.value == {str(i): f"value{i}" for i in range(3)}


@pytest.mark.parametrize("model_name", [TREE, "KvSplitTreeRegressor", LINEAR, "KvLogisticRegression", RELU,
                                        "KvReLUDNNClassifier"])
def test_no_pointwise_effect_importance_for_trees_linear_models_and_relu_networks(model_name):
    suite = Suite()
    assert Explainability(suite, model_name=model_name).interpret_pointwise_ei(model_idx=3) is None
    assert suite.calls == []


def test_a_chart_without_title_stays_without_one():
    class Untitled(Suite):
        def __getattr__(self, name):
            request = super().__getattr__(name)

            def answer(**kw):
                r = request(**kw)
                del r.options["title"]
                return r
            return answer

    assert "title" not in Explainability(Untitled()).interpret_pointwise_fi().options


@pytest.mark.parametrize("method, kwargs, name", [
    ("explain_local_lime", {"sample_idx": True}, "sample_idx"),
    ("explain_local_shap", {"sample_idx": None}, "sample_idx"),
    ("interpret_pointwise_fi", {"figsize": [400, 400]}, "figsize"),
    ("interpret_pointwise_ei", {"model_idx": 1.0}, "model_idx"),
    ("interpret_pointwise_ei", {"model_idx": False}, "model_idx"),
    ("explain_local_lime", {"dataset": None}, "dataset"),
    ("interpret_overall_fi", {"link_id": None}, "link_id"),
    ("explain_overall_fi", {"link_id": "x", "figsize": [400, 400]}, "figsize"),
    ("interpret_global_effect", {"chart_id": 3, "defalut_feature": "a"}, "chart_id"),
    ("explain_gloabl_effect", {"default_feature": None, "chart_id": None}, "default_feature"),
])
def test_argument_types_are_checked_before_the_suite_is_asked(method, kwargs, name):
    suite = Suite()
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        getattr(Explainability(suite, model_name=MIX), method)(**kwargs)
    assert suite.calls == []


# ------------------------------------------------------------------ a real model and suite

@pytest.fixture(scope="module")
def credit_suite():
    from tarsic.models import KvXGBClassifier
    demo = tarsic.DataSet()
    demo.load("SimuCredit")
    ds = tarsic.DataSet(name="credit-" + uuid.uuid4().hex[:6])
    ds.load_dataframe(demo.data.iloc[:1200].reset_index(drop=True))
    ds.set_target("Approved")
    ds.set_task_type("Classification")
    ds.set_random_split(random_state=0)
    X, y, _ = ds.get_X_y_data(dataset="train")
    model = KvXGBClassifier(max_depth=2, n_estimators=10, n_jobs=1).fit(X, y)
    return tarsic.TestSuite(dataset=ds, model=model, name=None), model


@pytest.mark.parametrize("method", ["explain_overall_fi", "interpret_overall_fi"])
def test_real_importance_click_draws_the_clicked_features_effect(credit_suite, drawn, method):
    ts, model = credit_suite
    helper = Explainability(ts, model_name=model.__class__.__name__)
    result = getattr(helper, method)(link_id="frame-real", figsize=(500, 320))
    names = result.options["series"][0]["x_value"]
    assert sorted(names) == sorted(ts.get_dataset().feature_names)
    assert click(result, "Utilization") == "<html of frame-real>"
    # the linked chart is the effect of the clicked feature, at the importance chart's size
    reference = (ts.explain_pdp(features="Utilization") if method == "explain_overall_fi"
                 else ts.interpret_effects(features="Utilization"))
    linked = drawn[-1][0]
    assert linked["series"] == reference.options["series"]
    assert linked["figsize"] == {"width": 500, "height": 320}
    # a name that is no feature reaches the suite, which refuses it
    with pytest.raises(Exception) as refused:
        click(result, "</script>")
    assert "</script>" in str(refused.value) or "feature" in str(refused.value).lower()
    assert events.get_resource(result.options["event"]["event_id"])["selected"] == "</script>"


def test_real_local_charts(credit_suite):
    ts, model = credit_suite
    helper = Explainability(ts, model_name=model.__class__.__name__)
    lime = helper.explain_local_lime(sample_idx=3, figsize=(500, 300))
    fi = helper.interpret_pointwise_fi(sample_idx=3)
    reference = ts.interpret_pointwise_fi(sample_index=3)
    assert lime.options["title"] == {"text": "LIME"} and lime.inputs["sample_index"] == 3
    assert fi.options["title"]["text"] == reference.options["title"]["text"] + " (FI)"
    assert fi.options["series"] == reference.options["series"]
    assert copy.deepcopy(fi).table.equals(reference.table)


@pytest.fixture(scope="module")
def encoded_suite(encoded_dataset):
    """A model on a table whose region the dataset encoded itself (codes 0, 1, 2: east, north, south)."""
    import numpy as np
    import pandas as pd
    from tarsic.models import KvXGBClassifier
    rng = np.random.default_rng(1)
    table = pd.DataFrame({"income": rng.gamma(2.0, 20.0, 300), "region": rng.choice(["north", "south", "east"], 300)})
    table["default"] = (rng.random(300) < 0.2 + 0.3 * (table["region"] == "south")).astype(int)
    ds = encoded_dataset(table, "default", "region", test_ratio=0.3)
    X, y, _ = ds.get_X_y_data("train")
    model = KvXGBClassifier(n_estimators=10, max_depth=2, n_jobs=1, name="xgb").fit(X, y)
    return tarsic.TestSuite(dataset=ds, model=model, name="enc"), ds


@pytest.mark.parametrize("method", ["explain_local_lime", "explain_local_shap", "interpret_pointwise_fi"])
def test_a_samples_category_is_labelled_by_its_name(encoded_suite, method):
    ts, ds = encoded_suite
    X, _, _ = ds.get_X_y_data("test")
    helper = Explainability(ts, model_name="KvXGBClassifier")
    for sample in (0, 1, 2):
        options = getattr(helper, method)(dataset="test", sample_idx=sample, figsize=(300, 200)).options
        labels = {d["name"]: d["label"]["formatter"] for s in options["series"] for d in s["data"]
                  if isinstance(d, dict) and "label" in d}
        code = int(X[sample, list(ds.feature_names).index("region")])
        assert labels["region"] == ["east", "north", "south"][code]
