import os
import tempfile

import pytest

# No test may write into the user's home: the tracking store of the whole run
# lives in a temporary folder, set before any tarsic module is imported.
_STORE = tempfile.mkdtemp(prefix="tarsic-test-store-")
os.environ["MLFLOW_HOME"] = _STORE


@pytest.fixture
def mlflow_home(tmp_path, monkeypatch):
    """A fresh, empty tracking home for one test."""
    home = tmp_path / "store"
    monkeypatch.setenv("MLFLOW_HOME", str(home))
    return home
