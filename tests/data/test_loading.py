import importlib.util
import shutil
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

import tarsic.data.utils.loading as loading
from tarsic.data.utils.loading import BUILTIN_DATASETS, load_builtin_data
from tarsic.exceptions import CorruptedBuiltInDataset

TARGETS = {"BikeSharing": "cnt", "TaiwanCredit": "FlagDefault", "SimuCredit": "Approved",
           "CaliforniaHousing": "MedHouseVal"}


@pytest.mark.parametrize("name", BUILTIN_DATASETS)
def test_demo_tables_load(name):
    table = load_builtin_data(name)
    assert 1000 < len(table) <= 50000
    assert table.columns[-1] == TARGETS[name]
    again = load_builtin_data(name)
    again.iloc[0, 0] = -12345
    assert table.iloc[0, 0] != -12345


@pytest.mark.parametrize("name", ["bikesharing", "BikeSharing.csv", " BikeSharing", "../dataset/BikeSharing"])
def test_unknown_names(name):
    with pytest.raises(RuntimeError, match="^The specified data does not exist.$"):
        load_builtin_data(name)


def test_name_type():
    with pytest.raises(TypeError, match="'name'"):
        load_builtin_data(None)


@pytest.fixture
def copied_loader(tmp_path):
    """The loading module copied into a package folder of our own, so its demo files can be replaced."""
    folder = tmp_path / "pkg" / "data"
    (folder / "utils").mkdir(parents=True)
    (folder / "dataset").mkdir()
    so = Path(loading.__file__)
    target = folder / "utils" / so.name
    shutil.copy(so, target)
    spec = importlib.util.spec_from_file_location("loading", target)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module, folder / "dataset"


@pytest.mark.parametrize("rows, fails", [(50000, False), (50001, True)])
def test_row_bound(copied_loader, rows, fails):
    module, folder = copied_loader
    pd.DataFrame({"a": np.zeros(rows, dtype=int)}).to_csv(folder / "SimuCredit.csv", index=False)
    if fails:
        with pytest.raises(CorruptedBuiltInDataset, match="^Invalid data shape.$"):
            module.load_builtin_data("SimuCredit")
    else:
        assert len(module.load_builtin_data("SimuCredit")) == rows


def test_missing_file_is_reader_error(copied_loader):
    module, _ = copied_loader
    with pytest.raises(FileNotFoundError, match=r"BikeSharing\.csv"):
        module.load_builtin_data("BikeSharing")
