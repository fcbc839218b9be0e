"""Charts of a categorical feature name its categories where the dataset's own encoding made the codes."""
import numpy as np
import pandas as pd
import pytest

import tarsic
from tarsic.models import KvXGBClassifier

REGIONS = ["east", "north", "south"]  # the encoding's codes 0, 1, 2: sorted categories


def credit(encode):
    rng = np.random.default_rng(1)
    table = pd.DataFrame({"income": rng.gamma(2.0, 20.0, 500), "region": rng.choice(["north", "south", "east"], 500)})
    table["default"] = (rng.random(500) < 0.2 + 0.3 * (table["region"] == "south")).astype(int)
    if not encode:  # codes made before loading: the dataset cannot know the names
        table["region"] = table["region"].astype("category").cat.codes
    ds = tarsic.DataSet(name="labels-" + ("encoded" if encode else "coded"))
    ds.load_dataframe(table)
    ds.set_target("default")
    if encode:
        ds.encode_categorical(features="region")
        ds.preprocess()
    ds.set_feature_type("region", "categorical")
    ds.set_random_split(test_ratio=0.3, random_state=0)
    X, y, _ = ds.get_X_y_data("train")
    models = [KvXGBClassifier(n_estimators=10, max_depth=2, name=n, random_state=s, n_jobs=1).fit(X, y)
              for n, s in (("XGB-a", 0), ("XGB-b", 1))]
    return ds, models


@pytest.fixture(scope="module", params=[True, False], ids=["encoded", "coded"])
def data(request):
    return request.param, credit(request.param)


def first_axis(chart):
    return chart["xAxis"][0]["data"]


def named(shown, encoded):
    """The levels a chart shows: the regions when encoded by the dataset, else the codes."""
    return list(shown) == REGIONS if encoded else [float(t) for t in shown] == [0.0, 1.0, 2.0]


@pytest.mark.parametrize("request_name, kwargs", [
    ("explain_pdp", {"features": "region"}),
    ("explain_pdp", {"features": ("region", "income")}),  # the heat map's region axis
    ("explain_ale", {"features": "region"}),
    ("interpret_effects", {"features": "region"}),
    ("diagnose_segment_accuracy", {"features": "region"}),
])
def test_single_model_charts(data, mlflow_home, request_name, kwargs):
    encoded, (ds, models) = data
    ts = tarsic.TestSuite(dataset=ds, model=models[0], name="labels")
    result = getattr(ts, request_name)(**kwargs)
    assert named(first_axis(result.options), encoded)
    bars = [d["name"] for s in result.options["series"] if s.get("type") == "bar" for d in s["data"]]
    assert named(sorted(set(bars)), encoded) or not bars
    # the figures keep the codes
    if request_name.startswith("explain"):
        assert set(np.asarray(result.table["region"], float)) == {0.0, 1.0, 2.0}


def test_segment_pair_chart(data, mlflow_home):
    encoded, (ds, models) = data
    result = tarsic.TestSuite(dataset=ds, model=models[0], name="labels").diagnose_segment_accuracy(
        features=("region", "income"))
    axis = next(a for a in result.options["xAxis"] if a.get("name") == "region")
    assert named(axis["data"], encoded)
    assert {float(r["Segment1"]) for r in result.value} == {0.0, 1.0, 2.0}  # the records keep the codes


def test_comparison_and_dataset_charts(data, mlflow_home):
    encoded, (ds, models) = data
    both = tarsic.TestSuite(dataset=ds, models=models, name="labels-both").compare_segment_accuracy(features="region")
    bars = [s for s in both.options["series"] if s.get("type") == "bar" and s.get("name") in ("XGB-a", "XGB-b")]
    assert len(bars) == 2 and all(named(sorted(d["name"] for d in s["data"]), encoded) for s in bars)
    drift = ds.data_drift_test(dataset1="train", dataset2="test").options["density"]
    assert named(first_axis(drift["region"]), encoded)
    assert all(named(sorted(d["name"] for d in s["data"]), encoded) for s in drift["region"]["series"])
    # a numerical feature's chart is left as it was
    assert not set(REGIONS) & set(map(str, drift["income"]["xAxis"][0].get("data") or []))
    shares = ds.eda_1d(feature="region")
    assert named(sorted(first_axis(shares.options)), encoded)
    assert sorted(shares.value["categories"]) == [0.0, 1.0, 2.0]  # the figures keep the codes


def test_weak_spot_charts(data, mlflow_home):
    from tarsic.dashboard.utils.weakness_slicing import WeaknessSlicing

    encoded, (ds, models) = data
    ws = WeaknessSlicing(dataset=ds, model=models[0])
    ws.slicing_diagnose(compared_models=[models[1]], features="region", metric="performance")
    seg = int(ws.result.table.index[0])
    for chart in (ws.plot_marginal(feature="region", segment_id=seg, figsize=(600, 400)).options,
                  ws.plot_compare_marginal(feature="region", segment_id=seg, figsize=(600, 400)).options):
        assert named(first_axis(chart), encoded)
