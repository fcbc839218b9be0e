"""The dataset's drift test: feature distances between two splits or row subsets."""
import numpy as np
import pandas as pd
import pytest

from tarsic.data.studio_data_set import StudioDataSet


@pytest.fixture
def shifted():
    """Train rows 0-399, test rows 400-599; only `moved` shifts between them."""
    rng = np.random.default_rng(7)
    n_train, n_test = 400, 200
    moved = np.concatenate([rng.normal(0, 1, n_train), rng.normal(3, 1, n_test)])
    df = pd.DataFrame({
        "moved": moved,
        "steady": rng.normal(0, 1, n_train + n_test),
        "colour": rng.choice(["red", "blue"], n_train + n_test),
        "y": rng.normal(size=n_train + n_test),
    })
    ds = StudioDataSet()
    ds.load_dataframe(df)
    ds.set_target("y")
    ds.set_train_idx(np.arange(n_train))
    ds.set_test_idx(np.arange(n_train, n_train + n_test))
    return ds


@pytest.mark.parametrize("metric", ["PSI", "WD1", "KS"])
def test_shifted_feature_ranks_first(shifted, metric):
    r = shifted.data_drift_test(distance_metric=metric)
    scores = r.value["Distance_Scores"]
    assert list(scores)[0] == "moved"
    assert set(scores) == set(shifted.feature_names) == {"moved", "steady", "colour"}
    assert scores["moved"] > 5 * max(scores["steady"], 1e-3)
    values = list(scores.values())
    assert values == sorted(values, reverse=True)
    assert list(r.table["Feature"]) == list(scores) and list(r.table[metric]) == values


def test_result_layout_and_inputs(shifted):
    r = shifted.data_drift_test()
    assert r.key == "data_drift_test" and r.data == shifted.name
    assert r.inputs == {"dataset1": "train", "dataset2": "test", "distance_metric": "PSI", "name1": None,
                        "name2": None, "psi_bins": 10, "psi_method": "uniform", "sample_idx1": None,
                        "sample_idx2": None}
    names = r.get_figure_names()
    assert names[0] == "summary" and ("density", "moved") in names
    assert r.plot(name="summary").data  # draws


def test_row_subsets_and_names(shifted):
    # the first 200 train rows against the other 200: the same distribution
    same = shifted.data_drift_test(dataset1="train", dataset2="train", sample_idx1=list(range(200)),
                                   sample_idx2=np.arange(200, 400), name1="early", name2="late",
                                   distance_metric="WD1")
    assert same.value["Distance_Scores"]["moved"] < 0.5
    legend = str(same.options["density"]["moved"])
    assert "early" in legend and "late" in legend


@pytest.mark.parametrize(
    "kwargs, error, message",
    [({"distance_metric": "nope"}, ValueError,
      "^Distance metric `nope` is not supported. Argument 'distance_metric' must be one of 'PSI', 'WD1', 'KS'"),
     ({"dataset1": "nowhere"}, ValueError, "^Invalid dataset name nowhere.$"),
     ({"psi_bins": 10.0}, TypeError, "^Argument 'psi_bins' has incorrect type"),
     ({"name1": 3}, TypeError, "^Argument 'name1' has incorrect type")],
)
def test_bad_arguments(shifted, kwargs, error, message):
    with pytest.raises(error, match=message):
        shifted.data_drift_test(**kwargs)


def test_integer_categories_are_shown_as_integers():
    rng = np.random.default_rng(3)
    df = pd.DataFrame({"grade": rng.integers(1, 4, 300).astype(float), "x": rng.normal(size=300),
                       "y": rng.normal(size=300)})
    ds = StudioDataSet()
    ds.load_dataframe(df)
    ds.set_target("y")
    ds.set_feature_type("grade", "categorical")
    ds.set_train_idx(np.arange(200))
    ds.set_test_idx(np.arange(200, 300))
    chart = ds.data_drift_test().options["density"]["grade"]
    assert chart["series"][0]["type"] == "bar"
    assert chart["xAxis"][0]["data"] == ["1", "2", "3"]


def test_one_display_of_many_charts_carries_the_library_once():
    rng = np.random.default_rng(5)
    df = pd.DataFrame(rng.normal(size=(400, 30)), columns=["f%d" % i for i in range(30)])
    df["y"] = 0.0
    ds = StudioDataSet()
    ds.load_dataframe(df)
    ds.set_target("y")
    ds.set_train_idx(np.arange(200))
    ds.set_test_idx(np.arange(200, 400))
    result = ds.data_drift_test()
    assert len(result.get_figure_names()) == 31
    html = result.plot().data
    assert html.count("if(window.echarts)return") == 1
    assert len(html) < 3_000_000
    # every display brings its own copy: a second one draws on a page of its own
    assert result.plot().data.count("if(window.echarts)return") == 1
