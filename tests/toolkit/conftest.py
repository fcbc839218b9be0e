"""The toolkit's probe module. The development tree builds it; an installed
package does not carry it (it serves the tests only), so the tests build it
against the installed toolkit library into a temporary folder, once per
source and package, and import it as `tarsic._probe` when first used."""
import fcntl
import hashlib
import importlib
import importlib.util
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import types
from pathlib import Path

import tarsic

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[1]


def _built_probe() -> Path:
    # the toolkit library sits beside the toolkit's module (for an editable install too)
    package = Path(importlib.import_module("tarsic._toolkit").__file__).resolve().parent
    inputs = [ROOT / "src" / "tarsic" / "_probe.cpp", HERE / "probe" / "CMakeLists.txt",
              *sorted((ROOT / "src" / "toolkit" / "tarsic_tk").glob("*.hpp")), package / "libtarsic_toolkit.so"]
    key = hashlib.sha256(f"{sys.executable}\0{package}".encode())
    for f in inputs:
        key.update(f.read_bytes())
    folder = Path(tempfile.gettempdir()) / f"tarsic-probe-{key.hexdigest()[:16]}"
    folder.mkdir(exist_ok=True)
    target = folder / "build" / "out" / ("_probe" + sysconfig.get_config_var("EXT_SUFFIX"))
    with open(folder / ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)   # one build however many test workers ask
        if not target.exists():
            import pybind11

            configure = ["cmake", "-S", str(HERE / "probe"), "-B", str(folder / "build"),
                         f"-DTARSIC_PACKAGE_DIR={package}", f"-Dpybind11_DIR={pybind11.get_cmake_dir()}",
                         f"-DPython_EXECUTABLE={sys.executable}"]
            if shutil.which("ninja"):
                configure += ["-G", "Ninja"]
            for step in (configure, ["cmake", "--build", str(folder / "build")]):
                done = subprocess.run(step, capture_output=True, text=True)
                if done.returncode:
                    raise RuntimeError(f"building the probe module failed ({' '.join(step)}):\n"
                                       + done.stdout[-3000:] + done.stderr[-3000:])
    return target


class _Probe(types.ModuleType):
    """Stands for `tarsic._probe` until a test first reaches into it."""

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        spec = importlib.util.spec_from_file_location("tarsic._probe", _built_probe())
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        sys.modules["tarsic._probe"] = module
        tarsic._probe = module
        return getattr(module, name)


if importlib.util.find_spec("tarsic._probe") is None:
    sys.modules["tarsic._probe"] = tarsic._probe = _Probe("tarsic._probe")
