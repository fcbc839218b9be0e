import pickle

import numpy as np
import pandas as pd
import pytest
from sklearn.exceptions import NotFittedError
from sklearn.preprocessing import MinMaxScaler, OneHotEncoder, OrdinalEncoder

from tarsic.data.preprocessing.binning import NumericalBinning
from tarsic.data.preprocessing.encoding import CategoricalEncoding
from tarsic.data.preprocessing.gap_fill import DataImputation
from tarsic.data.preprocessing.scaling import NumericalScaling
from tarsic.data.studio_data_set import StudioDataSet


@pytest.fixture
def ds():
    rng = np.random.default_rng(3)
    n = 40
    d = StudioDataSet(name="steps")
    d.load_dataframe(pd.DataFrame({
        "a": rng.normal(size=n),
        "b": rng.choice(["u", "v", "w"], size=n),
        "c": rng.uniform(1, 5, size=n),
        "w": rng.uniform(1, 2, size=n),
        "y": rng.normal(size=n),
    }))
    d.set_target("y")
    d.set_sample_weight("w")
    return d


STEPS = [
    (DataImputation, "imputer", {"method": "median"}, ["a", "b", "c", "y"]),
    (CategoricalEncoding, "encoder", {"method": "ordinal"}, ["b"]),
    (NumericalScaling, "scaler", {"method": "standardize"}, ["a", "c", "y"]),
    (NumericalBinning, "bins", {"bins": 4}, ["a", "c", "y"]),
]


@pytest.mark.parametrize("cls, object_key, kwargs, default", STEPS)
def test_protocol(ds, cls, object_key, kwargs, default):
    step = cls(ds)
    assert step.fitted_ is False and not hasattr(step, "all_feature_names_in_")
    calls = [step.transform] + ([] if cls is DataImputation else [step.inverse_transform])  # imputing never inverts
    for call in calls:
        with pytest.raises(NotFittedError, match=rf"^This {cls.__name__} step is not fitted yet: call its run\(\) "
                                                 rf"on the dataset before {call.__name__}\(\).$"):
            call(ds.data)
    r = step.run(**kwargs)
    # defaults leave the sample-weight column out and keep the target
    assert list(step.config) == default and r.inputs["features"] is None and r.value is step.config
    assert r.key == step.key and r.data == "steps" and list(r.inputs) == sorted(r.inputs)
    assert all(list(e) == ["fidx", object_key, "feature_names_out"] for e in step.config.values())
    assert [e["fidx"] for e in step.config.values()] == [ds.all_feature_names.index(f) for f in default]
    # the output layout: every configured feature replaced by its output names, in place
    expected = []
    for name in step.all_feature_names_in_:
        expected += step.config[name]["feature_names_out"] if name in step.config else [name]
    assert step.all_feature_names_out_ == expected
    first = step.config
    one = step.run(features=(default[-1], default[0]), **kwargs)          # the dataset's column order
    assert list(step.config) == sorted({default[0], default[-1]}, key=ds.all_feature_names.index)
    assert one.inputs["features"] == (default[-1], default[0]) and r.value is first
    step.run(features=default[0], **kwargs)
    assert list(step.config) == [default[0]]
    kept = step.config
    for unknown in (("zzz", default[-1]), ["zzz"], "zzz"):               # a misspelt name is never ignored
        with pytest.raises(ValueError, match="Argument 'features': feature 'zzz' is not a feature of the dataset"):
            step.run(features=unknown, **kwargs)
        assert step.config is kept
    step.run(**kwargs)
    config = step.config
    with pytest.raises(TypeError, match="'dataset'"):
        step.run(dataset=None)
    with pytest.raises(ValueError, match="'Nope'"):
        step.run(method="Nope")
    assert step.config is config                                     # a refused call changes nothing


@pytest.mark.parametrize("cls, object_key, kwargs, default", STEPS)
def test_fitted_step_survives_pickling(ds, cls, object_key, kwargs, default):
    step = cls(ds)
    step.run(**kwargs)
    table = ds.data.iloc[::3]
    out = step.transform(table)
    inv_in = pd.concat([out.get(n, table[[n]].reset_index(drop=True)) if n in out else
                        table[[n]].reset_index(drop=True) for n in step.all_feature_names_in_], axis=1)
    step.dataset = None
    back = pickle.loads(pickle.dumps(step))
    again = back.transform(table)
    assert list(again) == list(out)
    for name in out:
        pd.testing.assert_frame_equal(again[name], out[name])
    if cls is not DataImputation:
        a, b = step.inverse_transform(inv_in), back.inverse_transform(inv_in)
        for name in a:
            pd.testing.assert_frame_equal(a[name], b[name])


def test_scale_weight_unchanged_target_scaled(ds):
    ds.scale_numerical()
    ds.preprocess()
    np.testing.assert_array_equal(ds.data["w"], ds.raw_data["w"])
    y = ds.raw_data["y"]
    np.testing.assert_allclose(ds.data["y"], (y - y.min()) / (y.max() - y.min()))


# ---------------------------------------------------------------- encoding

def test_encoders_agree_with_scikit_learn(ds):
    step = CategoricalEncoding(ds)
    assert step.config is None
    step.run(method="onehot")
    col = ds.data[["b"]]
    ref = OneHotEncoder(drop="first", handle_unknown="ignore").fit(col)
    np.testing.assert_array_equal(step.transform(ds.data)["b"].to_numpy(), ref.transform(col).toarray())
    assert step.config["b"]["feature_names_out"] == ["b_v", "b_w"]
    unseen = step.transform(pd.DataFrame({"b": ["zz", "u"]}, index=[5, 6]))["b"]
    assert unseen.index.tolist() == [0, 1] and unseen.to_numpy().tolist() == [[0, 0], [0, 0]]
    assert step.inverse_transform(pd.DataFrame({"b_v": [1.0], "b_w": [0.0]}))["b"]["b"].tolist() == ["v"]
    step.run(method="ordinal")
    ref = OrdinalEncoder(handle_unknown="use_encoded_value", unknown_value=-1).fit(col)
    np.testing.assert_array_equal(step.transform(ds.data)["b"]["b"], ref.transform(col).ravel())
    assert step.transform(pd.DataFrame({"b": ["zz"]}))["b"]["b"].tolist() == [-1.0]


@pytest.mark.parametrize("values, unseen", [
    (pd.Series(["v", "u", None, "w", "u", "v"] * 5, dtype="str"), pd.Series(["zz", "w", "zz"], dtype="str")),
    (pd.Series(["v", "u", None, "w", "u", "v"] * 5, dtype=object), pd.Series(["zz", "u"], dtype=object)),
    (pd.Series([3, 1, 2, 3, 1, 7] * 5), pd.Series([5, 1, 7])),
])
@pytest.mark.parametrize("method, reference", [
    ("ordinal", lambda: OrdinalEncoder(handle_unknown="use_encoded_value", unknown_value=-1)),
    ("onehot", lambda: OneHotEncoder(drop="first", handle_unknown="ignore", sparse_output=False)),
])
def test_encoders_agree_with_scikit_learn_on_every_row(values, unseen, method, reference):
    # each distinct value is encoded once and every row takes its value's encoding:
    # the same rows as the encoder fitted and applied on the whole column; a missing
    # cell takes the missing category learnt in fitting, in an object column too
    # (None used to be encoded as an unknown category there)
    d = StudioDataSet()
    d.load_dataframe(pd.DataFrame({"k": values, "y": np.arange(len(values)) % 2}))
    step = CategoricalEncoding(d)
    step.run(features=["k"], method=method)
    def plain(column):  # the column as pandas reads it (None is missing), text as objects
        f = pd.DataFrame({"k": column.to_numpy()})
        return f.astype(object) if f["k"].dtype == "str" else f

    ref = reference().fit(plain(d.data["k"]))
    for c, r in zip(step.config["k"]["encoder"].categories_, ref.categories_):
        assert pd.Series(c, dtype=object).equals(pd.Series(r, dtype=object))
    for table in (d.data, pd.DataFrame({"k": unseen, "y": 0}, index=np.arange(len(unseen)) + 10)):
        got = step.transform(table)["k"].to_numpy()
        np.testing.assert_array_equal(got, ref.transform(plain(table["k"])))


def test_onehot_single_category_and_numbers():
    d = StudioDataSet()
    d.load_dataframe(pd.DataFrame({"k": ["one"] * 6, "m": [1, 2, 1, 2, 1, 3], "y": [0, 1] * 3}))
    step = CategoricalEncoding(d)
    step.run(features=("k", "m"), method="onehot")
    assert step.config["k"]["feature_names_out"] == [] and step.transform(d.data)["k"].shape == (6, 0)
    assert step.config["m"]["feature_names_out"] == ["m_2.0", "m_3.0"]   # fitted on floats


def test_target_encoding_checks(ds):
    step = CategoricalEncoding(ds)
    with pytest.raises(ValueError, match=r"^target feature overlap with features\.$"):
        step.run(features=("b", "y"), method="target")
    with pytest.raises(TypeError, match="'target'"):
        step.run(method="target", target=1)
    assert step.config is None
    r = step.run(method="target")
    assert r.inputs["target"] is None and list(step.config) == ["b"]
    with pytest.raises(AttributeError):
        step.inverse_transform(ds.data)                              # the target encoder has no inverse
    bare = StudioDataSet()
    bare.load_dataframe(pd.DataFrame({"b": list("xyxy"), "v": [1.0, 2.0, 3.0, 4.0]}))
    bare.set_target(None)
    with pytest.raises(ValueError, match=r"^target feature not specified\.$"):
        CategoricalEncoding(bare).run(method="target")


def test_onehot_default_leaves_a_categorical_target_out():
    d = StudioDataSet()
    d.load_dataframe(pd.DataFrame({"k": list("abab"), "t": list("xyyx")}))
    d.set_target("t")
    step = CategoricalEncoding(d)
    step.run(method="onehot")
    assert list(step.config) == ["k"]
    step.run(method="ordinal")
    assert list(step.config) == ["k", "t"]


# ---------------------------------------------------------------- scaling

@pytest.mark.parametrize("method, forward", [
    ("minmax", lambda x: (x - x.min()) / (x.max() - x.min()) * 2 - 1),
    ("standardize", lambda x: (x - x.mean()) / x.std()),
    ("log1p", np.log1p),
    ("square", np.square),
])
def test_scaling_methods_and_inverse(ds, method, forward):
    step = NumericalScaling(ds)
    step.run(features="c", method=method, minmax_range=(-1, 1))
    out = step.transform(ds.data)["c"]
    np.testing.assert_allclose(out["c"], forward(ds.data["c"].to_numpy()), rtol=1e-12)
    back = step.inverse_transform(out)["c"]["c"]
    np.testing.assert_allclose(back, ds.data["c"], rtol=1e-12)


@pytest.mark.parametrize("scale", [1e300, 1e-200, 1e160])
def test_standardising_does_not_depend_on_the_column_s_scale(scale):
    # at 1e300 the deviation was infinite (every value NaN), at 1e-200 it underflowed to 0
    rng = np.random.default_rng(4)
    x = rng.normal(size=60) + 2.0
    d = StudioDataSet(name="scaled")
    d.load_dataframe(pd.DataFrame({"x": x * scale, "y": rng.normal(size=60)}))
    d.set_target("y")
    step = NumericalScaling(d)
    step.run(features="x", method="standardize")
    out = step.transform(d.data)["x"]["x"].to_numpy()
    np.testing.assert_allclose(out, (x - x.mean()) / x.std(), rtol=1e-10)
    back = step.inverse_transform(pd.DataFrame({"x": out}))["x"]["x"].to_numpy()
    np.testing.assert_allclose(back, x * scale, rtol=1e-12)
    scaler = step.config["x"]["scaler"]
    assert scaler.scale_[0] == pytest.approx(x.std() * scale, rel=1e-12)


def test_scaling_argument_types_and_quantile(ds):
    step = NumericalScaling(ds)
    for kwargs, name in [({"minmax_range": [0, 1]}, "minmax_range"), ({"n_quantiles": 1000.0}, "n_quantiles"),
                         ({"n_quantiles": True}, "n_quantiles"), ({"method": None}, "method")]:
        with pytest.raises(TypeError, match="'%s'" % name):
            step.run(**kwargs)
    assert NumericalScaling.run.__annotations__["minmax_range"] == "Optional[tuple]"
    step.run(features="a", method="quantile", n_quantiles=10)
    q = step.transform(pd.DataFrame({"a": [-100.0, 100.0]}))["a"]["a"].tolist()
    assert q == [0.0, 1.0]
    with pytest.raises(ValueError, match="'Minmax'"):
        step.run(method="Minmax")
    step.run(features="a", minmax_range=(0, 1))
    ref = MinMaxScaler().fit(ds.data[["a"]])
    np.testing.assert_allclose(step.transform(ds.data)["a"]["a"], ref.transform(ds.data[["a"]]).ravel())


# ---------------------------------------------------------------- binning

def binning_on(values, edges):
    d = StudioDataSet()
    d.load_dataframe(pd.DataFrame({"x": np.asarray(values, dtype=float), "y": np.arange(len(values)) % 2}))
    step = NumericalBinning(d)
    step.run(features="x", method="precompute", bins={"x": np.asarray(edges, dtype=float)})
    return step


def test_bin_codes_and_midpoints():
    step = binning_on([0.0, 4.0], [0, 1, 2, 4])
    table = pd.DataFrame({"x": [-5, 0, 0.5, 1, 3.9, 4, 10, np.nan]}, index=list("abcdefgh"))
    codes = step.transform(table)["x"]
    assert codes["x"].tolist() == [0, 0, 0, 1, 2, 2, 2, 2] and codes["x"].dtype == np.int64
    assert codes.index.tolist() == list(range(8))
    mids = step.inverse_transform(pd.DataFrame({"x": [0, 1, 2, -1, 1.9, -3]}))["x"]["x"].tolist()
    assert mids == [0.5, 1.5, 3.0, 3.0, 1.5, 0.5]
    for bad in (3, -4):
        with pytest.raises(IndexError, match=f"^Bin code {bad} of feature 'x' is out of range for its 3 bins"):
            step.inverse_transform(pd.DataFrame({"x": [0, bad]}))


def test_binning_agrees_with_searchsorted():
    rng = np.random.default_rng(5)
    edges = np.sort(rng.normal(size=9))
    x = rng.normal(size=1000)
    step = binning_on(x, edges)
    codes = step.transform(pd.DataFrame({"x": x}))["x"]["x"].to_numpy()
    np.testing.assert_array_equal(codes, np.searchsorted(edges[1:-1], x, side="right"))


def test_binning_keeps_state_on_failure_and_records_inputs(ds):
    step = NumericalBinning(ds)
    r = step.run()
    assert r.inputs == {"bins": 10, "dataset": "main", "features": None, "method": "uniform"}
    edges = step.config["a"]["bins"]
    np.testing.assert_allclose(edges, np.linspace(ds.data["a"].min(), ds.data["a"].max(), 11))
    config = step.config
    with pytest.raises(ValueError, match="^Invalid dataset name nowhere.$"):
        step.run(dataset="nowhere")                                # read before the reset
    assert step.config is config
    step.run(features="c")
    assert list(step.config) == ["c"] and list(r.value) == ["a", "c", "y"]


@pytest.mark.parametrize("cls, object_key, kwargs, default", STEPS)
def test_input_layout_is_a_copy(ds, cls, object_key, kwargs, default):
    step = cls(ds)
    step.run(**kwargs)
    names = ds.all_feature_names
    assert step.all_feature_names_in_ == names and step.all_feature_names_in_ is not names
    names.append("later")
    assert "later" not in step.all_feature_names_in_


# ---------------------------------------------------------------- protected columns

@pytest.fixture
def protected_ds(ds):
    """The steps' dataset with a protected text column and a protected number, both with gaps."""
    table = ds.raw_data.copy()
    table["marital"] = np.where(np.arange(len(table)) % 3, "single", "married").astype(object)
    table["income"] = np.linspace(1.0, 9.0, len(table))
    table.loc[::5, ["marital", "income", "a"]] = np.nan
    d = StudioDataSet(name="protected")
    d.load_dataframe(table[["a", "b", "c", "marital", "income", "w", "y"]])
    d.set_target("y")
    d.set_sample_weight("w")
    d.set_protected_features(["marital", "income"])
    return d


@pytest.mark.parametrize("cls, kwargs", [(DataImputation, {}), (CategoricalEncoding, {"method": "onehot"}),
                                         (NumericalScaling, {}), (NumericalBinning, {"bins": 3})])
def test_default_selection_leaves_protected_columns_out(protected_ds, cls, kwargs):
    step = cls(protected_ds)
    step.run(**kwargs)
    assert "marital" not in step.config and "income" not in step.config


def test_fairness_groups_still_match_after_default_preprocessing(protected_ds):
    d = protected_ds
    d.impute_missing()
    d.encode_categorical(method="onehot")
    d.scale_numerical()
    d.preprocess()
    # the protected columns keep their values, so groups written in them match
    pd.testing.assert_series_equal(d.data["marital"], d.raw_data["marital"])
    pd.testing.assert_series_equal(d.data["income"], d.raw_data["income"])
    assert any(f.startswith("a_missing_nan") for f in d.feature_names)   # one-hot encoded in turn
    assert not any(f.startswith(("marital", "income")) for f in d.feature_names)
    assert d.protected_feature_names == ["marital", "income"]


def test_a_named_protected_column_is_imputed_and_its_indicator_stays_out(protected_ds):
    d = protected_ds
    d.impute_missing(features=["a", "marital"], method="most_frequent")
    d.preprocess()
    assert d.data["marital"].isna().sum() == 0 and "marital_missing_nan" in d.data.columns
    assert "a_missing_nan" in d.feature_names and "marital_missing_nan" not in d.feature_names
    d.set_active_features(d.feature_names + ["marital_missing_nan"])   # asked for: it comes in
    assert "marital_missing_nan" in d.feature_names
