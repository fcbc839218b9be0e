"""Builds the numeric core's C++ tests with address and undefined-behaviour
sanitizers and runs them: every case must pass."""
import os
import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
HERE = Path(__file__).resolve().parent
# the core sources these tests exercise
SOURCES = ["cutoff_sweep", "equity", "parallel", "rebin", "segments"]


@pytest.fixture(scope="module")
def binary(tmp_path_factory):
    cxx = os.environ.get("CXX") or shutil.which("g++") or shutil.which("c++")
    if not cxx or not (ROOT / "src" / "core").is_dir():
        pytest.skip("no C++ compiler or no core sources")
    out = tmp_path_factory.mktemp("core") / "core_tests"
    launcher = [shutil.which("ccache")] if shutil.which("ccache") else []
    cmd = launcher + [cxx, "-std=c++17", "-O1", "-g", "-fsanitize=address,undefined", "-fno-sanitize-recover=all",
           "-I", str(ROOT / "src"), "-I", str(HERE), "-o", str(out), "-pthread"]
    cmd += sorted(str(p) for p in HERE.glob("*.cpp"))
    cmd += [str(ROOT / "src" / "core" / (s + ".cpp")) for s in SOURCES]
    build = subprocess.run(cmd, capture_output=True, text=True)
    assert build.returncode == 0, build.stderr[-4000:]
    return out


def test_core_kernels(binary):
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=1", UBSAN_OPTIONS="print_stacktrace=1")
    env.pop("TARSIC_NUM_THREADS", None)
    run = subprocess.run([str(binary)], capture_output=True, text=True, env=env, timeout=600)
    assert run.returncode == 0, run.stdout[-4000:] + run.stderr[-4000:]
    assert " 0 failed checks" in run.stdout
