"""The tracking store as every registry uses it: a failed replacement loses
nothing, a cleared store is usable again in the same process, one name rule."""
import mlflow
import numpy as np
import pandas as pd
import pytest

from tarsic.data.base import DataSetBase
from tarsic.testsuite.studio_test_suite import StudioTestSuite
from tarsic.utils.mlflow import clear_mlflow_home
from tarsic.utils.results import ValidationResult


def frame(n=40, shift=0.0):
    rng = np.random.default_rng(3)
    return pd.DataFrame({"x": rng.normal(size=n) + shift, "y": rng.integers(0, 2, n)})


def dataset(name="credit", data=None):
    d = DataSetBase(name=name)
    d._init_mlflow_settings()
    d.load_dataframe(frame() if data is None else data)
    return d


def test_failed_reregistration_keeps_the_earlier_version(mlflow_home, monkeypatch):
    first = dataset()
    first.register()
    second = dataset(data=frame(shift=5.0))

    def broken(self, run_id, local_path, artifact_path=None):
        raise OSError("disk full")

    with monkeypatch.context() as patch:
        patch.setattr(type(second.mlflow_client), "log_artifact", broken)
        with pytest.raises(OSError, match="disk full"):
            second.register(override=True)

    assert second.list_registered_data()["Name"].tolist() == ["credit"]
    back = dataset(name="reader")
    back.load_registered_data("credit")
    pd.testing.assert_frame_equal(back.raw_data, first.raw_data)


def test_reregistration_replaces_the_record(mlflow_home):
    dataset().register()
    newer = dataset(data=frame(shift=5.0))
    newer.register(override=True)
    assert len(newer.list_registered_data()) == 1
    back = dataset(name="reader")
    back.load_registered_data("credit")
    pd.testing.assert_frame_equal(back.raw_data, newer.raw_data)


def test_store_is_usable_after_clearing_it(mlflow_home):
    dataset(name="before").register()
    ts = StudioTestSuite(name="suite-a")
    result = ValidationResult(key="k", data="d", model="m", inputs={}, value={}, table={}, options={})
    ts.register(name="r1", test_result=result)
    clear_mlflow_home()

    d = dataset(name="after")
    d.register()
    assert d.list_registered_data()["Name"].tolist() == ["after"]
    again = StudioTestSuite(name="suite-a")
    assert again.list_registered_tests().empty
    again.register(name="r2", test_result=result)
    assert again.list_registered_tests()["Name"].tolist() == ["r2"]


class _Engine:
    disposed = False

    def dispose(self):
        self.disposed = True


# the tracking library has kept its engines under either name over its releases
@pytest.mark.parametrize("store_module", ["tracking", "model_registry"])
@pytest.mark.parametrize("engine_map", ["_engine_map", "_db_uri_sql_alchemy_engine_map"])
def test_clearing_the_store_forgets_its_engine(mlflow_home, monkeypatch, store_module, engine_map):
    import importlib

    from tarsic.utils.mlflow import get_mlflow_home

    store_class = importlib.import_module(f"mlflow.store.{store_module}.sqlalchemy_store").SqlAlchemyStore
    address = f"sqlite:///{get_mlflow_home()}/tarsic.db"
    engine, other = _Engine(), _Engine()
    engines = {address: engine, "sqlite:///elsewhere.db": other}
    monkeypatch.setattr(store_class, engine_map, engines, raising=False)
    clear_mlflow_home()
    assert address not in engines and engine.disposed
    assert not other.disposed and "sqlite:///elsewhere.db" in engines


def test_empty_suite_name_is_refused(mlflow_home):
    with pytest.raises(ValueError, match="^Invalid name ''"):
        StudioTestSuite(name="")


def test_first_use_of_a_store_prints_no_migrations(tmp_path):
    import os
    import subprocess
    import sys

    env = dict(os.environ, MLFLOW_HOME=str(tmp_path / "fresh"))
    code = ("from tarsic import TestSuite, DataSet\n"
            "TestSuite(name='quiet')\n"
            "d = DataSet(name='q'); d._init_mlflow_settings()\n")
    run = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    assert "Running upgrade" not in run.stderr and "alembic" not in run.stderr, run.stderr


# ---------------------------------------------------------------- killed writers

KILL_CHILD = """
import os, sys
import numpy as np, pandas as pd
import tarsic.utils.mlflow as store
from tarsic.data.base import DataSetBase
from tarsic.models import KvXGBRegressor
from tarsic.models.studio_model_zoo import StudioModelZoo
from tarsic.testsuite.studio_test_suite import StudioTestSuite
from tarsic.utils.results import ValidationResult

what, point, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
seen = []
def checkpoint(name):
    if name == point:
        seen.append(name)
        if len(seen) == count:
            os._exit(17)
rng = np.random.default_rng(int(sys.argv[4]))
table = pd.DataFrame({"x": rng.normal(size=60), "y": rng.normal(size=60)})
d = DataSetBase(name="credit"); d._init_mlflow_settings(); d.load_dataframe(table)
d.set_target("y"); d.set_random_split(test_ratio=0.3, random_state=0)
if sys.argv[5] == "kill":
    store._store_checkpoint = checkpoint
if what == "dataset":
    d.register(override=True)
elif what == "model":
    zoo = StudioModelZoo(d, name="zoo")
    zoo.add_model(KvXGBRegressor(n_estimators=3, max_depth=2), name="xgb")
    zoo.train("xgb")
    zoo.register("xgb", register_name="reg")
else:
    ts = StudioTestSuite(name="suite")
    ts.register(name="r", test_result=ValidationResult(key="k", data="d", model="m", inputs={"seed": sys.argv[4]},
                                                        value={}, table={}, options={}))
"""


def child(home, what, point, count, seed, mode):
    import os
    import subprocess
    import sys

    env = dict(os.environ, MLFLOW_HOME=str(home))
    return subprocess.run([sys.executable, "-c", KILL_CHILD, what, point, str(count), str(seed), mode],
                          env=env, capture_output=True, text=True, timeout=300)


def register_in_process(what, seed):
    """What the child does, in this process and without a fault."""
    from tarsic.models import KvXGBRegressor
    from tarsic.models.studio_model_zoo import StudioModelZoo

    rng = np.random.default_rng(seed)
    d = dataset(data=pd.DataFrame({"x": rng.normal(size=60), "y": rng.normal(size=60)}))
    d.set_target("y")
    d.set_random_split(test_ratio=0.3, random_state=0)
    if what == "dataset":
        d.register(override=True)
    elif what == "model":
        zoo = StudioModelZoo(d, name="zoo")
        zoo.add_model(KvXGBRegressor(n_estimators=3, max_depth=2), name="xgb")
        zoo.train("xgb")
        zoo.register("xgb", register_name="reg")
    else:
        StudioTestSuite(name="suite").register(
            name="r", test_result=ValidationResult(key="k", data="d", model="m", inputs={"seed": str(seed)},
                                                   value={}, table={}, options={}))
    return d


@pytest.mark.parametrize("point, count, kept", [("dataset artifact written", 1, "earlier"),
                                                ("dataset artifact written", 4, "earlier"),
                                                ("dataset finished", 1, "newer")])
def test_killed_reregistration_leaves_a_complete_dataset(mlflow_home, point, count, kept):
    earlier = register_in_process("dataset", 1)
    killed = child(mlflow_home, "dataset", point, count, 2, "kill")
    assert killed.returncode == 17, killed.stderr
    back = dataset(name="again")
    back.load_registered_data("credit")
    assert back.list_registered_data()["Name"].tolist() == ["credit"]
    if kept == "earlier":
        pd.testing.assert_frame_equal(back.raw_data, earlier.raw_data)
    else:
        assert not back.raw_data.equals(earlier.raw_data)
    # a later registration succeeds and replaces whatever is there
    later = register_in_process("dataset", 3)
    back.load_registered_data("credit")
    pd.testing.assert_frame_equal(back.raw_data, later.raw_data)
    assert len(back.list_registered_data()) == 1


@pytest.mark.parametrize("what, point", [("model", "model artifact written"), ("test", "test record written")])
def test_killed_model_or_result_registration_keeps_the_earlier_record(mlflow_home, what, point):
    from tarsic.models.studio_model_zoo import StudioModelZoo

    d = register_in_process(what, 1)
    assert child(mlflow_home, what, point, 1, 2, "kill").returncode == 17
    if what == "model":
        zoo = StudioModelZoo(d, name="zoo")
        assert zoo.list_registered_models("reg")["Version"].tolist() == [1]
        assert zoo.load_registered_model("reg").name == "reg-1"
    else:
        assert StudioTestSuite(name="suite").load_registered_test("r")["inputs"] == {"seed": "1"}


def test_registered_runs_are_finished(mlflow_home):
    d = None
    for what in ("dataset", "model", "test"):
        d = register_in_process(what, 1)
    client = d.mlflow_client
    runs = [r for e in client.search_experiments() for r in client.search_runs([e.experiment_id])]
    assert len(runs) == 3 and {r.info.status for r in runs} == {"FINISHED"}


def test_concurrent_reregistrations_both_finish_and_the_name_loads(mlflow_home):
    import os
    import subprocess
    import sys

    register_in_process("dataset", 1)
    code = KILL_CHILD.replace('d.register(override=True)',
                              'for _ in range(4): d.register(override=True)')
    env = dict(os.environ, MLFLOW_HOME=str(mlflow_home))
    procs = [subprocess.Popen([sys.executable, "-c", code, "dataset", "-", "0", str(seed), "plain"], env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for seed in (5, 6)]
    for p in procs:
        _, err = p.communicate(timeout=300)
        assert p.returncode == 0, err
    back = dataset(name="reader")
    back.load_registered_data("credit")
    assert len(back.list_registered_data()) == 1


# ---------------------------------------------------------------- a moved home

MOVED_CHILD = """
import numpy as np, pandas as pd
from tarsic.data.base import DataSetBase
from tarsic.exceptions import StoreError
from tarsic.models import KvXGBRegressor
from tarsic.models.studio_model_zoo import StudioModelZoo
from tarsic.testsuite.studio_test_suite import StudioTestSuite
from tarsic.utils.results import ValidationResult

d = DataSetBase(name="reader"); d._init_mlflow_settings()
d.load_registered_data("credit")
zoo = StudioModelZoo(d, name="zoo")
assert zoo.load_registered_model("reg").name == "reg-1"
ts = StudioTestSuite(name="suite")
assert ts.load_registered_test("r")["inputs"] == {"seed": "1"}
refused = []
zoo.add_model(KvXGBRegressor(n_estimators=3, max_depth=2), name="xgb")
zoo.train("xgb")
for register in (lambda: zoo.register("xgb", register_name="reg"),
                 lambda: ts.register(name="r2", test_result=ValidationResult(key="k", data="d", model="m", inputs={},
                                                                             value={}, table={}, options={})),
                 lambda: d.register(name="credit", override=True)):
    try:
        register()
    except StoreError as e:
        assert "outside the tracking home" in str(e) and "Nothing was registered" in str(e), e
        refused.append(1)
assert refused == [1, 1, 1], refused
assert ts.list_registered_tests()["Name"].tolist() == ["r"]
assert zoo.list_registered_models("reg")["Version"].tolist() == [1]
print("ok")
"""


def test_moved_home_reads_its_records_and_never_writes_outside(tmp_path, monkeypatch):
    import os
    import shutil
    import subprocess
    import sys

    old, new = tmp_path / "old", tmp_path / "new"
    monkeypatch.setenv("MLFLOW_HOME", str(old))
    for what in ("dataset", "model", "test"):
        register_in_process(what, 1)
    shutil.copytree(old, new)
    before = sorted(str(p.relative_to(old)) for p in old.rglob("*"))
    run = subprocess.run([sys.executable, "-c", MOVED_CHILD], env=dict(os.environ, MLFLOW_HOME=str(new)),
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0 and "ok" in run.stdout, run.stderr
    assert sorted(str(p.relative_to(old)) for p in old.rglob("*")) == before


# ---------------------------------------------------------------- store failures

@pytest.mark.parametrize("message, said", [
    ("database or disk is full", "the disk of the tracking store is full"),
    ("attempt to write a readonly database", "the tracking store is read-only"),
])
def test_store_failures_say_what_failed_and_that_nothing_was_registered(mlflow_home, monkeypatch, message, said):
    import sqlite3

    import sqlalchemy.exc

    from tarsic.exceptions import StoreError

    first = dataset()
    first.register()
    original = sqlalchemy.exc.OperationalError("INSERT INTO runs ...", {}, sqlite3.OperationalError(message))

    def failing(self, *args, **kwargs):
        raise original

    ts = StudioTestSuite(name="suite-f")
    result = ValidationResult(key="k", data="d", model="m", inputs={}, value={}, table={}, options={})
    with monkeypatch.context() as patch:
        patch.setattr(type(first.mlflow_client), "create_run", failing)
        for register in (lambda: dataset(data=frame(shift=2.0)).register(override=True),
                         lambda: ts.register(name="r", test_result=result)):
            with pytest.raises(StoreError, match=said + r"\. Nothing was registered") as caught:
                register()
            assert caught.value.__cause__ is original
            assert "INSERT" not in str(caught.value)
    back = dataset(name="reader")
    back.load_registered_data("credit")
    pd.testing.assert_frame_equal(back.raw_data, first.raw_data)
    assert ts.list_registered_tests().empty
