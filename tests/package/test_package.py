"""What a user sees of the package before using it."""
import re
import subprocess
import sys
from pathlib import Path

import tarsic


def test_version_matches_the_project():
    text = (Path(__file__).resolve().parents[2] / "pyproject.toml").read_text()
    assert tarsic.__version__ == re.search(r'^version = "([^"]+)"', text, re.M).group(1)


def test_public_names_are_listed_before_first_use():
    out = subprocess.run([sys.executable, "-c", "import tarsic; print(sorted(tarsic.__all__)); print(dir(tarsic))"],
                         capture_output=True, text=True, check=True).stdout
    assert "'DataSet'" in out.splitlines()[1] and "'TestSuite'" in out.splitlines()[1]
    assert out.splitlines()[0] == str(sorted(["DataSet", "TestSuite", "__version__"]))
