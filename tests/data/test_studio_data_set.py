import inspect
import os
import sys
import types

import numpy as np
import pandas as pd
import pytest

from tarsic import DataSet
from tarsic.data.outlier_detection.pca import ODPCA
from tarsic.data.studio_data_set import StudioDataSet
from tarsic.data.subsampling.random import SubsampleRandom

COMPONENTS = ["explorer", "preprocessing", "feature_selection", "outlier_detection", "subsampling", "data_testing"]


class Recorder:
    """Stands in for a component: remembers each call and answers a fresh object."""

    def __init__(self):
        self.calls = []

    def __getattr__(self, name):
        def method(**kwargs):
            answer = object()
            self.calls.append((name, kwargs, answer))
            return answer
        return method


@pytest.fixture(scope="module")
def ds():
    d = StudioDataSet()
    d.load_dataframe(pd.DataFrame({"x": np.arange(20.0), "c": list("ab") * 10, "y": np.arange(20) % 2}))
    return d


def test_package_root_and_wiring(ds):
    assert DataSet is StudioDataSet
    for attr in COMPONENTS:
        comp = getattr(ds, "_StudioDataSet__" + attr)
        assert comp.dataset is ds
    assert ds.plot == ds.eda_1d and ds.mlflow_client is not None and ds.name == "dataset"


@pytest.mark.parametrize("kwargs, name", [(dict(name=None), "name"), (dict(experiment_name=1), "experiment_name")])
def test_constructor_types(kwargs, name):
    with pytest.raises(TypeError, match="'%s'" % name):
        StudioDataSet(**kwargs)


@pytest.mark.parametrize("method, args, kwargs, component, target, expected", [
    ("summary", (), {}, "explorer", "summary", {"dataset": "main"}),
    ("data_drift_test", ("a", "b"), {}, "data_testing", "run",
     {"dataset1": "a", "dataset2": "b", "sample_idx1": None, "sample_idx2": None, "name1": None, "name2": None,
      "distance_metric": "PSI", "psi_method": "uniform", "psi_bins": 10}),
    ("feature_select_corr", (), {"threshold": 1}, "feature_selection", "feature_select_corr",
     {"dataset": "train", "threshold": 1.0, "random_state": 0}),
    ("umap_view", (), {}, "explorer", "umap_view",
     {"features": None, "n_neighbors": 15, "n_components": 2, "metric": "euclidean", "dataset": "main",
      "sample_size": None, "categorical_encoding": "ordinal", "random_state": 0}),
    ("pca_view", (), {}, "explorer", "pca_view",
     {"features": None, "n_components": None, "dataset": "main", "sample_size": None,
      "categorical_encoding": "ordinal", "random_state": 0}),
    ("subsample_random", (), {"sample_size": 5, "shuffle": "x"}, "subsampling", "subsample_random",
     {"dataset": "main", "sample_size": 5, "shuffle": "x", "stratify": None, "random_state": 0}),
    ("corr_view", ("x",), {}, "explorer", "corr_view",
     {"features": "x", "dataset": "main", "method": "pearson", "sample_size": None, "random_state": 0}),
    ("detect_outlier_cluster_lof", (), {"threshold": True}, "outlier_detection", "detect_outlier_cluster_lof",
     {"dataset": "main", "threshold": 1.0, "method": "kmeans", "n_clusters": 10, "cluster_threshold": 0.1,
      "use_weights": False, "random_state": 0}),
    ("plot", ("x",), {}, "explorer", "eda_1d",
     {"feature": "x", "dataset": "main", "plot_type": "density", "bins": 10, "sample_size": None,
      "random_state": 0}),
])
def test_forwarding_passes_every_keyword(monkeypatch, method, args, kwargs, component, target, expected):
    d = StudioDataSet()
    rec = Recorder()
    monkeypatch.setattr(d, "_StudioDataSet__" + component, rec)
    answer = getattr(d, method)(*args, **kwargs)
    (name, got, returned), = rec.calls
    assert name == target and got == expected and list(got) == list(expected)
    assert answer is returned
    if "threshold" in got:
        assert type(got["threshold"]) is float


@pytest.mark.parametrize("call, message", [
    (lambda d: d.feature_select_corr(random_state=None), "^Argument 'random_state' has incorrect type"),
    (lambda d: d.eda_1d("x", bins=True), "^Argument 'bins' has incorrect type"),
    (lambda d: d.pair_view("x", "y", sample_method="random"), "unexpected keyword argument 'sample_method'"),
    (lambda d: d.feature_select_corr(threshold="a"), "^Argument 'threshold' has incorrect type"),
    (lambda d: d.triple_view("x", "y", "c", sample_size=None), "^Argument 'sample_size' has incorrect type"),
    (lambda d: d.summary(dataset=None), "^Argument 'dataset' has incorrect type"),
])
def test_bad_arguments_never_reach_the_component(monkeypatch, call, message):
    d = StudioDataSet()
    rec = Recorder()
    for attr in COMPONENTS:
        monkeypatch.setattr(d, "_StudioDataSet__" + attr, rec)
    with pytest.raises(TypeError, match=message):
        call(d)
    assert rec.calls == []


def test_documentation_is_that_of_the_work(ds):
    assert ds.subsample_random.__doc__ == SubsampleRandom.run.__doc__
    assert StudioDataSet.detect_outlier_pca.__doc__ == ODPCA.run.__doc__
    params = list(inspect.signature(StudioDataSet.subsample_random).parameters)
    assert params == ["self", "dataset", "sample_size", "shuffle", "stratify", "random_state"]
    assert "sample_method" not in inspect.signature(StudioDataSet.pair_view).parameters


def test_real_subsampling(ds):
    r = ds.subsample_random(sample_size=0.25)
    assert r.key == "subsample_random" and len(r.value["sample_idx"]) == 5


# ---------------------------------------------------------------- preprocessing

class ShiftStep:
    """A stand-in scaling step: adds the recorded offset to the chosen columns."""

    runs = []

    def __init__(self, dataset):
        self.dataset = dataset

    def run(self, features=None, dataset="main", method="minmax", minmax_range=(0, 1), n_quantiles=1000):
        ShiftStep.runs.append(list(self.dataset.all_feature_names))
        self.features = list(features)
        self.offset = minmax_range[0] if minmax_range else 0

    def transform(self, table):
        return {f: (table[f] + self.offset).rename(f + "_s").to_frame() for f in self.features}

    def inverse_transform(self, table):
        return {f + "_s": (table[f + "_s"] - self.offset).rename(f).to_frame() for f in self.features}


@pytest.fixture
def steps(monkeypatch):
    module = types.ModuleType("tarsic.data.preprocessing.scaling")
    module.NumericalScaling = ShiftStep
    monkeypatch.setitem(sys.modules, "tarsic.data.preprocessing.scaling", module)
    ShiftStep.runs = []
    return module


@pytest.fixture
def fresh():
    d = StudioDataSet(name="credit")
    d.load_dataframe(pd.DataFrame({"x": np.arange(10.0), "z": np.arange(10.0) * 2, "y": np.arange(10) % 2}))
    d.set_raw_extra_data(name="e1", data=d.raw_data.iloc[:3])
    d.set_raw_extra_data(name="e2", data=d.raw_data.iloc[5:])
    return d


def test_record_preprocess_replay_and_reset(steps, fresh):
    assert fresh.scale_numerical(features=("x",), minmax_range=(10, 11)) is None
    assert fresh.scale_numerical(features=("z",), minmax_range=(100, 101)) is None
    fresh.preprocess()
    assert fresh.all_feature_names == ["x_s", "z_s", "y"] and fresh.target_feature_name == "y"
    assert fresh.data["x_s"].tolist() == (np.arange(10.0) + 10).tolist()
    assert ShiftStep.runs == [["x", "z", "y"], ["x_s", "z", "y"]]  # each step sees the earlier ones
    for name, rows in [("e1", slice(0, 3)), ("e2", slice(5, 10))]:
        np.testing.assert_array_equal(fresh.get_data(name)[:, 1].astype(float), np.arange(10.0)[rows] * 2 + 100)
    fresh.preprocess()  # replay starts from raw tables again
    assert fresh.get_data("e1")[0, 0] == 10.0
    back = fresh.inverse_transform(fresh.data)
    np.testing.assert_array_equal(back["x"], fresh.raw_data["x"])
    processor = fresh.get_preprocessor()
    fresh.reset_preprocess()
    assert fresh.get_preprocessor() is processor and processor.steps == []
    assert fresh.all_feature_names == ["x", "z", "y"] and fresh.get_data("e1")[0, 0] == 0.0


def test_failed_plan_keeps_working_table(fresh):
    fresh.set_sample_weight("z")
    schema = fresh.schema
    fresh.impute_missing(features=("x",))
    fresh.encode_categorical(features=("x",), method="onehot")  # replaces x by its one-hot columns
    fresh.bin_numerical(features=("z",), method="Uniform")     # a method the binning step refuses
    with pytest.raises(ValueError, match="'Uniform'"):
        fresh.preprocess()
    assert fresh.all_feature_names == ["x", "z", "y"] and fresh.data is fresh.raw_data
    assert fresh.schema is schema and fresh.sample_weight_name == "z"
    assert [k for k, _, step in fresh.get_preprocessor().steps if step is None] == [
        "impute_missing", "encode_categorical", "bin_numerical"]


@pytest.mark.parametrize("call, name", [
    (lambda d: d.scale_numerical(minmax_range=[0, 1]), "minmax_range"),
    (lambda d: d.scale_numerical(n_quantiles=1000.0), "n_quantiles"),
    (lambda d: d.scale_numerical(n_quantiles=True), "n_quantiles"),
    (lambda d: d.impute_missing(dataset=None), "dataset"),
    (lambda d: d.encode_categorical(method=None), "method"),
    (lambda d: d.bin_numerical(method=1), "method"),
])
def test_recorder_types(fresh, call, name):
    with pytest.raises(TypeError, match="'%s'" % name):
        call(fresh)
    assert fresh.get_preprocessor().steps == []


def test_recorders_pass_defaults(fresh):
    fresh.scale_numerical(minmax_range=None)
    fresh.encode_categorical(target=None)
    kinds = [(k, kw) for k, kw, _ in fresh.get_preprocessor().steps]
    assert kinds[0] == ("scale_numerical", {"features": None, "dataset": "main", "method": "minmax",
                                            "minmax_range": None, "n_quantiles": 1000})
    assert kinds[1][1] == {"features": None, "dataset": "main", "method": "ordinal", "target": None}


@pytest.fixture
def run_id(fresh, mlflow_home):
    fresh._init_mlflow_settings()
    exp = fresh.mlflow_client.create_experiment("plans")
    return fresh.mlflow_client.create_run(exp).info.run_id


def test_save_default_path_logs_and_loads(steps, fresh, run_id, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    fresh.scale_numerical(features=("x",), minmax_range=(1, 2))
    fresh.preprocess()
    fresh.save_preprocessing(None, run_id)
    assert (tmp_path / "credit.pkl").exists()
    # the plan and the header that is checked before it is unpickled
    assert [a.path for a in fresh.mlflow_client.list_artifacts(run_id)] == ["credit.pkl", "credit.pkl.json"]
    os.makedirs("out")
    fresh.save_preprocessing("out/steps", run_id)
    fresh.save_preprocessing("out/steps.pkl", run_id)
    assert sorted(os.listdir("out")) == ["steps.pkl", "steps.pkl.json", "steps.pkl.pkl", "steps.pkl.pkl.json"]
    fresh.reset_preprocess()
    fresh.load_preprocessing("out/steps.pkl")
    assert fresh.all_feature_names == ["x", "z", "y"]  # loading alone touches no table
    out = fresh.transform(fresh.raw_data)
    assert out["x_s"].tolist() == (np.arange(10.0) + 1).tolist()
    fresh.preprocess()
    assert fresh.all_feature_names == ["x_s", "z", "y"]


@pytest.mark.parametrize("name", ["../x", "a/b", "a\\b", "..", "."])
def test_save_refuses_names_leaving_the_folder(fresh, run_id, tmp_path, monkeypatch, name):
    monkeypatch.chdir(tmp_path / "store")
    fresh.schema.set_name(name)
    with pytest.raises(ValueError, match="cannot name a file"):
        fresh.save_preprocessing(None, run_id)
    assert not list(tmp_path.glob("*.pkl")) and not list((tmp_path / "store").glob("*.pkl"))


def test_save_needs_run_id(fresh, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(TypeError, match="run_id"):
        fresh.save_preprocessing(None)
    with pytest.raises(TypeError, match="'run_id'"):
        fresh.save_preprocessing(None, None)
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("plan", [
    [("drop_everything", {}, None)],          # a step kind the dataset does not know
    {"scale_numerical": {}},                  # not a list of steps
    [("scale_numerical", {})],                # an entry without its fitted step
])
def test_loading_a_file_without_a_plan_keeps_the_recorded_steps(fresh, tmp_path, plan):
    import pickle
    fresh.scale_numerical(features=("x",))
    before = list(fresh.get_preprocessor().steps)
    path = tmp_path / "other.pkl"
    path.write_bytes(pickle.dumps(plan))
    with pytest.raises(ValueError, match="^The file holds no preprocessing plan.$"):
        fresh.load_preprocessing(str(path))
    assert fresh.get_preprocessor().steps == before


@pytest.mark.parametrize("method", ["impute_missing", "encode_categorical", "scale_numerical", "bin_numerical"])
def test_recorders_say_they_return_none(method):
    doc = getattr(StudioDataSet, method).__doc__
    assert "ValidationResult" not in doc
    assert doc.rstrip().endswith("Returns\n-------\nNone\n    The step is recorded; `preprocess` fits the recorded "
                                 "steps on the raw\n    main table.")
    assert "features :" in doc and "Parameters" in doc
    ds = StudioDataSet(name="doc")
    ds.load_dataframe(pd.DataFrame({"a": [1.0, 2.0, np.nan, 4.0], "b": ["u", "v", "u", "v"], "y": [0, 1, 0, 1]}))
    assert getattr(ds, method)() is None


def test_save_to_the_registered_run_as_documented_and_refuse_an_unknown_run(fresh, mlflow_home, tmp_path,
                                                                             monkeypatch):
    from tarsic.utils.constants import DATASET_REGISTRY_EXPERIMENT

    monkeypatch.chdir(tmp_path)
    fresh._init_mlflow_settings()   # the store of this test's home
    fresh.scale_numerical(features=("x",))
    fresh.preprocess()
    with pytest.raises(ValueError, match="Argument 'run_id': 'nope' is no run of the tracking store; pass the id "
                                         "of a run, for example the dataset's registered run"):
        fresh.save_preprocessing("steps", "nope")
    assert not list(tmp_path.glob("*.pkl"))   # nothing written for a run that is not there
    doc = StudioDataSet.save_preprocessing.__doc__
    assert "run_id : str" in doc and "registered run" in doc
    # the recipe of the docstring finds the dataset's registered run
    fresh.register(name="my-data")
    c = fresh.mlflow_client
    registry = c.get_experiment_by_name(DATASET_REGISTRY_EXPERIMENT).experiment_id
    run_id = c.search_runs([registry], "tags.dataset_name = 'my-data'")[0].info.run_id
    fresh.save_preprocessing("steps", run_id)
    assert "steps.pkl" in [a.path for a in c.list_artifacts(run_id)]


def encoded_region(n=60):
    rng = np.random.default_rng(5)
    df = pd.DataFrame({"x": rng.normal(size=n), "region": rng.choice(["north", "south", "east"], n),
                       "y": rng.normal(size=n)})
    ds = StudioDataSet()
    ds.load_dataframe(df)
    ds.set_target("y")
    ds.encode_categorical(features=["region"], method="ordinal")
    ds.preprocess()
    return ds


def chart(ds, view, kwargs):
    if view == "pca scatter":
        from tarsic.data.exploration.pca_view import PcaView
        pca = PcaView(ds)
        return pca.visualize_pca_scatter(pca.run(n_components=2).table.values, 0, 1, 1, **kwargs).options
    return getattr(ds, view)(**kwargs).options


@pytest.mark.parametrize("view, kwargs, where", [
    ("eda_1d", {"feature": "region"}, ("xAxis", 0, "data")),
    ("pair_view", {"feature_x": "region", "feature_y": "x"}, ("xAxis", 0, "data")),
    ("pair_view", {"feature_x": "x", "feature_y": "y", "feature_color": "region"}, ("legend", "data")),
    ("triple_view", {"feature_x": "x", "feature_y": "y", "feature_z": "x", "feature_color": "region"},
     ("legend", "data")),
    ("pca scatter", {"feature_color": "region"}, ("legend", "data")),
])
def test_category_names_survive_registering_and_loading_a_processed_dataset(mlflow_home, view, kwargs, where):
    ds = encoded_region()
    assert set(ds.data["region"]) == {0.0, 1.0, 2.0}  # the processed data hold codes
    ds.register(name="regions")
    loaded = StudioDataSet()
    loaded.load_registered_data("regions")
    shown = chart(loaded, view, kwargs)
    for key in where:
        shown = shown[key]
    assert sorted(set(shown)) == ["east", "north", "south"]
    # registered again from the loaded one, the names stay with it
    loaded.register(name="regions-again")
    again = StudioDataSet()
    again.load_registered_data("regions-again")
    assert again.get_preprocessor() is not None
    shown = chart(again, view, kwargs)
    for key in where:
        shown = shown[key]
    assert sorted(set(shown)) == ["east", "north", "south"]


def test_reset_processing_of_a_loaded_dataset_forgets_the_stored_names(mlflow_home):
    # categories that are numbers 1..4: after a reset the raw numbers must not be read as codes
    df = pd.DataFrame({"x": np.arange(40.0), "mhist": np.tile([1, 2, 3, 4], 10), "y": np.arange(40.0)})
    ds = StudioDataSet()
    ds.load_dataframe(df)
    ds.set_feature_type("mhist", "categorical")
    ds.encode_categorical(features=["mhist"], method="ordinal")
    ds.preprocess()
    ds.register(name="mhist")
    loaded = StudioDataSet()
    loaded.load_registered_data("mhist")
    assert [float(v) for v in loaded.eda_1d(feature="mhist").options["xAxis"][0]["data"]] == [1, 2, 3, 4]
    loaded.reset_preprocess()
    assert [float(v) for v in loaded.eda_1d(feature="mhist").options["xAxis"][0]["data"]] == [1, 2, 3, 4]
