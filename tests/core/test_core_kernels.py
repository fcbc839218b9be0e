"""Runs the C++ tests of the numeric core when a development build has made them."""
import os
import pathlib
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILDS = [pathlib.Path(os.environ["TARSIC_BUILD_DIR"])] if "TARSIC_BUILD_DIR" in os.environ else \
    sorted((ROOT / "build").glob("*/core_tests"), key=lambda p: p.stat().st_mtime, reverse=True)


def binaries():
    for folder in BUILDS:
        folder = folder if folder.name == "core_tests" else folder / "core_tests"
        found = sorted(p for p in folder.glob("test_*") if p.is_file() and os.access(p, os.X_OK))
        if found:
            return found
    return []


@pytest.mark.parametrize("binary", binaries() or [None], ids=lambda p: p.name if p else "none")
def test_core_kernels(binary):
    if binary is None:
        pytest.skip("no C++ core tests built (configure a development build with CMake)")
    run = subprocess.run([str(binary)], capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr
