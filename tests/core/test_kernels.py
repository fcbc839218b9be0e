"""Runs the C++ tests of the numeric core's kernels (tests/core/test_*.cpp).

They are built with the package in a development tree (build/<dir>/core_tests);
elsewhere they are compiled here from the core's sources, when a compiler is found.
"""
import os
import pathlib
import shutil
import subprocess

import pytest

import tarsic

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[1]
SOURCES = sorted(HERE.glob("test_*.cpp"))


def built(name):
    folder = pathlib.Path(os.path.abspath(tarsic.__file__)).parents[2] / "core_tests"  # the build tree, links unresolved
    exe = folder / name
    return exe if exe.exists() else None


@pytest.fixture(scope="module")
def compiled(tmp_path_factory):
    out = {}
    compiler = shutil.which(os.environ.get("CXX", "c++"))
    for src in SOURCES:
        exe = built(src.stem)
        if exe is None and compiler:
            exe = tmp_path_factory.mktemp("core") / src.stem
            cmd = [compiler, "-std=c++17", "-O1", "-pthread", "-I", str(ROOT / "src"), "-I", str(HERE), str(src),
                   *map(str, sorted((ROOT / "src" / "core").glob("*.cpp"))), "-o", str(exe)]
            subprocess.run(cmd, check=True, capture_output=True)
        out[src.stem] = exe
    return out


@pytest.mark.parametrize("name", [s.stem for s in SOURCES])
def test_core_kernels(compiled, name):
    exe = compiled[name]
    if exe is None:
        pytest.skip("no build of the core tests and no C++ compiler")
    run = subprocess.run([str(exe)], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr + run.stdout
