import numpy as np
import pytest

from tarsic.data.utils.preprocess import clean_nan_inf, preprocess_data
from tarsic.utils.constants import CATEGORICAL, MIXED, NUMERICAL


def test_numerical_columns_standardised():
    X = np.array([[1.0, 5.0], [2.0, 5.0], [3.0, 5.0], [6.0, 5.0]])
    scaled, transform = preprocess_data(X, [NUMERICAL, NUMERICAL])
    assert scaled.shape == (4, 2)
    np.testing.assert_allclose(scaled[:, 0].mean(), 0, atol=1e-12)
    np.testing.assert_allclose(scaled[:, 0].std(), 1)
    assert (scaled[:, 1] == 0).all()
    np.testing.assert_allclose(transform(X), scaled)


def test_categories_one_hot_after_numerical_first_dropped():
    X = np.array([[1.0, "b"], [2.0, "c"], [3.0, "a"], [4.0, "c"]], dtype=object)
    scaled, transform = preprocess_data(X, (NUMERICAL, CATEGORICAL))
    assert scaled.shape == (4, 3)
    # columns: numerical, then indicators of "b" and "c" (sorted, "a" dropped)
    assert np.argmax(scaled[:, 1]) == 0 and scaled[1, 2] == scaled[3, 2] == scaled[:, 2].max()
    np.testing.assert_allclose(transform(X[:2]), scaled[:2])
    with pytest.raises(ValueError):
        transform(np.array([[1.0, "zzz"]], dtype=object))


@pytest.mark.parametrize("X, types, n_out", [
    ([[1, 7], [2, 7], [3, 7]], [CATEGORICAL, CATEGORICAL], 2),  # 3 categories -> 2, a single one -> none
    ([[1, 7], [2, 8], [1, 7]], [MIXED, CATEGORICAL], 1),        # mixed left out when a categorical exists
    ([[1, 7], [2, 8], [1, 7]], [MIXED, NUMERICAL], 2),          # ... and kept in place otherwise
])
def test_layout_by_types(X, types, n_out):
    scaled, _ = preprocess_data(np.array(X, dtype=float), types)
    assert scaled.shape == (3, n_out)


def test_scaler_refuses_text_in_numerical_column():
    with pytest.raises(ValueError):
        preprocess_data(np.array([["a", 1.0]], dtype=object), [NUMERICAL, NUMERICAL])


DATA = np.array([[1.0, np.inf, 3.0],
                 [np.nan, 2.0, 3.0],
                 [1.0, 2.0, -np.inf],
                 [4.0, 5.0, 6.0]])


@pytest.mark.parametrize("clean, rows", [
    (None, [[4.0, 5.0, 6.0]]),
    ([0, 2], [[1.0, np.nan, 3.0], [4.0, 5.0, 6.0]]),
    ([], [[1.0, np.nan, 3.0], [np.nan, 2.0, 3.0], [1.0, 2.0, np.nan], [4.0, 5.0, 6.0]]),
    ([-1], [[1.0, np.nan, 3.0], [np.nan, 2.0, 3.0], [4.0, 5.0, 6.0]]),
])
def test_clean_nan_inf(clean, rows):
    before = DATA.copy()
    out = clean_nan_inf(DATA, clean_features=clean)
    np.testing.assert_array_equal(out, np.array(rows))
    np.testing.assert_array_equal(DATA, before)


def test_clean_keeps_object_rows_aligned_and_all_dropped_shape():
    data = np.array([[1.0, "a"], [None, "b"], [3.0, "c"]], dtype=object)
    out = clean_nan_inf(data, [0])
    assert out.tolist() == [[1.0, "a"], [3.0, "c"]]
    empty = clean_nan_inf(np.full((2, 3), np.nan))
    assert empty.shape == (0, 3)


def test_clean_keeps_texts_that_look_like_numbers():
    # codes such as "01" stay texts: only plain numeric tables are cast to float
    data = np.array([["01", 1.0], ["02", np.inf], [None, 3.0]], dtype=object)
    out = clean_nan_inf(data, clean_features=[0])
    assert out.dtype == object and out[:, 0].tolist() == ["01", "02"]
    assert out[0, 1] == 1.0 and np.isnan(out[1, 1])
