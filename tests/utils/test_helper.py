"""Shared helpers: hashable request parameters, JSON encoding, time stamps, exceptions."""
import datetime
import json
import pickle

import numpy as np
import pandas as pd
import pytest

from tarsic import exceptions
from tarsic.utils import constants
from tarsic.utils.helper import (
    HashableDict,
    HashableList,
    NumpyEncoder,
    check_type,
    convert_timestamp_to_datetime,
    hash_list_dict,
    unhash_list_dict,
)


class TestHashable:
    @pytest.mark.parametrize(
        "value",
        [None, "text", 3, 2.5, [1, "a"], ("x", "y"), {"a": [1, {"b": (2, [3])}], "c": None}, [[1], {"k": "v"}]],
    )
    def test_round_trip_is_hashable_and_leaves_the_argument(self, value):
        before = repr(value)
        hashed = hash_list_dict(value)
        hash(hashed)
        assert repr(value) == before
        back = unhash_list_dict(hashed)
        assert back == value and type(back) is type(value)

    def test_types(self):
        hashed = hash_list_dict({"pair": ("a", "b"), "items": [1, 2]})
        assert isinstance(hashed, HashableDict) and isinstance(hashed, dict)
        assert type(hashed["pair"]) is tuple and isinstance(hashed["items"], HashableList)
        assert hash(hashed) == hash(hash_list_dict({"pair": ("a", "b"), "items": [1, 2]}))
        back = unhash_list_dict(hashed)
        assert type(back) is dict and type(back["items"]) is list and type(back["pair"]) is tuple

    def test_equal_dicts_hash_equally_whatever_their_key_order(self):
        a = hash_list_dict({"a": 1, "b": [1, 2]})
        b = hash_list_dict({"b": [1, 2], "a": 1})
        assert a == b and hash(a) == hash(b) and len({a, b}) == 1

    def test_hashable_dict_is_immutable_but_copies(self):
        d = hash_list_dict({"a": 1})
        for change in (lambda: d.__setitem__("b", 2), lambda: d.update(b=2), lambda: d.pop("a"), d.clear):
            with pytest.raises(TypeError, match="^HashableDict is immutable$"):
                change()
        assert d == {"a": 1}
        assert pickle.loads(pickle.dumps(d)) == d and type(pickle.loads(pickle.dumps(d))) is HashableDict
        assert json.dumps(d) == '{"a": 1}'


class TestNumpyEncoder:
    def test_values(self):
        record = {
            "i": np.int64(3), "f": np.float32(0.5), "b": np.bool_(True), "a": np.arange(3),
            "s": pd.Series([1.5, 2.0]), "t": pd.Timestamp("2024-01-02 03:04:05"),
            "d": datetime.date(2024, 1, 2), "set": {1}, "nan": np.float64("nan"),
            "h": hash_list_dict({"x": [1]}),
        }
        out = json.loads(json.dumps(record, cls=NumpyEncoder))
        assert out["i"] == 3 and out["f"] == 0.5 and out["b"] is True and out["a"] == [0, 1, 2]
        assert out["s"] == [1.5, 2.0] and out["t"] == "2024-01-02T03:04:05" and out["d"] == "2024-01-02"
        assert out["set"] == [1] and out["h"] == {"x": [1]} and np.isnan(out["nan"])

    def test_frames_and_refusals(self):
        df = pd.DataFrame({"a": [1, 2]})
        assert json.loads(json.dumps({"df": df}, cls=NumpyEncoder)) == {"df": {"a": {"0": 1, "1": 2}}}
        with pytest.raises(TypeError, match="not JSON serializable"):
            json.dumps({"f": len}, cls=NumpyEncoder)


def test_timestamps():
    ms = 1700000000000
    expected = datetime.datetime.fromtimestamp(ms / 1000).strftime("%Y-%m-%d %H:%M:%S")
    assert convert_timestamp_to_datetime(ms) == expected
    assert convert_timestamp_to_datetime(None) is None
    assert convert_timestamp_to_datetime(ms) < convert_timestamp_to_datetime(ms + 86400000)


@pytest.mark.parametrize(
    "value, expected, allow_none, outcome",
    [
        ("a", str, False, "a"), (1, int, False, 1), (None, str, True, None), (3, float, False, 3.0),
        (True, int, False, TypeError), (np.int64(1), int, False, TypeError), ([1], tuple, False, TypeError),
        (None, dict, False, TypeError), ("x", float, False, TypeError), (None, float, False, TypeError),
        ([1.0], float, False, TypeError), (None, float, True, None),
    ],
)
def test_check_type(value, expected, allow_none, outcome):
    if outcome is TypeError:
        named = r"^Argument 'arg' has incorrect type \(expected %s, got (numpy\.)?%s\)$" % (expected.__name__, type(value).__name__)
        with pytest.raises(TypeError, match=named):
            check_type(value, "arg", expected, allow_none)
    else:
        got = check_type(value, "arg", expected, allow_none)
        assert got == outcome and type(got) is type(outcome)


def test_check_type_message():
    with pytest.raises(TypeError) as info:
        check_type(True, "n_bars", int)
    assert str(info.value) == "Argument 'n_bars' has incorrect type (expected int, got bool)"


def test_exceptions_carry_their_message():
    for name in ["EmptyDataset", "EmptyModel", "ComparisonNotEnable", "ModelNotSupported", "CorruptedBuiltInDataset"]:
        cls = getattr(exceptions, name)
        assert issubclass(cls, Exception) and cls.__module__ == "tarsic.exceptions"
        err = cls("Invalid data shape.")
        assert str(err) == "Invalid data shape."
        assert pickle.loads(pickle.dumps(err)).args == ("Invalid data shape.",)


def test_constants():
    assert (constants.NUMERICAL, constants.CATEGORICAL, constants.MIXED) == ("numerical", "categorical", "mixed")
    assert (constants.REGRESSION, constants.CLASSIFICATION) == ("Regression", "Classification")
    assert constants.REGRESSION_METRICS[0] == constants.REGRESSION_METRIC_DEFAULT == "MSE"
    assert constants.CLASSIFICATION_METRICS[0] == constants.CLASSIFICATION_METRIC_DEFAULT == "AUC"
    assert {"MSE", "MAE"} <= set(constants.REGRESSION_METRICS)
    assert {"AUC", "ACC"} <= set(constants.CLASSIFICATION_METRICS)
