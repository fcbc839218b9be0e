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

    def broken(self, run_id, local_dir, artifact_path=None):
        raise OSError("disk full")

    with monkeypatch.context() as patch:
        patch.setattr(type(second.mlflow_client), "log_artifacts", broken)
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
