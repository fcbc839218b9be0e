"""The trivariate view: the 3-D scatter, its colours, box and row draw."""
import numpy as np
import pytest

from tarsic.data.exploration.triple_view import TripleView


def test_uncoloured_chart_and_result(ds):
    r = TripleView(ds).run("num1", "num2", "y")
    o = r.options
    assert o["visualMap"] is None and not o["legend"]["show"] and isinstance(o["style"], dict)
    g = o["grid3D"]
    assert (g["boxWidth"], g["boxHeight"], g["boxDepth"]) == (120, 120, 120) and "top" in g
    assert (o["xAxis3D"]["name"], o["yAxis3D"]["name"], o["zAxis3D"]["name"]) == ("num1", "num2", "y")
    assert len(o["series"][0]["data"]) == 58
    assert r.key == "data_triple_view" and r.value is None and r.table is None
    assert r.inputs == {"dataset": "main", "feature_color": None, "feature_x": "num1", "feature_y": "num2",
                        "feature_z": "y", "random_state": 0, "sample_method": "random", "sample_size": 1000}


def test_numerical_colour_scale_over_charted_points(ds):
    o = TripleView(ds).run("num2", "y", "num2", feature_color="num1").options
    colours = np.array([p[3] for p in o["series"][0]["data"]])
    assert o["visualMap"]["min"] == colours.min() and o["visualMap"]["max"] == colours.max()
    assert o["visualMap"]["title"] == "num1" and "top" in o["grid3D"]


def test_categorical_colour_and_categorical_axis(ds):
    o = TripleView(ds).run("cat1", "num2", "y", feature_color="cat2").options
    assert o["legend"]["title"] == "cat2" and {s["name"] for s in o["series"]} == {"u", "v"}
    assert o["xAxis3D"]["type"] == "category"


def test_default_draw_of_1000_rows(big_ds):
    data = big_ds.get_data()
    np.random.seed(0)
    rows = np.random.choice(len(data), 1000, replace=False)
    sub = data[rows][:, [1, 5]].astype(float)
    o = TripleView(big_ds).run("num2", "y", "num2").options
    pts = np.array(o["series"][0]["data"])
    np.testing.assert_allclose(pts[:, :2], sub)


@pytest.mark.parametrize("colour", ["mix"])
def test_mixed_colour_refused(ds, colour):
    with pytest.raises(ValueError, match="'mix'.*'mixed'"):
        TripleView(ds).run("num1", "num2", "y", feature_color=colour)


def test_sample_method_and_types(big_ds):
    with pytest.raises(ValueError, match="'grid'.*'random'"):
        TripleView(big_ds).run("num1", "num2", "y", sample_method="grid")
    assert TripleView(big_ds).run("num1", "num2", "y", sample_method="grid", sample_size=None).options
    with pytest.raises(TypeError, match="'feature_z'"):
        TripleView(big_ds).run("num1", "num2", None)
    with pytest.raises(TypeError, match="'sample_size'"):
        TripleView(big_ds).run("num1", "num2", "y", sample_size=10.0)


def test_dataset_method_forwards(ds):
    assert ds.triple_view("num1", "num2", "y", feature_color="num2").options["visualMap"] is not None


def test_numerical_colour_without_rows(ds, frame):
    ds.load_dataframe(frame.assign(y=np.inf))
    ds.set_feature_type("y", "numerical")
    with pytest.raises(ValueError, match="'num1', 'num2', 'cat1' or 'y'"):
        TripleView(ds).run("num1", "num2", "cat1", feature_color="y")
    # uncoloured, the empty chart is drawn
    assert TripleView(ds).run("num1", "num2", "y").options["series"][0]["data"] == []
