"""Numbers handed to the core must be real: complex values and texts are
refused by name instead of being cast."""
import numpy as np
import pytest

from tarsic.testsuite.utils.slicing_utils import segment_means

X = np.random.default_rng(0).random((10, 2))


@pytest.mark.parametrize("change, message", [
    (dict(X=X.astype(complex)), "^Argument 'X' must hold real numbers, got complex128 values$"),
    (dict(sample_weight=np.ones(10) * 1j), "^Argument 'sample_weight' must hold real numbers"),
    (dict(X=np.array([["a", 1.0]] * 10, dtype=object)), "^Column 0 of the feature matrix holds values that are not numbers"),
])
def test_non_real_input_is_refused_by_name(change, message):
    kw = dict(X=X, values=np.ones(10), bins_dict={"a": [0, 0.5, 1], "b": [0, 0.5, 1]}, feature_names=["a", "b"])
    kw.update(change)
    with pytest.raises(TypeError, match=message):
        segment_means(**kw)


def test_object_numbers_and_missing_values_still_pass():
    obj = np.array([[0.2, None]] * 10, dtype=object)
    out = segment_means(X=obj, values=np.ones(10), bins_dict={"a": [0, 0.5, 1], "b": [0, 0.5, 1]},
                        feature_names=["a", "b"])
    assert out is not None
