"""The PCA view and its component scatter."""
import numpy as np
import pandas as pd
import pytest
from sklearn.decomposition import PCA
from sklearn.preprocessing import OneHotEncoder, OrdinalEncoder, StandardScaler

from tarsic.data.exploration.pca_view import PcaView
from tarsic.data.exploration.umap_view import UmapView


def clean_frame(frame, features):
    sub = frame[features].copy()
    numeric = sub.apply(pd.to_numeric, errors="coerce")
    keep = ~(numeric.isin([np.inf, -np.inf]) | sub.isna()).any(axis=1)
    return sub[keep].reset_index(drop=True)


@pytest.mark.parametrize("encoding, encoder", [("ordinal", OrdinalEncoder()), ("onehot", OneHotEncoder(drop="first"))])
def test_scores_agree_with_scikit_learn(ds, frame, encoding, encoder):
    features = ["num2", "cat1", "num1", "cat2"]  # a numerical feature first
    r = PcaView(ds).run(features=features, categorical_encoding=encoding)
    sub = clean_frame(frame, features)
    cat = encoder.fit_transform(sub[["cat1", "cat2"]])
    cat = cat.toarray() if hasattr(cat, "toarray") else cat
    num = StandardScaler().fit_transform(sub[["num2", "num1"]])
    combined = np.hstack([cat, num])
    k = min(4, combined.shape[1])
    expected = PCA(n_components=k, random_state=0).fit_transform(combined)
    np.testing.assert_allclose(r.table.values, expected, rtol=1e-9, atol=1e-12)
    assert list(r.table.columns) == ["PC%d" % i for i in range(1, k + 1)]
    assert list(r.table.index) == list(range(len(sub)))
    # the heatmap lists the categorical outputs before the numerical features
    heat_axis = [ax for ax in r.options["yAxis"] if ax.get("type") == "category"][0]["data"]
    assert heat_axis == list(encoder.get_feature_names_out()) + ["num2", "num1"]
    assert r.options["visualMap"] is not None and r.options["visualMap"]["calculable"] is True
    assert r.inputs == {"categorical_encoding": encoding, "dataset": "main", "features": features,
                        "n_components": None, "random_state": 0, "sample_size": None}


def test_loadings_chart_layout(ds):
    r = PcaView(ds).run(features=["num1", "num2", "y"], n_components=2)
    o = r.options
    assert o["title"]["text"] == "PCA Loadings" and list(o["toolbox"]["feature"]) == ["saveAsImage"]
    assert [g["top"] for g in o["grid"]] == ["70%", "0%"]  # the bars below, the heatmap above
    bars = [s for s in o["series"] if s["type"] == "bar"][0]
    evr = PCA(n_components=2, random_state=0).fit(
        StandardScaler().fit_transform(ds.get_data()[np.isfinite(ds.get_data()[:, 0].astype(float))][:, [0, 1, 5]]
                                       .astype(float))).explained_variance_ratio_
    np.testing.assert_allclose([d["value"] for d in bars["data"]], evr * 100, rtol=1e-9)


@pytest.mark.parametrize("features, n_components, expected", [
    (None, None, 6),  # six columns, the mixed one counted though left out; one-hot gives six to keep
    (["num1"], None, 1),
    (["num1", "num2"], 5, 2),
    (["cat1", "cat2", "num1"], None, 3),
])
def test_component_counts(ds, features, n_components, expected):
    r = PcaView(ds).run(features=features, n_components=n_components, categorical_encoding="onehot")
    assert r.table.shape[1] == expected


def test_original_data_and_scatter_colours(ds, frame):
    view = PcaView(ds)
    r = view.run(features=["num2", "num1", "cat1"])
    assert view.original_data.shape == (58, 3)
    np.testing.assert_allclose(view.original_data[:, 1].astype(float), clean_frame(frame, ["num2", "num1"])["num1"])
    s = view.visualize_pca_scatter(r.table.values, feature_color="num1")
    o = s.options
    colours = np.array([p[3] for p in o["series"][0]["data"]])
    np.testing.assert_allclose(colours, view.original_data[:, 1].astype(float))
    assert o["visualMap"]["min"] == colours.min() and o["title"]["text"] == "PC Scatter Plot"
    assert (o["xAxis3D"]["name"], o["zAxis3D"]["name"]) == ("PC1", "PC3") and o["grid3D"]["boxDepth"] == 120
    assert list(s.inputs) == ["feature_color", "pca_data", "random_state", "sample_method", "sample_size",
                              "x_component_idx", "x_name", "y_component_idx", "y_name", "z_component_idx", "z_name"]
    assert s.key == "data_pca_view" and s.inputs["y_name"] == "PC2"


def test_colour_found_in_the_run_features_by_name(ds):
    # the run on [b, a]: colour "a" takes a's values, not the column at a's dataset position
    view = PcaView(ds)
    r = view.run(features=["num2", "num1"])
    view_colours = view.visualize_pca_scatter(r.table.values, 0, 1, 1, feature_color="num2").options
    got = np.array([p[3] for p in view_colours["series"][0]["data"]])
    np.testing.assert_allclose(got, view.original_data[:, 0].astype(float))
    with pytest.raises(ValueError, match="'y'"):
        view.visualize_pca_scatter(r.table.values, 0, 1, 1, feature_color="y")


def test_scatter_sampling_categorical_colour_and_errors(big_ds):
    view = PcaView(big_ds)
    with pytest.raises(AttributeError):
        view.visualize_pca_scatter(np.zeros((5, 3)), feature_color="num1")
    r = view.run(features=["num1", "num2", "y", "cat1"])
    scores = r.table.values
    np.random.seed(5)
    rows = np.random.choice(len(scores), 100, replace=False)
    o = view.visualize_pca_scatter(scores, sample_size=100, random_state=5).options
    np.testing.assert_allclose(np.array(o["series"][0]["data"]), scores[rows][:, :3])
    o = view.visualize_pca_scatter(scores, feature_color="cat1", sample_size=None).options
    assert o["legend"]["title"] == "cat1" and o["visualMap"] is None
    with pytest.raises(ValueError, match="'other'.*'random'"):
        view.visualize_pca_scatter(scores, sample_method="other", sample_size=10)
    with pytest.raises(IndexError):
        view.visualize_pca_scatter(scores, 0, 1, 9)
    with pytest.raises(TypeError, match="'x_component_idx'"):
        view.visualize_pca_scatter(scores, True)


def test_bad_encoding_keeps_the_earlier_original_data(ds):
    view = PcaView(ds)
    view.run(features=["num1", "num2"], categorical_encoding="anything")  # no categorical feature: ignored
    before = view.original_data
    with pytest.raises(ValueError, match="'target'.*'ordinal' or 'onehot'"):
        view.run(features=["num1", "cat1"], categorical_encoding="target")
    assert view.original_data is before


@pytest.mark.parametrize("kwargs, name", [
    (dict(n_components=2.0), "n_components"), (dict(dataset=1), "dataset"), (dict(sample_size=False), "sample_size"),
    (dict(categorical_encoding=None), "categorical_encoding"), (dict(random_state=None), "random_state"),
])
def test_argument_types(ds, kwargs, name):
    with pytest.raises(TypeError, match="'%s'" % name):
        PcaView(ds).run(**kwargs)


@pytest.mark.parametrize("view", [PcaView, UmapView])
@pytest.mark.parametrize("features, shown", [(["mix"], r"\['mix'\]"), ([], r"\[\]")])
def test_only_mixed_features_are_refused_by_name(ds, view, features, shown):
    with pytest.raises(ValueError, match=r"^Argument 'features': none of the chosen features \(%s\) is numerical "
                                         r"or categorical; mixed features take no part in the projection.$" % shown):
        view(ds).run(features=features)


def test_dataset_method(ds):
    r = ds.pca_view()
    assert r.key == "data_pca_view" and r.options["visualMap"] is not None
