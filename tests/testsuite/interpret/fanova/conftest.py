"""What the functional-ANOVA tests share."""
import numpy as np
import pytest

import tarsic


def _assert_pair_centred(ex, S, i, j, atol, reverse=False):
    """Zero means along each axis over every combination of the sample's values of i and j:
    the product of the sample's marginals."""
    grid = np.zeros((len(S) ** 2, S.shape[1]))
    grid[:, i] = np.repeat(S[:, i], len(S))
    grid[:, j] = np.tile(S[:, j], len(S))
    table = ex._predict_effect(fidx=[j, i] if reverse else [i, j], X=grid).reshape(len(S), len(S))
    np.testing.assert_allclose(table.mean(axis=1), 0, atol=atol)
    np.testing.assert_allclose(table.mean(axis=0), 0, atol=atol)


@pytest.fixture
def assert_pair_centred():
    return _assert_pair_centred


def _effect_sum(it, X):
    """The intercept plus every effect of the record at the rows of X."""
    total = np.full(len(X), float(it.intercept_))
    for group in ("main_effect", "interaction"):
        for e in it.effects_[group].values():
            f = e["fidx"]
            total += it._predict_effect(fidx=f[0] if len(f) == 1 else f, X=X)
    return total


@pytest.fixture
def effect_sum():
    return _effect_sum


@pytest.fixture(scope="module")
def credit():
    """The SimuCredit demo table, split at random."""
    ds = tarsic.DataSet()
    ds.load("SimuCredit")
    ds.set_random_split()
    return ds
