"""`_segment_codes`, the segment tests' cut of one feature handed to engines that score the
segments themselves (the dashboard's weak-spot engine): every row's segment as numpy's digitize
gives it on the inner edges, or the row's category, and the labels Python's formatting gives."""
import numpy as np
import pytest

from tarsic.testsuite.utils.segment_base import _segment_codes

NAN, INF = float("nan"), float("inf")


@pytest.mark.parametrize("x, edges", [
    ([0.1, 0.5, 0.9, 1.0, -3.0, 7.0, NAN], [0.0, 0.5, 1.0]),         # outside the outer edges: the end segments
    ([-0.0004, 0.125, 2.675, 1e20], [-INF, -0.001, 0.125, 2.675, 1e20, INF]),  # rounding and infinite edges
    ([5.0], [5.0, 5.0]),                                              # one segment of no width
    ([], [0.0, 1.0, 2.0]),                                            # no rows
])
def test_numerical_codes_are_digitize_and_labels_are_two_decimal_intervals(x, edges):
    X = np.column_stack([np.zeros(len(x)), np.asarray(x, dtype=float)])
    codes, labels = _segment_codes(X=X, feature_idx=1, bins=np.asarray(edges), categorical=False)
    assert codes.dtype == np.int32
    want = np.digitize(np.asarray(x, dtype=float), np.asarray(edges[1:-1]), right=False)
    np.testing.assert_array_equal(codes, want)
    k = len(edges) - 1
    assert labels == [f"[{edges[s]:.2f}, {edges[s + 1]:.2f}{']' if s == k - 1 else ')'}" for s in range(k)]


@pytest.mark.parametrize("column, cats, want", [
    ([1.0, 2.0, 3.0, NAN, 2.0], [1.0, 2.0], [0, 1, -1, -1, 1]),    # unseen and missing values: no segment
    (["u", "w", "v", None, "u"], ["u", "v", "w"], [0, 2, 1, -1, 0]),  # text, coded by value
    ([1, "a", 2.5], ["a", 1], [1, 0, -1]),                            # mixed values compared as Python does
])
def test_categorical_codes_are_the_positions_of_the_categories(column, cats, want):
    X = np.empty((len(column), 1), dtype=object if any(isinstance(v, str) or v is None for v in column) else float)
    X[:, 0] = column
    codes, labels = _segment_codes(X=X, feature_idx=0, bins=np.asarray(cats, dtype=object), categorical=True)
    assert codes.tolist() == want
    assert labels == cats  # the categories themselves label their segments


def test_unordered_edges_are_refused():
    with pytest.raises(ValueError, match="monotonically"):
        _segment_codes(X=np.zeros((3, 1)), feature_idx=0, bins=np.array([0.0, 2.0, 1.0]), categorical=False)
