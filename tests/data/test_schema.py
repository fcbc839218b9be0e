import json
import locale
import subprocess
import sys

import numpy as np
import pytest

from tarsic.data.schema import DataSchema, Feature
from tarsic.utils.constants import CATEGORICAL, CLASSIFICATION, MIXED, NUMERICAL, REGRESSION

TYPE_MSG = "Argument '{}' has incorrect type (expected {}, got {})"


def conflict(held, wanted):
    return ("This feature is already assigned to be %s.Please reset %s to be None or another feature "
            "before setting it as %s feature." % (held, held, wanted))


@pytest.fixture
def schema():
    return DataSchema(feature_names=["x", "c", "y"], feature_types=[NUMERICAL, CATEGORICAL, NUMERICAL])


# ---------------------------------------------------------------- Feature

def test_feature_defaults_and_private_layout():
    f = Feature(0, "a", NUMERICAL)
    assert f.is_active() and f.is_feature() and f.is_numerical()
    assert not (f.is_categorical() or f.is_mixed() or f.is_target())
    assert f.statistics is None
    assert list(vars(f)) == ["_Feature__id", "_Feature__name", "_Feature__type", "_Feature__active",
                             "_Feature__target", "_Feature__sample_weight", "_Feature__prediction",
                             "_Feature__prediction_proba", "_Feature__statistics"]
    assert list(f.to_dict()) == ["id", "name", "type", "active", "target", "sample_weight", "prediction",
                                 "prediction_proba"]


@pytest.mark.parametrize("kwargs, name, expected, got", [
    (dict(id=True, name="a", type="numerical"), "id", "int", "bool"),
    (dict(id=np.int64(1), name="a", type="numerical"), "id", "int", "numpy.int64"),
    (dict(id=1, name=np.str_("a"), type="numerical"), "name", "str", "numpy.str_"),
    (dict(id=1, name="a", type=None), "type", "str", "NoneType"),
    (dict(id=1, name="a", type="numerical", statistics=[1]), "statistics", "dict", "list"),
])
def test_feature_constructor_type_checks(kwargs, name, expected, got):
    with pytest.raises(TypeError, match=r"^" + __import__("re").escape(TYPE_MSG.format(name, expected, got)) + "$"):
        Feature(**kwargs)


def test_feature_roles_keep_activity_and_stack():
    f = Feature(0, "a", NUMERICAL, active=False)
    f.set_as_target()
    assert f.is_active() and f.is_target() and not f.is_feature()
    f.deactivate()
    assert f.is_target() and not f.is_feature()
    f.remove_as_target()
    assert not f.is_active()
    f.activate()
    f.set_as_target()
    f.set_as_sample_weight()
    assert f.is_target() and f.is_sample_weight()
    f.remove_all_tags()
    assert f.is_active() and f.is_feature()


def test_feature_flags_stored_as_passed():
    f = Feature(0, "a", NUMERICAL, active=1, target=0)
    assert f.is_active() == 1 and type(f.is_active()) is int
    assert f.is_feature() is True


@pytest.mark.parametrize("light, has_stats", [(True, False), ("yes", False), (False, True), (0, True), (None, True)])
def test_feature_to_dict_light(light, has_stats):
    f = Feature(0, "a", MIXED, statistics={"n": 1})
    d = f.to_dict(light)
    assert ("statistics" in d) == has_stats
    rebuilt = Feature(**d)
    assert rebuilt.to_dict(False)["statistics"] == ({"n": 1} if has_stats else None)


def test_feature_set_type_rules():
    f = Feature(0, "a", "other")
    assert not (f.is_numerical() or f.is_categorical() or f.is_mixed())
    with pytest.raises(ValueError, match="^Invalid feature type, must be numerical or categorical$"):
        f.set_type("other")
    f.set_type(MIXED)
    assert f.type == MIXED
    with pytest.raises(TypeError, match="type_value"):
        f.set_type(None)
    with pytest.raises(TypeError, match="statistics"):
        f.set_statistics(None)
    stats = {"mean": 1.0}
    f.set_statistics(stats)
    assert f.statistics is stats


# ---------------------------------------------------------------- construction and layout

@pytest.mark.parametrize("last_type, task_in, task_out", [
    (NUMERICAL, CLASSIFICATION, REGRESSION),
    (CATEGORICAL, None, CLASSIFICATION),
    (MIXED, None, None),
    (MIXED, CLASSIFICATION, CLASSIFICATION),
])
def test_last_column_is_target_and_sets_task(last_type, task_in, task_out):
    s = DataSchema(feature_names=["a", "b", "y"], feature_types=[NUMERICAL, CATEGORICAL, last_type],
                   task_type=task_in)
    assert s.target_feature_name == "y" and s.task_type == task_out
    assert [f.id for f in s.features.values()] == [0, 1, 2]


def test_queries_of_schema(schema):
    assert schema.feature_names == ["x", "c"]
    assert schema.feature_indices == [0, 1]
    assert schema.feature_types == [NUMERICAL, CATEGORICAL]
    assert schema.feature_names_numerical == ["x"] and schema.feature_names_categorical == ["c"]
    assert schema.feature_names_mixed == []
    assert schema.all_feature_names == ["x", "c", "y"] and schema.target_feature_index == 2
    a, b = schema.feature_names, schema.feature_names
    a.append("zzz")
    assert b == ["x", "c"] and schema.feature_names == ["x", "c"]


@pytest.mark.parametrize("names, types, exc, match", [
    (None, None, TypeError, "feature_names"),
    (["a"], None, TypeError, "feature_types"),
    ([], [], IndexError, None),
    (["a", "b"], [NUMERICAL], ValueError, "^Invalid feature name: 'b' is not a column of the dataset, whose columns are 'a'\\.$"),
    (["a", 1], [NUMERICAL, NUMERICAL], TypeError, "name"),
    (["a", "b", "a"], [NUMERICAL] * 3, ValueError, "'a'"),
])
def test_construction_errors(names, types, exc, match):
    with pytest.raises(exc, match=match):
        DataSchema(feature_names=names, feature_types=types)


def test_duplicate_names_refused_distinct_kept():
    s = DataSchema(feature_names=["a", "b", "c"], feature_types=[NUMERICAL] * 3)
    assert s.all_feature_names == ["a", "b", "c"]


def test_surplus_types_ignored():
    s = DataSchema(feature_names=["a", "y"], feature_types=[NUMERICAL, NUMERICAL, CATEGORICAL])
    assert s.all_feature_types == [NUMERICAL, NUMERICAL]


def test_dictionary_path_and_round_trip(schema):
    schema.set_sample_weight("x")
    idx = np.array([0, 2])
    schema.set_train_idx(idx)
    d = schema.to_dict()
    assert list(d) == ["name", "description", "tags", "version", "features", "feature_names", "feature_types",
                       "train_idx", "test_idx", "inactive_sample_idx", "inactive_sample_idx_train",
                       "inactive_sample_idx_test", "task_type"]
    assert d["train_idx"] is idx
    rebuilt = DataSchema(**d)
    assert rebuilt.sample_weight_name == "x" and rebuilt.target_feature_name == "y"
    assert rebuilt.features_to_dict() == d["features"]
    empty = DataSchema(features={}, feature_names=["q"], feature_types=[NUMERICAL])
    assert empty.all_feature_names == [] and empty.target_feature_name is None


def test_two_target_flags_last_wins():
    entry = dict(id=0, name="a", type=NUMERICAL, active=True, target=True, sample_weight=False, prediction=False,
                 prediction_proba=False)
    s = DataSchema(features={"a": entry, "b": dict(entry, id=1, name="b")})
    assert s.target_feature_name == "b"
    assert s.get_feature("a").is_target()


def test_missing_flag_key_is_key_error():
    with pytest.raises(KeyError, match="sample_weight"):
        DataSchema(features={"a": dict(id=0, name="a", type=NUMERICAL)})


@pytest.mark.parametrize("kwargs, name", [(dict(version=True, features={}), "version"),
                                          (dict(name=1, features={}), "name"),
                                          (dict(task_type=1, features={}), "task_type")])
def test_constructor_typed_args(kwargs, name):
    with pytest.raises(TypeError, match="'%s'" % name):
        DataSchema(**kwargs)


def test_json_round_trip_reads_utf8_under_other_locale(tmp_path):
    s = DataSchema(feature_names=["Größe", "y"], feature_types=[NUMERICAL, CATEGORICAL])
    s.set_train_idx([0, 1])
    path = tmp_path / "schema.json"
    path.write_text(json.dumps(s.to_dict(), ensure_ascii=False), encoding="utf-8")
    code = ("import sys, locale; from tarsic.data.schema import DataSchema; "
            "s = DataSchema.from_json(sys.argv[1]); "
            "print(locale.getpreferredencoding(False), s.all_feature_names[0] == 'Gr\\u00f6\\u00dfe')")
    env = dict(__import__("os").environ, LC_ALL="C", LANG="C", PYTHONUTF8="0", PYTHONCOERCECLOCALE="0",
               PYTHONIOENCODING="ascii")
    out = subprocess.run([sys.executable, "-c", code, str(path)], env=env, capture_output=True, text=True)
    encoding, same = out.stdout.split()
    assert "utf" not in encoding.lower().replace("-", "")  # the child really reads with another default
    assert same == "True", out.stderr
    back = DataSchema.from_json(path)
    assert back.raw_train_idx == [0, 1] and back.task_type == CLASSIFICATION


@pytest.mark.parametrize("text, exc, message", [
    ("not json", ValueError, None),  # the json module's own error
    ("null", TypeError, "^The schema document must be a JSON object"),
    ('{"nope": 1}', TypeError, "unexpected keyword argument 'nope'"),
])
def test_from_json_errors(tmp_path, text, exc, message):
    path = tmp_path / "s.json"
    path.write_text(text)
    with pytest.raises(exc, match=message):
        DataSchema.from_json(str(path))


def test_repr_html_is_escaped_text():
    s = DataSchema(feature_names=["a<b", "y"], feature_types=[NUMERICAL, NUMERICAL])
    s.set_train_idx(np.array([1, 2]))
    html = s._repr_html_()
    assert isinstance(html, str) and "a&lt;b" in html and "a<b" not in html


def test_set_tags_replaces_without_copy(schema):
    tags = {"a": 1}
    schema.set_tags(tags)
    tags["b"] = 2
    assert schema.tags == {"a": 1, "b": 2}
    with pytest.raises(TypeError, match="'name'"):
        schema.set_name(None)
    schema.set_task_type("other")
    assert not schema.is_regression() and not schema.is_classification()


# ---------------------------------------------------------------- roles

@pytest.mark.parametrize("setup, call, arg, message", [
    ([], "set_sample_weight", "y", conflict("target", "sample_weight")),
    ([("set_sample_weight", "x")], "set_target_feature", "x", conflict("sample_weight", "target")),
    ([("set_sample_weight", "x")], "set_prediction", "x", conflict("sample_weight", "prediction")),
    ([("set_sample_weight", "x")], "set_prediction_proba", "x", conflict("sample_weight", "prediction_proba")),
    ([], "set_prediction", "y", conflict("target", "prediction")),
    ([("set_prediction", "x")], "set_prediction_proba", "x", conflict("prediction", "prediction_proba")),
])
def test_role_conflicts(schema, setup, call, arg, message):
    for method, name in setup:
        getattr(schema, method)(name)
    before = schema.to_dict()
    with pytest.raises(ValueError) as err:
        getattr(schema, call)(arg)
    assert str(err.value) == message
    assert schema.to_dict() == before  # a refused call changes nothing


@pytest.mark.parametrize("call, field", [("set_target_feature", "target_feature_name"),
                                         ("set_sample_weight", "sample_weight_name"),
                                         ("set_prediction", "prediction_name"),
                                         ("set_prediction_proba", "prediction_proba_name")])
def test_unknown_name_keeps_current_holder(schema, call, field):
    if call != "set_target_feature":
        getattr(schema, call)("x")
    holder, task = getattr(schema, field), schema.task_type
    with pytest.raises(ValueError, match="^Invalid feature name: 'nope' is not a column"):
        getattr(schema, call)("nope")
    assert getattr(schema, field) == holder and schema.task_type == task
    with pytest.raises(TypeError, match="'feature'"):
        getattr(schema, call)(1)
    assert getattr(schema, field) == holder


def test_moving_and_emptying_target(schema):
    schema.set_target_feature("c")
    assert schema.feature_names == ["x", "y"] and schema.task_type == CLASSIFICATION
    schema.set_feature_type("x", MIXED)
    schema.set_target_feature("x")
    assert schema.task_type == CLASSIFICATION
    schema.set_target_feature(None)
    assert not schema.has_target() and schema.feature_names == ["x", "c", "y"]
    with pytest.raises(TypeError, match="'name'"):
        schema.target_feature_index


def test_role_index_properties(schema):
    assert (schema.sample_weight_index, schema.prediction_index, schema.prediction_proba_index) == (None, None, None)
    schema.set_prediction_proba("c")
    assert schema.prediction_proba_index == 1 and schema.has_prediction_proba() and schema.prediction_name is None
    schema.get_feature("x").deactivate()
    schema.set_sample_weight("x")
    assert schema.get_feature("x").is_active()
    schema.set_sample_weight("x")
    assert schema.sample_weight_name == "x"


def test_activity_setters(schema):
    schema.set_active_features(["x", "nope"])
    assert schema.feature_names == ["x"] and not schema.get_feature("y").is_active()
    assert schema.get_feature("y").is_target()
    with pytest.raises(TypeError, match="'features'"):
        schema.set_active_features(("x",))
    schema.set_inactive_features(["x"])
    assert schema.feature_names == ["c"] and schema.get_feature("y").is_active()
    for listed, msg in [(["y"], "Cannot set target feature as inactive features"),
                        (["w"], "Cannot set sample_weight feature as inactive features")]:
        if listed == ["w"]:
            schema.set_inactive_features([])
            schema.set_sample_weight("x")
            listed = ["x", "c"]
        before = schema.to_dict()
        with pytest.raises(RuntimeError, match="^" + msg + "$"):
            schema.set_inactive_features(listed)
        assert schema.to_dict() == before


def test_has_features_and_statistics():
    s = DataSchema(feature_names=["y"], feature_types=[NUMERICAL])
    assert not s.has_features()
    with pytest.raises(KeyError, match="nope"):
        s.set_feature_statistics("nope", {})
    with pytest.raises(ValueError, match="^Invalid feature name: 'nope' is not a column"):
        s.set_feature_type("nope", NUMERICAL)
    s.set_feature_type("y", CATEGORICAL)
    assert s.target_feature_type == CATEGORICAL and s.task_type == REGRESSION
