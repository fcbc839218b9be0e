"""The four engines: routing to test classes, fresh argument copies, interpreter choice."""
import importlib
import inspect

import pytest

from tarsic.exceptions import ModelNotSupported
from tarsic.testsuite.compare.base import Comparer
from tarsic.testsuite.diagnose.base import Diagnoser
from tarsic.testsuite.explain.base import Explainer
from tarsic.testsuite.interpret.base import Interpreter
from tarsic.testsuite.studio_test_suite import StudioTestSuite
from tarsic.utils.helper import hash_list_dict


class RecordingTest:
    """Stands in for a test class; records how it is built and run."""

    runs = []

    def __init__(self, dataset, model):
        self.dataset, self.model = dataset, model

    def run(self, **kwargs):
        RecordingTest.runs.append((self, kwargs))
        return ("ran", kwargs)


@pytest.fixture
def route(monkeypatch):
    """Replace the test class of one route by a recorder."""
    RecordingTest.runs = []

    def swap(module, cls):
        monkeypatch.setattr(importlib.import_module("tarsic.testsuite." + module), cls, RecordingTest)
        return RecordingTest

    return swap


@pytest.mark.parametrize(
    "engine, method, module, cls",
    [
        (Explainer, "explain_pdp", "explain.pdp", "PDPExplainer"),
        (Diagnoser, "diagnose_fairness", "diagnose.fairness", "FairnessTest"),
        (Diagnoser, "diagnose_segment_robustness", "diagnose.segment_robustness", "SegmentRobustness"),
        (Comparer, "compare_robustness", "compare.robustness", "CompareRobustness"),
    ],
)
def test_engine_builds_a_new_test_per_request(route, engine, method, module, cls):
    route(module, cls)
    e = engine("ds", ["m1", "m2"] if engine is Comparer else "m")
    required = {"features": "x"} if method == "explain_pdp" else {}
    if method == "diagnose_fairness":
        required = {"group_config": hash_list_dict({"g": [1, 2]})}
    first, second = getattr(e, method)(**required), getattr(e, method)(**required)
    (t1, kw1), (t2, kw2) = RecordingTest.runs
    assert t1 is not t2 and (t1.dataset, t1.model) == ("ds", e.models if engine is Comparer else "m")
    assert first == ("ran", kw1) and kw1 == kw2
    params = [p for p in inspect.signature(getattr(StudioTestSuite, method)).parameters if p != "self"]
    assert list(kw1) == params


def test_engine_methods_take_keywords_only():
    with pytest.raises(TypeError):
        Diagnoser("ds", "m").diagnose_accuracy_table("train")


def test_tests_get_fresh_mutable_copies(route):
    route("diagnose.segment_fairness", "SegmentFairness")
    caller = {"Protected": {"feature": "sex", "value": [1]}}
    hashed = hash_list_dict(caller)
    Diagnoser("ds", "m").diagnose_segment_fairness(group_config=hashed, features=hash_list_dict(("a", "b")))
    _, kwargs = RecordingTest.runs[0]
    config = kwargs["group_config"]
    assert type(config) is dict and type(config["Protected"]["value"]) is list
    config["Threshold"] = 0.5
    config["Protected"]["value"].append(2)
    assert caller == {"Protected": {"feature": "sex", "value": [1]}}
    assert kwargs["features"] == ("a", "b")


def test_residual_explain_spreads_the_boosting_settings(route):
    route("diagnose.residual_explain", "ResidualExplain")
    Diagnoser("ds", "m").diagnose_residual_explain(dataset="train", n_estimators=5, max_depth=3,
                                                   xgb_kwargs=hash_list_dict({"learning_rate": 0.3}))
    assert RecordingTest.runs[0][1] == {"dataset": "train", "n_estimators": 5, "max_depth": 3,
                                        "learning_rate": 0.3}


@pytest.mark.parametrize("cutoff, sent", [(None, {}), (30, {"proba_cutoff": 30})])
def test_rethreshold_leaves_a_missing_cutoff_to_the_test(route, cutoff, sent):
    route("diagnose.rethreshold_for_parity", "RethresholdForParity")
    Diagnoser("ds", "m").diagnose_rethreshold_for_parity(group_config={}, proba_cutoff=cutoff)
    kwargs = RecordingTest.runs[0][1]
    assert {k: v for k, v in kwargs.items() if k == "proba_cutoff"} == sent


# every routed request: (engine, request, test module, test class, required arguments)
ROUTES = [
    (Explainer, "explain_perm_importance", "explain.perm_importance", "PermImportanceExplainer", {}),
    (Explainer, "explain_hstatistic", "explain.hstatistic", "HStatistics", {}),
    (Explainer, "explain_pdp", "explain.pdp", "PDPExplainer", {"features": "x"}),
    (Explainer, "explain_ale", "explain.ale", "ALEExplainer", {"features": "x"}),
    (Explainer, "explain_lime", "explain.lime", "LIMEExplainer", {}),
    (Explainer, "explain_shap", "explain.shap", "SHAPExplainer", {}),
    (Diagnoser, "diagnose_accuracy_table", "diagnose.accuracy", "AccuracyTable", {}),
    (Diagnoser, "diagnose_residual_analysis", "diagnose.residual", "ResidualAnalysis", {}),
    (Diagnoser, "diagnose_residual_explain", "diagnose.residual_explain", "ResidualExplain", {}),
    (Diagnoser, "diagnose_residual_groups", "diagnose.residual_groups", "ResidualGroupsTest", {}),
    (Diagnoser, "diagnose_segment_accuracy", "diagnose.segment_accuracy", "SegmentAccuracy", {}),
    (Diagnoser, "diagnose_slicing_overfit", "diagnose.slicing_overfit", "SlicingOverfit", {}),
    (Diagnoser, "diagnose_slicing_reliability", "diagnose.slicing_reliability", "SlicingReliability", {}),
    (Diagnoser, "diagnose_segment_robustness", "diagnose.segment_robustness", "SegmentRobustness", {}),
    (Diagnoser, "diagnose_segment_fairness", "diagnose.segment_fairness", "SegmentFairness", {"group_config": {}}),
    (Diagnoser, "diagnose_robustness", "diagnose.robustness", "RobustnessTest", {}),
    (Diagnoser, "diagnose_reliability", "diagnose.reliability", "ReliabilityTest", {}),
    (Diagnoser, "diagnose_resilience", "diagnose.resilience", "ResilienceTest", {}),
    (Diagnoser, "diagnose_fairness", "diagnose.fairness", "FairnessTest", {"group_config": {}}),
    (Diagnoser, "diagnose_rethreshold_for_parity", "diagnose.rethreshold_for_parity", "RethresholdForParity",
     {"group_config": {}}),
    (Diagnoser, "diagnose_rebin_for_parity", "diagnose.rebin_for_parity", "RebinForParity", {"group_config": {}}),
    (Comparer, "compare_accuracy_table", "compare.accuracy", "CompareAccuracyTable", {}),
    (Comparer, "compare_segment_accuracy", "compare.segment_accuracy", "CompareSegmentAccuracy", {"features": "x"}),
    (Comparer, "compare_slicing_overfit", "compare.slicing_overfit", "CompareSlicingOverfit", {"features": "x"}),
    (Comparer, "compare_slicing_reliability", "compare.slicing_reliability", "CompareSlicingReliability",
     {"features": "x"}),
    (Comparer, "compare_segment_robustness", "compare.segment_robustness", "CompareSegmentRobustness",
     {"features": "x"}),
    (Comparer, "compare_segment_fairness", "compare.segment_fairness", "CompareSegmentFairness",
     {"group_config": {}, "features": "x"}),
    (Comparer, "compare_robustness", "compare.robustness", "CompareRobustness", {}),
    (Comparer, "compare_reliability", "compare.reliability", "CompareReliability", {}),
    (Comparer, "compare_resilience", "compare.resilience", "CompareResilience", {}),
    (Comparer, "compare_fairness", "compare.fairness", "CompareFairness", {"group_config": {}}),
]


@pytest.mark.parametrize("engine, method, module, cls, args", ROUTES, ids=[r[1] for r in ROUTES])
def test_every_request_reaches_its_test_class(route, engine, method, module, cls, args):
    route(module, cls)
    e = engine("ds", ["m1"] if engine is Comparer else "m")
    assert getattr(e, method)(**args)[0] == "ran"
    assert len(RecordingTest.runs) == 1 and {k: RecordingTest.runs[0][1][k] for k in args} == args


def test_errors_of_the_test_pass_unchanged(route, monkeypatch):
    class Failing(RecordingTest):
        def run(self, **kwargs):
            raise KeyError("no such split")

    monkeypatch.setattr(importlib.import_module("tarsic.testsuite.diagnose.robustness"), "RobustnessTest", Failing)
    with pytest.raises(KeyError, match="no such split"):
        Diagnoser("ds", "m").diagnose_robustness()


# ---------------------------------------------------------------- interpreter

class Host:
    made = 0

    def __init__(self, *args, **kwargs):
        Host.made += 1
        self.args, self.kwargs = args, kwargs

    def run_effects(self, **kwargs):
        return ("effects", kwargs)

    def get_main_effects(self):
        return ["a", "b"]


def model_named(name, interpret=None):
    attrs = {} if interpret is None else {"interpret": interpret}
    return type(name, (), attrs)()


@pytest.fixture
def hosts(monkeypatch):
    Host.made = 0
    for module, cls in [("interpret.expert_mix", "InterpretExpertMixFANOVA"),
                        ("interpret.split_tree", "InterpretSplitTree"),
                        ("interpret.orbisel.base", "InterpretReLUDNN")]:
        monkeypatch.setattr(importlib.import_module("tarsic.testsuite." + module), cls,
                            type(cls, (Host,), {}))
    return Host


@pytest.mark.parametrize(
    "model_class, host_class, by_keyword",
    [
        ("KvExpertMixRegressor", "InterpretExpertMixFANOVA", False),
        ("KvExpertMixClassifier", "InterpretExpertMixFANOVA", False),
        ("KvSplitTreeClassifier", "InterpretSplitTree", False),
        ("KvReLUDNNRegressor", "InterpretReLUDNN", True),
    ],
)
def test_interpreter_chooses_the_host_by_model_kind(hosts, model_class, host_class, by_keyword):
    model = model_named(model_class)
    engine = Interpreter("ds", model)
    host = engine._get_host()
    assert type(host).__name__ == host_class
    assert (host.kwargs == {"model": model, "dataset": "ds"}) if by_keyword else (host.args == ("ds", model))


def test_interpreter_uses_the_models_own_interpreter_once(hosts):
    seen = []

    def interpret(self, dataset):
        seen.append(dataset)
        return Host()

    engine = Interpreter("ds", model_named("KvXGBRegressor", interpret))
    assert engine.get_main_effects() == ["a", "b"]
    assert engine.interpret_effects(features=hash_list_dict(["x", "y"]), dataset="test", grid_size=200) == \
        ("effects", {"features": ["x", "y"], "dataset": "test", "grid_size": 200})
    assert seen == ["ds"] and Host.made == 1


def test_interpreter_refuses_models_it_cannot_serve(hosts):
    with pytest.raises(ModelNotSupported, match="Model Plain does not support inherent interpretation."):
        Interpreter("ds", model_named("Plain")).interpret_ei(dataset="test")
    engine = Interpreter("ds", model_named("KvSplitTreeRegressor"))
    with pytest.raises(ModelNotSupported, match="interpret_coef is not supported for model KvSplitTreeRegressor."):
        engine.interpret_coef(features=None)


def test_interpreter_construction_is_cheap():
    def interpret(self, dataset):
        raise AssertionError("no interpretation before the first request")

    Interpreter("ds", model_named("Lazy", interpret))
