"""The suite's construction, gates and request forwarding, with recording engines."""
import inspect
import re

import mlflow
import numpy as np
import pandas as pd
import pytest
import tarsic

from tarsic.exceptions import ComparisonNotEnable, EmptyDataset, EmptyModel
from tarsic.testsuite import studio_test_suite as sts
from tarsic.testsuite.studio_test_suite import StudioTestSuite

EMPTY_DATASET = ("Dataset cannot be empty. Set the dataset using set_dataset or load registered "
                 "dataset using load_dataset.")
EMPTY_MODEL = "Model cannot be empty. Set the model using set_model or load registered model using load_model."
NO_COMPARE = "Please enable model comparison by running the compare_models function."

# ---------------------------------------------------------------- the request table: each method's engine and parameters
# method: (engine, required arguments, every parameter with its default in order, hashed parameters)
G = {"group_config": {"g": 1}}
REQUESTS = {
    "explain_perm_importance": ("explainer", {}, dict(dataset="test", sample_size=5000, n_repeats=10,
                                                      random_state=0), ()),
    "explain_hstatistic": ("explainer", {}, dict(features=None, dataset="test", sample_size=5000,
                                                 percentiles=(0, 1), grid_resolution=10, response_method="auto",
                                                 random_state=0), ()),
    "explain_pdp": ("explainer", {"features": "x"}, dict(features="x", dataset="test", sample_size=5000,
                                                         percentiles=(0, 1), grid_resolution=20,
                                                         response_method="auto", random_state=0), ()),
    "explain_ale": ("explainer", {"features": "x"}, dict(features="x", dataset="test", sample_size=5000,
                                                         grid_resolution=20, response_method="auto",
                                                         random_state=0), ()),
    "explain_lime": ("explainer", {}, dict(dataset="test", sample_index=0, centered=True, random_state=0), ()),
    "explain_shap": ("explainer", {}, dict(dataset="test", sample_index=0, baseline_dataset="train",
                                           baseline_sample_index=None, baseline_sample_size=500,
                                           random_state=0, shap_kwargs={}), ()),
    "diagnose_accuracy_table": ("diagnoser", {}, dict(train_dataset="train", test_dataset="test",
                                                      metric=None), ()),
    "diagnose_residual_analysis": ("diagnoser", {}, dict(features=None, use_prediction=False, dataset="test",
                                                         sample_size=2000, random_state=0), ()),
    "diagnose_residual_explain": ("diagnoser", {}, dict(dataset="test", n_estimators=100, max_depth=2,
                                                        xgb_kwargs={}), ("xgb_kwargs",)),
    "diagnose_residual_groups": ("diagnoser", {}, dict(
        dataset="test", response_type="abs_residual", metric=None, n_clusters=10, cluster_method="pam",
        sample_size=2000, rf_n_estimators=100, rf_max_depth=5, random_state=0, n_repeats=10,
        perturb_features=None, perturb_method="normal", noise_level=0.1, alpha=0.1), ()),
    "diagnose_segment_accuracy": ("diagnoser", {}, dict(features=None, dataset="test", metric=None,
                                                        method="uniform", bins=10, n_estimators=1000,
                                                        threshold=None), ("features", "bins")),
    "diagnose_slicing_overfit": ("diagnoser", {}, dict(features=None, train_dataset="train", test_dataset="test",
                                                       metric=None, method="uniform", bins=10, n_estimators=1000,
                                                       threshold=None), ("features", "bins")),
    "diagnose_slicing_reliability": ("diagnoser", {}, dict(
        features=None, train_dataset="test", test_dataset="test", test_size=0.5, method="uniform", bins=10,
        n_estimators=1000, threshold=None, metric="width", alpha=0.1, max_depth=5, random_state=0),
        ("features", "bins")),
    "diagnose_segment_robustness": ("diagnoser", {}, dict(
        features=None, dataset="test", method="uniform", bins=10, metric=None, n_estimators=1000, threshold=None,
        n_repeats=10, perturb_features=None, perturb_method="normal", noise_levels=0.1, random_state=0),
        ("features", "bins", "perturb_features", "noise_levels")),
    "diagnose_segment_fairness": ("diagnoser", G, dict(
        group_config={"g": 1}, features=None, favorable_label=1, dataset="test", metric=None, method="uniform",
        bins=10, n_estimators=1000, threshold=None), ("features", "group_config")),
    "diagnose_robustness": ("diagnoser", {}, dict(
        dataset="test", threshold=0.1, metric=None, n_repeats=10, perturb_features=None, perturb_method="normal",
        noise_levels=0.1, random_state=0), ("perturb_features", "noise_levels")),
    "diagnose_reliability": ("diagnoser", {}, dict(train_dataset="test", test_dataset="test", test_size=0.5,
                                                   alpha=0.1, max_depth=5, width_threshold=0.1,
                                                   random_state=0), ()),
    "diagnose_resilience": ("diagnoser", {}, dict(dataset="test", method="worst-sample", metric=None,
                                                  alphas=None, n_clusters=10, random_state=0), ()),
    "diagnose_fairness": ("diagnoser", G, dict(group_config={"g": 1}, favorable_label=1, dataset="test",
                                               metric=None, threshold=None), ("group_config",)),
    "diagnose_rethreshold_for_parity": ("diagnoser", G, dict(
        group_config={"g": 1}, favorable_label=1, dataset="test", metric=None, performance_metric=None,
        proba_cutoff=None), ("group_config", "proba_cutoff")),
    "diagnose_rebin_for_parity": ("diagnoser", G, dict(
        group_config={"g": 1}, favorable_label=1, dataset="test", metric=None, performance_metric=None,
        binning_features=None, binning_method="uniform", bins=10), ("group_config", "bins")),
    "compare_accuracy_table": ("comparer", {}, dict(train_dataset="train", test_dataset="test", metric=None),
                               ("metric",)),
    "compare_segment_accuracy": ("comparer", {"features": "x"}, dict(
        features="x", dataset="test", metric=None, method="uniform", bins=10, n_estimators=1000,
        threshold=None), ("bins",)),
    "compare_slicing_overfit": ("comparer", {"features": "x"}, dict(
        features="x", train_dataset="train", test_dataset="test", metric=None, method="uniform", bins=10,
        n_estimators=1000, threshold=None), ("bins",)),
    "compare_slicing_reliability": ("comparer", {"features": "x"}, dict(
        features="x", train_dataset="test", test_dataset="test", test_size=0.5, method="uniform", bins=10,
        n_estimators=1000, threshold=None, metric="width", alpha=0.1, max_depth=5, random_state=0), ("bins",)),
    "compare_segment_robustness": ("comparer", {"features": "x"}, dict(
        features="x", dataset="test", metric=None, method="uniform", bins=10, n_estimators=1000, threshold=None,
        n_repeats=10, perturb_features=None, perturb_method="normal", noise_levels=0.1, random_state=0),
        ("bins", "perturb_features", "noise_levels")),
    "compare_segment_fairness": ("comparer", {"group_config": {"g": 1}, "features": "x"}, dict(
        group_config={"g": 1}, features="x", favorable_label=1, dataset="test", metric=None, method="uniform",
        bins=10, n_estimators=1000, threshold=None), ("group_config", "bins")),
    "compare_robustness": ("comparer", {}, dict(dataset="test", metric=None, n_repeats=10, perturb_features=None,
                                                perturb_method="normal", noise_levels=0.1, random_state=0),
                           ("perturb_features", "noise_levels")),
    "compare_reliability": ("comparer", {}, dict(train_dataset="test", test_dataset="test", test_size=0.5,
                                                 alpha=0.1, max_depth=5, random_state=0), ()),
    "compare_resilience": ("comparer", {}, dict(dataset="test", method="worst-sample", metric=None, alphas=None,
                                                n_clusters=10, random_state=0), ()),
    "compare_fairness": ("comparer", G, dict(group_config={"g": 1}, favorable_label=1, dataset="test",
                                             metric=None, threshold=None), ("group_config",)),
    "get_main_effects": ("interpreter", {}, {}, ()),
    "get_interactions": ("interpreter", {}, {}, ()),
    "interpret_effects": ("interpreter", {"features": "x"}, dict(features="x", dataset="test", grid_size=200),
                          ("features",)),
    "interpret_ei": ("interpreter", {}, dict(dataset="test"), ()),
    "interpret_pointwise_ei": ("interpreter", {}, dict(dataset="test", sample_index=0), ()),
    "interpret_coef": ("interpreter", {}, dict(features=None), ("features",)),
    "interpret_fi": ("interpreter", {}, dict(dataset="test"), ()),
    "interpret_pointwise_fi": ("interpreter", {}, dict(dataset="test", sample_index=0, centered=True), ()),
    "interpret_pointwise_linear_fi": ("interpreter", {}, dict(dataset="test", sample_index=0, centered=True), ()),
    "interpret_region_summary": ("interpreter", {}, dict(dataset="test"), ()),
    "interpret_llm_pc": ("interpreter", {}, dict(dataset="test"), ()),
    "interpret_region_profile": ("interpreter", {}, dict(feature=None, dataset="test"), ()),
    "interpret_llm_violin": ("interpreter", {}, dict(feature=None, dataset="test"), ()),
    "interpret_global_tree": ("interpreter", {}, {}, ()),
    "interpret_local_tree": ("interpreter", {}, dict(dataset="test", sample_index=0), ()),
    "interpret_local_expert_mix_weights": ("interpreter", {}, dict(dataset="test", sample_index=0), ()),
    "interpret_effects_expert_mix_average": ("interpreter", {"features": ["a", "b"]}, dict(
        features=["a", "b"], dataset="test", grid_size=100, sample_size=5000, random_state=0), ()),
    "interpret_expert_mix_cluster_analysis": ("interpreter", {}, dict(dataset="test"), ()),
}


class Recorder:
    """An engine that records every request it receives."""

    built = []

    def __init__(self, dataset, model):
        self.dataset, self.model, self.calls = dataset, model, []
        Recorder.built.append(self)

    def __getattr__(self, name):
        def method(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            return ("result", name)
        return method


class Hashed:
    def __init__(self, value):
        self.value = value

    def __eq__(self, other):
        return isinstance(other, Hashed) and self.value == other.value

    def __repr__(self):
        return "Hashed(%r)" % (self.value,)


@pytest.fixture
def recording(monkeypatch):
    Recorder.built = []
    for name in ("Explainer", "Diagnoser", "Interpreter", "Comparer"):
        monkeypatch.setattr(sts, name, type(name, (Recorder,), {}))
    monkeypatch.setattr(sts, "hash_list_dict", Hashed)
    return Recorder


@pytest.fixture
def full_suite(recording):
    return StudioTestSuite(dataset="ds", model="m", models=["m1", "m2"], name="recording")


def engine_of(suite, field):
    return getattr(suite, "_StudioTestSuite__" + field)


@pytest.mark.parametrize("method", sorted(REQUESTS))
def test_request_sends_exactly_its_keywords(full_suite, method):
    field, required, params, hashed = REQUESTS[method]
    out = getattr(full_suite, method)(**required)
    assert out == ("result", method)
    (name, args, kwargs), = engine_of(full_suite, field).calls
    assert (name, args) == (method, ())
    assert kwargs == {k: Hashed(v) if k in hashed else v for k, v in params.items()}
    # the parameters stand in the documented order, the one keyword callers may pass by position
    names = [p for p in inspect.signature(getattr(StudioTestSuite, method)).parameters if p != "self"]
    assert [n for n in names if n != "xgb_kwargs"] == [n for n in params if n != "xgb_kwargs"]


DOCS = dict(
    explain_perm_importance="PermImportanceExplainer.run", explain_hstatistic="HStatistics.run",
    explain_pdp="PDPExplainer.run", explain_ale="ALEExplainer.run", explain_lime="LIMEExplainer.run",
    explain_shap="SHAPExplainer.run", diagnose_accuracy_table="AccuracyTable.run",
    diagnose_residual_analysis="ResidualAnalysis.run", diagnose_residual_explain="ResidualExplain.run",
    diagnose_residual_groups="ResidualGroupsTest.run", diagnose_segment_accuracy="SegmentAccuracy.run",
    diagnose_slicing_overfit="SlicingOverfit.run", diagnose_slicing_reliability="SlicingReliability.run",
    diagnose_segment_robustness="SegmentRobustness.run", diagnose_segment_fairness="SegmentFairness.run",
    diagnose_robustness="RobustnessTest.run", diagnose_reliability="ReliabilityTest.run",
    diagnose_resilience="ResilienceTest.run", diagnose_fairness="FairnessTest.run",
    diagnose_rethreshold_for_parity="RethresholdForParity.run", diagnose_rebin_for_parity="RebinForParity.run",
    compare_accuracy_table="CompareAccuracyTable.run", compare_segment_accuracy="CompareSegmentAccuracy.run",
    compare_slicing_overfit="CompareSlicingOverfit.run",
    compare_slicing_reliability="CompareSlicingReliability.run",
    compare_segment_robustness="CompareSegmentRobustness.run",
    compare_segment_fairness="CompareSegmentFairness.run", compare_robustness="CompareRobustness.run",
    compare_reliability="CompareReliability.run", compare_resilience="CompareResilience.run",
    compare_fairness="CompareFairness.run", get_main_effects="InterpretFANOVA.get_main_effects",
    get_interactions="InterpretFANOVA.get_interactions", interpret_effects="InterpretFANOVA.run_effects",
    interpret_ei="InterpretFANOVA.run_ei", interpret_pointwise_ei="InterpretFANOVA.run_pointwise_ei",
    interpret_coef="InterpretLinearFit.run_coef", interpret_fi="GlobalFeatureImportance.run_fi",
    interpret_pointwise_fi="LocalFeatureImportance.run_pointwise_fi",
    interpret_pointwise_linear_fi="LocalLinearFeatureImportance.run_pointwise_linear_fi",
    interpret_region_summary="InterpretReLUDNN.run_region_summary", interpret_llm_pc="InterpretReLUDNN.run_llm_pc",
    interpret_region_profile="InterpretReLUDNN.run_region_profile",
    interpret_llm_violin="InterpretReLUDNN.run_llm_violin", interpret_global_tree="InterpretSplitTree.run_global_tree",
    interpret_local_tree="InterpretSplitTree.run_local_tree",
    interpret_local_expert_mix_weights="InterpretExpertMixFANOVA.run_local_expert_mix_weights",
    interpret_effects_expert_mix_average="InterpretExpertMixFANOVA.run_effects_expert_mix_average",
    interpret_expert_mix_cluster_analysis="InterpretExpertMixFANOVA.run_cluster_analysis",
)


@pytest.mark.parametrize("method", sorted(REQUESTS))
def test_request_borrows_the_documentation_of_its_test(method):
    cls, attr = DOCS[method].split(".")
    doc = getattr(getattr(sts, cls), attr).__doc__
    assert doc and getattr(StudioTestSuite, method).__doc__ == doc


def test_documentation_of_a_request_names_its_test():
    assert StudioTestSuite.explain_perm_importance.__doc__ == sts.PermImportanceExplainer.run.__doc__
    assert StudioTestSuite.interpret_fi.__doc__ == sts.GlobalFeatureImportance.run_fi.__doc__


def test_constructor_carries_the_class_text():
    assert "compare_accuracy_table" in StudioTestSuite.__doc__
    assert StudioTestSuite.__init__.__doc__ == StudioTestSuite.__doc__
    for own in ("get_dataset", "set_dataset", "register", "load_registered_test", "export_report"):
        assert getattr(StudioTestSuite, own).__doc__


def test_class_body_order():
    names = [n for n in StudioTestSuite.__dict__ if callable(StudioTestSuite.__dict__[n])
             or isinstance(StudioTestSuite.__dict__[n], classmethod)]
    head = ["__init__", "_setup", "_validate", "get_dataset", "set_dataset", "get_model", "set_model"]
    assert names[:7] == head
    gate = names.index("_StudioTestSuite__check_compare")
    assert names[gate - 1] == "diagnose_rebin_for_parity" and names[gate + 1] == "compare_accuracy_table"
    assert names[-9:] == ["_init_mlflow", "list", "_register_test", "register", "delete_registed_test",
                          "load_registered_test", "list_registered_tests", "display_test_results",
                          "export_report"]
    assert len(names) == 66


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda ts: ts.diagnose_reliability(alpha=1), {"alpha": 1.0}),
        (lambda ts: ts.diagnose_robustness(threshold=1), {"threshold": 1.0}),
        (lambda ts: ts.diagnose_slicing_reliability(test_size=1, alpha=0), {"test_size": 1.0, "alpha": 0.0}),
        (lambda ts: ts.compare_reliability(test_size=np.float32(0.25)), {"test_size": 0.25}),
    ],
)
def test_float_parameters_arrive_as_floats(full_suite, call, expected):
    call(full_suite)
    engine = [e for e in Recorder.built if e.calls][-1]
    kwargs = engine.calls[-1][2]
    for k, v in expected.items():
        assert kwargs[k] == v and type(kwargs[k]) is float


def test_residual_explain_collects_extra_keywords_into_one(full_suite):
    full_suite.diagnose_residual_explain(learning_rate=0.3, subsample=0.5)
    _, _, kwargs = engine_of(full_suite, "diagnoser").calls[-1]
    assert kwargs == {"dataset": "test", "n_estimators": 100, "max_depth": 2,
                      "xgb_kwargs": Hashed({"learning_rate": 0.3, "subsample": 0.5})}
    assert list(kwargs["xgb_kwargs"].value) == ["learning_rate", "subsample"]
    with pytest.raises(TypeError):
        full_suite.diagnose_residual_explain("test", 100, 2, 5)


def test_positional_orders_of_the_segment_robustness_twins(full_suite):
    full_suite.compare_segment_robustness("x", "test", "MSE", "quantile")
    assert engine_of(full_suite, "comparer").calls[-1][2]["metric"] == "MSE"
    full_suite.diagnose_segment_robustness("x", "test", "quantile")
    assert engine_of(full_suite, "diagnoser").calls[-1][2]["method"] == "quantile"


@pytest.mark.parametrize(
    "method, kwargs, bad",
    [
        ("explain_lime", {"sample_index": True}, "sample_index"),
        ("explain_lime", {"sample_index": np.int64(1)}, "sample_index"),
        ("explain_perm_importance", {"sample_size": 5000.0}, "sample_size"),
        ("explain_hstatistic", {"percentiles": [0, 1]}, "percentiles"),
        ("explain_shap", {"baseline_sample_index": 1.5}, "baseline_sample_index"),
        ("diagnose_slicing_reliability", {"metric": None}, "metric"),
        ("compare_slicing_reliability", {"features": "x", "metric": None}, "metric"),
        ("compare_segment_accuracy", {"features": ("a", "b")}, "features"),
        ("diagnose_resilience", {"alphas": [0.1]}, "alphas"),
        ("compare_resilience", {"alphas": [0.1]}, "alphas"),
        ("diagnose_residual_analysis", {"features": 3}, "features"),
        ("diagnose_fairness", {"group_config": {}, "dataset": 1}, "dataset"),
        ("diagnose_segment_fairness", {"group_config": {}, "favorable_label": True}, "favorable_label"),
        ("interpret_ei", {"dataset": None}, "dataset"),
        ("interpret_region_profile", {"feature": 5}, "feature"),
        ("interpret_effects_expert_mix_average", {"features": "x", "sample_size": None}, "sample_size"),
        ("diagnose_reliability", {"alpha": "0.1"}, None),
        ("diagnose_residual_groups", {"alpha": None}, None),
    ],
)
def test_wrong_types_are_refused_before_the_gate(recording, method, kwargs, bad):
    empty = StudioTestSuite(name="typed")
    with pytest.raises(TypeError) as err:
        getattr(empty, method)(**kwargs)
    if bad:
        assert "'%s'" % bad in str(err.value)
    assert not any(e.calls for e in Recorder.built)


@pytest.mark.parametrize(
    "method, kwargs, named",
    [
        ("explain_pdp", {}, "missing 1 required positional argument: 'features'"),
        ("interpret_effects", {}, "missing 1 required positional argument: 'features'"),
        ("diagnose_fairness", {}, "missing 1 required positional argument: 'group_config'"),
        ("compare_robustness", {"threshold": 0.1}, "unexpected keyword argument 'threshold'"),
        ("compare_reliability", {"width_threshold": 0.1}, "unexpected keyword argument 'width_threshold'"),
        ("diagnose_accuracy_table", {"extra": 1}, "unexpected keyword argument 'extra'"),
    ],
)
def test_binding_errors(recording, method, kwargs, named):
    with pytest.raises(TypeError, match=named):
        getattr(StudioTestSuite(name="binding"), method)(**kwargs)


@pytest.mark.parametrize(
    "call, order",
    [
        # group_config stands first among the parameters but is listed after features
        (lambda ts: ts.diagnose_segment_fairness({"g": 1}, features="x"), ["x", {"g": 1}]),
        (lambda ts: ts.diagnose_segment_robustness(), [None, 10, None, 0.1]),
        (lambda ts: ts.compare_segment_fairness({"g": 1}, "x"), [{"g": 1}, 10]),
    ],
)
def test_hashing_follows_the_listed_order(full_suite, monkeypatch, call, order):
    seen = []

    def hashing(value):
        seen.append(value)
        return Hashed(value)

    monkeypatch.setattr(sts, "hash_list_dict", hashing)
    call(full_suite)
    assert seen == order


def test_untested_parameters_pass_unchanged(full_suite):
    full_suite.explain_lime(centered="yes")
    assert engine_of(full_suite, "explainer").calls[-1][2]["centered"] == "yes"
    full_suite.diagnose_segment_fairness({"g": 1}, bins={"x": [0, 1]})
    assert engine_of(full_suite, "diagnoser").calls[-1][2]["bins"] == {"x": [0, 1]}
    full_suite.get_interactions()
    with pytest.raises(TypeError):
        full_suite.get_interactions(1)


# ---------------------------------------------------------------- gates and engines

def gate_cases():
    return [
        ("explain_perm_importance", {}),
        ("diagnose_accuracy_table", {}),
        ("get_main_effects", {}),
        ("interpret_coef", {}),
        ("compare_accuracy_table", {}),
    ]


@pytest.mark.parametrize(
    "inputs, expected",
    [
        (dict(), {"single": (EmptyDataset, EMPTY_DATASET), "compare": (ComparisonNotEnable, NO_COMPARE)}),
        (dict(dataset="ds", model="m"), {"single": None, "compare": (ComparisonNotEnable, NO_COMPARE)}),
        (dict(dataset="ds", models=["a", "b"]), {"single": (EmptyModel, EMPTY_MODEL), "compare": None}),
        (dict(model="m", models=["a"]), {"single": (EmptyDataset, EMPTY_DATASET),
                                         "compare": (ComparisonNotEnable, NO_COMPARE)}),
        (dict(dataset="ds", model="m", models=["a"]), {"single": None, "compare": None}),
    ],
)
def test_gates_follow_what_the_suite_holds(recording, inputs, expected):
    ts = StudioTestSuite(name="gates", **inputs)
    for method, kwargs in gate_cases():
        outcome = expected["compare" if method.startswith("compare") else "single"]
        if outcome is None:
            assert getattr(ts, method)(**kwargs) == ("result", method)
        else:
            exc, message = outcome
            with pytest.raises(exc) as err:
                getattr(ts, method)(**kwargs)
            assert str(err.value) == message


def test_set_dataset_none_stops_comparisons_on_the_old_dataset(recording):
    ts = StudioTestSuite(dataset="ds", model="m", models=["a", "b"], name="stale")
    assert ts.compare_accuracy_table() == ("result", "compare_accuracy_table")
    ts.set_dataset(None)
    assert ts.get_dataset() is None
    with pytest.raises(ComparisonNotEnable, match="^Please enable model comparison by running the compare_models function.$"):
        ts.compare_accuracy_table()
    with pytest.raises(EmptyDataset, match="^Dataset cannot be empty. Set the dataset using set_dataset or load registered dataset using load_dataset.$"):
        ts.explain_lime()


def test_set_model_builds_new_engines_on_the_new_model(recording):
    ts = StudioTestSuite(dataset="ds", model="m1", models=["a"], name="rebuild")
    old = [engine_of(ts, f) for f in ("explainer", "diagnoser", "interpreter", "comparer")]
    ts.set_model("m2")
    new = [engine_of(ts, f) for f in ("explainer", "diagnoser", "interpreter", "comparer")]
    assert all(a is not b for a, b in zip(old, new))
    assert [e.model for e in new[:3]] == ["m2"] * 3 and new[3].model == ["a"]


def test_failing_engine_restores_the_previous_state(recording, monkeypatch):
    ts = StudioTestSuite(dataset="ds", model="m1", name="restore")
    before = [engine_of(ts, f) for f in ("explainer", "diagnoser", "interpreter")]

    class Broken(Recorder):
        def __init__(self, dataset, model):
            raise RuntimeError("cannot interpret " + model)

    monkeypatch.setattr(sts, "Interpreter", Broken)
    with pytest.raises(RuntimeError, match="cannot interpret m2"):
        ts.set_model("m2")
    assert ts.get_model() == "m1"
    assert [engine_of(ts, f) for f in ("explainer", "diagnoser", "interpreter")] == before


def test_engines_are_built_with_positional_inputs(recording):
    ts = StudioTestSuite(dataset="ds", model="m", models=["a"], name="positional")
    comparer = engine_of(ts, "comparer")
    assert (comparer.dataset, comparer.model) == ("ds", ["a"])
    assert ts.get_model() == "m"


# ---------------------------------------------------------------- construction and tracking

@pytest.mark.parametrize("kwargs, bad", [({"models": ("a",)}, "models"), ({"name": 5}, "name"),
                                         ({"dataset": pd.DataFrame({"a": [1.0]})}, "dataset"),
                                         ({"dataset": np.zeros((2, 2))}, "dataset")])
def test_constructor_type_errors_touch_no_store(recording, kwargs, bad):
    StudioTestSuite(name="probe")  # points the tracking library at the test store
    before = {e.name for e in mlflow.search_experiments()}
    with pytest.raises(TypeError, match="'%s'" % bad):
        StudioTestSuite(**kwargs)
    assert {e.name for e in mlflow.search_experiments()} == before


def test_name_none_generates_an_experiment_name(recording):
    a, b = StudioTestSuite(name=None), StudioTestSuite(name=None)
    assert a.name is None
    assert re.fullmatch(r"testsuite-[0-9a-f]{8}", a.experiment_name)
    assert a.experiment_name != b.experiment_name


def test_experiment_is_created_once_and_listed(recording):
    first = StudioTestSuite(name="tracked-suite")
    exp = mlflow.get_experiment(first.experiment_id)
    assert exp.tags["type"] == sts.TARSIC_TEST_TAG and "register_purpose" in exp.tags
    again = StudioTestSuite(name="tracked-suite")
    assert again.experiment_id == first.experiment_id
    listed = StudioTestSuite.list()
    assert list(listed.columns) == ["Name", "Creation Time"]
    assert "tracked-suite" in set(listed["Name"])
    # experiments of other kinds are not test suites
    mlflow.create_experiment("not-a-suite")
    assert "not-a-suite" not in set(StudioTestSuite.list()["Name"])


def test_a_deleted_experiment_is_not_restored(recording):
    ts = StudioTestSuite(name="deleted-suite")
    mlflow.delete_experiment(ts.experiment_id)
    with pytest.raises(mlflow.exceptions.MlflowException):
        StudioTestSuite(name="deleted-suite")
    assert "deleted-suite" not in set(StudioTestSuite.list()["Name"])


def test_package_root_offers_the_suite():
    import tarsic

    assert tarsic.TestSuite is StudioTestSuite
    from tarsic import TestSuite

    assert TestSuite is StudioTestSuite


@pytest.mark.parametrize("labels, held", [([0, 1, 2], "3 distinct values: [0, 1, 2]"),
                                          ([0.0, 0.5, 1.0], "3 distinct values: [0.0, 0.5, 1.0]")])
def test_a_classification_suite_refuses_a_target_of_more_than_two_classes(recording, labels, held):
    # its AUC and Brier score would be computed as if the target were binary
    rng = np.random.RandomState(0)
    ds = tarsic.DataSet(name="multi")
    ds.load_dataframe(pd.DataFrame({"x": rng.normal(size=30), "y": np.resize(labels, 30)}))
    ds.set_task_type("Classification")
    with pytest.raises(ValueError, match=r"^Classification supports binary targets with labels 0 and 1 only; "
                                         r"the dataset's target holds ") as err:
        StudioTestSuite(dataset=ds, model="m", name="multi")
    assert held in str(err.value)
    ds.load_dataframe(pd.DataFrame({"x": rng.normal(size=30), "y": np.resize([0, 1], 30)}))
    ds.set_task_type("Classification")
    assert StudioTestSuite(dataset=ds, model="m", name="binary").get_dataset() is ds
