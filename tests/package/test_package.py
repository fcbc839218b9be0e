"""What a user sees of the package before using it."""
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import tarsic

ROOT = Path(__file__).resolve().parents[2]


def test_version_matches_the_project():
    text = (Path(__file__).resolve().parents[2] / "pyproject.toml").read_text()
    assert tarsic.__version__ == re.search(r'^version = "([^"]+)"', text, re.M).group(1)


def test_public_names_are_listed_before_first_use():
    out = subprocess.run([sys.executable, "-c", "import tarsic; print(sorted(tarsic.__all__)); print(dir(tarsic))"],
                         capture_output=True, text=True, check=True).stdout
    assert "'DataSet'" in out.splitlines()[1] and "'TestSuite'" in out.splitlines()[1]
    assert out.splitlines()[0] == str(sorted(["DataSet", "TestSuite", "__version__"]))


def test_an_installed_package_carries_no_test_module():
    # the README's install, run on this checkout, is what CI tests; a build tree has the probe
    package = Path(tarsic.__file__).absolute().parent   # a build tree links its .py files
    if not (package.parents[1] / "CMakeCache.txt").exists():
        assert [f.name for f in package.glob("_probe*") if f.suffix in (".so", ".pyd", ".pyi")] == []


@pytest.mark.skipif(shutil.which("cmake") is None, reason="needs CMake")
@pytest.mark.parametrize("wheel", [True, False])
def test_only_a_development_build_installs_the_probe_module(tmp_path, wheel):
    # configured as pip's build of the README's install does (scikit-build-core sets SKBUILD)
    import pybind11

    configure = ["cmake", "-S", str(ROOT), "-B", str(tmp_path), f"-Dpybind11_DIR={pybind11.get_cmake_dir()}",
                 f"-DPython_EXECUTABLE={sys.executable}", *(["-DSKBUILD=2"] if wheel else [])]
    if shutil.which("ninja"):
        configure += ["-G", "Ninja"]
    done = subprocess.run(configure, capture_output=True, text=True)
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    rules = "".join(f.read_text() for f in tmp_path.rglob("cmake_install.cmake"))
    assert "/tarsic/_toolkit" in rules
    assert ("/tarsic/_probe" in rules) is not wheel


@pytest.mark.skipif(shutil.which("ldd") is None, reason="needs ldd")
def test_every_compiled_module_loads_the_libraries_of_its_own_package():
    # the shared code of the modules sits in libtarsic_*.so in the package root: each
    # module must find the ones it needs there (RPATH from its own folder), whatever
    # the current folder or LD_LIBRARY_PATH, and never a copy elsewhere
    package = Path(tarsic.__file__).absolute().parent
    libraries = sorted(p.name for p in package.glob("libtarsic_*.so"))
    assert {"libtarsic_toolkit.so", "libtarsic_testsuite.so"} <= set(libraries)
    wrong = []
    for module in [*package.rglob("*.cpython-*.so"), *(package / lib for lib in libraries)]:
        out = subprocess.run(["ldd", str(module)], capture_output=True, text=True, check=True,
                             cwd="/", env={"PATH": "/usr/bin:/bin"}).stdout
        for name, where in re.findall(r"^\s*(libtarsic_\w+\.so) => (\S+)", out, re.M):
            if where == "not" or Path(where).resolve() != (package / name).resolve():
                wrong.append(f"{module.relative_to(package)}: {name} => {where}")
    assert wrong == []
