"""The engine tests' numeric kernels on their own: the C++ checks built with the address and
undefined-behaviour sanitizers and run."""
import pathlib
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SOURCES = ["metrics.cpp", "perturb.cpp", "selection.cpp", "parallel.cpp"]


@pytest.mark.skipif(shutil.which("g++") is None, reason="no C++ compiler")
def test_kernel_checks_pass_under_sanitizers(tmp_path):
    binary = tmp_path / "kernels_test"
    command = ["g++", "-std=c++17", "-O1", "-g", "-fsanitize=address,undefined", "-fno-sanitize-recover=undefined",
               "-pthread", "-I", str(ROOT / "src"), str(ROOT / "tests" / "core" / "kernels_test.cpp")]
    command += [str(ROOT / "src" / "core" / s) for s in SOURCES]
    built = subprocess.run(command + ["-o", str(binary)], capture_output=True, text=True)
    assert built.returncode == 0, built.stderr
    ran = subprocess.run([str(binary)], capture_output=True, text=True, timeout=120)
    assert ran.returncode == 0, ran.stdout + ran.stderr
    assert "all kernel checks passed" in ran.stdout
