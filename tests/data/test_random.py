import numpy as np
import pandas as pd
import pytest

from tarsic.data.base import DataSetBase
from tarsic.data.subsampling.random import SubsampleRandom


def dataset(n, ones=0.3):
    ds = DataSetBase()
    k = int(n * ones)
    ds.load_dataframe(pd.DataFrame({"x": np.arange(n, dtype=float), "g": np.r_[np.ones(k), np.zeros(n - k)],
                                    "y": np.arange(n) % 7 * 1.5}))
    return ds


def test_defaults_and_reproducibility():
    ds = dataset(1000)
    r = SubsampleRandom(ds).run()
    idx = r.value["sample_idx"]
    assert r.key == "subsample_random" and r.data == "dataset"
    assert len(idx) == 200 and len(set(idx.tolist())) == 200 and idx.min() >= 0 and idx.max() < 1000
    assert r.inputs == {"dataset": "main", "random_state": 0, "sample_size": 0.2, "shuffle": True, "stratify": None}
    assert (r.model, r.table, r.func, r.options) == (None, None, None, None)
    np.testing.assert_array_equal(SubsampleRandom(ds).run().value["sample_idx"], idx)
    assert set(SubsampleRandom(ds).run(random_state=1).value["sample_idx"].tolist()) != set(idx.tolist())


@pytest.mark.parametrize("n, kwargs, expected", [
    (1001, dict(sample_size=0.2), 201),
    (1000, dict(sample_size=50), 50),
    (10, dict(sample_size=0.2, shuffle=False), [8, 9]),
    (1000, dict(sample_size=None), 250),
])
def test_sizes(n, kwargs, expected):
    idx = SubsampleRandom(dataset(n)).run(**kwargs).value["sample_idx"]
    if isinstance(expected, list):
        assert idx.tolist() == expected
    else:
        assert len(idx) == expected


def test_stratified_share_kept():
    ds = dataset(1000)
    idx = SubsampleRandom(ds).run(stratify="g").value["sample_idx"]
    assert ds.get_data()[idx, 1].sum() == 60


def test_misspelt_stratify_column_refused():
    with pytest.raises(ValueError, match="tagret"):
        SubsampleRandom(dataset(100)).run(stratify="tagret")


def test_positions_counted_within_split():
    ds = dataset(100)
    ds.set_train_idx(train_idx=np.arange(50, 100))
    ds.set_test_idx(test_idx=np.arange(50))
    idx = SubsampleRandom(ds).run(dataset="train", sample_size=10).value["sample_idx"]
    assert idx.max() < 50


@pytest.mark.parametrize("kwargs, name", [(dict(dataset=None), "dataset"), (dict(stratify=1), "stratify"),
                                          (dict(random_state=True), "random_state"),
                                          (dict(random_state=np.int64(1)), "random_state")])
def test_typed_arguments(kwargs, name):
    with pytest.raises(TypeError, match="'%s'" % name):
        SubsampleRandom(dataset(10)).run(**kwargs)


SIZE = r"^Argument 'sample_size' must be a share in \(0, 1\) or a row count from 1 to 99, got "


@pytest.mark.parametrize("kwargs, message", [(dict(sample_size=1.5), SIZE + r"1\.5"), (dict(sample_size=1000), SIZE + "1000"),
                                             (dict(shuffle=False, stratify="g"), "shuffle=False")])
def test_sklearn_refusals_pass_through(kwargs, message):
    with pytest.raises(ValueError, match=message):
        SubsampleRandom(dataset(100)).run(**kwargs)
