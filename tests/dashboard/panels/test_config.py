"""The model tables the model panels read."""
import copy

import pytest

from tarsic.dashboard.panels import config


def test_display_names_and_classes():
    assert config.MODEL_NAME_GENERAL["xgboost"] == "XGBoost"
    for key, (reg, clf) in config.MODEL_NAME_DICT.items():
        assert key in config.MODEL_NAME_GENERAL
        for name in (reg, clf):
            assert config.MODEL_DICT[name].__name__ == name
            assert name in config.MODEL_PARAM_DICT


@pytest.mark.parametrize("name", sorted(config.MODEL_PARAM_DICT))
def test_parameter_rows(name):
    table = config.MODEL_PARAM_DICT[name]
    assert "random_state" in table
    for row in table.values():
        assert type(row) is dict and {"default", "type"} <= set(row)
    if name.startswith(("KvXGB", "KvLGBM", "KvExpertMix")):
        assert list(table)[-2:] == ["mono_increasing_list", "mono_decreasing_list"]
        assert table["mono_increasing_list"]["type"] is list
    # the defaults build the model
    kw = {k: r["default"] for k, r in table.items() if not k.startswith("mono_")}
    if name.startswith("KvReLUDNN"):
        kw["hidden_layer_sizes"] = tuple(int(x) for x in kw["hidden_layer_sizes"].split(","))
    config.MODEL_DICT[name]().set_params(**copy.deepcopy(kw))
