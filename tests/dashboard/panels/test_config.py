"""The model tables the model panels read."""
import copy

import numpy as np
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


CHOICES = [(name, key, choice) for name, table in sorted(config.MODEL_PARAM_DICT.items())
           for key, r in table.items() if r["type"] is str and isinstance(r["info"], list) for choice in r["info"]]


@pytest.mark.parametrize("name, key, choice", CHOICES)
def test_every_offered_choice_trains(name, key, choice):
    # a choice the panel offers must be one the installed library accepts when the model trains
    rng = np.random.default_rng(0)
    X = rng.normal(size=(60, 2))
    model = config.MODEL_DICT[name]()
    y = (X[:, 0] > 0).astype(int) if hasattr(model, "predict_proba") else X[:, 0]
    kw = {k: r["default"] for k, r in config.MODEL_PARAM_DICT[name].items() if not k.startswith("mono_")}
    kw[key] = choice
    model.set_params(**copy.deepcopy(kw)).fit(X, y)
