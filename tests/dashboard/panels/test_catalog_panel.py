"""The registry panel, headless: its pages over a real tracking store, its upload form and its deletes."""
import io
import uuid

import ipyvuetify as v
import mlflow
import numpy as np
import pandas as pd
import pytest

from tarsic import DataSet
from tarsic.dashboard.experiment import Experiment
from tarsic.dashboard.panels import catalog_panel
from tarsic.dashboard.panels.catalog_panel import CatalogPanel
from tarsic.data.utils.loading import BUILTIN_DATASETS
from tarsic.utils.constants import TARSIC_DATASET_TAG

NAME_TAKEN = 'This name is registered before. Please check "Override" to register.'


def unique(prefix):
    return f"{prefix}{uuid.uuid4().hex[:6]}"


@pytest.fixture(scope="module")
def store(tmp_path_factory):
    """One store for the module (the demo datasets are registered once); tests use names of their own."""
    with pytest.MonkeyPatch.context() as mp:
        home = tmp_path_factory.mktemp("catalog-store")
        mp.setenv("MLFLOW_HOME", str(home))
        yield home


@pytest.fixture
def panel(store):
    return CatalogPanel()


def frame(rows=25, seed=0, extra=None):
    rng = np.random.default_rng(seed)
    df = pd.DataFrame({"a": rng.normal(size=rows).round(3), "b": rng.integers(0, 9, size=rows).astype(float)})
    if extra:
        df = df.assign(**extra)
    df["y"] = df["a"] * 2 + rng.normal(size=rows)
    return df


def register_dataset(name, df=None, split=False, extra=None, tags=None):
    ds = DataSet()
    ds.load_dataframe(frame() if df is None else df)
    if split:
        ds.set_random_split()
    for key, table in (extra or {}).items():
        ds.set_raw_extra_data(name=key, data=table)
    ds.register(name=name, tags=tags)
    return ds


def client():
    return mlflow.tracking.MlflowClient()


def tracking_experiment(name, tags=None):
    """A tracking experiment as the dashboard (or anyone else) leaves it."""
    return client().create_experiment(name, tags=tags)


def add_result(exp_id, name, **tags):
    """A registered test result as the index and the test-suite page read it: a run with its tags."""
    run = client().create_run(exp_id, run_name=name, tags=tags)
    client().set_terminated(run.info.run_id)
    return run.info.run_id


def row_of(p, name):
    rows = [r for r in p.exps if r["name"] == name]
    assert len(rows) == 1, rows
    return rows[0]


def experiment_row(name, dataset, exp_id="0", processing=False):
    return {"id": exp_id, "name": name, "dataset": dataset, "disable_processing": not processing}


# ---------------------------------------------------------------- construction and frame

def test_a_new_panel_lists_the_demo_datasets_and_keeps_its_own_experiment_off_the_index(panel, fire):
    mine = unique("seen")
    tracking_experiment(mine, STATE)
    panel.show_panel()
    assert {r["Name"] for r in panel.ds_registry_widget.items} >= set(BUILTIN_DATASETS)
    fire(panel.selected_item, 1)
    stored = {e.name for e in client().search_experiments()}
    assert {TARSIC_DATASET_TAG, "Default"} <= stored
    listed = [r["name"] for r in panel.exp_registry_widget.items]
    assert mine in listed and TARSIC_DATASET_TAG not in listed and "Default" not in listed


def test_construction_takes_no_arguments(store):
    with pytest.raises(TypeError):
        CatalogPanel(experiment=None)


def test_show_panel_titles_the_hub_and_switches_tabs_on_the_tab_bar(panel, fire):
    whole = panel.show_panel()
    assert whole is panel.whole_panel
    head = whole.children[0].children[0]
    assert head.children[0].children == ["Registry Hub"]
    assert [t.children[-1] for t in head.children[1].children] == ["DataSet", "Experiment"]
    fire(panel.selected_item, 1)
    assert panel.main_col.children == [panel.exp_registry_widget]
    fire(panel.selected_item, 0)
    card = panel.main_col.children[0]
    assert card.children[1] is panel.ds_registry_widget


def test_experiment_tab_twice_keeps_one_widget_and_lists_afresh(panel, monkeypatch):
    listings = []
    real = panel._get_experiments_
    monkeypatch.setattr(panel, "_get_experiments_", lambda: listings.append(1) or real())
    panel._experiments_panel()
    name = unique("later")
    tracking_experiment(name, {"raw_dataset": "", "md_datasets": "{}", "models": "{}"})
    panel._experiments_panel()
    assert panel.switch_dict["experiments"]["output_area"] == [panel.exp_registry_widget]
    assert len(listings) == 2 and row_of(panel, name)


# ---------------------------------------------------------------- navigation

def test_go_back_all_and_datasets_redraw_their_own_tab(panel, monkeypatch):
    calls = []
    monkeypatch.setattr(panel, "_index_page_", lambda: calls.append("index"))
    monkeypatch.setattr(panel, "_dataset_page_", lambda: calls.append("datasets"))
    monkeypatch.setattr(panel, "_view_model_", lambda row: calls.append(row["id"]))
    panel.exps = [{"name": "all", "id": "1"}, {"name": "dup", "id": "2"}, {"name": "dup", "id": "3"}]
    for page in ["All", "DataSets", "all", "dup", "missing", None]:
        panel._go_back_(page)
    assert calls == ["index", "datasets", "1", "2"]


def test_go_back2_reopens_the_dataset_opened_last(panel, monkeypatch):
    calls = []
    monkeypatch.setattr(panel, "_dataset_page_", lambda: calls.append("index"))
    monkeypatch.setattr(panel, "_view_dataset_", lambda row: calls.append(row["Name"]))
    panel._go_back2_("CaliforniaHousing")  # nothing opened yet: nothing to go back to
    panel.dataset_name = {"Name": "BikeSharing"}
    for page in ["All", "BikeSharing", None]:
        panel._go_back2_(page)
    assert calls == ["index", "BikeSharing", "BikeSharing"]


def test_breadcrumb_clicks_reach_the_pages(panel):
    demo = next(r for r in panel.all_dataset_list if r["Name"] == "BikeSharing")
    panel._view_dataset_(demo)
    panel._view_perview_({"Name": "main"})
    w = panel.ds_registry_widget
    demo_ds = DataSet()
    demo_ds.load("BikeSharing")
    expected = demo_ds.raw_data.head(10)
    assert [h["text"] for h in w.headers] == list(expected.columns)
    assert pd.DataFrame(w.items).astype(expected.dtypes.to_dict()).equals(expected.reset_index(drop=True))
    assert [c["disabled"] for c in w.breadcrumbs] == [False, False, True]
    w.vue_go_back(1)
    assert w.title == "Data Details" and w.items[0]["Name"] == "main"
    w.vue_go_back(0)
    assert w.headers[0]["value"] == "Name" and w.items == panel.all_dataset_list
    assert w.title == "Data Details"  # the index sets neither title nor crumbs


# ---------------------------------------------------------------- dataset pages

def test_dataset_index_newest_first_with_demo_rows_protected_and_split_datasets_apart(panel):
    plain, split = unique("plain"), unique("split")
    register_dataset(plain)
    register_dataset(split, split=True)
    panel._dataset_page_()
    rows = panel.ds_registry_widget.items
    names = [r["Name"] for r in rows]
    assert plain in names and split not in names
    times = [r["Updated Time"] for r in rows]
    assert times == sorted(times, reverse=True)
    for r in rows:
        assert r["disable_detail"] is False
        assert ("disable_delete" in r) == (r["Name"] in BUILTIN_DATASETS)
        assert r.get("disable_delete", True) is True
    assert panel.ds_registry_widget.headers == [
        {"text": "Name", "align": "start", "sortable": False, "value": "Name"},
        {"text": "Updated Time", "value": "Updated Time"}, {"text": "Detail", "value": "view_detail"},
        {"text": "Delete", "value": "delete"}]
    panel._get_all_datasets(splitted=True)
    names = [r["Name"] for r in panel.all_dataset_list]
    assert split in names and plain not in names


def test_dataset_details_list_the_splits_in_order_with_main_protected(panel):
    name = unique("parts")
    register_dataset(name, split=True, extra={"late": frame(7, seed=3)})
    panel._view_dataset_({"Name": name})
    w = panel.ds_registry_widget
    assert w.items == [{"Name": "main", "sample_size": 25, "disable_delete": True},
                       {"Name": "train", "sample_size": 20, "disable_delete": False},
                       {"Name": "test", "sample_size": 5, "disable_delete": False},
                       {"Name": "late", "sample_size": 7, "disable_delete": False}]
    assert [h["value"] for h in w.headers] == ["Name", "sample_size", "view_processing", "delete"]
    assert w.breadcrumbs == [{"text": "All", "disabled": False, "href": "all"},
                             {"text": name, "disabled": True, "href": name}]
    assert w.title == "Data Details" and panel.dataset_name == {"Name": name}
    assert w.handle_view_processing_item == panel._view_perview_ and w.handle_delete_item == panel._delete_detail_


class Listing:
    """A dataset object whose registry listing gives the tags it was made with."""

    tags = None

    def list_registered_data(self, name=None):
        if self.tags is None:
            return pd.DataFrame({"Name": [], "Updated Time": [], "Tags": []})
        return pd.DataFrame({"Name": [name], "Updated Time": ["2026-01-01 00:00:00"], "Tags": [self.tags]})


@pytest.mark.parametrize("tags, message", [
    (None, "No registered dataset ghost"),
    ({"splitted": "False"}, "has no record of its splits"),
    ({"data_splits": "['main']"}, "is not a dictionary"),
    ({"data_splits": "__import__('os')"}, "Cannot list the splits of ghost"),
])
def test_a_failing_split_listing_shows_its_error_above_the_empty_table(panel, monkeypatch, tags, message):
    monkeypatch.setattr(Listing, "tags", tags)
    monkeypatch.setattr(catalog_panel, "DataSet", Listing)
    panel.show_panel()
    panel.initialize_panel(0)
    panel._view_dataset_({"Name": "ghost"})
    assert panel.ds_registry_widget.items == []
    (alert,) = panel.message_slot.children
    assert isinstance(alert, v.Alert) and alert.type == "error" and message in alert.children[0]
    monkeypatch.setattr(Listing, "tags", {"data_splits": "{'main': 3}"})
    panel._view_dataset_({"Name": "ghost"})
    assert panel.message_slot.children == [] and len(panel.ds_registry_widget.items) == 1


def test_split_listing_refuses_a_name_that_is_no_text(panel):
    with pytest.raises(TypeError, match="ds_name"):
        panel._get_data_splits(ds_name=3)


@pytest.mark.parametrize("rows", [4, 25])
def test_preview_shows_the_first_ten_rows_of_the_split(panel, rows):
    name = unique("peek")
    df = frame(rows)
    df.loc[1, "a"] = np.nan
    register_dataset(name, df=df)
    panel._view_dataset_({"Name": name})
    panel._view_perview_({"Name": "main"})
    w = panel.ds_registry_widget
    assert w.headers == [{"text": c, "value": c} for c in ["a", "b", "y"]]
    assert len(w.items) == min(rows, 10)
    assert w.items[0] == {k: pytest.approx(float(x)) for k, x in df.iloc[0].items()}
    assert w.items[1]["a"] is None  # a missing cell travels as an empty one
    assert all(type(x) in (float, type(None)) for r in w.items for x in r.values())
    assert [c["text"] for c in w.breadcrumbs] == ["All", name, "main"] and w.title == "Preview"


def test_deleting_an_extra_split_registers_the_dataset_again_without_it(panel):
    name = unique("extra")
    register_dataset(name, extra={"late": frame(6, seed=2), "keep": frame(5, seed=4)})
    panel._view_dataset_({"Name": name})
    panel._delete_detail_({"Name": "late"})
    assert [r["Name"] for r in panel.ds_registry_widget.items] == ["main", "keep"]
    ds = DataSet()
    ds.load_registered_data(name)
    assert ds.get_data_list() == ["main", "keep"]
    panel._delete_detail_({"Name": "absent"})  # not a split: registered again unchanged
    assert [r["Name"] for r in panel.ds_registry_widget.items] == ["main", "keep"]
    panel._view_perview_({"Name": "keep"})
    assert len(panel.ds_registry_widget.items) == 5
    assert panel.ds_registry_widget.items[0]["a"] == pytest.approx(frame(5, seed=4)["a"][0])


def test_deleting_a_dataset_resets_only_the_experiments_built_on_it(panel, capsys):
    name = unique("gone")
    register_dataset(name)
    users = [unique("user"), unique("user")]
    for exp in users:
        Experiment(name=exp).data_load(name)
    other = unique("other")
    Experiment(name=other)
    capsys.readouterr()
    panel._delete_dataset_({"Name": name})
    printed = capsys.readouterr().out.splitlines()
    order = [r["name"] for r in panel.exps if r["name"] in users]
    assert printed == [f"Experiment {e} is reset because it is related to data {name}" for e in order]
    assert name not in DataSet().list_registered_data()["Name"].tolist()
    assert name not in [r["Name"] for r in panel.ds_registry_widget.items]
    for exp in users:
        assert mlflow.get_experiment_by_name(exp).tags["raw_dataset"] == ""
    assert mlflow.get_experiment_by_name(other).tags["models"] == "{}"


def test_a_failing_dataset_delete_leaves_related_experiments_untouched(panel, monkeypatch):
    name = unique("kept")
    register_dataset(name)
    exp = unique("holder")
    Experiment(name=exp).data_load(name)

    class Refusing(DataSet):
        def delete_registered_data(self, name):
            raise RuntimeError("store is read-only")

    monkeypatch.setattr(catalog_panel, "DataSet", Refusing)
    with pytest.raises(RuntimeError, match="read-only"):
        panel._delete_dataset_({"Name": name})
    assert mlflow.get_experiment_by_name(exp).tags["raw_dataset"] == name
    assert name in DataSet().list_registered_data()["Name"].tolist()


# ---------------------------------------------------------------- experiment index

STATE = {"raw_dataset": "", "md_datasets": "{}", "models": "{}"}


@pytest.mark.parametrize("tags, flags, dataset, text", [
    (STATE, (True, True, True), "", "{}"),
    (dict(STATE, raw_dataset="credit", models="{},credit:gbm"), (False, True, False), "credit", "{}"),
    ({"raw_dataset": "", "md_datasets": "", "models": ""}, (True, True, True), "", "{}"),
    (dict(STATE, models=" ", single_dataset="True", owner="me"), (True, True, False), "", "{'owner': 'me'}"),
    ({"raw_dataset": "credit", "md_datasets": "credit_md_x", "models": "credit_md_x:gbm"}, (False, False, False),
     "credit", "{}"),
    (None, (True, True, True), "", "{}"),  # made outside the dashboard: no state tags at all
])
def test_index_rows_carry_the_flags_of_their_tags(panel, tags, flags, dataset, text):
    name = unique("flags")
    exp_id = tracking_experiment(name, tags)
    panel._index_page_()
    row = row_of(panel, name)
    assert list(row) == ["id", "name", "creation_time", "last_update_time", "dataset", "tags", "disable_detail",
                         "disable_processing", "disable_model", "disable_testsuite"]
    assert row["id"] == exp_id and row["dataset"] == dataset and row["tags"] == text
    assert (row["disable_detail"], row["disable_processing"], row["disable_model"]) == flags
    assert row["disable_testsuite"] is True
    assert panel.exp_registry_widget.items == panel.exps


def test_index_skips_registry_experiments_and_counts_registered_results(panel):
    hidden, tested = unique("zoo"), unique("tested")
    tracking_experiment(hidden, dict(STATE, register_purpose="False"))
    add_result(tracking_experiment(tested, STATE), "acc", dataset="d", model="m", inputs="{}")
    panel._index_page_()
    assert hidden not in [r["name"] for r in panel.exps]
    assert row_of(panel, tested)["disable_testsuite"] is False
    w = panel.exp_registry_widget
    assert [h["text"] for h in w.headers] == ["Name", "Last Update Time", "DataSet", "Detail", "Processing", "Model",
                                              "testsuite", "Delete"]
    assert (w.handle_view_detail_item, w.handle_view_processing_item, w.handle_view_model_item,
            w.handle_view_testsuite_item, w.handle_delete_item) == (
        panel._view_detail_, panel._view_processing_, panel._view_model_, panel._view_testsuite_,
        panel._delete_experiment_)


def test_index_reads_every_page_of_the_search(panel):
    names = [unique("paged") for _ in range(3)]
    for n in names:
        tracking_experiment(n, STATE)
    real = panel.mlflow_client

    class TwoPerPage:
        def __getattr__(self, attr):
            return getattr(real, attr)

        def search_experiments(self, page_token=None, **kwargs):
            return real.search_experiments(max_results=2, page_token=page_token)

    panel.mlflow_client = TwoPerPage()
    panel._index_page_()
    listed = [r["name"] for r in panel.exps]
    assert set(names) <= set(listed) and len(listed) == len(set(listed))


def test_a_disabled_action_is_not_run_by_a_click(panel, monkeypatch):
    name = unique("idle")
    tracking_experiment(name, STATE)
    panel._index_page_()
    calls = []
    panel.exp_registry_widget.handle_view_detail_item = calls.append
    position = panel.exps.index(row_of(panel, name))
    panel.exp_registry_widget.vue_item_action({"action": "view_detail", "row": position})
    assert calls == []


# ---------------------------------------------------------------- experiment pages

@pytest.mark.parametrize("processing, expected", [(False, "raw"), (True, "processed")])
def test_detail_page_lists_the_splits_of_the_raw_or_the_processed_dataset(panel, processing, expected):
    exp = unique("detail")
    raw = unique("raw")
    register_dataset(raw, df=frame(12))
    register_dataset(f"{raw}_md_{exp}", df=frame(30), split=True)
    exp_id = tracking_experiment(exp, STATE)
    panel._view_detail_(dict(experiment_row(exp, raw, exp_id, processing)))
    w = panel.exp_registry_widget
    sizes = {r["Name"]: r["sample_size"] for r in w.items}
    assert sizes == ({"main": 12} if expected == "raw" else {"main": 30, "train": 24, "test": 6})
    assert w.headers == [{"text": "Data", "align": "start", "sortable": False, "value": "Name"},
                         {"text": "Sample Size", "value": "sample_size"}]
    assert w.breadcrumbs[1] == {"text": exp, "disabled": True, "href": exp} and w.title == "Data Details"
    assert panel.exp.experiment_id == exp_id


def test_detail_page_of_a_dataset_no_longer_registered_shows_why(panel, fire):
    exp = unique("orphan")
    exp_id = tracking_experiment(exp, STATE)
    panel.show_panel()
    panel.initialize_panel(1)
    panel._view_detail_(experiment_row(exp, "vanished", exp_id))
    assert panel.exp_registry_widget.items == []
    assert "No registered dataset vanished" in panel.message_slot.children[0].children[0]
    fire(panel.selected_item, 0)  # the alert belongs to the Experiment tab's page
    assert panel.message_slot.children == []
    fire(panel.selected_item, 1)
    assert panel.message_slot.children == []  # the visit listed the index afresh


def test_processing_page_shows_the_recorded_plan(panel):
    exp = unique("plan")
    raw = unique("raw")
    features = [{"name": n, "type": t, "missing": 0, "unique": 9, "imputation": "-", "binning": b,
                 "encoding": "-", "scaling": "-", "note": n.upper()}
                for n, t, b in [("a", "numerical", "Uniform: 5"), ("b", "numerical", "-"), ("y", "numerical", "-")]]
    plan = {"features": features, "global_settings": {"active": ["a"], "target_feature": "y", "sample_weight": "",
                                                      "test_ratio": 0.2}}
    register_dataset(f"{raw}_md_{exp}", tags={"preprocessing": plan})
    exp_id = tracking_experiment(exp, STATE)
    row = experiment_row(exp, raw, exp_id, processing=True)
    panel._view_processing_(row)
    w = panel.exp_registry_widget
    assert [h["value"] for h in w.headers] == ["name", "type", "active", "imputation", "binning", "encoding", "scaling",
                                               "target_feature", "sample_weight"]
    assert [(r["name"], r["active"], r["target_feature"], r["sample_weight"]) for r in w.items] == [
        ("a", "Yes", "-", "-"), ("b", "-", "-", "-"), ("y", "-", "Yes", "-")]
    assert w.items[0]["binning"] == "Uniform: 5" and w.items[0]["note"] == "A"
    assert all("missing" not in r and "unique" not in r for r in w.items)
    assert w.title == "Processing" and w.breadcrumbs[1]["text"] == exp
    first = w.items
    assert panel._get_process_steps(row) == first  # the stored record is left whole


def test_processing_page_without_a_weight_or_target_setting_flags_nothing(panel):
    exp, raw = unique("plain"), unique("raw")
    features = [{"name": "a", "type": "numerical", "missing": 0, "unique": 3, "imputation": "-", "binning": "-",
                 "encoding": "-", "scaling": "-"}]
    register_dataset(f"{raw}_md_{exp}", tags={"preprocessing": {"features": features, "global_settings": {"active": []}}})
    rows = panel._get_process_steps(experiment_row(exp, raw))
    assert [(r["active"], r["target_feature"], r["sample_weight"]) for r in rows] == [("-", "-", "-")]


@pytest.fixture
def models_exp(store):
    """An experiment whose processed dataset has two versions of one model, and a raw-dataset model."""
    from tarsic.models import KvElasticNet
    from tarsic.models.studio_model_zoo import StudioModelZoo
    exp, raw = unique("models"), unique("raw")
    processed = f"{raw}_md_{exp}"
    register_dataset(raw, df=frame(120), split=True)
    ds = register_dataset(processed, df=frame(120), split=True)
    e = Experiment(name=exp)
    e.data_load(raw)
    e.link_dataset(processed, md=True)
    zoo = StudioModelZoo(ds, experiment_name=f"{processed}:{exp}")
    for alpha in (0.1, 0.5):
        zoo.add_model(KvElasticNet(alpha=alpha), name="enet", replace=True)
        zoo.train("enet")
        e.register_model("enet", modelzoo=zoo)
    raw_ds = DataSet()
    raw_ds.load_registered_data(raw)
    raw_zoo = StudioModelZoo(raw_ds, experiment_name=f"{raw}:{exp}")
    raw_zoo.add_model(KvElasticNet(alpha=0.3), name="rawnet")
    raw_zoo.train("rawnet")
    e.register_model("rawnet", modelzoo=raw_zoo)
    return exp, raw, processed


def test_model_page_lists_the_processed_dataset_versions_with_their_own_parameters(panel, models_exp):
    exp, raw, processed = models_exp
    panel._index_page_()
    row = row_of(panel, exp)
    panel._view_model_(row)
    w = panel.exp_registry_widget
    assert [(r["Name"], r["Version"]) for r in w.items] == [("enet", 2), ("enet", 1)]
    assert panel.ds_name == processed and panel.exp_dict == row
    assert [h["value"] for h in w.headers] == ["Name", "view_model", "delete"] and w.title == "Model"
    alphas = {}
    for record in w.items:
        w.handle_view_model_item(record)
        assert [p["Parameter"] for p in w.items] == ["alpha", "l1_ratio", "max_iter", "random_state"]
        alphas[record["Version"]] = next(p["Value"] for p in w.items if p["Parameter"] == "alpha")
        assert w.title == "Parameters"
        assert [(c["text"], c["disabled"]) for c in w.breadcrumbs] == [("All", False), (exp, False), ("enet", True)]
        w.vue_go_back(1)  # the experiment's crumb leads back to its model page
        assert w.title == "Model"
    assert alphas == {1: "0.1", 2: "0.5"}


def test_a_model_class_without_known_parameters_gives_an_empty_table(panel, monkeypatch):
    monkeypatch.setattr(catalog_panel, "MODEL_PARAM_DICT", {})

    class Zoo:
        def __init__(self, dataset):
            pass

        def load_registered_model(self, name, version=None):
            from tarsic.models import KvElasticNet
            return KvElasticNet()

    monkeypatch.setattr(catalog_panel, "ModelZoo", Zoo)
    panel.models = [{"Name": "m", "Version": 1, "Tags": {"dataset": "d"}}]
    assert panel._get_registered_model_params() == {("m", 1): {
        "desserts": [], "headers": [{"text": "Parameter", "value": "Parameter"}, {"text": "Value", "value": "Value"}]}}


def test_deleting_a_model_rebuilds_the_page_without_it(panel, models_exp):
    exp, raw, processed = models_exp
    panel._index_page_()
    panel._view_model_(row_of(panel, exp))
    panel._delete_model_(panel.exp_registry_widget.items[0])
    assert panel.exp_registry_widget.items == []
    tags = mlflow.get_experiment_by_name(exp).tags["models"].split(",")
    assert f"{processed}:enet" not in tags and f"{raw}:rawnet" in tags


@pytest.fixture
def suite_exp(store):
    exp = unique("churn")
    exp_id = tracking_experiment(exp, STATE)
    ids = [add_result(exp_id, "acc", dataset=f"credit_md_{exp}", model="gbm", inputs="{'dataset': 'test', 'test_dataset': 'x'}"),
           add_result(exp_id, "acc", dataset=f"credit_md_{exp}_x", model="['a', 'b']", inputs="{'test_dataset': 'train'}"),
           add_result(exp_id, "fi", dataset="credit", model="gbm", inputs="{'bins': 10}"),
           add_result(exp_id, "odd", dataset="credit", model="gbm", inputs="<DataFrame shape=(2, 2)>"),
           add_result(exp_id, "foreign")]
    return exp, exp_id, ids


def test_testsuite_page_lists_each_result_with_its_data(panel, suite_exp):
    exp, exp_id, ids = suite_exp
    panel._view_testsuite_({"id": exp_id, "name": "stale row name"})
    w = panel.exp_registry_widget
    assert [(r["ID"], r["Name"], r["dataset"], r["model"], r.get("data")) for r in w.items] == [
        (ids[0], "acc", "credit_md", "gbm", "test"),
        (ids[1], "acc", "credit_md_x", "['a', 'b']", "train"),
        (ids[2], "fi", "credit", "gbm", None),
        (ids[3], "odd", "credit", "gbm", "<DataFrame shape=(2, 2)>"),  # a text that does not read back
        (ids[4], "foreign", "", "", None)]  # a result registered without the dashboard's tags
    assert "data" not in w.items[2] and list(w.items[0]) == ["ID", "Name", "update_time", "dataset", "model", "data"]
    assert [h["value"] for h in w.headers] == ["Name", "update_time", "dataset", "model", "data", "delete"]
    assert w.title == "testsuite" and w.breadcrumbs[1] == {"text": exp, "disabled": True, "href": exp}


def test_deleting_a_result_removes_only_its_own_run(panel, suite_exp):
    exp, exp_id, ids = suite_exp
    panel._view_testsuite_({"id": exp_id, "name": exp})
    panel.exp_registry_widget.vue_item_action({"action": "delete", "row": 1})
    assert [r["ID"] for r in panel.exp_registry_widget.items] == [ids[0]] + ids[2:]


def test_deleting_an_experiment_clears_it_and_drops_it_from_the_index(panel, suite_exp):
    exp, exp_id, ids = suite_exp
    panel._index_page_()
    panel._delete_experiment_(row_of(panel, exp))
    assert exp not in [r["name"] for r in panel.exps]
    assert client().get_experiment(exp_id).lifecycle_stage == "deleted"
    assert client().search_runs([exp_id]) == []


# ---------------------------------------------------------------- the upload form

@pytest.fixture
def form(panel):
    panel._datasets_panel()
    return panel


def choose(p, name, content):
    """A chosen file as the browser reports it (its change reaches the handler), its bytes read from memory."""
    p.file_input_wid.file_info = [{"name": name, "size": len(content), "lastModified": 0, "type": "text/csv"}]
    p.file_input_wid.get_files = lambda timeout=30: [dict(p.file_input_wid.file_info[0], file_obj=io.BytesIO(content))]


def csv_bytes(df):
    return df.to_csv(index=False).encode()


@pytest.fixture
def press(fire):
    def press(p):
        fire(p.register_btn, {}, event="click")
    return press


def test_upload_form_is_built_once_in_the_main_layout(form):
    area = form.switch_dict["datasets"]["output_area"]
    (card,) = area
    dialog, page = card.children
    assert page is form.ds_registry_widget and dialog is form.popup_widget
    assert dialog.width == "450px" and dialog.v_model is False
    assert dialog.v_slots[0]["children"].children == ["Upload Data"]
    assert dialog.children[1:] == [form.snackbar, form.error_snackbar]
    assert dialog.children[0].children[1] is form.row_widgets
    assert form.row_widgets.children == [form.file_input_wid, form.data_type_select, form.register_name_wid,
                                         form.override, form.register_btn]
    assert form.register_btn.disabled is True and form.register_name_wid.v_model == "Dataset"
    assert form.file_input_wid.placeholder == "Select a csv file"
    assert form.error_snackbar.children == [NAME_TAKEN] and form.snackbar.children == ["Data Registered"]
    assert form.parent_dataset_wid.items == [r["Name"] for r in form.all_dataset_list]
    form._datasets_panel()
    assert form.switch_dict["datasets"]["output_area"] is area


def test_data_type_changes_the_layout_and_keeps_the_typed_name(form, fire):
    form.register_name_wid.v_model = "typed"
    fire(form.data_type_select, "Extra")
    assert form.row_widgets.children[2] is form.parent_dataset_wid and len(form.row_widgets.children) == 6
    assert form.register_name_wid.label == "Extra Data Name"
    fire(form.data_type_select, "Other")
    assert len(form.row_widgets.children) == 6
    fire(form.data_type_select, "Main")
    assert len(form.row_widgets.children) == 5 and form.register_name_wid.label == "Data Name"
    assert form.register_name_wid.v_model == "typed"


@pytest.mark.parametrize("files, name", [
    (["sales.csv"], "sales"), (["sales.xlsx"], "sales."), (["a.csv"], "a"), (["abcd"], ""),
    (["first.csv", "second.csv"], "first"),
])
def test_choosing_a_file_proposes_its_name_and_enables_register(form, files, name):
    form.file_input_wid.file_info = [{"name": f, "size": 1, "lastModified": 0, "type": ""} for f in files]
    assert form.register_name_wid.v_model == name and form.register_btn.disabled is False
    form.file_input_wid.file_info = []
    assert form.register_btn.disabled is True and form.register_name_wid.v_model == name


def test_main_upload_registers_lists_and_offers_the_dataset(form, press):
    name = unique("upload")
    choose(form, f"{name}.csv", csv_bytes(frame(30)))
    form._view_dataset_({"Name": "BikeSharing"})  # a details page is shown meanwhile
    press(form)
    assert [h["value"] for h in form.ds_registry_widget.headers][2:] == ["view_detail", "delete"]
    assert form.ds_registry_widget.handle_view_detail_item == form._view_dataset_
    assert form.snackbar.v_model is True and form.error_snackbar.v_model is False
    assert name in [r["Name"] for r in form.ds_registry_widget.items]
    assert name in form.parent_dataset_wid.items
    ds = DataSet()
    ds.load_registered_data(name)
    assert ds.raw_data.shape == (30, 3)
    assert form.register_btn.disabled is False


def test_main_upload_with_override_resets_the_experiments_on_that_name(form, capsys, press):
    name = unique("again")
    register_dataset(name)
    exp = unique("reset")
    Experiment(name=exp).data_load(name)
    choose(form, f"{name}.csv", csv_bytes(frame(40)))
    form.override.v_model = False
    press(form)
    assert form.error_snackbar.v_model is True and "override" in form.error_snackbar.children[0]
    assert mlflow.get_experiment_by_name(exp).tags["raw_dataset"] == name
    capsys.readouterr()
    form.override.v_model = True
    press(form)
    assert capsys.readouterr().out == f"Experiment {exp} is reset because it is related to data {name}\n"
    assert form.snackbar.v_model is True and form.error_snackbar.v_model is False
    assert mlflow.get_experiment_by_name(exp).tags["raw_dataset"] == ""


def test_extra_upload_adds_and_replaces_an_extra_dataset(form, fire, press):
    parent = unique("parent")
    register_dataset(parent)
    form._get_all_datasets()
    form.data_type_select.v_model = "Extra"
    fire(form.data_type_select, "Extra")
    choose(form, "late.csv", csv_bytes(frame(8)))
    press(form)  # no dataset chosen to receive it
    assert form.error_snackbar.v_model is True and "choose the dataset" in form.error_snackbar.children[0]
    form.parent_dataset_wid.v_model = parent
    press(form)
    assert form.snackbar.v_model is True and form.error_snackbar.v_model is False
    press(form)
    assert form.error_snackbar.v_model is True and form.error_snackbar.children == [NAME_TAKEN]
    form.override.v_model = True
    choose(form, "late.csv", csv_bytes(frame(9)))
    press(form)
    assert form.snackbar.v_model is True and form.error_snackbar.v_model is False
    splits = {r["Name"]: r["sample_size"] for r in form._get_data_splits(ds_name=parent)}
    assert splits == {"main": 25, "late": 9}


@pytest.mark.parametrize("content, name, message", [
    (b"\xff\xfe\x00bad", "bad.csv", "utf-8"),
    (b"", "empty.csv", "No columns"),
    (b"a,y\n1,2\n3,4\n", "a,b.csv", 'There can not be "," in dataset name'),
    (b"a,y\n1,2\n3,4\n", "x:y.csv", 'There can not be ":" in dataset name'),
    (b"a,y\n1,2\n3,4\n", "abcd", "The dataset name can not be empty"),
    # the store's one rule for typed names, with the texts every panel shows
    (b"a,y\n1,2\n3,4\n", "a b.csv", "There can not be space in dataset name"),
    (b"a,y\n1,2\n3,4\n", "a'b.csv", "Invalid dataset name"),
    (b"a,y\n1,2\n3,4\n", "n" * 300 + ".csv", "it may be at most 200 bytes long"),
])
def test_a_bad_file_or_name_shows_the_error_and_registers_nothing(form, content, name, message, press):
    before = DataSet().list_registered_data()["Name"].tolist()
    choose(form, name, content)
    press(form)
    assert form.error_snackbar.v_model is True and form.snackbar.v_model is False
    assert message in form.error_snackbar.children[0]
    assert DataSet().list_registered_data()["Name"].tolist() == before
    assert form.register_btn.disabled is False


def test_register_stays_disabled_while_the_file_is_read(form, press):
    seen = []

    class Watched(io.BytesIO):
        def read(self, *args):
            seen.append(form.register_btn.disabled)
            return super().read(*args)

    name = unique("watched")
    choose(form, f"{name}.csv", b"")
    form.file_input_wid.get_files = lambda timeout=30: [{"name": f"{name}.csv", "file_obj": Watched(csv_bytes(frame()))}]
    press(form)
    assert seen == [True] and form.register_btn.disabled is False and form.snackbar.v_model is True
