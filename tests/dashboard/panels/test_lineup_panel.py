"""The model training panel, headless: widget events as the front end sends them."""
import copy
import uuid

import numpy as np
import pandas as pd
import pytest

import tarsic.dashboard.panels.config as config
import tarsic.dashboard.panels.lineup_panel as lineup
from tarsic.dashboard.experiment import Experiment
from tarsic.dashboard.panels.lineup_panel import LineupPanel
from tarsic.data.studio_data_set import StudioDataSet
from tarsic.data.utils.loading import load_builtin_data


def unique(prefix):
    return f"{prefix}{uuid.uuid4().hex[:8]}"


def register_sample(demo, rows=1000):
    """A split sample of a demo table registered under a fresh name."""
    ds = StudioDataSet()
    ds.load_dataframe(load_builtin_data(demo).sample(rows, random_state=0).reset_index(drop=True))
    ds.set_random_split()
    name = unique(demo[:4].lower())
    ds.register(name=name, override=True)
    return name


@pytest.fixture
def datasets():
    return {"reg": register_sample("BikeSharing"), "reg2": register_sample("BikeSharing", 800),
            "clf": register_sample("SimuCredit")}


def experiment(raw, *md):
    exp = Experiment(unique("exp"))
    if raw:
        exp.data_load(raw)
    for name in md:
        exp.link_dataset(name, md=True)
    return exp


@pytest.fixture
def reg_exp(datasets):
    return experiment(datasets["reg"], datasets["reg2"], datasets["clf"])


def tab(panel):
    return panel.switch_dict["train"]["output_area"]


def train_button(panel):
    return tab(panel)[1].children[1].children[0]


def progress(panel):
    return tab(panel)[2].children[0]


def trained_table(panel):
    return tab(panel)[3].children[1].children[0]


def slot(panel):
    return panel.whole_panel.children[0].children[-2].children


def hidden(widget):
    return "d-none" in (widget.class_ or "")


def shown_panel(fire, exp, model_type=None):
    p = LineupPanel(exp)
    p.show_panel()
    if model_type:
        fire(p.model_type_select, model_type)
    return p


def train(fire, panel, name):
    panel.name_wid.v_model = name
    fire(train_button(panel), None, "click")


def test_construction_on_a_regression_experiment(reg_exp, datasets):
    p = LineupPanel(reg_exp)
    assert p.ds.name == datasets["reg"] and p.model_zoo.experiment_name == f"{datasets['reg']}:{reg_exp.name}"
    assert (p.model_type, p.model_obj, p.model_name, p.name_wid.v_model) == ("xgboost", "KvXGBRegressor", "XGBoost", "XGBoost")
    assert p.model_type_select.items == list(config.MODEL_NAME_GENERAL.values())
    assert p.param_dict == {"train": {}} and list(p.switch_dict) == ["train"]
    entry = p.switch_dict["train"]
    assert [entry[k] for k in ("display_name", "update_func", "icon", "output_area", "latest_result")] == \
        ["Training", None, "mdi-application", [], None]
    assert entry["panel_func"] == p._train_panel
    assert p.leaderboard_out.desserts == [] and p.leaderboard_out.headers == [] and p.repeated_model_dict == {}
    assert p.model_zoo.list_model_names() == [] and p.distribution_msg is None
    xgb = p.model_param_dict["KvXGBRegressor"]
    assert xgb["mono_increasing_list"]["info"] == reg_exp.get_dataset_info()["feature_names"] != []
    assert xgb["max_depth"]["output"] == 2 and xgb["max_depth"]["label"] == "max_depth"


def test_each_panel_keeps_its_own_parameter_table(reg_exp, datasets):
    before = copy.deepcopy(config.MODEL_PARAM_DICT)
    first = LineupPanel(reg_exp)
    second = LineupPanel(experiment(datasets["clf"]))
    def choices(p):
        return p.model_param_dict["KvLGBMClassifier"]["mono_decreasing_list"]["info"]
    assert choices(first) == reg_exp.get_dataset_info()["feature_names"]
    assert choices(second) == second.experiment.get_dataset_info()["feature_names"] != choices(first)
    assert config.MODEL_PARAM_DICT == before and lineup.MODEL_PARAM_DICT is config.MODEL_PARAM_DICT
    assert first.model_obj == "KvXGBRegressor" and second.model_obj == "KvXGBClassifier"


@pytest.mark.parametrize("bad", [["train"], "train", 3])
def test_param_dict_of_another_type_is_refused_before_the_base(bad):
    with pytest.raises(TypeError, match="param_dict"):
        LineupPanel(object(), param_dict=bad)  # the base would fail on the bare object


def test_a_given_settings_table_is_kept_without_sorting(reg_exp, monkeypatch):
    calls = []
    monkeypatch.setattr(lineup.BasePanel, "sort_out_param", lambda self: calls.append(1))
    given = {"train": {}}
    p = LineupPanel(reg_exp, param_dict=given)
    assert p.param_dict is given and calls == []
    LineupPanel(reg_exp)
    assert calls == [1]


def test_an_experiment_without_data_shows_the_loading_message():
    p = LineupPanel(experiment=Experiment(unique("empty")), data_select_disable=True)
    tree = p.show_panel()
    first = tree.children[1].children[0].children[0]
    assert first.children == ["Please register and select a dataset first."]
    assert p.model_obj == "KvXGBClassifier"
    assert p.model_param_dict["KvXGBClassifier"]["mono_increasing_list"]["info"] == []


def test_show_panel_layout(reg_exp):
    p = LineupPanel(reg_exp)
    tree = p.show_panel()
    bar = tree.children[0].children
    assert bar[0].children == ["Model Training"] and bar[1] is p.dataset_select and bar[2] is p.model_type_select
    assert bar[-2].children == [p.snackbar] and p.snackbar.children == ["Model Registered"] and not p.snackbar.v_model
    area = tab(p)
    assert len(area) == 6 and tree.children[1].children[0].children == area
    assert area[0].children[0].children == ["Model Parameters"]
    assert [c.children[0] for c in area[0].children[1].children] == p.initial_params
    assert [w.label for w in p.initial_params] == list(p.model_param_dict["KvXGBRegressor"])
    assert area[1].children[0].children == [p.name_wid] and train_button(p).children == ["Train"]
    assert hidden(progress(p)) and hidden(area[3]) and hidden(p.register_card)
    assert area[4] is p.register_card and p.register_card.children[1].children == [p.leaderboard_out]
    assert area[5].children == []
    p._train_panel()
    assert tab(p) is area


def widget(panel, name):
    return panel.initial_params[list(panel.model_param_dict[panel.model_obj]).index(name)]


def test_render_params_builds_the_monotone_tuple_over_the_dataset_features(reg_exp, fire):
    p = shown_panel(fire, reg_exp)
    features = p.ds.feature_names
    widget(p, "mono_increasing_list").v_models = [features[0], features[2], "not-a-feature"]
    widget(p, "mono_decreasing_list").v_models = [features[1], features[2]]
    widget(p, "max_depth").v_model = "None"
    widget(p, "learning_rate").v_model = "0.25"
    args = p._render_params()
    expected = [1, -1, 1] + [0] * (len(features) - 3)
    assert args["monotone_constraints"] == tuple(expected)
    assert "mono_increasing_list" not in args and "mono_decreasing_list" not in args
    assert args["max_depth"] is None and args["learning_rate"] == 0.25 and args["n_estimators"] == 100
    assert list(args) == [k for k in p.model_param_dict["KvXGBRegressor"] if not k.startswith("mono")] + \
        ["monotone_constraints"]
    widget(p, "mono_increasing_list").v_models = None
    widget(p, "mono_decreasing_list").v_models = []
    assert p._render_params()["monotone_constraints"] == (0,) * len(features)


@pytest.mark.parametrize("display, first, extra", [
    ("Linear Model", ["feature_names", "feature_types"], {}),
    ("LightGBM", [], {"verbose": -1}),
    ("CatBoost", [], {"silent": True}),
    ("Decision Tree", [], {}),
])
def test_render_params_extras_by_class_and_type(reg_exp, display, first, extra, fire):
    p = shown_panel(fire, reg_exp, display)
    args = p._render_params()
    assert list(args)[:len(first)] == first
    if first:
        assert args["feature_names"] == p.ds.feature_names and args["feature_types"] == p.ds.feature_types
    for k, v in extra.items():
        assert args[k] == v and type(args[k]) is type(v)
    assert set(extra) <= set(args) and not ({"verbose", "silent"} - set(extra)) & set(args)
    lineup.MODEL_DICT[p.model_obj](**args)  # the class takes them


def test_model_type_change_rebuilds_the_parameter_row_in_place(reg_exp, fire):
    p = shown_panel(fire, reg_exp)
    p.name_wid.v_model = "typed"
    p.model = object()
    fire(p.model_type_select, "Linear Model")
    assert (p.model_type, p.model_obj, p.model_name, p.name_wid.v_model, p.model) == \
        ("linear", "KvElasticNet", "Linear Model", "Linear Model", None)
    row = p.whole_panel.children[1].children[0].children[0].children[1].children
    assert [c.children[0] for c in row] == p.initial_params
    assert [w.label for w in p.initial_params] == list(p.model_param_dict["KvElasticNet"])


def test_a_dataset_of_the_other_task_rebuilds_the_parameter_widgets(reg_exp, datasets, fire):
    p = shown_panel(fire, reg_exp, "Decision Tree")
    old = p.initial_params
    fire(p.dataset_select, datasets["clf"])
    assert p.ds.name == datasets["clf"] and p.model_obj == "KvSplitTreeClassifier" and p.model is None
    assert p.model_zoo.experiment_name == f"{datasets['clf']}:{reg_exp.name}"
    row = p.whole_panel.children[1].children[0].children[0].children[1].children
    assert [c.children[0] for c in row] == p.initial_params and p.initial_params is not old
    for w, (name, entry) in zip(p.initial_params, p.model_param_dict["KvSplitTreeClassifier"].items()):
        assert w.label == entry["label"] == name
    assert widget(p, "criterion").items == ["gini", "entropy"]


def test_a_selector_value_without_dataset_keeps_ds_and_replaces_the_zoo(reg_exp, fire):
    p = shown_panel(fire, reg_exp)
    zoo, ds_name = p.model_zoo, p.ds.name
    fire(p.dataset_select, "{}")
    assert p.model_zoo is not zoo and p.ds.name == ds_name and p.model_zoo.list_model_names() == []


class RecordingZoo:
    """A zoo whose run log is given; it checks the progress bar while it trains."""

    board = None
    panel = None
    seen = []

    def __init__(self, dataset, experiment_name=None):
        self.experiment_name = experiment_name
        self.models = {}

    def list_model_names(self):
        return list(self.models)

    def add_model(self, model, name=None, replace=False):
        if name in self.models:
            raise NameError(f"Model name {name} exists, please provide a new name.")
        self.models[name] = model

    def get_model(self, name):
        return self.models[name]

    def train(self, name):
        RecordingZoo.seen.append((name, hidden(progress(RecordingZoo.panel))))
        if name.startswith("fail"):
            raise ValueError("the fit failed")

    def leaderboard(self):
        return self.board.copy()

    def list_registered_models(self, name=None, format="frame", flat=False):
        return []


@pytest.fixture
def recording(reg_exp, monkeypatch, fire):
    monkeypatch.setattr(lineup, "StudioModelZoo", RecordingZoo)
    RecordingZoo.seen = []
    p = shown_panel(fire, reg_exp, "Linear Model")
    RecordingZoo.panel = p
    return p


def run_log(metrics, values):
    names = [f"m{i}" for i in range(len(values))]
    board = pd.DataFrame({"start_time": ["2024-01-01 00:00:0%d" % i for i in range(len(values))],
                          "end_time": "x", "Duration": [1.23456] * len(values)}, index=names)
    for j, m in enumerate(metrics):
        board[f"train {m}"] = [v[0] for v in values]
        board[f"test {m}"] = [v[1] for v in values]
    board["train R2"] = 0.5
    return board.astype(object)


@pytest.mark.parametrize("metrics, values, order, headers", [
    (["MSE", "MAE"], [(1, 0.30001), (1, 0.12344), (1, np.nan), (1, 0.12341)], ["m1", "m3", "m0", "m2"],
     ["Model", "Start Time", "Duration", "train MSE", "test MSE", "train MAE", "test MAE"]),
    (["AUC", "ACC"], [(1, 0.7), (1, np.nan), (1, 0.9), (1, 0.8)], ["m2", "m3", "m0", "m1"],
     ["Model", "Start Time", "Duration", "train AUC", "test AUC", "train ACC", "test ACC"]),
])
def test_trained_table_layouts(recording, metrics, values, order, headers, fire):
    RecordingZoo.board = run_log(metrics, values)
    train(fire, recording, "m")
    table = trained_table(recording)
    assert table.headers == headers
    assert [r[0] for r in table.desserts] == order
    assert {r[2] for r in table.desserts} == {1.2346}
    scores = [r[4] for r in table.desserts]
    assert all(isinstance(s, float) for s in scores[:-1]) and scores[-1] is None  # no NaN in a widget message
    if metrics[0] == "MSE":
        assert scores[:2] == [0.1234, 0.1234]
    assert table.desserts[0][1].startswith("2024-01-01") and not hidden(tab(recording)[3])
    assert set(table.item_to_edit) == {"m"}


def test_the_bar_shows_during_training_and_hides_after_a_failure(recording, fire):
    RecordingZoo.board = run_log(["MSE", "MAE"], [(1, 2)])
    train(fire, recording, "ok")
    train(fire, recording, "fail")
    assert RecordingZoo.seen == [("ok", False), ("fail", False)]
    assert hidden(progress(recording))
    alerts = [w for w in slot(recording) if getattr(w, "type", None) == "error"]
    assert [a.children for a in alerts] == [["the fit failed"]]
    # the model that did not train is not left in the zoo to be listed or registered
    assert recording.model_zoo.list_model_names() == ["ok"]
    assert [r[0] for r in trained_table(recording).desserts] == ["m0"]


def test_a_run_log_without_ranking_metric_is_an_error_alert(recording, fire):
    RecordingZoo.board = run_log(["R2"], [(1, 2)])
    train(fire, recording, "m")
    assert "neither a test MSE nor a test AUC" in slot(recording)[-1].children[0]
    assert hidden(progress(recording)) and hidden(tab(recording)[3])


@pytest.mark.parametrize("name, message", [
    ("", "The model name can not be empty"),
    ("my model", "There can not be space in model name"),
    (" m", "There can not be space in model name"),
    ("a\u00a0b", "There can not be space in model name"),
    ("a,b", 'There can not be "," in model name'),
    ("a:b", 'There can not be ":" in model name'),
    ("a/b", "Invalid model name 'a/b': it may not hold '/', '\\', a quote or NUL, nor be '.' or '..'."),
    ("a\\b", "Invalid model name 'a\\\\b': it may not hold '/', '\\', a quote or NUL, nor be '.' or '..'."),
    ('say"hi', "Invalid model name 'say\"hi': it may not hold '/', '\\', a quote or NUL, nor be '.' or '..'."),
    ("..", "Invalid model name '..': it may not hold '/', '\\', a quote or NUL, nor be '.' or '..'."),
    ("a'b", "Invalid model name \"a'b\": it may not hold '/', '\\', a quote or NUL, nor be '.' or '..'."),
    ("m" * 201, "Invalid model name 'mmmmmmmmmmmmmmmmmmmm...': it may be at most 200 bytes long, got 201."),
])
def test_refused_names_change_nothing(recording, name, message, fire):
    RecordingZoo.board = run_log(["MSE", "MAE"], [(1, 2)])
    before = recording.model
    sent = []
    recording.message_slot.observe(lambda change: sent.append(change["new"]), "children")
    train(fire, recording, name)
    first = sent[-1][-1]
    train(fire, recording, name)
    alerts = [w for w in slot(recording) if getattr(w, "type", None) == "error"]
    # the second press replaces the first press's alert with its own, which reaches the front end
    assert [a.children for a in alerts] == [[message]]
    assert sent[-1][-1:] == alerts and alerts[0] is not first
    assert alerts[0].dismissible and alerts[0].dense and alerts[0].class_ == "my-0"
    assert RecordingZoo.seen == [] and recording.model_zoo.models == {} and recording.model is before
    assert hidden(progress(recording)) and recording.repeated_model_dict == {}


@pytest.mark.parametrize("param, typed, message", [
    ("max_iter", "-5", "max_iter must be a whole number in [100, 10000], got '-5'."),
    ("max_iter", "", "max_iter must be a whole number in [100, 10000], got ''."),
    ("max_iter", "150.5", "max_iter must be a whole number in [100, 10000], got '150.5'."),
    ("alpha", "abc", "alpha must be a number in [0, 100], got 'abc'."),
    ("alpha", "inf", "alpha must be a number in [0, 100], got 'inf'."),
    ("l1_ratio", "1.5", "l1_ratio must be a number in [0, 1], got '1.5'."),
    ("random_state", "x", "random_state must be a whole number, got 'x'."),
])
def test_parameters_out_of_range_are_refused_before_training(recording, param, typed, message, fire):
    RecordingZoo.board = run_log(["MSE", "MAE"], [(1, 2)])
    widget(recording, param).v_model = typed
    train(fire, recording, "m")
    alerts = [w for w in slot(recording) if getattr(w, "type", None) == "error"]
    assert [a.children for a in alerts] == [[message]]
    assert RecordingZoo.seen == [] and recording.model_zoo.models == {} and hidden(progress(recording))


def test_a_refusal_is_told_once_and_a_model_trained_takes_it_away(recording, fire):
    RecordingZoo.board = run_log(["MSE", "MAE"], [(1, 2)])
    errors = lambda: [a.children for a in slot(recording) if getattr(a, "type", None) == "error"]  # noqa: E731
    widget(recording, "max_iter").v_model = "-5"
    train(fire, recording, "m")
    widget(recording, "max_iter").v_model = ""
    train(fire, recording, "m")
    assert errors() == [["max_iter must be a whole number in [100, 10000], got ''."]]
    widget(recording, "max_iter").v_model = "150"
    train(fire, recording, "m")
    assert errors() == [] and recording.model_zoo.list_model_names() == ["m"]


def test_repeated_names_take_the_first_free_suffix(recording, fire):
    RecordingZoo.board = run_log(["MSE", "MAE"], [(1, 2)])
    for _ in range(3):
        train(fire, recording, "m")
    assert recording.model_zoo.list_model_names() == ["m", "m_v2", "m_v3"]
    for name in ("k", "k_v2"):
        recording.model_zoo.add_model(lineup.MODEL_DICT["KvElasticNet"](), name=name)
    train(fire, recording, "k")
    train(fire, recording, "m_v2")
    assert recording.model_zoo.list_model_names()[-2:] == ["k_v3", "m_v2_v2"]
    assert recording.repeated_model_dict == {"m": 3, "k": 3, "m_v2": 2}
    fire(recording.dataset_select, recording.ds.name)  # a new zoo; the counters stay
    train(fire, recording, "m")
    train(fire, recording, "m")
    assert recording.model_zoo.list_model_names() == ["m", "m_v4"]


def test_one_click_trains_one_model_after_a_second_build(recording, fire):
    RecordingZoo.board = run_log(["MSE", "MAE"], [(1, 2)])
    recording._train_panel()
    recording.initialize_panel()
    train(fire, recording, "once")
    assert [n for n, _ in RecordingZoo.seen] == ["once"]


@pytest.fixture
def trained(reg_exp, fire):
    p = shown_panel(fire, reg_exp, "Linear Model")
    widget(p, "alpha").v_model = "0.5"
    train(fire, p, unique("lin"))
    return p


def test_training_registering_and_deleting_on_the_real_store(trained, reg_exp):
    p = trained
    table = trained_table(p)
    name = table.desserts[0][0]
    assert table.headers[:5] == ["Model", "Start Time", "Duration", "train MSE", "test MSE"]
    params = dict(table.item_to_edit[name]["desserts"])
    assert params["alpha"] == "0.5" and params["max_iter"] == "1000"
    assert isinstance(p.model, lineup.MODEL_DICT["KvElasticNet"]) and p.model.alpha == 0.5
    table.vue_action(0)
    assert not table.disable_click and not hidden(p.register_card) and p.snackbar.v_model
    assert p.leaderboard_out.headers == ["Model", "train MSE", "test MSE", "train MAE", "test MAE"]
    row = p.leaderboard_out.desserts[0]
    assert row[0] == name and all(round(v, 4) == v for v in row[1:])
    assert p.leaderboard_out.item_to_edit[name]["desserts"] == table.item_to_edit[name]["desserts"]
    # the registered scores are those of the trained model on the panel's splits
    X, y, _ = p.ds.get_X_y_data("test")
    from sklearn.metrics import mean_squared_error
    assert row[2] == pytest.approx(round(mean_squared_error(y, p.model.predict(X)), 4), abs=1e-4)
    assert f"{p.ds.name}:{name}" in reg_exp.get_mlflow_experiment().tags["models"]
    p.leaderboard_out.vue_action(0)
    assert p.leaderboard_out.desserts == [] and hidden(p.register_card)
    assert name not in set(p.model_zoo.list_registered_models()["Name"])
    assert f"{p.ds.name}:{name}" not in reg_exp.get_mlflow_experiment().tags["models"]


def test_deletion_names_the_listed_dataset(reg_exp, datasets, fire):
    p = shown_panel(fire, reg_exp, "Linear Model")
    fire(p.dataset_select, datasets["reg2"])
    train(fire, p, unique("md"))
    name = trained_table(p).desserts[0][0]
    trained_table(p).vue_action(0)
    entry = f"{datasets['reg2']}:{name}"
    assert entry in reg_exp.get_mlflow_experiment().tags["models"] and reg_exp.ds.name != datasets["reg2"]
    assert [r[0] for r in p.leaderboard_out.desserts] == [name]
    p.leaderboard_out.vue_action(0)
    assert entry not in reg_exp.get_mlflow_experiment().tags["models"]
    assert name not in set(p.model_zoo.list_registered_models()["Name"])


@pytest.mark.parametrize("model_type", ["XGBoost", "Decision Tree", "LightGBM"])
def test_a_training_on_a_text_feature_names_that_feature_and_lists_nothing(model_type, fire, few_threads):
    # a wrapper's own check reads the split as a matrix: its column names come from the dataset
    rng = np.random.default_rng(0)
    ds = StudioDataSet()
    ds.load_dataframe(pd.DataFrame({"age": rng.normal(size=120), "smoker": rng.choice(["yes", "no"], 120),
                                    "y": rng.normal(size=120)}))
    ds.set_target("y")
    ds.set_task_type("Regression")
    ds.set_random_split()
    name = unique("text")
    ds.register(name=name, override=True)
    p = shown_panel(fire, experiment(name), model_type)
    train(fire, p, "m1")
    (text,), = [a.children for a in p.message_slot.children if getattr(a, "type", None) == "error"]
    assert "column 'smoker'" in text and "encode_categorical(features='smoker')" in text
    assert "Traceback" not in text and p.model_zoo.list_model_names() == []


def test_a_failed_registration_is_told_and_leaves_the_table_clickable(trained, monkeypatch):
    def refuse(name, modelzoo=None):
        raise ValueError("store is down")
    monkeypatch.setattr(trained.experiment, "register_model", refuse)
    table = trained_table(trained)
    table.vue_action(0)
    name = table.desserts[0][0]
    assert slot(trained)[-1].children == [f"Model '{name}' could not be registered: store is down"]
    assert not table.disable_click and not trained.snackbar.v_model and hidden(trained.register_card)


def test_a_failed_deletion_is_told_and_keeps_the_table(trained, monkeypatch):
    trained_table(trained).vue_action(0)
    rows = trained.leaderboard_out.desserts

    def refuse(name, dataset=None):
        raise KeyError("no such model")
    monkeypatch.setattr(trained.experiment, "delete_model", refuse)
    trained.leaderboard_out.vue_action(0)
    assert slot(trained)[-1].children == [f"Model '{rows[0][0]}' could not be deleted: 'no such model'"]
    assert trained.leaderboard_out.desserts == rows and not hidden(trained.register_card)


def test_a_processed_dataset_alone_decides_the_model_class(datasets, fire):
    exp = experiment(None, datasets["reg"])
    assert exp.get_dataset_info()["task_type"] != "Regression"  # the experiment has no raw dataset
    p = shown_panel(fire, exp)
    assert p.ds.name == datasets["reg"] and p.model_obj == "KvXGBRegressor"
    assert p.model_param_dict["KvXGBRegressor"]["mono_increasing_list"]["info"] == p.ds.feature_names


def test_a_dataset_change_lists_that_datasets_registered_models(trained, datasets, fire):
    p = trained
    trained_table(p).vue_action(0)
    assert len(p.leaderboard_out.desserts) == 1
    fire(p.dataset_select, datasets["reg2"])
    assert p.leaderboard_out.desserts == [] and hidden(p.register_card)
    fire(p.dataset_select, datasets["reg"])
    assert len(p.leaderboard_out.desserts) == 1 and not hidden(p.register_card)


# ---------------------------------------------------------------- the leaderboard routine

class RecordingSuite:
    calls = []
    value = {}

    def __init__(self, *args, **kwargs):
        RecordingSuite.calls.append(("init", args, kwargs))

    def compare_accuracy_table(self, **kwargs):
        RecordingSuite.calls.append(("compare", (), kwargs))
        return type("R", (), {"value": RecordingSuite.value})()


def scores(**metrics):
    return {m: {"train": t[0], "test": t[1]} for m, t in metrics.items()}


@pytest.mark.parametrize("value, columns, order", [
    ({"credit-xgb-3": scores(MSE=(1, 0.5), R2=(0.1, 0.2), MAE=(2, 3)), "b-1": scores(MSE=(1, 0.25), MAE=(2, 4)),
      "c-2": scores(MSE=(1, np.nan), MAE=(2, 5)), "plain": scores(MSE=(1, 0.125), MAE=(2, 6))},
     ["Model", "train MSE", "test MSE", "train MAE", "test MAE"], [("", 3), ("b", 1), ("credit-xgb", 0), ("c", 2)]),
    ({"a-1": scores(ACC=(0.5, 0.6), AUC=(0.7, np.nan)), "b-1": scores(ACC=(0.5, 0.7), AUC=(0.7, 0.9)),
      "c-7": scores(ACC=(0.5, 0.8), AUC=(0.7, 0.8), LogLoss=(1, 1))},
     ["Model", "train ACC", "test ACC", "train AUC", "test AUC"], [("b", 1), ("c", 2), ("a", 0)]),
    ({"a-1": scores(R2=(0.5, 0.6)), "b-1": scores(R2=(0.5, 0.7))}, ["Model"], [("a", 0), ("b", 1)]),
])
def test_leaderboard_routine(reg_exp, monkeypatch, value, columns, order):
    monkeypatch.setattr(lineup, "StudioTestSuite", RecordingSuite)
    RecordingSuite.calls, RecordingSuite.value = [], value
    p = LineupPanel(reg_exp)
    models = [object(), object()]
    board = p._get_leaderboard(models)
    assert RecordingSuite.calls == [("init", (p.ds,), {"models": models}),
                                    ("compare", (), {"train_dataset": "train", "test_dataset": "test", "metric": None})]
    assert list(board.columns) == columns
    assert list(zip(board["Model"], board.index)) == order
    if "test MSE" in columns:
        assert board["train MAE"].tolist() == [2, 2, 2, 2]


def test_leaderboard_errors_reach_the_caller(reg_exp, monkeypatch):
    class Failing(RecordingSuite):
        def compare_accuracy_table(self, **kwargs):
            raise ValueError("A comparison needs at least one model; the model list is empty.")
    monkeypatch.setattr(lineup, "StudioTestSuite", Failing)
    with pytest.raises(ValueError, match="at least one model"):
        LineupPanel(reg_exp)._get_leaderboard([])


class RegistryZoo(RecordingZoo):
    """A zoo over a fixed registry listing that counts its loads."""

    listing = {}
    loads = []

    def list_registered_models(self, name=None, format="frame", flat=False):
        assert name is None and format == "records" and flat  # one read of every version
        return [{"Name": n, "Version": v, "Tags": t} for n, versions in self.listing.items() for v, t in versions]

    def load_registered_model(self, name, version=None):
        RegistryZoo.loads.append((name, version))
        model = lineup.MODEL_DICT["KvElasticNet"](alpha=0.25)
        model.name = f"{name}-{version or max(v for v, _ in self.listing[name])}"
        return model


@pytest.fixture
def registry(reg_exp, datasets, monkeypatch):
    monkeypatch.setattr(lineup, "StudioModelZoo", RegistryZoo)
    monkeypatch.setattr(lineup, "StudioTestSuite", RecordingSuite)
    RecordingSuite.calls, RegistryZoo.loads = [], []
    here, md, other = datasets["reg"], datasets["reg2"], "elsewhere"
    RegistryZoo.listing = {
        "credit-xgb": [(5, {"dataset": here}), (4, {"dataset": other}), (3, {"dataset": here})],
        "md-only": [(1, {"dataset": md})],
        "untagged": [(2, {"note": here})],
        "old": [(2, {"dataset": other}), (1, {"dataset": here})],
        "fresh": [(2, {"dataset": here})],
    }
    return LineupPanel(reg_exp)


def test_registered_leaderboard_picks_the_newest_version_of_the_panels_dataset(registry, datasets):
    RecordingSuite.value = {"credit-xgb-5": scores(MSE=(1, 2)), "old-1": scores(MSE=(1, 1))}
    board = registry._get_registered_leaderboard()
    # the listing is newest first: the newest version tagged with the dataset, not the last row
    assert RegistryZoo.loads == [("credit-xgb", 5), ("old", 1), ("fresh", 2)]
    models = RecordingSuite.calls[0][2]["models"]
    assert [m.name for m in models] == ["credit-xgb-5", "old-1", "fresh-2"]
    assert board["Model"].tolist() == ["old", "credit-xgb"]
    trained_board = registry._get_trained_leaderboard()
    assert trained_board["Model"].tolist() == ["old", "credit-xgb"]


def test_a_dataset_outside_the_experiment_lists_nothing(registry, datasets):
    registry.experiment.unlink_dataset(datasets["reg2"], md=True)
    registry.load_experiment_data(name=datasets["reg2"])
    RecordingSuite.value = {"md-only-1": scores(MSE=(1, 2))}
    board = registry._get_registered_leaderboard()
    assert board.shape == (0, 0) and RecordingSuite.calls == []
    assert registry._get_trained_leaderboard()["Model"].tolist() == ["md-only"]


def test_registered_parameter_tables(registry):
    tables = registry._get_registered_model_params()
    assert list(tables) == ["credit-xgb", "md-only", "untagged", "old", "fresh"]
    # the latest version of each, as a load by name alone gives
    assert RegistryZoo.loads == [("credit-xgb", 5), ("md-only", 1), ("untagged", 2), ("old", 2), ("fresh", 2)]
    rows = tables["old"]["desserts"]
    assert tables["old"]["headers"] == ["Parameter", "Value"]
    assert ["alpha", "0.25"] in rows and all(len(r) == 2 and isinstance(r[1], str) for r in rows)
    declared = registry.model_param_dict["KvElasticNet"]
    assert [r[0] for r in rows] == [k for k in lineup.MODEL_DICT["KvElasticNet"]().get_params() if k in declared]


def test_a_class_without_declared_parameters_gets_an_empty_table(registry, monkeypatch):
    monkeypatch.delitem(registry.model_param_dict, "KvElasticNet")
    assert registry._get_registered_model_params()["old"] == {"desserts": [], "headers": ["Parameter", "Value"]}


def test_a_refresh_loads_each_version_once_and_shows_one_version_per_row(registry):
    RecordingSuite.value = {"credit-xgb-5": scores(MSE=(1, 2)), "old-1": scores(MSE=(1, 1))}
    registry.show_panel()
    loaded = RegistryZoo.loads
    assert len(loaded) == len(set(loaded))
    # a listed model's parameter view is of the version its row scores
    assert sorted(loaded) == sorted([("credit-xgb", 5), ("old", 1), ("fresh", 2), ("md-only", 1), ("untagged", 2)])
    assert registry.leaderboard_out.desserts == [["old", 1, 1], ["credit-xgb", 1, 2]]
    assert list(registry.leaderboard_out.item_to_edit) == ["credit-xgb", "md-only", "untagged", "old", "fresh"]


class BrokenZoo(RegistryZoo):
    """One registered model cannot be read back (its pickle names a function of a closed notebook)."""

    def load_registered_model(self, name, version=None):
        if name == "fresh":
            raise AttributeError("Can't get attribute 'score' on <module '__main__'>")
        return super().load_registered_model(name, version)


class PickySuite(RecordingSuite):
    """The comparison fails when it meets the model whose probabilities are wrongly shaped."""

    def __init__(self, ds, models):
        self.models = models

    def compare_accuracy_table(self, **kwargs):
        names = [m.name for m in self.models]
        if "old-1" in names:
            raise ValueError("predict_proba gave shape (10, 3), expected (10, 2)")
        return type("R", (), {"value": {n: scores(MSE=(1, 2)) for n in names}})()


def test_one_broken_registered_model_shows_its_error_in_its_place(registry, monkeypatch):
    monkeypatch.setattr(lineup, "StudioModelZoo", BrokenZoo)
    monkeypatch.setattr(lineup, "StudioTestSuite", PickySuite)
    registry.model_zoo = BrokenZoo(registry.ds)
    tree = registry.show_panel()  # the panel opens
    rows = {r[0]: r[1:] for r in registry.leaderboard_out.desserts}
    assert rows == {"credit-xgb": [1, 2], "old": [None, None], "fresh": [None, None]}
    told = [a.children[0] for a in tree.children[0].children[-2].children if getattr(a, "type", None) == "error"]
    assert told == ["Model 'fresh' (version 2) could not be loaded: Can't get attribute 'score' on <module '__main__'>",
                    "Model 'old' could not be scored: predict_proba gave shape (10, 3), expected (10, 2)"]
    assert registry.leaderboard_out.item_to_edit["fresh"]["desserts"] == []
    registry._refresh_registered()  # a second refresh tells the same, once
    assert len([a for a in tree.children[0].children[-2].children if getattr(a, "type", None) == "error"]) == 2


def test_a_model_whose_pickle_names_a_closed_notebook_leaves_the_panel_open(reg_exp, datasets, monkeypatch):
    import sys
    import types
    from tarsic.models import KvRegressor
    from tarsic.models.studio_model_zoo import StudioModelZoo
    notebook = types.ModuleType("closed_notebook")
    exec("import numpy as np\ndef predict(X):\n    return np.zeros(len(X))\ndef fit(X, y, w=None):\n    return None",
         notebook.__dict__)
    monkeypatch.setitem(sys.modules, "closed_notebook", notebook)
    zoo = StudioModelZoo(reg_exp.ds, experiment_name=f"{datasets['reg']}:{reg_exp.name}")
    name = unique("nb")
    zoo.add_model(KvRegressor(notebook.predict, fit_function=notebook.fit), name=name)
    zoo.train(name)
    reg_exp.register_model(name, modelzoo=zoo)
    monkeypatch.delitem(sys.modules, "closed_notebook")  # the notebook is gone
    p = LineupPanel(reg_exp)
    p.show_panel()
    assert [r[0] for r in p.leaderboard_out.desserts] == [name]
    assert [a.children for a in slot(p) if getattr(a, "type", None) == "error"] == [
        [f"Model '{name}' (version 1) could not be loaded: No module named 'closed_notebook'"]]
