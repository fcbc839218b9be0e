<<<<<<< HEAD
"""The numeric core's C++ tests, built apart from the package under the
address and undefined-behaviour sanitizers, and run."""
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent


@pytest.mark.slow
@pytest.mark.skipif(sys.platform != "linux", reason="the sanitizer build is set up for Linux")
@pytest.mark.skipif(shutil.which("cmake") is None, reason="needs CMake")
def test_core_kernels_under_sanitizers():
    build = ROOT / "build" / "core-tests-sanitize"
    generator = ["-G", "Ninja"] if shutil.which("ninja") else []
    run = dict(capture_output=True, text=True)
    configure = subprocess.run(["cmake", "-S", str(HERE), "-B", str(build), *generator,
                                "-DTARSIC_SANITIZE=ON"], **run)
    assert configure.returncode == 0, configure.stdout + configure.stderr
    jobs = str(min(8, os.cpu_count() or 1))
    compiled = subprocess.run(["cmake", "--build", str(build), "-j", jobs], **run)
    assert compiled.returncode == 0, compiled.stdout[-4000:] + compiled.stderr[-4000:]
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=1:abort_on_error=0",
               UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1")
    result = subprocess.run([str(build / "core_tests")], env=env, **run)
    assert result.returncode == 0, result.stdout + result.stderr[-8000:]
    assert " 0 failed checks" in result.stdout
=======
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
>>>>>>> issue-20
