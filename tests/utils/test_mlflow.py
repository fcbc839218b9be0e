"""Where the tracking store lives."""
import importlib
import os

import pytest

from tarsic.utils import mlflow as settings

ARTIFACT_MODULES = [
    "mlflow.store.tracking",
    "mlflow.store.model_registry",
    "mlflow.store.tracking.file_store",
    "mlflow.store.model_registry.file_store",
    "mlflow.tracking._tracking_service.utils",
]


@pytest.fixture
def fake_user_home(tmp_path, monkeypatch):
    """The user's home folder, moved to a temporary folder."""
    home = tmp_path / "user"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.delenv("MLFLOW_HOME", raising=False)
    return home


def artifact_locations():
    return [importlib.import_module(m).DEFAULT_LOCAL_FILE_AND_ARTIFACT_PATH for m in ARTIFACT_MODULES]


def test_default_home(fake_user_home):
    home = settings.get_mlflow_home()
    assert home == str(fake_user_home / "tarsic_mlflow")
    assert os.path.isdir(home) and not os.path.exists(home + "/mlruns")


def test_tilde_is_expanded(fake_user_home, monkeypatch):
    monkeypatch.setenv("MLFLOW_HOME", "~/stores/one")
    assert settings.get_mlflow_home() == str(fake_user_home / "stores" / "one")


def test_config_triple_and_artifact_location(mlflow_home):
    home, uri, artifacts = settings.get_mlflow_config()
    assert home == str(mlflow_home)
    assert uri == "sqlite:///" + home + "/tarsic.db" and uri.startswith("sqlite:////")
    assert artifacts == home + "/mlruns"
    assert artifact_locations() == ["file://" + artifacts] * 5


def test_repeated_calls_keep_the_store(mlflow_home):
    home = settings.get_mlflow_home()
    (mlflow_home / "keep.txt").write_text("x")
    assert settings.get_mlflow_home() == home
    assert (mlflow_home / "keep.txt").read_text() == "x"


def test_relative_home_is_anchored_in_the_working_folder(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("MLFLOW_HOME", "rel/store")
    home, uri, artifacts = settings.get_mlflow_config()
    expected = str(tmp_path / "rel" / "store")
    assert home == expected
    assert uri == "sqlite:///" + expected + "/tarsic.db"
    assert artifacts == expected + "/mlruns"
    assert artifact_locations()[0] == "file://" + expected + "/mlruns"
    assert os.path.isdir(expected)


def test_empty_home_raises_the_os_error(monkeypatch):
    monkeypatch.setenv("MLFLOW_HOME", "")
    with pytest.raises(OSError):
        settings.get_mlflow_home()


def test_set_home(fake_user_home, tmp_path, monkeypatch):
    assert settings.set_mlflow_home() is None
    assert os.environ["MLFLOW_HOME"] == str(fake_user_home / "tarsic_mlflow")
    assert os.path.isdir(os.environ["MLFLOW_HOME"])
    target = tmp_path / "elsewhere"
    settings.set_mlflow_home(str(target))
    assert settings.get_mlflow_config()[0] == str(target) and target.is_dir()
    settings.set_mlflow_home("~/t")
    assert os.environ["MLFLOW_HOME"] == str(fake_user_home / "t")


@pytest.mark.parametrize("bad", [3, b"/tmp/x", ["/tmp"]])
def test_set_home_refuses_non_text(mlflow_home, bad):
    before = os.environ["MLFLOW_HOME"]
    with pytest.raises(TypeError, match="Argument 'mlflow_home' has incorrect type"):
        settings.set_mlflow_home(bad)
    assert os.environ["MLFLOW_HOME"] == before


def test_clear_home(mlflow_home):
    settings.get_mlflow_home()
    (mlflow_home / "mlruns").mkdir()
    (mlflow_home / "tarsic.db").write_text("")
    assert settings.clear_mlflow_home() is None
    assert not mlflow_home.exists()
    # a missing home is created and deleted again
    settings.clear_mlflow_home()
    assert not mlflow_home.exists()
    assert settings.get_mlflow_config()[0] == str(mlflow_home) and mlflow_home.is_dir()


def test_store_writes_artifacts_under_the_artifact_folder(mlflow_home, tmp_path):
    import mlflow

    home, uri, artifacts = settings.get_mlflow_config()
    client = mlflow.tracking.MlflowClient(tracking_uri=uri)
    exp = client.create_experiment("probe")
    run = client.create_run(exp)
    src = tmp_path / "a.json"
    src.write_text("{}")
    client.log_artifact(run.info.run_id, str(src))
    assert os.path.isfile(os.path.join(artifacts, exp, run.info.run_id, "artifacts", "a.json"))
