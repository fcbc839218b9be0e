"""What an editor and a type checker see of the package: the stubs beside the modules."""
import importlib.machinery
import os
import re
import site
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import tarsic

# not resolved: in a build tree __init__.py links back to the sources
PACKAGE = Path(os.path.abspath(tarsic.__file__)).parent


def test_every_compiled_module_has_a_stub_and_the_package_is_marked_typed():
    suffixes = tuple(importlib.machinery.EXTENSION_SUFFIXES)
    # the shared libraries beside the modules (libtarsic_toolkit.so, ...) are no modules
    compiled = [p for p in PACKAGE.rglob("*") if p.name.endswith(suffixes)
                and not re.fullmatch(r"libtarsic_\w+\.so", p.name)]
    assert compiled
    missing = []
    for p in compiled:
        stem = p.name[: -len(next(s for s in suffixes if p.name.endswith(s)))]
        if not (p.parent / (stem + ".pyi")).is_file():
            missing.append(str(p.relative_to(PACKAGE)))
    assert missing == []
    assert (PACKAGE / "py.typed").is_file()
    assert (PACKAGE / "__init__.pyi").is_file()


SNIPPET = '''\
import tarsic
ds = tarsic.DataSet(name="credit")
reveal_type(ds)
reveal_type(tarsic.DataSet.eda_1d)
ts = tarsic.TestSuite(dataset=ds, name="suite")
reveal_type(ts)
reveal_type(tarsic.TestSuite.register)
ts.export_report(path="report.html")
ds.eda_1d("age", bins="ten")  # wrong: bins
tarsic.TestSuite(dataset=ds, name=3)  # wrong: name
ts.register(name="r", test_result=1)  # wrong: test_result
'''


@pytest.mark.slow
def test_mypy_resolves_the_public_api_from_the_stubs(tmp_path):
    pytest.importorskip("mypy")
    (tmp_path / "use.py").write_text(SNIPPET)
    cmd = [sys.executable, "-m", "mypy", "--follow-imports=silent", "--no-error-summary",
           "--cache-dir", str(tmp_path / "cache"), "--python-executable", sys.executable, "use.py"]
    env = dict(os.environ)
    env.pop("MYPYPATH", None)
    installed = {str(Path(p).resolve()) for p in site.getsitepackages() + [site.getusersitepackages()]}
    if str(PACKAGE.parent.resolve()) not in installed:
        # a build tree on PYTHONPATH: mypy finds it through MYPYPATH instead
        env["MYPYPATH"] = str(PACKAGE.parent)
    out = subprocess.run(cmd, cwd=tmp_path, env=env, capture_output=True, text=True).stdout
    lines = {}
    for m in re.finditer(r"^use\.py:(\d+): (\w+): (.*)$", out, re.M):
        lines.setdefault(int(m.group(1)), []).append((m.group(2), m.group(3)))
    notes = {n: " ".join(t for _, t in v) for n, v in lines.items()}

    assert 'Revealed type is "tarsic.data.studio_data_set.StudioDataSet"' in notes[3], out
    assert re.search(r"feature: (builtins\.)?str,", notes[4]) and re.search(r"bins: (builtins\.)?int =", notes[4]), out
    assert 'Revealed type is "tarsic.testsuite.studio_test_suite.StudioTestSuite"' in notes[6], out
    assert re.search(r"name: (builtins\.)?str,", notes[7]) and "tarsic.utils.results.ValidationResult" in notes[7], out
    assert "Any" not in notes[3] + notes[6], out
    # the wrong calls, and only they, are errors
    errors = {n for n, v in lines.items() if any(kind == "error" for kind, _ in v)}
    assert errors == {9, 10, 11}, out
    assert 'Argument "bins"' in notes[9] and '"int"' in notes[9], out
    assert 'Argument "name"' in notes[10] and '"str"' in notes[10], out
    assert 'Argument "test_result"' in notes[11] and "ValidationResult" in notes[11], out


@pytest.mark.parametrize("text", ['Ends in a "quote"', 'Holds """ three quotes', "A back\\slash\\", 'Both \\"'])
def test_stub_docstrings_read_back_as_written(text):
    # the generator writes each docstring between triple quotes: one ending in a quote
    # once ran into the closing ones and broke the build
    import ast
    tools = Path(__file__).resolve().parents[2] / "tools"
    if not (tools / "gen_stubs.py").is_file():
        pytest.skip("run from a checkout")
    sys.path.insert(0, str(tools))
    try:
        import gen_stubs
    finally:
        sys.path.remove(str(tools))

    def f():
        pass

    f.__doc__ = text
    stub = gen_stubs.Stub.__new__(gen_stubs.Stub)
    source = "def f():\n" + "\n".join(stub.doc(f, "    ")) + "\n"
    assert ast.get_docstring(ast.parse(source).body[0], clean=False) == text
