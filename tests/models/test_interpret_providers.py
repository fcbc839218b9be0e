"""A model's interpret() reaches the suite's interpreter whatever the user imported, loading
the suite only when asked, and says so where that layer is not installed."""
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from tarsic.models import KvElasticNet, KvGAMINetRegressor, KvXGBRegressor

FANOVA = "tarsic.testsuite.interpret.fanova.base"
ENSEMBLE = "tarsic.testsuite.interpret.fanova.tree_ensemble"
LINEAR = "tarsic.testsuite.interpret.linear_fit.base"

# model, its keywords, the interpreter it answers with, the modules that interpreter needs
CASES = [
    ("KvXGBRegressor", {"n_estimators": 5}, FANOVA, "InterpretFANOVA", [ENSEMBLE, FANOVA]),
    ("KvGAMINetRegressor", {"interact_num": 0}, FANOVA, "InterpretFANOVA", [FANOVA]),
    ("KvElasticNet", {"alpha": 0.01}, LINEAR, "InterpretLinearFit", [LINEAR]),
]


@pytest.mark.parametrize("model, kw, module, interpreter", [c[:4] for c in CASES])
def test_interpret_with_the_models_alone_imported(model, kw, module, interpreter, mlflow_home):
    code = textwrap.dedent(f"""
        import sys
        import numpy as np, pandas as pd
        from tarsic.models import {model}
        from tarsic.data.studio_data_set import StudioDataSet
        # the suite's modules load the tracking library: the models' import must not pay for it
        assert not [m for m in sys.modules if m.startswith(("tarsic.testsuite", "tarsic.dashboard"))]
        rng = np.random.RandomState(0)
        df = pd.DataFrame({{"a": rng.normal(size=200), "b": rng.normal(size=200)}})
        df["y"] = df.a - df.b + rng.normal(scale=0.1, size=200)
        ds = StudioDataSet(name="alone")
        ds.load_dataframe(df)
        ds.set_target("y")
        ds.set_task_type("Regression")
        ds.set_random_split(test_ratio=0.25, random_state=0)
        X, y, _ = ds.get_X_y_data(dataset="train")
        model = {model}(**{kw!r}).fit(X, y)
        assert "tarsic.testsuite" not in sys.modules
        got = model.interpret(ds)
        assert (type(got).__module__, type(got).__name__) == ("{module}", "{interpreter}"), type(got)
        assert got.model is model and got.dataset is ds
    """)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr[-3000:]


def test_importing_the_package_loads_nothing_heavy():
    code = "import sys, tarsic\nprint(sorted(m for m in sys.modules if m.split('.')[0] in ('tarsic', 'numpy', 'pandas', 'mlflow')))"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.strip() == str(["tarsic", "tarsic._toolkit"])


@pytest.fixture
def xy():
    rng = np.random.RandomState(0)
    X = rng.normal(size=(200, 2))
    return X, X[:, 0] - X[:, 1]


class Data:
    def __init__(self, X):
        self.train_x = X
        self.feature_names = ["a", "b"]
        self.feature_types = ["numerical"] * 2


MODELS = {"KvXGBRegressor": KvXGBRegressor, "KvGAMINetRegressor": KvGAMINetRegressor, "KvElasticNet": KvElasticNet}


@pytest.mark.parametrize("model, kw, module, interpreter, needs", CASES)
def test_interpret_without_the_interpreter_is_not_implemented(model, kw, module, interpreter, needs, xy,
                                                              monkeypatch):
    X, y = xy
    fitted = MODELS[model](**kw).fit(X, y)
    for name in needs:
        monkeypatch.setitem(sys.modules, name, None)   # as an installation without it
    with pytest.raises(NotImplementedError, match=f"needs? {interpreter}, which is not available"):
        fitted.interpret(Data(X))
    assert fitted.predict(X).shape == (200,)


class _Failing:
    """A finder under which the interpreter's module fails on a module of its own."""

    def __init__(self, module):
        self.module = module

    def find_spec(self, name, path=None, target=None):
        if name == self.module:
            raise ModuleNotFoundError("No module named 'somedep'", name="somedep")
        return None


@pytest.mark.parametrize("model, kw, module, interpreter, needs", CASES)
def test_a_module_the_interpreter_needs_is_not_taken_for_a_missing_interpreter(model, kw, module, interpreter,
                                                                               needs, xy, monkeypatch):
    # the user is shown the module truly missing, not told the interpreter is not installed
    X, y = xy
    fitted = MODELS[model](**kw).fit(X, y)
    monkeypatch.delitem(sys.modules, needs[0], raising=False)
    monkeypatch.setattr(sys, "meta_path", [_Failing(needs[0]), *sys.meta_path])
    with pytest.raises(ModuleNotFoundError, match="somedep"):
        fitted.interpret(Data(X))
