import numpy as np
import pandas as pd
import pytest

from tarsic import DataSet


def make_frame(n=60, seed=3):
    """Every feature type, with missing and infinite values in known rows."""
    rng = np.random.default_rng(seed)
    num1 = rng.normal(size=n)
    num1[[2, 7]] = [np.nan, np.inf]
    mix = np.array([float(v) if i % 3 else "t%d" % (i % 2) for i, v in enumerate(rng.integers(0, 9, n))],
                   dtype=object)
    return pd.DataFrame({
        "num1": num1,
        "num2": rng.normal(size=n) * 3 + 1,
        "cat1": rng.choice(["a", "b", "c"], n),
        "mix": mix,
        "cat2": rng.choice(["u", "v"], n),
        "y": rng.normal(size=n),
    })


@pytest.fixture
def frame():
    return make_frame()


@pytest.fixture
def ds(frame):
    d = DataSet()
    d.load_dataframe(frame)
    d.set_feature_type("mix", "mixed")
    d.set_target("y")
    return d


@pytest.fixture
def big_ds():
    """More rows than the default sample sizes."""
    d = DataSet()
    d.load_dataframe(make_frame(n=1200, seed=5))
    d.set_feature_type("mix", "mixed")
    return d
