"""The package's floors: a module reads only its own place and the floors below it.

Modules find each other by strings at call time (``tk::lookup("tarsic.data.base.X")``,
``tk::import(...)``), by includes and, in Python, by imports. This test reads all of
them from the source tree and fails on a tie that runs up (or across) a floor, so the
real graph stays the one drawn in CONTRIBUTING.md.
"""

import ast
import importlib
import pathlib
import re

import pytest

SRC = pathlib.Path(__file__).resolve().parents[2] / "src"

# The floors, written once: (floor, place, dotted prefixes of the place). A tie from
# place A to place B holds when A is B or B stands on a lower floor. Places on one
# floor (data and models) do not read each other.
FLOORS = [
    (0, "core", ["core"]),
    (0, "vistrel", ["vistrel"]),
    (1, "toolkit", ["toolkit", "tarsic._toolkit", "tarsic._probe", "tarsic.chart_text"]),
    (2, "utils", ["tarsic.utils", "tarsic.exceptions"]),
    (3, "data", ["tarsic.data"]),
    (3, "models", ["tarsic.models"]),
    (4, "testsuite", ["tarsic.testsuite"]),
    (5, "dashboard", ["tarsic.dashboard"]),
    # the package's front binds its entry classes on first use
    (6, "front", ["tarsic"]),
]

_PLACES = sorted(
    ((prefix, place, floor) for floor, place, prefixes in FLOORS for prefix in prefixes),
    key=lambda row: -len(row[0]),
)
_FLOOR = {place: floor for floor, place, _ in FLOORS}


def place_of(dotted):
    """The place a dotted path (module, attribute or file path with dots) belongs to."""
    for prefix, place, _ in _PLACES:
        if dotted == prefix or dotted.startswith(prefix + "."):
            return place
    return None


def dotted_of(path):
    rel = path.relative_to(SRC).with_suffix("")
    parts = list(rel.parts)
    if parts[-1] == "__init__":
        parts.pop()
    return ".".join(parts)


# string literals (raw ones too), with comments and character literals read past
_CPP_TOKEN = re.compile(
    r'R"(?P<delim>[^(\s]*)\((?P<raw>.*?)\)(?P=delim)"'
    r'|"(?P<str>(?:\\.|[^"\\\n])*)"'
    r"|'(?:\\.|[^'\\\n])+'"
    r"|//[^\n]*|/\*.*?\*/",
    re.S,
)
_INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*[<"]([^>"]+)[>"]', re.M)
_MODULE_TEXT = re.compile(r"^(tarsic|vistrel)(\.\w+)*\.?$")


def _resolve_include(path, name):
    for base in (path.parent, SRC, SRC / "toolkit"):
        target = (base / name).resolve()
        if target.is_file() and SRC in target.parents:
            return target
    return None


def cpp_ties(path, text):
    """The places a C++ file reads: its module strings and its includes."""
    ties = []
    for m in _CPP_TOKEN.finditer(text):
        literal = m.group("str")
        if literal is not None and _MODULE_TEXT.match(literal):
            ties.append((literal.rstrip("."), text.count("\n", 0, m.start()) + 1))
    for m in _INCLUDE.finditer(text):
        target = _resolve_include(path, m.group(1))
        if target is not None:
            ties.append((dotted_of(target), text.count("\n", 0, m.start()) + 1))
    return ties


def py_ties(path, text):
    """The places a Python file reads: its imports and the module paths it names."""
    ties = []
    for node in ast.walk(ast.parse(text, str(path))):
        if isinstance(node, ast.Import):
            ties += [(alias.name, node.lineno) for alias in node.names]
        elif isinstance(node, ast.ImportFrom) and node.level == 0 and node.module:
            ties.append((node.module, node.lineno))
        elif isinstance(node, ast.Constant) and isinstance(node.value, str) and _MODULE_TEXT.match(node.value):
            ties.append((node.value.rstrip("."), node.lineno))
    return ties


def upward_ties(path, text):
    """(source place, read place, what, line) for each tie of the file that breaks the floors."""
    source = place_of(dotted_of(path))
    assert source is not None, f"{path.relative_to(SRC)} stands on no floor: add its place to FLOORS"
    reader = py_ties if path.suffix == ".py" else cpp_ties
    found = []
    for what, line in reader(path, text):
        target = place_of(what)
        if target is None or target == source or _FLOOR[target] < _FLOOR[source]:
            continue
        found.append((source, target, what, line))
    return found


def _sources():
    for path in sorted(SRC.rglob("*")):
        if path.suffix in (".cpp", ".hpp", ".h", ".py") and "node_modules" not in path.parts:
            yield path


def test_no_tie_runs_up_a_floor():
    broken = []
    for path in _sources():
        rel = path.relative_to(SRC).as_posix()
        for source, target, what, line in upward_ties(path, path.read_text(encoding="utf-8")):
            broken.append(f"{rel}:{line}: {source} (floor {_FLOOR[source]}) reads {what} ({target}, floor {_FLOOR[target]})")
    assert not broken, "ties that run up a floor:\n" + "\n".join(broken)


# Each case: a file placed in the tree, its text, and the places it is found to read upward.
@pytest.mark.parametrize(
    "rel, text, expected",
    [
        ("tarsic/data/x.cpp", 'tk::lookup("tarsic.utils.helper.f");', []),
        ("tarsic/data/x.cpp", 'tk::lookup("tarsic.testsuite.utils.gap_metrics.f");', ["testsuite"]),
        ("tarsic/data/x.cpp", 'tk::import("tarsic.models");', ["models"]),
        ("tarsic/data/x.cpp", 'std::string("tarsic.dashboard.panels.") + n', ["dashboard"]),
        ("tarsic/data/x.cpp", '// see "tarsic.testsuite.base"\n/* "tarsic.dashboard" */', []),
        ("tarsic/data/x.cpp", "char q = '\"'; f(\"tarsic.utils.x\"); g(\"tarsic.models.y\");", ["models"]),
        ("tarsic/data/x.cpp", 'auto js = R"js(a = "b)js"; f("tarsic.models.y");', ["models"]),
        ("tarsic/data/x.cpp", 'throw_error("tarsic.testsuite is slow to load, see the docs");', []),
        ("tarsic/utils/x.cpp", '#include "tarsic/testsuite/requests.hpp"', ["testsuite"]),
        ("tarsic/models/x.cpp", '#include "../testsuite/requests.hpp"', ["testsuite"]),
        ("tarsic/models/x.cpp", "#include <tarsic_tk/toolkit.hpp>\n#include <core/quantile.hpp>", []),
        ("toolkit/x.cpp", 'import("tarsic._toolkit"); import("vistrel.render.utils");', []),
        ("toolkit/x.cpp", 'lookup("tarsic.exceptions.StoreError")', ["utils"]),
        ("tarsic/testsuite/x.cpp", 'tk::lookup("tarsic.dashboard.report_layout.ReportLayout")', ["dashboard"]),
        ("tarsic/dashboard/x.cpp", 'tk::lookup("tarsic.testsuite.base.TestBase")', []),
        ("tarsic/models/__init__.py", "from tarsic.models.base import A\nimport tarsic.utils", []),
        ("tarsic/models/__init__.py", "import tarsic.testsuite.base", ["testsuite"]),
        ("tarsic/data/__init__.py", "importlib.import_module('tarsic.models.base')", ["models"]),
        ("tarsic/__init__.py", "from tarsic.dashboard import x", []),
        ("vistrel/x.py", "import tarsic.utils", ["utils"]),
    ],
)
def test_the_reader_finds_the_ties(rel, text, expected):
    path = SRC / rel
    assert [target for _, target, _, _ in upward_ties(path, text)] == expected


def test_every_source_file_stands_on_a_floor():
    unplaced = [p.relative_to(SRC).as_posix() for p in _sources() if place_of(dotted_of(p)) is None]
    assert not unplaced


# Modules moved down a floor keep their old path: the same module object answers
# there, so an import or a patch through the old path reaches the one in use.
MOVED = [
    ("tarsic.testsuite.utils.metric_utils", "tarsic.utils.metric_utils"),
    ("tarsic.dashboard.utils.report", "tarsic.testsuite.utils.report"),
    ("tarsic.testsuite.utils.slicing_utils", "tarsic.utils.slicing_utils"),
    ("tarsic.testsuite.utils.gap_metrics", "tarsic.utils.gap_metrics"),
]


@pytest.mark.parametrize("old, new", MOVED)
def test_a_moved_module_answers_at_its_old_path(old, new):
    assert importlib.import_module(old) is importlib.import_module(new)
    parent, _, leaf = old.rpartition(".")
    assert getattr(importlib.import_module(parent), leaf) is importlib.import_module(new)
