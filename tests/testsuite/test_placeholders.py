"""The test and interpreter classes whose documentation the suite borrows exist with their signatures."""
import importlib
import inspect

import pytest

from tarsic.testsuite.base import TestBase as Base
from tarsic.testsuite.studio_test_suite import StudioTestSuite

TESTS = [
    ("explain.hstatistic", "HStatistics", "explain_hstatistic"),
    ("explain.pdp", "PDPExplainer", "explain_pdp"),
    ("explain.ale", "ALEExplainer", "explain_ale"),
    ("diagnose.accuracy", "AccuracyTable", "diagnose_accuracy_table"),
    ("diagnose.segment_accuracy", "SegmentAccuracy", "diagnose_segment_accuracy"),
    ("diagnose.slicing_overfit", "SlicingOverfit", "diagnose_slicing_overfit"),
    ("diagnose.slicing_reliability", "SlicingReliability", "diagnose_slicing_reliability"),
    ("diagnose.segment_robustness", "SegmentRobustness", "diagnose_segment_robustness"),
    ("diagnose.robustness", "RobustnessTest", "diagnose_robustness"),
    ("diagnose.reliability", "ReliabilityTest", "diagnose_reliability"),
    ("diagnose.resilience", "ResilienceTest", "diagnose_resilience"),
    ("compare.accuracy", "CompareAccuracyTable", "compare_accuracy_table"),
    ("compare.slicing_overfit", "CompareSlicingOverfit", "compare_slicing_overfit"),
    ("compare.slicing_reliability", "CompareSlicingReliability", "compare_slicing_reliability"),
    ("compare.segment_fairness", "CompareSegmentFairness", "compare_segment_fairness"),
    ("compare.robustness", "CompareRobustness", "compare_robustness"),
    ("compare.fairness", "CompareFairness", "compare_fairness"),
]


def cls_of(module, name):
    return getattr(importlib.import_module("tarsic.testsuite." + module), name)


@pytest.mark.parametrize("module, name, request_name", TESTS)
def test_test_class_matches_its_request(module, name, request_name):
    cls = cls_of(module, name)
    front = inspect.signature(getattr(StudioTestSuite, request_name))
    run = inspect.signature(cls.run)
    assert list(run.parameters) == list(front.parameters)
    assert [p.default for p in run.parameters.values()] == [p.default for p in front.parameters.values()]
    assert cls.run.__doc__
    test = cls("ds", "m")
    assert isinstance(test, Base) and test.key == request_name and (test.dataset, test.model) == ("ds", "m")


@pytest.mark.parametrize(
    "module, name, methods",
    [
        ("interpret.linear_fit.base", "InterpretLinearFit", ["run_coef"]),
        ("interpret.orbisel.base", "InterpretReLUDNN",
         ["run_region_summary", "run_llm_pc", "run_region_profile", "run_llm_violin"]),
        ("interpret.split_tree", "InterpretSplitTree", ["run_global_tree", "run_local_tree"]),
        ("interpret.expert_mix", "InterpretExpertMixFANOVA",
         ["run_local_expert_mix_weights", "run_effects_expert_mix_average", "run_cluster_analysis"]),
    ],
)
def test_interpreters_offer_their_methods(module, name, methods):
    cls = cls_of(module, name)
    for method in methods:
        assert getattr(cls, method).__doc__
    assert not (cls.__doc__ or "").endswith("(not available yet).")
