import copy
import math

import numpy as np
import pandas as pd
import pytest
from sklearn.metrics import precision_score, recall_score

from tarsic.testsuite.utils import equity_metrics as em

BOUNDS = "group_config is not properly specified regarding lower and upper bounds of features."
NAN = float("nan")


def same(a, b):
    return (math.isnan(a) and math.isnan(b)) or a == pytest.approx(b, rel=1e-12, abs=1e-12)


# ---------------------------------------------------------------- group configuration

@pytest.fixture
def people():
    """Protected data of one split: age, a category and two membership weights."""
    return pd.DataFrame({
        "age": [18.0, 25.0, 30.0, 41.0, np.nan, 60.0],
        "gender": ["F", "M", "F", "M", "F", "M"],
        "p_female": [0.9, 0.1, 0.8, 0.2, 0.7, 0.0],
        "p_male": [0.1, 0.9, 0.2, 0.8, 0.3, 1.0],
    })


@pytest.mark.parametrize(
    "definition, label, members",
    [
        ("F", "gender: F", [1, 0, 1, 0, 1, 0]),
        ({"lower": 25, "upper": 41}, "age: (25.0000, 41.0000)", [0, 0, 1, 0, 0, 0]),
        ({"lower": 25, "upper": 41, "lower_inclusive": True, "upper_inclusive": 1},
         "age: [25.0000, 41.0000]", [0, 1, 1, 1, 0, 0]),
        # the filled bound sits 1e-07 below the minimum, so the minimum belongs
        ({"upper": 30}, "age: (18.0000, 30.0000)", [1, 1, 0, 0, 0, 0]),
        ({"lower": 30, "lower_inclusive": True}, "age: [30.0000, 60.0000)", [0, 0, 1, 1, 0, 1]),
        ({"lower": 50, "upper": 20}, "age: (50.0000, 20.0000)", [0, 0, 0, 0, 0, 0]),
        ({"lower": 18, "lower_inclusive": ""}, "age: (18.0000, 60.0000)", [0, 1, 1, 1, 0, 1]),
    ],
)
def test_create_grouping_variable(people, definition, label, members):
    feature = "gender" if isinstance(definition, str) else "age"
    before = copy.deepcopy(definition)
    got_label, weights = em.create_grouping_variable(people, definition, feature)
    assert got_label == label
    assert isinstance(weights, pd.Series) and weights.dtype == np.float64
    assert list(weights.index) == list(people.index)
    assert list(weights) == members
    assert definition == before  # never completed in place


@pytest.mark.parametrize(
    "value, label, members",
    [
        (30, "age: 30", [0, 0, 1, 0, 0, 0]),
        (30.0, "age: 30.0", [0, 0, 1, 0, 0, 0]),
        (np.float64(2.5), "age: 2.5", [0, 0, 0, 0, 0, 0]),
        (True, "age: True", [0, 0, 0, 0, 0, 0]),
        ("30", "age: 30", [0, 0, 0, 0, 0, 0]),  # text against numbers matches nothing
    ],
)
def test_category_values(people, value, label, members):
    got_label, weights = em.create_grouping_variable(data=people, config=value, feature_name="age")
    assert (got_label, list(weights)) == (label, members)


@pytest.mark.parametrize(
    "definition, feature, error, message",
    [
        (["F", "M"], "gender", ValueError, BOUNDS),
        ({}, "age", ValueError, BOUNDS),
        ({"lower_inclusive": True}, "age", ValueError, BOUNDS),
        ({"lower": 1}, "gender", TypeError, "gender"),
        ({"lower": "a"}, "age", TypeError, None),
        ({"lower": 1}, "height", KeyError, "height"),
    ],
)
def test_create_grouping_variable_failures(people, definition, feature, error, message):
    with pytest.raises(error, match=message):
        em.create_grouping_variable(people, definition, feature)


def test_all_missing_column_gives_nan_bounds_and_no_members():
    data = pd.DataFrame({"x": [np.nan, np.nan]})
    label, weights = em.create_grouping_variable(data, {"upper": 3}, "x")
    assert label == "x: (nan, 3.0000)"
    assert list(weights) == [0.0, 0.0]


def test_parse_group_config(people):
    config = {
        "gender": {"feature": "gender", "protected": "F", "reference": "M"},
        "age": {"feature": "age", "protected": {"upper": 30}, "reference": {"lower": 30, "lower_inclusive": True},
                "by_weights": False},
        "soft": {"feature": "ignored", "protected": "p_female", "reference": "p_male", "by_weights": 1},
    }
    before = copy.deepcopy(config)
    names = list(people.columns)
    parsed = em.parse_group_config(people.to_numpy(), names, config)
    assert list(parsed) == ["gender", "age", "soft"]
    for group in parsed.values():
        assert list(group) == ["by_weights", "protected", "reference"]
        assert all(isinstance(group[k], np.ndarray) for k in ("protected", "reference"))
    assert parsed["gender"]["by_weights"] is None
    np.testing.assert_array_equal(parsed["gender"]["protected"], [1, 0, 1, 0, 1, 0])
    np.testing.assert_array_equal(parsed["gender"]["reference"], [0, 1, 0, 1, 0, 1])
    assert parsed["age"]["by_weights"] is False
    np.testing.assert_array_equal(parsed["age"]["protected"], [1, 1, 0, 0, 0, 0])
    np.testing.assert_array_equal(parsed["age"]["reference"], [0, 0, 1, 1, 0, 1])
    # weight columns are taken as they are; by_weights is copied unchanged
    assert parsed["soft"]["by_weights"] == 1
    np.testing.assert_array_equal(parsed["soft"]["protected"], people["p_female"].to_numpy())
    np.testing.assert_array_equal(parsed["soft"]["reference"], people["p_male"].to_numpy())
    assert config == before
    # a table picks its listed columns by name
    by_name = em.parse_group_config(people[["p_male", "age"]], ["age"], {"age": config["age"]})
    np.testing.assert_array_equal(by_name["age"]["protected"], parsed["age"]["protected"])


def test_large_weights_of_one_parse_stay_as_they_were_through_the_next():
    """Weights of a large split (megabytes each) may sit on memory an earlier parse let go:
    those held stay as they were while later parses run, and each parse's are its own."""
    n = 400_000
    rng = np.random.default_rng(3)
    table = pd.DataFrame({"group": rng.integers(0, 3, n), "age": rng.uniform(18, 80, n)})
    config = {"g": {"feature": "group", "protected": 1, "reference": 0},
              "old": {"feature": "age", "protected": {"lower": 60}, "reference": {"upper": 60}}}
    flipped = {"g": {"feature": "group", "protected": 0, "reference": 2},
               "old": {"feature": "age", "protected": {"upper": 30}, "reference": {"lower": 30}}}
    group, age = table["group"].to_numpy(), table["age"].to_numpy()
    want = {"g": (group == 1, group == 0), "old": (age > 60, age < 60)}
    want_flipped = {"g": (group == 0, group == 2), "old": (age < 30, age > 30)}
    for _ in range(3):
        held = em.parse_group_config(table, ["group", "age"], config)
        for _ in range(2):  # parses whose arrays are let go at once
            em.parse_group_config(table, ["group", "age"], flipped)
        other = em.parse_group_config(table, ["group", "age"], flipped)
        for parsed, expected in ((held, want), (other, want_flipped)):
            for name, (p, r) in expected.items():
                np.testing.assert_array_equal(parsed[name]["protected"], p * 1.0)
                np.testing.assert_array_equal(parsed[name]["reference"], r * 1.0)
                assert parsed[name]["protected"].flags.writeable
        held["g"]["protected"][:] = 7.0  # a caller's own array: writing it touches no other
        np.testing.assert_array_equal(other["g"]["protected"], want_flipped["g"][0] * 1.0)


def test_missing_bounds_follow_each_split():
    """Bounds filled from one split must not cut off rows of the next."""
    config = {"young": {"feature": "age", "protected": {"upper": 30}, "reference": {"lower": 30}}}
    split_a = np.array([[18.0], [22.0], [35.0], [50.0]])
    split_b = np.array([[10.0], [15.0], [29.0], [31.0], [70.0]])
    em.parse_group_config(split_a, ["age"], config)
    parsed = em.parse_group_config(split_b, ["age"], config)
    np.testing.assert_array_equal(parsed["young"]["protected"], [1, 1, 1, 0, 0])
    np.testing.assert_array_equal(parsed["young"]["reference"], [0, 0, 0, 1, 1])
    assert config["young"]["protected"] == {"upper": 30}
    assert "upper" not in config["young"]["reference"]


def test_minimum_stays_member_at_large_magnitudes():
    # min - 1e-07 == min for such values: an exclusive filled bound would drop it
    data = np.array([[1e12], [2e12]])
    parsed = em.parse_group_config(data, ["v"], {"g": {"feature": "v", "protected": {"upper": 1.5e12},
                                                       "reference": {"lower": 1.5e12}}})
    np.testing.assert_array_equal(parsed["g"]["protected"], [1, 0])
    np.testing.assert_array_equal(parsed["g"]["reference"], [0, 1])


@pytest.mark.parametrize(
    "data, names, config, error, message",
    [
        (np.zeros((2, 2)), ["a", "b", "c"], {}, ValueError, None),  # pandas' own shape error
        (np.zeros((2, 1)), ["a"], {"g": {"feature": "a", "reference": 0}}, KeyError, "'protected'"),
        (np.zeros((2, 1)), ["a"], {"g": {"protected": 0, "reference": 0}}, KeyError,
         r"^\"Argument 'group_config': group 'g' has no 'feature', the feature whose values pick its rows"),
        (np.zeros((2, 1)), ["a"], {"g": {"feature": "b", "protected": 0, "reference": 0}}, KeyError, "^'b'$"),
        (np.zeros((2, 1)), ["a"], {"g": {"protected": "w", "reference": "a", "by_weights": True}}, KeyError, "'w'"),
        (np.zeros((2, 1)), ["a"], None, AttributeError, None),
    ],
    ids=["shape", "no-protected", "no-feature", "unknown-feature", "no-weight-column", "no-config"],
)
def test_parse_group_config_failures(data, names, config, error, message):
    with pytest.raises(error, match=message):
        em.parse_group_config(data, names, config)


def test_empty_config_gives_empty_result():
    assert em.parse_group_config(np.zeros((3, 2)), ["a", "b"], {}) == {}


# ---------------------------------------------------------------- fairness measures

P = [1, 1, 0, 0]
R = [0, 0, 1, 1]


@pytest.mark.parametrize(
    "metric, y, prediction, protected, favorable, value",
    [
        ("AIR", None, [1, 0, 1, 1], P, 1, 0.5),
        ("AIR", None, [1, 0, 1, 1], P, 0, NAN),      # reference rate 0 after recoding
        ("AIR", None, [1, 0, 1, 1], P, 2, 0.5),      # only 0 recodes
        ("AIR", None, [0, 0, 1, 1], P, 1, 0.0),
        ("AIR", None, [1, 0, 1, 1], [0.5, 0.5, 0, 0], 1, 0.5),
        ("AIR", None, [1, 0, 1, 1], [0, 0, 0, 0], 1, NAN),
        ("SMD", None, [1, 2, 3, 4], P, 1, -154.91933384829667),
        ("SMD", None, [1, 2, 3, 4], P, 0, 154.91933384829667),
        ("SMD", None, [2, 2, 2, 2], P, 1, NAN),
        ("SMD", None, [1, 2, 3, 4], [0, 0, 0, 0], 1, NAN),
        ("PR", [1, 0, 1, 0], [1, 1, 1, 0], P, 1, 0.5),
        ("RR", [1, 0, 1, 0], [1, 1, 1, 0], P, 1, 1.0),
        ("PR", [1, 0, 1, 0], [1, 1, 0, 0], P, 1, NAN),  # no predicted positive in the reference
        ("RR", [1, 0, 1, 0], [1, 1, 1, 0], [0, 0, 0, 0], 1, NAN),
        # favorable 0 recodes the labels too: class-0 recalls 0 (protected) and 1 (reference)
        ("RR", [1, 0, 1, 0], [1, 1, 1, 0], P, 0, 0.0),
        ("PR", [1, 0, 1, 0], [1, 1, 1, 0], P, 0, 0.0),
    ],
)
def test_fairness_measures(metric, y, prediction, protected, favorable, value):
    got = em.calculate_metric(metric, y, prediction, protected, R, favorable_label=favorable)
    assert isinstance(got, float)
    assert same(got, value)


def test_single_row_smd_is_nan():
    assert math.isnan(em.calculate_smd([3.0], [1], [1]))


def test_measures_do_not_change_their_arguments():
    prediction, y = np.array([1.0, 0.0, 1.0, 1.0]), np.array([1.0, 0.0, 0.0, 1.0])
    for metric in ("AIR", "SMD", "PR", "RR"):
        em.calculate_metric(metric, y, prediction, np.array(P, float), np.array(R, float), 0)
    np.testing.assert_array_equal(prediction, [1, 0, 1, 1])
    np.testing.assert_array_equal(y, [1, 0, 0, 1])


def test_air_and_smd_ignore_labels():
    prediction = [0.2, 1.5, 3.0, 0.7]
    for metric in ("AIR", "SMD"):
        assert em.calculate_metric(metric, None, prediction, P, R) == \
            em.calculate_metric(metric, "anything", prediction, P, R)


@pytest.mark.parametrize("favorable, n", [(1, 500), (0, 500), (1, 100_003)])
def test_ratios_agree_with_weighted_scikit_learn(favorable, n):
    rng = np.random.default_rng(11)
    y = rng.integers(0, 2, n)
    prediction = np.where(rng.random(n) < 0.8, y, 1 - y)
    protected = rng.random(n) * (rng.random(n) < 0.6)
    reference = 1.0 - protected
    yy, pp = (1 - y, 1 - prediction) if favorable == 0 else (y, prediction)
    for metric, score in (("PR", precision_score), ("RR", recall_score)):
        expected = score(yy, pp, sample_weight=protected) / score(yy, pp, sample_weight=reference)
        got = em.calculate_metric(metric, y, prediction, protected, reference, favorable)
        assert got == pytest.approx(expected, rel=1e-12)
    air = np.average(1 - prediction if favorable == 0 else prediction, weights=protected) / \
        np.average(1 - prediction if favorable == 0 else prediction, weights=reference)
    assert em.calculate_air(prediction, protected, reference, favorable) == pytest.approx(air, rel=1e-12)


@pytest.mark.parametrize(
    "call",
    [
        lambda: em.calculate_metric("AIR", None, [1, 0], [1, 0], [0, 1], favorable_label=1.0),
        lambda: em.calculate_air([1, 0], [1, 0], [0, 1], 1.0),
        lambda: em.calculate_smd([1, 0], [1, 0], [0, 1], favorable_label=None),
        lambda: em.calculate_precision_ratio([1, 0], [1, 0], [1, 0], [0, 1], "1"),
        lambda: em.calculate_recall_ratio([1, 0], [1, 0], [1, 0], [0, 1], 1.5),
    ],
)
def test_favorable_label_must_be_an_integer(call):
    with pytest.raises(TypeError, match="favorable_label"):
        call()


@pytest.mark.parametrize(
    "args, message",
    [
        (("PR", [0, 2, 2, 0], [0, 2, 0, 0], P, R), "pos_label"),     # labels without class 1
        (("RR", [0, 1, 2, 0], [0, 1, 2, 0], P, R), "multiclass"),
        (("AIR", None, [1, 0, 1], P, R), "broadcast"),
        (("F1", None, [1, 0, 1, 1], P, R), "F1"),
    ],
)
def test_measure_failures(args, message):
    with pytest.raises(ValueError, match=message):
        em.calculate_metric(*args)


@pytest.mark.parametrize(
    "column, values",
    [
        (pd.Series(["a", "b", None, "a", np.nan, "c"] * 3, dtype=object), ["a", "b", "c", "z"]),
        (pd.Series(["a", "b", None, "a", "c"] * 3, dtype="string"), ["a", "b", "c", "z"]),  # pandas 3's text
        (pd.Series([1, 1.0, True, "1", 2, np.nan] * 3, dtype=object), [1, "1", 2.0, True]),
        (pd.Series(["x", "y", "x", None] * 4, dtype="category"), ["x", "y", "w"]),
        # categories the rows do not use, in an order not theirs
        (pd.Series(pd.Categorical(["b", "a", "b", None] * 4, categories=["c", "a", "b"])), ["a", "b", "c", "z"]),
        (pd.Series([1, 2, 1, None] * 4, dtype="category"), [1, 2.0, "1", 3]),
        (pd.Series([0.0, -0.0, 1.5, np.nan] * 4), [0.0, 1.5, -0.0, np.float64(1.5)]),
        (pd.Series([[1], [2], [1], "a", "b"] * 2, dtype=object), ["a", "b"]),  # values pandas cannot hash
        # equal texts and missing values held by distinct objects, after the first rows
        (pd.Series(["b", "a"] + ["".join(["a", "b"[: i % 2]]) for i in range(40)] + [float("nan"), None] * 3,
                   dtype=object), ["a", "ab", "b", "z"]),
        # more distinct objects than are numbered by identity
        (pd.Series([str(i % 5000) for i in range(12_000)], dtype=object), ["7", "4999", "0", "x"]),
        (pd.Series([True, 1.0, 1, "1", [1]] * 3, dtype=object), [1, True, "1"]),  # unhashable after equal ones
        # whole numbers over a short span (a value inside it no row holds), over a wide one, and at the very top
        (pd.Series([3, -2, 3, 0, -2, 7] * 3), [3, -2, 5, 7.0, True, "3", 0]),
        (pd.Series([0, 2**40, 5, 0] * 3), [0, 2**40, 6]),
        (pd.Series([np.iinfo(np.int64).max, np.iinfo(np.int64).max - 1] * 3), [np.iinfo(np.int64).max, 0]),
    ],
    ids=["text", "string-dtype", "mixed", "categorical", "unused-categories", "number-categories", "floats", "unhashable",
         "equal-texts-apart", "many-objects", "unhashable-last", "short-span-ints", "wide-span-ints", "top-ints"],
)
def test_category_groups_are_the_rows_equal_to_the_category(column, values):
    """Groups sharing a feature (and a reference) are each the rows equal to their category."""
    data = pd.DataFrame({"f": column, "other": np.arange(len(column))})
    reference = values[0]
    config = {"g%d" % i: {"feature": "f", "protected": v, "reference": reference} for i, v in enumerate(values)}
    parsed = em.parse_group_config(data, ["f", "other"], config)
    want_ref = np.array([v == reference if not isinstance(v, list) and v is not pd.NA else False for v in column],
                        float)
    for i, v in enumerate(values):
        want = np.array([x == v if not isinstance(x, list) and x is not pd.NA else False for x in column], float)
        np.testing.assert_array_equal(parsed["g%d" % i]["protected"], want)
        np.testing.assert_array_equal(parsed["g%d" % i]["reference"], want_ref)
    # the reference shared by every group is computed once and cannot be changed
    # through one group behind the others' backs; the first protected array is
    # that same definition
    assert parsed["g1"]["reference"] is parsed["g0"]["reference"]
    with pytest.raises(ValueError):
        parsed["g1"]["reference"][:] = 7
    parsed["g1"]["protected"][:] = 7  # a group's own array stays writable
    assert not np.any(parsed["g0"]["reference"] == 7)


def test_text_column_of_an_object_matrix():
    """Columns of a 2-D object array are strided; each group is still its rows."""
    rng = np.random.default_rng(3)
    race = np.array(["W", "B", "A", None], dtype=object)[rng.integers(0, 4, 301)]
    data = np.column_stack([race, rng.integers(0, 3, 301).astype(object)])
    config = {"b": {"feature": "race", "protected": "B", "reference": "W"},
              "n": {"feature": "n", "protected": 2, "reference": 0}}
    parsed = em.parse_group_config(data, ["race", "n"], config)
    for column, name, value in [(0, "b", "B"), (0, "b", "W"), (1, "n", 2), (1, "n", 0)]:
        side = "protected" if value in ("B", 2) else "reference"
        np.testing.assert_array_equal(parsed[name][side], (data[:, column] == value).astype(float))


def test_measures_are_the_same_for_any_thread_count(monkeypatch):
    rng = np.random.default_rng(5)
    n = 200_001
    y = rng.integers(0, 2, n).astype(float)
    prediction = np.where(rng.random(n) < 0.7, y, 1 - y)
    protected = rng.random(n) * (rng.random(n) < 0.4)
    reference = (rng.random(n) < 0.5) * 1.0
    scores = {}
    for threads in ("1", "3", "16"):
        monkeypatch.setenv("TARSIC_NUM_THREADS", threads)
        scores[threads] = [em.calculate_metric(m, y, prediction, protected, reference) for m in ("AIR", "SMD", "PR", "RR")]
    assert scores["1"] == scores["3"] == scores["16"]


# ---------------------------------------------------------------- row positions

def test_row_positions_read_as_the_list_of_the_same_ints():
    import json
    import pickle

    from tarsic.utils.helper import NumpyEncoder

    rows = em.RowPositions(np.array([3, 5, 7]))
    assert rows == [3, 5, 7] and rows == (3, 5, 7) and rows == np.array([3, 5, 7])
    assert rows != [3, 5] and rows != [3, 5, 8] and rows != "357" and em.RowPositions([]) == []
    assert {"idx": rows} == {"idx": [3, 5, 7]}
    assert (len(rows), rows[0], rows[-1], rows[1:], list(rows)) == (3, 3, 7, [5, 7], [3, 5, 7])
    assert type(rows[0]) is int and all(type(v) is int for v in rows)
    assert 5 in rows and 5.0 in rows and 4 not in rows and "a" not in rows
    assert rows.index(7) == 2 and repr(rows) == "[3, 5, 7]"
    with pytest.raises(IndexError):
        rows[3]
    assert np.asarray(rows).dtype == np.int64 and np.asarray(rows, dtype=float).tolist() == [3.0, 5.0, 7.0]
    assert pickle.loads(pickle.dumps(rows)) == rows and copy.deepcopy({"a": rows}) == {"a": [3, 5, 7]}
    assert hash(rows) == hash(em.RowPositions([3, 5, 7]))
    assert json.loads(json.dumps({"a": rows}, cls=NumpyEncoder)) == {"a": [3, 5, 7]}
    # read-only, and the caller's array is not frozen with it
    given = np.array([1, 2])
    em.RowPositions(given)[0]
    given[0] = 9
    with pytest.raises(ValueError):
        np.asarray(rows)[0] = 1
