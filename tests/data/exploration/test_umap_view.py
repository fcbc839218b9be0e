"""The UMAP view: the module and object need no umap-learn; a few small embeddings."""
import sys
import warnings

import numpy as np
import pytest

from tarsic.data.exploration.umap_view import UmapView


def test_view_builds_without_umap(ds, monkeypatch):
    monkeypatch.setitem(sys.modules, "umap", None)  # as if umap-learn were not installed
    view = UmapView(ds)
    assert view.key == "data_umap_view" and view.dataset is ds
    with pytest.raises(ImportError):
        view.run(features=["num1", "num2"])
    assert not hasattr(view, "original_data")


def test_umap_gets_exactly_four_keywords(ds, monkeypatch):
    seen = {}

    class Fake:
        def __init__(self, **kw):
            seen.update(kw)

        def fit_transform(self, X):
            seen["X"] = X
            return X[:, :seen["n_components"]] * 2

    monkeypatch.setitem(sys.modules, "umap", type(sys)("umap"))
    sys.modules["umap"].UMAP = Fake
    view = UmapView(ds)
    r = view.run(features=["num1", "cat1", "num2"], n_components=5, n_neighbors=7, metric="manhattan")
    assert set(seen) == {"n_components", "n_neighbors", "metric", "n_jobs", "X"}
    assert (seen["n_components"], seen["n_neighbors"], seen["metric"], seen["n_jobs"]) == (3, 7, "manhattan", 1)
    assert list(r.table.columns) == ["D1", "D2", "D3"] and len(r.table) == 58
    np.testing.assert_allclose(seen["X"][:, 0] % 1, 0)  # the ordinal codes come first
    assert r.inputs == {"categorical_encoding": "ordinal", "dataset": "main", "features": ["num1", "cat1", "num2"],
                        "metric": "manhattan", "n_components": 5, "n_neighbors": 7, "random_state": 0,
                        "sample_size": None}
    assert r.options is None and view.original_data.shape == (58, 3)
    s = view.visualize_umap_scatter(r.table.values, feature_color="cat1")
    o = s.options
    assert o["title"]["text"] == "Component Scatter Plot" and o["xAxis3D"]["name"] == "C1"
    assert s.key == "data_umap_view" and s.inputs["z_name"] == "C3"


def test_only_the_layout_notice_of_umap_is_silenced(ds, monkeypatch):
    # umap-learn 0.6 warns on every fit that 0.7 changes the layout, which our bound excludes
    class Noisy:
        def __init__(self, **kw):
            self.k = kw["n_components"]

        def fit_transform(self, X):
            warnings.warn("compatibility_layout was not set, so UMAP is using the legacy (0.5.x) pipeline",
                          FutureWarning)
            warnings.warn("n_jobs value 1 overridden", UserWarning)
            return X[:, :self.k]

    monkeypatch.setitem(sys.modules, "umap", type(sys)("umap"))
    sys.modules["umap"].UMAP = Noisy
    before = list(warnings.filters)
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        UmapView(ds).run(features=["num1", "num2"])
    assert [str(w.message) for w in seen] == ["n_jobs value 1 overridden"]
    assert warnings.filters == before


@pytest.mark.parametrize("kwargs, name", [
    (dict(n_neighbors=True), "n_neighbors"), (dict(n_components=3.0), "n_components"), (dict(metric=None), "metric"),
])
def test_argument_types(ds, kwargs, name):
    with pytest.raises(TypeError, match="'%s'" % name):
        UmapView(ds).run(**kwargs)


@pytest.mark.slow
def test_small_real_embeddings(ds):
    import umap  # noqa: F401 (a hard dependency: a broken install fails here)
    view = UmapView(ds)
    with warnings.catch_warnings():
        warnings.simplefilter("error", FutureWarning)   # no notice of the library's next release
        r = view.run(features=["num1", "num2"], n_neighbors=5)
    assert r.table.shape == (58, 2) and np.isfinite(r.table.values).all()  # n_components capped at 2 columns
    r = ds.umap_view(features=["num1", "num2", "cat1"], categorical_encoding="onehot", n_neighbors=5)
    assert list(r.table.columns) == ["D1", "D2"] and r.table.shape[0] == 58


@pytest.fixture
def counting_umap(monkeypatch):
    """A stand-in umap-learn whose fits are counted; each fit gives another picture, as an unseeded one does."""
    fits = []

    class Counting:
        def __init__(self, **kw):
            self.k = kw["n_components"]

        def fit_transform(self, X):
            fits.append(X.shape)
            return X[:, :self.k] + len(fits)

    monkeypatch.setitem(sys.modules, "umap", type(sys)("umap"))
    sys.modules["umap"].UMAP = Counting
    return fits


def test_the_same_rows_and_settings_give_the_kept_embedding(ds, frame, counting_umap):
    first = UmapView(ds).run(features=["num1", "num2"], n_neighbors=6)
    first.table.iloc[0, 0] = 1e9  # the caller's copy: the kept embedding stays as fitted
    again = UmapView(ds).run(features=["num1", "num2"], n_neighbors=6)
    assert len(counting_umap) == 1 and again.table.iloc[0, 0] != 1e9
    np.testing.assert_array_equal(again.table.values[1:], first.table.values[1:])
    # other settings, other rows or other values are fitted anew
    UmapView(ds).run(features=["num1", "num2"], n_neighbors=7)
    UmapView(ds).run(features=["num1", "num2"], n_neighbors=6, n_components=1)
    UmapView(ds).run(features=["num1", "num2", "cat1"], n_neighbors=6)
    changed = type(ds)()
    changed.load_dataframe(frame.assign(num2=frame["num2"] + 1))
    UmapView(changed).run(features=["num1", "num2"], n_neighbors=6)
    assert len(counting_umap) == 5


def test_a_few_embeddings_are_kept_the_oldest_dropped(ds, counting_umap):
    for n in range(2, 8):
        UmapView(ds).run(features=["num1", "num2"], n_neighbors=n)
    UmapView(ds).run(features=["num1", "num2"], n_neighbors=7)
    assert len(counting_umap) == 6
    UmapView(ds).run(features=["num1", "num2"], n_neighbors=2)
    assert len(counting_umap) == 7
