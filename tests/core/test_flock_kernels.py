"""Runs the C++ tests of the particle-swarm kernels built beside the dev tree."""
import pathlib
import subprocess

import pytest

import tarsic


def binary():
    # <build>/python/tarsic/__init__.py -> <build>/tests/core/flock_kernels_test
    build = pathlib.Path(tarsic.__file__).parent.parent.parent
    return build / "tests" / "core" / "flock_kernels_test"


def test_flock_kernels():
    exe = binary()
    if not exe.exists():
        pytest.skip("the C++ kernel tests are built in developer trees only")
    out = subprocess.run([str(exe)], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stdout + out.stderr
    assert "all checks passed" in out.stdout
