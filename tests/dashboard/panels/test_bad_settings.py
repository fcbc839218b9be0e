"""Bad numbers typed into the settings fields of every panel, headless on a real store: each is
told in the panel as an alert naming the field as its label reads and its accepted range, and
leaves the dataset, the store, the setting and every tab's earlier result as they were."""
import importlib
import types
import uuid

import ipyvuetify as v
import pytest

import tarsic
from tarsic.dashboard.experiment import Experiment


@pytest.fixture(scope="module")
def store(tmp_path_factory):
    """A split classification dataset with protected features and one registered boosted model."""
    from threadpoolctl import threadpool_limits

    from tarsic.models import KvXGBClassifier
    from tarsic.models.studio_model_zoo import StudioModelZoo
    with pytest.MonkeyPatch.context() as mp, threadpool_limits(2):
        mp.setenv("MLFLOW_HOME", str(tmp_path_factory.mktemp("store")))
        exp = Experiment("bad-" + uuid.uuid4().hex[:6])
        demo = tarsic.DataSet()
        demo.load("SimuCredit")
        ds = tarsic.DataSet(name="credit-" + uuid.uuid4().hex[:6])
        ds.load_dataframe(demo.data.iloc[:600].reset_index(drop=True))
        ds.set_target("Approved")
        ds.set_task_type("Classification")
        ds.set_random_split(random_state=0)
        ds.set_protected_features(["Gender", "Race"])
        exp.data_load(ds)
        zoo = StudioModelZoo(ds, experiment_name=ds.name + ":" + exp.name)
        zoo.add_model(KvXGBClassifier(max_depth=2, n_estimators=10, n_jobs=1), name="xgb")
        zoo.train("xgb")
        exp.register_model("xgb", modelzoo=zoo)
        yield types.SimpleNamespace(exp=exp, home=mp)


# what is refused everywhere: an emptied field, a word, a number that is none, a huge one
EVERYWHERE = ["", "abc", "nan", "inf", "1e12"]

# the fields by what they take: (label as it reads, accepted range, refused texts beyond EVERYWHERE)
FIELDS = {
    "histogram bins": ("n_bins", "a whole number in (0, 100]", ["0", "-1", "2.5", "101"]),
    "proportion": ("Sampling Proportion", "a number in (0, 1]", ["0", "-0.5", "1.5"]),
    "components": ("Num of Components", "a whole number in [1, 20]", ["0", "-1", "2.5", "21"]),
    "coverage": ("Expected Coverage", "a number in (0, 1)", ["0", "1", "1.5", "-0.1"]),
    "noise": ("Noise Level", "a number in (0, 10]", ["0", "-1", "10.5"]),
    "seed": ("Random State", "a whole number in [0, 10000]", ["-1", "1.5", "10001"]),
    "ratio": ("Worst Ratio", "a number in (0, 1]", ["0", "1.5", "-1"]),
    "sample index": ("Sample Index", "a whole number in [0, 10000]", ["-1", "1.5", "10001"]),
    "weak spot bins": ("Max Num of Bins", "a whole number in [1, 100]", ["0", "-1", "2.5", "101"]),
    "equity bins": ("Num of Bins", "a whole number in [1, 30]", ["0", "-1", "2.5", "31"]),
}

# the two model panels share their reliability and robustness settings
MODEL_PANELS = [("contrast_panel", "ModelContrastPanel"), ("check_panel", "ModelCheckPanel")]

# (module, class, tab, setting, field)
PLACES = [
    ("overview_panel", "OverviewPanel", "numerical", "bins", "histogram bins"),
    *[(module, cls, tab, "sample_size", "proportion") for module, cls, tab in [
        ("pair_view_panel", "PairViewPanel", "pair_view"), ("cloud_panel", "CloudPanel", "triple_view"),
        ("multivar_panel", "MultivarPanel", "pca"), ("multivar_panel", "MultivarPanel", "umap")]],
    *[("multivar_panel", "MultivarPanel", tab, "n_components", "components") for tab in ("pca", "umap")],
    *[(module, cls, tab, key, field) for module, cls in MODEL_PANELS for tab, key, field in [
        ("reliability", "alpha", "coverage"), ("robustness", "noise_levels", "noise"),
        ("robustness", "random_state", "seed")]],
    *[("check_panel", "ModelCheckPanel", tab, "threshold", "ratio") for tab in ("reliability", "robustness")],
    ("insight_panel", "InsightPanel", "local", "sample_idx", "sample index"),
    ("weak_spot_panel", "WeakSpotPanel", "diagnose", "n_bins", "weak spot bins"),
    ("weak_spot_panel", "WeakSpotPanel", "diagnose", "random_state", "seed"),
    *[("equity_panel", "EquityPanel", tab, "bins", "equity bins") for tab in ("diagnose", "binning")],
]

# (module, class, tab, setting, label, range, further refused texts)
ROWS = [(module, cls, tab, key, *FIELDS[field]) for module, cls, tab, key, field in PLACES]


def alerts(p):
    return [a.children for a in p.message_slot.children if isinstance(a, v.Alert)]


def latest(p):
    return [entry.get("latest_result") for entry in p.switch_dict.values()]


def same(a, b):
    return len(a) == len(b) and all(x is y for x, y in zip(a, b))


def stored(exp):
    return exp.list_testsuite().to_dict(), exp.get_mlflow_experiment().tags


@pytest.mark.parametrize("module, cls, tab, key, label, accepted, refused", ROWS,
                         ids=[f"{r[1]}-{r[2]}-{r[3]}" for r in ROWS])
def test_a_bad_number_in_a_setting_is_told_and_changes_nothing(store, module, cls, tab, key, label, accepted,
                                                               refused, few_threads, fire):
    panel_cls = getattr(importlib.import_module(f"tarsic.dashboard.panels.{module}"), cls)
    p = panel_cls(experiment=store.exp)
    p.show_panel()
    # the setting's tab in view: an accepted value would run its update
    idx = list(p.switch_dict).index(tab)
    p.switch_tab_general(idx)
    runs = []
    update = p.switch_dict[tab]["update_func"]
    p.switch_dict[tab]["update_func"] = lambda: (runs.append(1), update())
    row = p.param_dict[tab][key]
    widget = p._setting_widgets[tab][key]
    data, table = p.ds.data, p.ds.data.copy()
    output, results, before = row["output"], latest(p), stored(store.exp)
    wrong = []
    for typed in EVERYWHERE + refused:
        fire(widget, typed)
        told = alerts(p)
        expected = f"{label} must be {accepted}, got {typed!r}."
        if told != [[expected]]:
            wrong.append((typed, told))
        if row["output"] != output or not same(latest(p), results) or runs:
            wrong.append((typed, "ran the tab or changed its setting or a result"))
    assert wrong == []
    # a good value after them runs the tab and takes the alert away
    fire(widget, str(row["default"]))
    assert not [a for a in alerts(p) if label in str(a)] and runs == [1]
    assert p.ds.data is data
    assert p.ds.data.equals(table) and stored(store.exp) == before
