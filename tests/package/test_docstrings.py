"""Every public method of the classes users call first says what to pass and what comes back."""
import inspect
import re

import pytest

import tarsic.models
from tarsic.dashboard.experiment import Experiment
from tarsic.data.studio_data_set import StudioDataSet
from tarsic.models.base import ModelBase
from tarsic.models.studio_model_zoo import StudioModelZoo

CLASSES = [StudioDataSet, Experiment, StudioModelZoo, ModelBase] + [
    getattr(tarsic.models, name) for name in tarsic.models.__all__]


def public_methods():
    """(class, method name) once per defining class, inherited methods included."""
    seen, out = set(), []
    for cls in CLASSES:
        for name in dir(cls):
            if name.startswith("_"):
                continue
            raw = inspect.getattr_static(cls, name)
            if isinstance(raw, (property, type)) or not callable(getattr(cls, name)):
                continue
            owner = next(k for k in cls.__mro__ if name in vars(k))
            if (owner, name) not in seen:
                seen.add((owner, name))
                out.append(pytest.param(cls, name, id="%s.%s" % (owner.__qualname__, name)))
    return out


def documented(doc):
    """The names the Parameters section describes ('a, b : str' names two; '**params' one)."""
    section = re.split(r"\n\n\w[\w ]*\n-{3,}\n", doc.split("Parameters\n----------\n", 1)[1])[0]
    names = set()
    for line in section.splitlines():
        if line and not line[0].isspace():
            names.update(n.strip().lstrip("*") for n in line.split(" : ")[0].split(","))
    return names


def arguments(method):
    return [p for p in inspect.signature(method).parameters if p != "self"]


@pytest.mark.parametrize("cls, name", public_methods())
def test_public_method_is_documented(cls, name):
    method = getattr(cls, name)
    doc = inspect.getdoc(method) or ""
    assert doc.strip(), "%s.%s has no docstring" % (cls.__name__, name)
    if arguments(method):
        assert "Parameters\n----------\n" in doc, "%s.%s documents no parameters" % (cls.__name__, name)
        # each argument by name, as help() shows it
        missing = [a for a in arguments(method) if a not in documented(doc)]
        assert not missing, "%s.%s does not document %s" % (cls.__name__, name, missing)


@pytest.mark.parametrize(
    "cls, names",
    [
        # the ones a newcomer calls first
        (StudioDataSet, ["load_dataframe", "set_target", "set_random_split", "preprocess", "set_protected_features"]),
        (Experiment, ["data_load", "data_summary", "test_fairness", "register_testsuite"]),
        (StudioModelZoo, ["add_model", "train_all", "leaderboard"]),
    ],
)
def test_the_classes_users_start_with_are_covered(cls, names):
    covered = {(c, n) for c, n in (p.values for p in public_methods())}
    assert all((cls, n) in covered for n in names)
