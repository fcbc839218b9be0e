"""Builds and runs the numeric core's C++ tests (tests/core/test_*.cpp) under the
address and undefined-behaviour sanitizers; each links only the core files it reaches."""
import concurrent.futures
import os
import pathlib
import re
import shutil
import subprocess

import pytest

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent.parent
CORE = ROOT / "src" / "core"
CXX = os.environ.get("CXX") or shutil.which("c++") or shutil.which("g++")
FLAGS = ["-std=c++17", "-O1", "-g", "-fno-omit-frame-pointer", "-fsanitize=address,undefined",
         "-fno-sanitize-recover=undefined", "-pthread", "-I", str(ROOT / "src"), "-I", str(HERE)]
SOURCES = sorted(HERE.glob("test_*.cpp"))
INCLUDE = re.compile(r'#include "core/(\w+)\.hpp"')


def core_sources(test):
    """The core .cpp files the test reaches through its includes, transitively."""
    todo, seen = [test], set()
    while todo:
        text = todo.pop().read_text()
        for name in INCLUDE.findall(text):
            for f in (CORE / (name + ".cpp"), CORE / (name + ".hpp")):
                if f.exists() and f not in seen:
                    seen.add(f)
                    todo.append(f)
    return sorted(f for f in seen if f.suffix == ".cpp")


@pytest.mark.slow
@pytest.mark.parametrize("source", SOURCES, ids=[s.stem for s in SOURCES])
def test_core_kernels(tmp_path, source):
    if CXX is None:
        pytest.skip("no C++ compiler")
    units = [source] + core_sources(source)
    objects = [tmp_path / (u.stem + ".o") for u in units]
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        for done in pool.map(lambda uo: subprocess.run([CXX, *FLAGS, "-c", str(uo[0]), "-o", str(uo[1])],
                                                       capture_output=True, text=True), zip(units, objects)):
            assert done.returncode == 0, done.stderr
    exe = tmp_path / source.stem
    subprocess.run([CXX, *FLAGS, *map(str, objects), "-o", str(exe)], check=True)
    env = dict(os.environ, UBSAN_OPTIONS="print_stacktrace=1")
    run = subprocess.run([str(exe)], capture_output=True, text=True, env=env)
    assert run.returncode == 0, run.stdout + run.stderr
