"""The toolkit's mechanisms, seen from Python through classes made with it."""
import copy
import gc
import inspect
import pickle
import weakref

import numpy as np
import pytest
import traitlets
from sklearn.base import BaseEstimator, RegressorMixin, clone

# the probe is built into the development tree; against an installed package,
# which does not carry it, conftest.py builds it for these tests
from tarsic import _probe
from tarsic.utils.helper import add_docs


class TestClassOnScikitLearnBase:
    def test_is_a_real_estimator(self):
        est = _probe.ProbeEstimator(alpha=2.0, name="x")
        assert isinstance(est, BaseEstimator) and isinstance(est, RegressorMixin)
        assert type(est).__module__ == "tarsic._probe"
        assert type(est).__qualname__ == "ProbeEstimator"
        assert est.get_params() == {"alpha": 2.0, "name": "x", "columns": None}

    def test_set_params_clone_pickle_deepcopy(self):
        est = _probe.ProbeEstimator(alpha=3, columns=["a"])
        est.set_params(name="renamed")
        for other in (clone(est), pickle.loads(pickle.dumps(est)), copy.deepcopy(est)):
            assert type(other) is _probe.ProbeEstimator
            assert other.get_params() == est.get_params()
            assert other is not est
        # parameters are kept unconverted, as scikit-learn's clone checks
        assert est.alpha == 3 and type(est.alpha) is int

    def test_methods_run_and_score(self):
        X = np.arange(6, dtype=float).reshape(3, 2)
        est = _probe.ProbeEstimator(alpha=2.0).fit(X, X[:, 0])
        assert est.n_features_in_ == 2
        np.testing.assert_array_equal(est.predict(X), 2.0 * X[:, 0])
        assert est.score(X, 2.0 * X[:, 0]) == pytest.approx(1.0)

    def test_typed_constructor_arguments(self):
        with pytest.raises(TypeError, match=r"Argument 'name' has incorrect type \(expected str, got int\)"):
            _probe.ProbeEstimator(name=3)
        with pytest.raises(TypeError, match="expected list, got tuple"):
            _probe.ProbeEstimator(columns=("a",))
        with pytest.raises(TypeError, match=r"^Argument 'alpha' has incorrect type \(expected float, got str\)$"):
            _probe.ProbeEstimator(alpha="1")
        # float conversions are reported before the exact-type tests
        with pytest.raises(TypeError, match="Argument 'alpha'"):
            _probe.ProbeEstimator(name=3, alpha="1")


class TestSignatures:
    def test_signature_defaults_annotations(self):
        sig = inspect.signature(_probe.describe)
        assert str(sig) == (
            "(name: str, count: int = 2, scale: float = 1.0, pair: tuple = (1, 2), "
            "tags: 'Optional[List[str]]' = None, *, flag=False) -> 'dict'"
        )
        assert _probe.describe.__defaults__ == (2, 1.0, (1, 2), None)
        assert _probe.describe.__kwdefaults__ == {"flag": False}
        assert _probe.describe.__annotations__["tags"] == "Optional[List[str]]"
        assert _probe.describe.__name__ == "describe"
        assert _probe.describe.__qualname__ == "describe"

    def test_constructor_and_bound_method_signatures(self):
        assert list(inspect.signature(_probe.ProbeEstimator).parameters) == ["alpha", "name", "columns"]
        est = _probe.ProbeEstimator()
        assert list(inspect.signature(est.fit).parameters) == ["X", "y"]
        assert _probe.ProbeEstimator.fit.__qualname__ == "ProbeEstimator.fit"
        assert "fit(self, X, y=None)" in pydoc_text(_probe.ProbeEstimator)

    @pytest.mark.parametrize(
        "call, message",
        [
            (lambda: _probe.describe(), "describe() missing 1 required positional argument: 'name'"),
            (lambda: _probe.collect(), "collect() missing 1 required positional argument: 'first'"),
            (lambda: _probe.describe("a", name="b"), "describe() got multiple values for argument 'name'"),
            (lambda: _probe.describe("a", bogus=1), "describe() got an unexpected keyword argument 'bogus'"),
            (lambda: _probe.describe("a", 1, 1.0, (1,), None, True), "describe() takes from 1 to 5 positional arguments but 6 were given"),
            (lambda: _probe.describe("a", flag=1, count=True), "Argument 'count' has incorrect type (expected int, got bool)"),
            (lambda: _probe.describe("a", count=np.int64(3)), "Argument 'count' has incorrect type (expected int, got numpy.int64)"),
            (lambda: _probe.describe("a", pair=[1, 2]), "Argument 'pair' has incorrect type (expected tuple, got list)"),
            (lambda: _probe.describe(None), "Argument 'name' has incorrect type (expected str, got NoneType)"),
        ],
    )
    def test_python_rules_and_typed_messages(self, call, message):
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == message

    def test_inputs_are_recorded_unconverted_sorted_with_defaults(self):
        got = _probe.describe("n", scale=2, flag=True)
        assert list(got) == ["count", "flag", "name", "pair", "scale", "tags"]
        assert got["scale"] == 2 and type(got["scale"]) is int
        inputs, kwargs = _probe.collect(1, 2, 3, z=4, a=5)
        assert inputs == {"a": 5, "first": 1, "rest": (2, 3), "z": 4}
        assert list(inputs) == ["a", "first", "rest", "z"]
        assert kwargs == {"first": 1, "z": 4, "a": 5}


class TestBorrowedDocs:
    def test_add_docs_keeps_signature_and_call(self):
        def run(self, dataset: str = "test", n: int = 3):
            return (self, dataset, n)

        forward = add_docs("Documented elsewhere.")(run)
        assert forward.__doc__ == "Documented elsewhere."
        assert str(inspect.signature(forward)) == str(inspect.signature(run))
        assert forward.__annotations__ == run.__annotations__
        assert forward("me", n=5) == ("me", "test", 5)
        forward.__doc__ = "replaced"
        assert forward.__doc__ == "replaced"

    def test_borrowed_doc_on_compiled_function(self):
        forward = add_docs(_probe.describe.__doc__)(_probe.collect)
        assert forward.__doc__ == "Return the recorded inputs of the call."
        assert inspect.signature(forward) == inspect.signature(_probe.collect)


class TestTraitlets:
    def test_traits_in_declaration_order(self):
        cls = _probe.ProbeWidget
        declared = [k for k, v in vars(cls).items() if isinstance(v, traitlets.TraitType) and v.metadata.get("sync")]
        assert declared == ["zeta", "alpha", "mid"]
        assert cls.alpha.name == "alpha"  # the metaclass named the traits
        w = cls()
        seen = []
        w.observe(lambda change: seen.append(change["new"]), "alpha")
        w.bump(by=4)
        assert w.alpha == 5 and seen == [5]
        assert set(w.trait_names(sync=True)) == {"zeta", "alpha", "mid"}


    def test_vuetify_template_widget(self):
        import ipyvuetify
        import ipywidgets

        w = _probe.ProbeTemplate(label="press me")
        assert isinstance(w, ipyvuetify.VuetifyTemplate) and isinstance(w, ipywidgets.DOMWidget)
        state = w.get_state()
        assert state["label"] == "press me" and "press" in state["template"]
        # a front-end event reaches the C++ handler through the widget's own dispatch
        w._handle_event(None, {"event": "press", "data": None}, None)
        assert w.presses == 1
        assert _probe.ProbeTemplate.__module__ == "tarsic._probe"


class TestCallbacks:
    def test_closure_cycle_is_collected(self):
        class Owner:
            pass

        owner = Owner()
        owner.events = []
        owner.handler = _probe.make_handler(owner)  # owner -> handler -> owner
        owner.handler("click")
        assert owner.events == ["click"]
        ref = weakref.ref(owner)
        del owner
        gc.collect()
        assert ref() is None


def pydoc_text(obj):
    import pydoc

    return pydoc.render_doc(obj, renderer=pydoc.plaintext)


@pytest.mark.parametrize("kind, error, message", [("key", KeyError, "^'missing'$"), ("type", TypeError, "^wrong type$"),
                                                  ("value", ValueError, "^bad value$")])
def test_core_errors_map_to_python(kind, error, message):
    with pytest.raises(error, match=message):
        _probe.fail(kind)


class TestAnnotations:
    def test_return_annotations_and_text_annotations_resolve(self):
        import typing

        from tarsic.data.schema import Feature
        from tarsic.data.studio_data_set import StudioDataSet
        from tarsic.models.base import ModelBase
        from tarsic.testsuite.studio_test_suite import StudioTestSuite

        assert Feature.to_dict.__annotations__["return"] is dict
        hints = typing.get_type_hints(StudioTestSuite.__init__)
        assert hints["dataset"] is StudioDataSet and hints["model"] is ModelBase
        assert hints["models"] == typing.List[ModelBase]


# the library pools' controller is the package's alone here: releasing it after the
# interpreter finalised aborted the process at exit whenever the budget was below the cores
EXIT_AFTER_A_LIMITED_CALL = """
import threadpoolctl


class Controller:
    lib_controllers = []


threadpoolctl.ThreadpoolController = Controller
import numpy as np, pandas as pd, tarsic
ds = tarsic.DataSet(name="exit-check")
ds.load_dataframe(pd.DataFrame({"a": np.arange(20.0), "y": np.arange(20.0) % 2}))
print("done")
"""


@pytest.mark.parametrize("threads", ["1", "2"])
def test_a_process_with_a_thread_budget_below_the_cores_exits_cleanly(tmp_path, threads):
    import os
    import subprocess
    import sys

    import tarsic

    here = str(os.path.dirname(os.path.dirname(os.path.abspath(tarsic.__file__))))  # this tree's package
    env = dict(os.environ, TARSIC_NUM_THREADS=threads, MLFLOW_HOME=str(tmp_path / "store"),
               PYTHONPATH=os.pathsep.join([here] + [p for p in [os.environ.get("PYTHONPATH")] if p]))
    done = subprocess.run([sys.executable, "-c", EXIT_AFTER_A_LIMITED_CALL], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0 and done.stdout.strip() == "done", done.stderr[-2000:]


class _SeesTheCollector:
    """An input whose conversion notes the collector's thresholds inside the call."""

    def __init__(self, fail=False):
        self.seen, self.fail = None, fail

    def __array__(self, dtype=None, copy=None):
        self.seen = gc.get_threshold()
        if self.fail:
            raise RuntimeError("conversion refused")
        return np.ones((3, 2))


@pytest.mark.skipif(__import__("sys").version_info >= (3, 14), reason="the incremental collector is left as it is")
@pytest.mark.parametrize("fail", [False, True])
def test_a_call_holds_the_older_generations_and_gives_them_back(fail):
    before = gc.get_threshold()
    seen = _SeesTheCollector(fail)
    est = _probe.ProbeEstimator(alpha=2.0)
    if fail:
        with pytest.raises(RuntimeError, match="conversion refused"):
            est.fit(seen)
    else:
        est.fit(seen)
    assert seen.seen[0] == before[0] and seen.seen[1] > 10 ** 6   # the young generation is still collected
    assert gc.get_threshold() == before


def test_a_call_leaves_a_collector_the_user_turned_off_alone():
    before = gc.get_threshold()
    gc.disable()
    try:
        seen = _SeesTheCollector()
        _probe.ProbeEstimator(alpha=2.0).fit(seen)
        assert seen.seen == before and not gc.isenabled()
    finally:
        gc.enable()
