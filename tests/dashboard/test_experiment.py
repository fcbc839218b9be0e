"""The experiment object on the real tracking store of the test run."""
import ast
import uuid

import numpy as np
import pandas as pd
import pytest

from tarsic.dashboard.experiment import Experiment
from tarsic.utils.results import ValidationResult


def new_name():
    return f"exp-{uuid.uuid4().hex[:8]}"


@pytest.fixture
def exp():
    return Experiment(new_name())


def tags(e):
    return e.get_mlflow_experiment().tags


def result(key="accuracy_table", **inputs):
    return ValidationResult(key=key, data="d1", model="m1", inputs=inputs or {"dataset": "test"},
                            table=pd.DataFrame({"MSE": [0.1, 0.2]}))


def test_fresh_experiment_tags_and_demo_datasets(exp):
    t = tags(exp)
    assert (t["raw_dataset"], t["md_datasets"], t["models"], t["single_dataset"]) == ("", "{}", "{}", "True")
    assert exp.register_name is None and not hasattr(exp, "md_data_name")
    from tarsic.data.utils.loading import BUILTIN_DATASETS
    names = set(exp.ds.list_registered_data()["Name"])
    assert set(BUILTIN_DATASETS) <= names
    assert exp.get_dataset_info() == {"all_feature_names": ["", ""], "task_type": "Classification",
                                      "feature_names": [], "target_name": ""}


@pytest.mark.parametrize("bad, error", [(3, TypeError), (None, TypeError), ("default", ValueError)])
def test_bad_names_refused_before_tracking(bad, error, monkeypatch):
    import mlflow
    monkeypatch.setattr(mlflow, "create_experiment", lambda *a, **k: pytest.fail("tracking call"))
    with pytest.raises(error, match="name"):
        Experiment(bad)


def test_tag_set_keeps_insertion_order_and_readers_skip_placeholders(exp):
    for n in ["b", "a", "b"]:
        exp._set_experiment_tag_("md_datasets", n)
    assert tags(exp)["md_datasets"] == "{},b,a"
    exp._set_experiment_tag_("raw_dataset", "x")
    exp._set_experiment_tag_("raw_dataset", "y")
    assert tags(exp)["raw_dataset"] == "y"


def test_data_load_checks_before_changing(exp):
    exp.data_load("BikeSharing")
    assert tags(exp)["raw_dataset"] == "BikeSharing" and exp.md_data_name == f"BikeSharing_md_{exp.name}"
    exp.register_testsuite("r1", result())
    with pytest.raises(ValueError, match="run exp.clear\\(\\) or set override to True first"):
        exp.data_load("CaliforniaHousing")
    with pytest.raises(ValueError, match="No registered dataset nope"):
        exp.data_load("nope", override=True)
    assert len(exp.list_testsuite()) == 1 and tags(exp)["raw_dataset"] == "BikeSharing"
    ds_before, name_before = exp.ds, exp.register_name
    from tarsic.data.studio_data_set import StudioDataSet
    other = StudioDataSet()
    other.load("BikeSharing")
    with pytest.raises(ValueError, match="Register name is exist, please change another one"):
        exp.data_load(other, register_name="BikeSharing", override=True)
    assert exp.ds is ds_before and exp.register_name == name_before and len(exp.list_testsuite()) == 1


def test_override_keeps_multi_dataset_mode(exp):
    exp.data_load("BikeSharing")
    exp.support_multiple_datasets()
    exp.data_load("CaliforniaHousing", override=True)
    assert tags(exp)["single_dataset"] == "False" and tags(exp)["raw_dataset"] == "CaliforniaHousing"


def test_unlink_compares_whole_elements(exp):
    c = exp.mlflow_client
    c.set_experiment_tag(exp.experiment_id, "md_datasets", "a_md_E,b_md_E")
    c.set_experiment_tag(exp.experiment_id, "models", "a_md_E:m1,b_md_E:m2")
    exp.unlink_dataset("a", md=True)
    assert tags(exp)["md_datasets"] == "a_md_E,b_md_E"
    exp.unlink_dataset("a_md_E", md=True)
    assert (tags(exp)["md_datasets"], tags(exp)["models"]) == ("b_md_E", "b_md_E:m2")


@pytest.mark.parametrize("call", [
    lambda e: e.register_model("a,b"), lambda e: e.register_model("a:b"),
    lambda e: e.link_dataset("x,y", md=True), lambda e: e.link_dataset("x:y"),
])
def test_names_with_separators_refused(exp, call):
    before = dict(tags(exp))
    with pytest.raises(ValueError, match="','"):
        call(exp)
    assert dict(tags(exp)) == before


def test_delete_model_keeps_tag_when_registry_fails(exp, monkeypatch):
    exp.mlflow_client.set_experiment_tag(exp.experiment_id, "models", "{},d:m")
    import tarsic.utils.registry as registry

    def boom(**kw):
        raise RuntimeError("registry down")
    monkeypatch.setattr(registry, "delete_registered_model_", boom)
    with pytest.raises(RuntimeError):
        exp.delete_model("m", "d")
    assert tags(exp)["models"] == "{},d:m"
    monkeypatch.undo()
    exp.delete_model("m", "d")
    assert tags(exp)["models"] == "{}"


def test_register_list_report_clear_and_reopen(exp, tmp_path):
    exp.register_testsuite("r1", result(alpha=np.float64(0.1), X=np.zeros((3, 2))))
    compared = result()
    compared.model = ["m1", "m2"]
    exp.register_testsuite("r2", compared)
    table = exp.list_testsuite()
    r2_tags = table.loc[table["Name"] == "r2", "Tags"].iloc[0]
    assert ast.literal_eval(r2_tags["model"]) == ["m1", "m2"] and r2_tags["dataset"] == "d1"
    assert sorted(table["Name"]) == ["r1", "r2"] and "Experiment Id" not in table.columns
    runs = exp.mlflow_client.search_runs([exp.experiment_id])
    inputs = [ast.literal_eval(r.data.tags["inputs"]) for r in runs if "'X'" in r.data.tags.get("inputs", "")]
    assert inputs == [{"X": "<ndarray shape=(3, 2)>", "alpha": 0.1}]
    again = Experiment(exp.name)
    assert sorted(again.list_testsuite()["Name"]) == ["r1", "r2"]
    path = tmp_path / "r.html"
    exp.export_report(str(path))
    assert "r1" in path.read_text()
    exp.clear()
    assert len(exp.list_testsuite()) == 0
    t = tags(again)
    assert (t["raw_dataset"], t["md_datasets"], t["models"], t["single_dataset"]) == ("", "", "", "True")


def test_dataset_registry_runs_survive(exp):
    from tarsic.utils.constants import DATASET_REGISTRY_EXPERIMENT
    before = set(exp.ds.list_registered_data()["Name"])
    exp.clear()
    with pytest.raises(ValueError, match=f"'{DATASET_REGISTRY_EXPERIMENT}'"):
        Experiment(DATASET_REGISTRY_EXPERIMENT)
    assert set(exp.ds.list_registered_data()["Name"]) == before


def test_get_dataset_skips_placeholders(exp):
    with pytest.raises(ValueError, match="No processed dataset linked to experiment"):
        exp.get_dataset(processed=True)
    exp.mlflow_client.set_experiment_tag(exp.experiment_id, "md_datasets", "{},BikeSharing")
    assert exp.get_dataset(processed=True).name == "BikeSharing"


def test_list_experiments_shows_own_and_hides_zoos(exp):
    table = exp.list_experiments()
    assert list(table.columns) == ["id", "name", "creation_time", "last_update_time", "tags"]
    assert exp.name in set(table["name"]) and not any(n.startswith("modelzoo-") for n in table["name"])


OPENERS = ["data_summary", "data_process", "pair_view", "triple_view", "eda_multivariate", "model_compare",
           "model_train", "model_tune", "model_leaderboard", "model_test", "test_explainability", "test_weakness",
           "test_fairness"]


@pytest.mark.parametrize("opener", OPENERS)
def test_openers_build_panels_with_the_single_dataset_flag(exp, opener, monkeypatch):
    import tarsic.dashboard.panels as panels
    seen = {}
    try:
        getattr(exp, opener)()
    except NotImplementedError as e:
        assert "Panel" in str(e)
    cls_name = {"data_summary": "OverviewPanel", "data_process": "PrepPanel"}.get(opener)
    if cls_name:
        class Recorder:
            def __init__(self, **kw):
                seen.update(kw)

            def show_panel(self):
                return "tree"
        monkeypatch.setattr(panels, cls_name, Recorder)
        assert getattr(exp, opener)() == "tree"
        assert seen == {"experiment": exp, "data_select_disable": opener == "data_process"}


def test_report_page_of_registered_results(exp):
    exp.register_testsuite("first-result", result())
    exp.register_testsuite("second", result())
    page = exp.report()
    blocks = page.children[0].children[0].children[0].children[2].children
    headings = [b.children[0].children[0] for b in blocks if b.children and getattr(b.children[0], "tag", "") == "h3"]
    assert sorted(headings) == ["first-result", "second"]
    assert exp.report(testsuites=[]).children[0].children[0].children[0].children[2].children == []


def test_register_delete_model_and_get_models(exp):
    from tarsic.data.studio_data_set import StudioDataSet
    from tarsic.models import KvElasticNet
    from tarsic.models.studio_model_zoo import StudioModelZoo
    ds = StudioDataSet()
    ds.load_registered_data("BikeSharing")
    ds.set_random_split()
    zoo = StudioModelZoo(ds, experiment_name=f"BikeSharing:{exp.name}")
    name = f"lin{uuid.uuid4().hex[:6]}"
    zoo.add_model(KvElasticNet(), name=name)
    zoo.train(name)
    exp.link_dataset("BikeSharing", md=True)
    exp.register_model(name, modelzoo=zoo)
    assert tags(exp)["models"] == f"{{}},BikeSharing:{name}"
    rebuilt = exp.get_models()
    assert name in rebuilt.models
    exp.delete_model(name, "BikeSharing")
    assert tags(exp)["models"] == "{}"
    assert name not in exp.get_models().models


def test_a_deleted_experiment_comes_back_reset_under_its_id(exp):
    exp.data_load("BikeSharing")
    exp.support_multiple_datasets()
    exp.link_dataset("BikeSharing", md=True)
    exp.register_testsuite("r1", result())
    exp.mlflow_client.delete_experiment(exp.experiment_id)
    assert exp.name not in set(exp.list_experiments().get("name", []))
    again = Experiment(exp.name)
    assert again.experiment_id == exp.experiment_id
    t = tags(again)
    assert (t["raw_dataset"], t["md_datasets"], t["models"], t["single_dataset"]) == ("", "", "", "True")
    assert len(again.list_testsuite()) == 0 and again.ds.data is None
    assert exp.name in set(again.list_experiments()["name"])


def test_resumed_experiment_reloads_its_raw_dataset_and_keeps_its_mode(exp):
    exp.data_load("CaliforniaHousing")
    exp.support_multiple_datasets()
    again = Experiment(exp.name)
    assert again.ds.name == "CaliforniaHousing" and again.md_data_name == f"CaliforniaHousing_md_{exp.name}"
    assert tags(again)["single_dataset"] == "False" and again.register_name is None
    assert again.mz.dataset is not again.ds and again.mz.dataset.data is None


def test_each_opener_call_builds_a_new_panel(exp, monkeypatch):
    import tarsic.dashboard.panels as panels
    built = []

    class Panel:
        def __init__(self, **kw):
            built.append(self)

        def show_panel(self):
            return object()

    monkeypatch.setattr(panels, "LineupPanel", Panel)
    first, second = exp.model_train(), exp.model_train()
    assert first is not second and built[0] is not built[1]


@pytest.mark.parametrize("mode, flag", [("True", True), ("False", False), ("true", False), (None, False)])
def test_openers_read_the_single_dataset_tag_at_each_call(exp, monkeypatch, mode, flag):
    import tarsic.dashboard.panels as panels
    seen = []

    class Panel:
        def __init__(self, experiment, data_select_disable):
            seen.append(data_select_disable)

        def show_panel(self):
            return None

    for cls in ("LineupPanel", "OverviewPanel"):
        monkeypatch.setattr(panels, cls, Panel)
    if mode is None:  # the store's client cannot remove a tag: the record read without it
        record = exp.get_mlflow_experiment()
        stripped = {k: v for k, v in record.tags.items() if k != "single_dataset"}
        monkeypatch.setattr(exp, "get_mlflow_experiment", lambda: type("E", (), {"tags": stripped})())
    else:
        exp.mlflow_client.set_experiment_tag(exp.experiment_id, "single_dataset", mode)
    exp.model_train()
    exp.data_summary()
    assert seen == [flag, False]


@pytest.mark.parametrize("call", [lambda e: e.get_dataset(processed=True), lambda e: e.get_models()])
def test_without_a_processed_dataset_the_message_says_which_call_links_one(exp, call):
    with pytest.raises(ValueError, match=r"No processed dataset linked to experiment .*: register the processed "
                                         r"dataset \(ds.register\(name=...\)\) and link it with "
                                         r"link_dataset\(name, md=True\)\."):
        call(exp)


def test_the_documented_order_of_calls_runs(exp):
    import tarsic
    from tarsic.models import KvElasticNet
    from tarsic.models.studio_model_zoo import StudioModelZoo

    assert "exp.link_dataset(exp.md_data_name, md=True)" in Experiment.__doc__
    rng = np.random.default_rng(0)
    table = pd.DataFrame({"a": rng.normal(size=200), "b": rng.normal(size=200)})
    table["y"] = table["a"] + rng.normal(size=200)
    ds = tarsic.DataSet(name="order-" + uuid.uuid4().hex[:6])
    ds.load_dataframe(table)
    ds.set_target("y")
    ds.set_random_split(random_state=0)
    exp.data_load(ds)
    ds.scale_numerical()
    ds.preprocess()
    ds.register(name=exp.md_data_name)
    exp.link_dataset(exp.md_data_name, md=True)
    zoo = StudioModelZoo(ds, experiment_name=exp.md_data_name + ":" + exp.name)
    zoo.add_model(KvElasticNet(name="enet"), name="enet")
    zoo.train_all(silent=True)
    exp.register_model("enet", modelzoo=zoo)
    assert exp.get_dataset(processed=True).name == exp.md_data_name
    assert list(exp.get_models().models) == ["enet"]


@pytest.mark.slow
def test_a_page_of_openers_run_by_an_executing_front_end_is_answered_by_nothing(mlflow_home, bike_model_cell,
                                                                                 monkeypatch):
    """Voila's executor mimics a front end: for every output routed into an output widget it
    sends the widget's whole content back on the shell channel, where it also waits for the
    cell's reply; a copy sent just as the reply comes in left the page waiting for good. The
    panels fill their cards in the kernel instead, so the executor has nothing to answer and
    the cards hold their charts in the widget state."""
    import sys

    nbformat = pytest.importorskip("nbformat")
    nbclient = pytest.importorskip("nbclient")
    from nbclient.output_widget import OutputWidget

    answered = []
    monkeypatch.setattr(OutputWidget, "sync_state", lambda self: answered.append(self.comm_id))
    monkeypatch.setenv("PYTHONPATH", __import__("os").pathsep.join(p for p in sys.path if p))
    cells = [bike_model_cell(new_name(), f"bike-{uuid.uuid4().hex[:6]}"),
             "exp.model_leaderboard()", "exp.model_test()", "exp.model_compare()", "exp.eda_multivariate()"]
    nb = nbformat.v4.new_notebook(cells=[nbformat.v4.new_code_cell(c) for c in cells])
    nb.metadata["kernelspec"] = {"name": "python3", "display_name": "Python 3", "language": "python"}
    client = nbclient.NotebookClient(nb, timeout=300, kernel_name="python3")
    client.execute()
    assert answered == []
    charts = [o for state in client.widget_state.values() if state.get("_model_name") == "OutputModel"
              for o in state.get("outputs", []) if 'class="vistrel-chart"' in o.get("data", {}).get("text/html", "")]
    assert len(charts) >= 3
    # the chart library reached the page once, through its own widget, not inside a card
    assert all(len(o["data"]["text/html"]) < 500_000 for o in charts)
    assert [s.get("order") for s in client.widget_state.values() if "sources" in s] == [["echarts", "renderer"]]
