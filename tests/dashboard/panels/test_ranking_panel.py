"""The registered models leaderboard panel, headless, on real registered models."""
import uuid

import pandas as pd
import pytest

import tarsic.dashboard.panels.ranking_panel as ranking
from tarsic.dashboard.experiment import Experiment
from tarsic.dashboard.panels.ranking_panel import ModelRankingPanel
from tarsic.data.studio_data_set import StudioDataSet
from tarsic.data.utils.loading import load_builtin_data
from tarsic.models import KvElasticNet
from tarsic.models.studio_model_zoo import StudioModelZoo

PARAM_HEADERS = [{"text": "Parameter", "value": "param"}, {"text": "Delete", "value": "delete"}]


def unique(prefix):
    return f"{prefix}{uuid.uuid4().hex[:8]}"


def register_sample(demo, rows=800):
    ds = StudioDataSet()
    ds.load_dataframe(load_builtin_data(demo).sample(rows, random_state=1).reset_index(drop=True))
    ds.set_random_split()
    name = unique(demo[:4].lower())
    ds.register(name=name, override=True)
    return name


@pytest.fixture
def datasets():
    return {"raw": register_sample("BikeSharing"), "md": register_sample("BikeSharing", 600)}


@pytest.fixture
def exp(datasets):
    e = Experiment(unique("rank"))
    e.data_load(datasets["raw"])
    e.link_dataset(datasets["md"], md=True)
    return e


def register_models(exp, dataset, names, alpha=1.0):
    """Trains linear models on the dataset in the panels' zoo and registers them through the experiment."""
    ds = StudioDataSet()
    ds.load_registered_data(dataset)
    zoo = StudioModelZoo(ds, experiment_name=f"{dataset}:{exp.name}")
    for name in names:
        zoo.add_model(KvElasticNet(alpha=alpha), name=name)
        zoo.train(name)
        exp.register_model(name, modelzoo=zoo)
    return zoo


def test_construction_and_layout(exp, datasets):
    p = ModelRankingPanel(exp)
    assert p.param_dict == {"leaderboard": {}} and list(p.switch_dict) == ["leaderboard"]
    entry = p.switch_dict["leaderboard"]
    assert [entry[k] for k in ("display_name", "update_func", "icon", "output_area", "latest_result")] == \
        ["Training", None, "mdi-application", [], None]
    assert entry["panel_func"] == p._ranking_panel and p.distribution_msg is None
    assert p.model_zoo.experiment_name == f"{datasets['raw']}:{exp.name}"
    assert isinstance(p.leaderboard_out, ranking.TarsicRegisteredDataTable) and p.leaderboard_out.style_ == "width: 100%"
    assert p.inverse_name_dict["XGBoost"] == "xgboost"
    assert p.model_param_dict is not ranking.MODEL_PARAM_DICT
    assert p.model_param_dict["KvXGBRegressor"]["mono_increasing_list"]["info"] == exp.get_dataset_info()["feature_names"]
    assert ranking.MODEL_PARAM_DICT["KvXGBRegressor"]["mono_increasing_list"]["info"] == []
    tree = p.show_panel()
    bar = tree.children[0].children
    assert bar[0].children == ["Model Training"] and bar[1] is p.dataset_select and len(bar) == 5
    area = entry["output_area"]
    assert len(area) == 2 and area[0] is p.register_card and area[1].children == []
    assert p.register_card.children[0].children == ["Registered Model Leaderboard"]
    assert p.register_card.children[1].children == [p.leaderboard_out]
    assert p.leaderboard_out.items == [] and p.leaderboard_out.headers == PARAM_HEADERS


@pytest.mark.parametrize("bad", [[], "x", 1.5])
def test_param_dict_of_another_type_is_refused(bad):
    with pytest.raises(TypeError, match="param_dict"):
        ModelRankingPanel(object(), param_dict=bad)


def test_an_experiment_without_data_shows_the_loading_message():
    tree = ModelRankingPanel(experiment=Experiment(unique("none")), data_select_disable=True).show_panel()
    assert tree.children[1].children[0].children[0].children == ["Please register and select a dataset first."]


def test_the_table_lists_rounded_scores_parameters_and_deletes_in_place(exp, datasets):
    a, b = unique("a"), unique("b")
    zoo = register_models(exp, datasets["raw"], [a, b])
    p = ModelRankingPanel(exp)
    p.show_panel()
    table = p.leaderboard_out
    assert {r["Model"] for r in table.items} == {a, b}
    assert [h["value"] for h in table.headers] == ["Model", "train MSE", "test MSE", "train MAE", "test MAE",
                                                   "param", "delete"]
    board = zoo.leaderboard()
    for row in table.items:
        assert row["test MSE"] == round(board.loc[row["Model"], "test MSE"], 4)
    tests = [r["test MSE"] for r in table.items]
    assert tests == sorted(tests)
    assert dict(table.item_to_edit[a]["desserts"])["alpha"] == "1.0"
    card = p.register_card
    p._ranking_panel()
    assert p.register_card is card and p.switch_dict["leaderboard"]["output_area"][0] is card
    doomed = table.items[0]["Model"]
    table.vue_action(0)
    assert [r["Model"] for r in table.items] == [n for n in (a, b) if n != doomed]
    assert doomed not in set(p.model_zoo.list_registered_models()["Name"]) and p.register_card is card
    assert f"{datasets['raw']}:{doomed}" not in exp.get_mlflow_experiment().tags["models"]
    table.vue_action(0)
    assert table.items == [] and table.headers == PARAM_HEADERS and p.register_card.children[1].children == [table]


def test_deletion_and_dataset_change_follow_the_listed_dataset(exp, datasets, fire):
    raw_model, md_model = unique("raw"), unique("md")
    register_models(exp, datasets["raw"], [raw_model])
    register_models(exp, datasets["md"], [md_model])
    p = ModelRankingPanel(exp)
    p.show_panel()
    assert [r["Model"] for r in p.leaderboard_out.items] == [raw_model]
    fire(p.dataset_select, datasets["md"])
    assert p.model_zoo.experiment_name == f"{datasets['md']}:{exp.name}"
    assert [r["Model"] for r in p.leaderboard_out.items] == [md_model]
    p.leaderboard_out.vue_action(0)
    assert p.leaderboard_out.items == []
    assert f"{datasets['md']}:{md_model}" not in exp.get_mlflow_experiment().tags["models"]
    assert md_model not in set(p.model_zoo.list_registered_models()["Name"])
    fire(p.dataset_select, "{}")  # no registered name: same dataset, a new zoo
    assert p.ds.name == datasets["md"]
    fire(p.dataset_select, datasets["raw"])
    assert [r["Model"] for r in p.leaderboard_out.items] == [raw_model]


def test_the_suite_is_the_one_bound_in_the_module_now(exp, datasets, monkeypatch):
    register_models(exp, datasets["raw"], [unique("s")])
    seen = []

    class Suite:
        def __init__(self, dataset, models=None):
            seen.append((dataset, [m.name for m in models]))

        def compare_accuracy_table(self, train_dataset, test_dataset, metric):
            value = {name: {"AUC": {"train": 0.123456, "test": float("nan")}} for name in seen[-1][1]}
            return type("R", (), {"value": value})()

    monkeypatch.setattr(ranking, "StudioTestSuite", Suite)
    p = ModelRankingPanel(exp)
    p.show_panel()
    assert seen[0][0] is p.ds and all(n.rsplit("-", 1)[1].isdigit() for n in seen[0][1])
    assert {r["train AUC"] for r in p.leaderboard_out.items} == {0.1235}
    assert {r["test AUC"] for r in p.leaderboard_out.items} == {None}  # no NaN in a widget message
    assert isinstance(p._get_leaderboard([]), pd.DataFrame)


def test_a_model_registered_in_the_training_panel_is_ranked_and_deleted_here(exp, fire):
    from tarsic.dashboard.panels.lineup_panel import LineupPanel
    trainer = LineupPanel(exp)
    trainer.show_panel()
    fire(trainer.model_type_select, "Linear Model")
    name = unique("walk")
    trainer.name_wid.v_model = name
    area = trainer.switch_dict["train"]["output_area"]
    fire(area[1].children[1].children[0], None, "click")
    area[3].children[1].children[0].vue_action(0)
    ranked = ModelRankingPanel(exp)
    ranked.show_panel()
    assert [r["Model"] for r in ranked.leaderboard_out.items] == [row[0] for row in trainer.leaderboard_out.desserts]
    assert [r["Model"] for r in ranked.leaderboard_out.items] == [name]
    assert ranked.leaderboard_out.item_to_edit == trainer.leaderboard_out.item_to_edit
    ranked.leaderboard_out.vue_action(0)
    assert ranked.leaderboard_out.items == [] and trainer._get_registered_leaderboard().empty


def test_a_model_registered_twice_is_scored_in_the_version_its_parameters_show(exp, datasets):
    name = unique("twice")
    register_models(exp, datasets["raw"], [name], alpha=1.0)
    zoo = register_models(exp, datasets["raw"], [name], alpha=0.25)
    p = ModelRankingPanel(exp)
    p.show_panel()
    (row,) = p.leaderboard_out.items
    assert dict(p.leaderboard_out.item_to_edit[name]["desserts"])["alpha"] == "0.25"
    assert row["test MSE"] == round(zoo.leaderboard().loc[name, "test MSE"], 4)


def test_a_failed_deletion_is_told_and_keeps_the_table(exp, datasets, monkeypatch):
    name = unique("kept")
    register_models(exp, datasets["raw"], [name])
    p = ModelRankingPanel(exp)
    p.show_panel()

    def refuse(name, dataset=None):
        raise RuntimeError("the store is locked")
    monkeypatch.setattr(exp, "delete_model", refuse)
    p.leaderboard_out.vue_action(0)
    assert [r["Model"] for r in p.leaderboard_out.items] == [name]
    assert p.message_slot.children[-1].children == [f"Model '{name}' could not be deleted: the store is locked"]
