"""Runs the C++ tests of the numeric core's kernels (tests/core/*.cpp), built by CMake beside
the package tree of a development build; an installed package carries no test executable."""
import os
import subprocess
from pathlib import Path

import pytest

import tarsic


def executable():
    given = os.environ.get("TARSIC_CORE_TESTS")
    if given:
        return Path(given)
    # <build>/python/tarsic/__init__.py -> <build>/tests/core/tarsic_core_tests
    return Path(tarsic.__file__).parent.parent.parent / "tests" / "core" / "tarsic_core_tests"


def test_core_kernels():
    exe = executable()
    if not exe.exists():
        pytest.skip("no core test executable beside this tarsic (a development build makes one)")
    run = subprocess.run([str(exe)], capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr
    assert " 0 failures" in run.stdout
