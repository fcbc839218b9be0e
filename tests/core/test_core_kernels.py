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
