import pytest


class Hiding:
    """A dataset with some of its members hidden: an analysis reaches only the others,
    as it would on a dataset that lacks them."""

    def __init__(self, d, hidden):
        self._d, self._hidden = d, hidden

    def __getattr__(self, name):
        if name in self._hidden:
            raise AttributeError(name)
        return getattr(self._d, name)


@pytest.fixture
def objects_only():
    """The dataset seen without its numeric reads: get_data and get_X_y_data serve."""
    return lambda d: Hiding(d, ("_numeric_data", "_numeric_columns", "_split_length"))
