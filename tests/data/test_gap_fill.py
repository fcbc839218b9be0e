import inspect
import pickle
import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone
from sklearn.exceptions import NotFittedError
from sklearn.impute import SimpleImputer

from tarsic.data.preprocessing.gap_fill import DataImputation, IndicatorImputer
from tarsic.data.studio_data_set import StudioDataSet


# ---------------------------------------------------------------- the imputer as a scikit-learn transformer

def test_estimator_protocol():
    params = list(inspect.signature(IndicatorImputer.__init__).parameters)
    assert params == ["self", "strategy", "fill_value", "add_indicators", "missing_values", "special_values"]
    imp = IndicatorImputer()
    assert imp.special_values == [] and imp.special_values is not IndicatorImputer().special_values
    assert not hasattr(imp, "imputation_values_")
    with pytest.raises(NotFittedError):
        imp.transform(pd.DataFrame({"a": [1.0]}))
    imp.set_params(strategy="median", special_values=[999])
    twin = clone(imp)
    assert twin.get_params() == imp.get_params() and twin is not imp
    out = twin.fit_transform(pd.DataFrame({"a": [1.0, 999, 3.0, np.nan]}))
    assert out["a"].tolist() == [1.0, 2.0, 3.0, 2.0]
    back = pickle.loads(pickle.dumps(twin))
    assert back.imputation_values_ == {"a": 2.0}


@pytest.mark.parametrize("strategy", ["mean", "median", "most_frequent"])
def test_agrees_with_simple_imputer(strategy):
    rng = np.random.default_rng(1)
    X = rng.integers(0, 6, size=(300, 3)).astype(float)
    X[rng.random(X.shape) < 0.2] = np.nan
    ours = IndicatorImputer(strategy=strategy).fit(X)
    ref = SimpleImputer(strategy=strategy, add_indicator=True).fit(X)
    np.testing.assert_allclose(list(ours.imputation_values_.values()), ref.statistics_, rtol=1e-13)
    np.testing.assert_allclose(ours.transform(X).to_numpy(), ref.transform(X), rtol=1e-13)


@pytest.mark.parametrize("column, specials, marker, names", [
    ([1.0, np.nan, 3.0], [], np.nan, ["age_missing_nan"]),
    ([1.0, 999.0, 3.0], [999], np.nan, ["age_special_999"]),          # 999 equals 999.0
    ([1.0, 999.0, 3.0], [999.0], np.nan, ["age_special_999.0"]),
    ([1.0, 999.0, 3.0], ["999"], np.nan, []),                         # a text never equals a number
    ([1.0, -1.0, np.nan], [], -1, ["age_missing_-1"]),                # the marker and empty cells share one flag
    ([1.0, 2.0, 3.0], [np.nan], np.nan, []),                          # a NaN marker never matches by equality
    (["a", "999", None], ["999", 999], np.nan, ["age_missing_nan", "age_special_999"]),
])
def test_cells_and_indicator_names(column, specials, marker, names):
    df = pd.DataFrame({"age": column})
    imp = IndicatorImputer(strategy="most_frequent", special_values=specials, missing_values=marker).fit(df)
    assert imp.indicator_columns_.get("age", []) == names
    assert list(imp.get_feature_names_out()) == ["age"] + names


def test_labels_and_arrays():
    imp = IndicatorImputer().fit(np.array([[1.0, np.nan], [np.nan, 2.0]]))
    assert list(imp.get_feature_names_out()) == [0, 1, "0_missing_nan", "1_missing_nan"]
    out = imp.transform(np.array([[np.nan, np.nan]]))
    assert out.columns.tolist() == [0, 1, "0_missing_nan", "1_missing_nan"]
    assert out.iloc[0].tolist() == [1.0, 2.0, 1.0, 1.0]


def test_transform_semantics():
    fit = pd.DataFrame({"a": [1.0, 2.0, 2.0, np.nan], "b": [5.0, 6.0, 7.0, 8.0], "c": ["x", "y", "y", None]})
    imp = IndicatorImputer(strategy="most_frequent", special_values=[7, "y"]).fit(fit)
    assert imp.imputation_values_ == {"a": 2.0, "b": 5.0, "c": "x"}   # ties go to the smallest value
    assert imp.indicator_columns_ == {"a": ["a_missing_nan"], "b": ["b_special_7"],
                                      "c": ["c_missing_nan", "c_special_y"]}
    new = pd.DataFrame({"a": [np.nan, 3.0], "b": [np.nan, 7.0], "c": ["y", "z"]})
    out = imp.transform(new)
    # b had no missing cell at fit: no indicator, yet its empty cell is filled
    assert out.columns.tolist() == ["a", "b", "c", "a_missing_nan", "b_special_7", "c_missing_nan", "c_special_y"]
    assert out["a"].tolist() == [2.0, 3.0] and out["b"].tolist() == [5.0, 5.0] and out["c"].tolist() == ["x", "z"]
    assert out["c_special_y"].tolist() == [1, 0] and out["c_special_y"].dtype == np.int64  # a text column stays
    again = imp.transform(out)                      # its own output: indicators overwritten in place
    assert again.columns.tolist() == out.columns.tolist() and again["a_missing_nan"].tolist() == [0, 0]
    numeric = IndicatorImputer().fit(fit[["a"]]).transform(pd.DataFrame({"a": [np.nan]}))
    assert numeric.dtypes.tolist() == [np.float64, np.float64]
    quiet = IndicatorImputer(add_indicators=False).fit(fit[["a"]])
    assert quiet.indicator_columns_ == {"a": ["a_missing_nan"]} and list(quiet.get_feature_names_out()) == ["a"]


def test_custom_marker_and_kept_dtypes():
    imp = IndicatorImputer(missing_values=-1).fit(pd.DataFrame({"a": [1.0, -1.0, np.nan, 3.0], "n": [1, 2, 3, 4]}))
    assert imp.imputation_values_["a"] == 2.0 and imp.indicator_columns_ == {"a": ["a_missing_-1"]}
    out = imp.transform(pd.DataFrame({"a": [-1.0, np.nan, 5.0], "n": [1, 2, 3], "t": ["x", "y", "z"]}))
    assert out["a"].tolist() == [2.0, 2.0, 5.0] and out["a_missing_-1"].tolist() == [1, 1, 0]
    assert out["n"].dtype == np.int64                                   # a text column stops the float conversion


def test_all_missing_and_numeric_texts():
    imp = IndicatorImputer().fit(pd.DataFrame({"a": [np.nan, np.nan], "t": ["1", "3"]}))
    assert np.isnan(imp.imputation_values_["a"]) and imp.imputation_values_["t"] == 2.0
    out = imp.transform(pd.DataFrame({"a": [np.nan], "t": [None]}))
    assert np.isnan(out["a"][0]) and out["t"][0] == 2.0


@pytest.mark.parametrize("kwargs, error, message", [
    ({"strategy": "Mean"}, ValueError, "'Mean'"),                            # refused at fit
    ({"strategy": "constant"}, ValueError, r"^`fill_value` must be specified when `strategy='constant'`\.$"),
    ({"strategy": "median"}, TypeError,
     r"^Imputation strategy 'median' is not supported for non-numeric data types\.$"),
    ({"special_values": 999}, TypeError, "special_values"),
])
def test_fit_errors(kwargs, error, message):
    imp = IndicatorImputer(**kwargs)
    with pytest.raises(error, match=message):
        imp.fit(pd.DataFrame({"t": ["a", "b"]}))
    if kwargs.get("strategy") == "Mean":
        assert not hasattr(imp, "imputation_values_")


def test_constant_fill():
    imp = IndicatorImputer(strategy="constant", fill_value="none").fit(pd.DataFrame({"t": ["a", None]}))
    assert imp.transform(pd.DataFrame({"t": [None]}))["t"].tolist() == ["none"]


# ---------------------------------------------------------------- the imputation step

@pytest.fixture
def ds():
    d = StudioDataSet(name="gaps")
    d.load_dataframe(pd.DataFrame({
        "x": [1.0, np.nan, 3.0, 3.0, 999.0],
        "c": ["a", "b", "b", None, "a"],
        "n": ["1", "2", "2", "1", None],
        "y": [0.0, 1.0, np.nan, 1.0, 0.0],
        "w": [1.0, np.nan, 1.0, 2.0, 1.0],
    }))
    d.set_feature_type("n", "categorical")
    d.set_target("y")
    d.set_sample_weight("w")
    return d


def test_step_defaults_and_categorical_strategy(ds):
    step = DataImputation(ds)
    assert DataImputation.__doc__ is None and "special_values" in DataImputation.run.__doc__
    assert step.inverse_transform(None) == {}
    r = step.run(special_values=[999])
    assert r.inputs == {"add_indicators": True, "dataset": "main", "features": None, "fill_value": None,
                        "method": "mean", "missing_values": r.inputs["missing_values"], "special_values": [999]}
    assert list(step.config) == ["x", "c", "n", "y"]                   # the weight column is left out
    assert step.config["x"]["imputer"].imputation_values_ == {"x": 7 / 3}
    assert step.config["c"]["imputer"].strategy == "most_frequent"    # categorical: mean becomes most frequent
    assert step.config["n"]["imputer"].imputation_values_ == {"n": 1.0}  # numeric texts fitted as floats
    assert step.all_feature_names_out_ == ["x", "x_missing_nan", "x_special_999", "c", "c_missing_nan",
                                           "n", "n_missing_nan", "y", "y_missing_nan", "w"]
    out = step.transform(ds.data)
    assert out["x"].columns.tolist() == ["x", "x_missing_nan", "x_special_999"]
    assert out["c"]["c"].tolist() == ["a", "b", "b", "a", "a"]
    assert r.value is step.config


def test_filling_warns_of_no_mixed_text_dtype(ds):
    # pandas 3 reads the text columns as its string dtype, which takes no number as a fill value
    step = DataImputation(ds)
    step.run(special_values=[999])
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        out = step.transform(ds.data)
    assert out["n"]["n"].tolist() == [1.0, 2.0, 2.0, 1.0, 1.0]


def test_step_refusals_keep_state(ds):
    step = DataImputation(ds)
    step.run(features="x")
    config = step.config
    for kwargs, error, message in [
            ({"dataset": None}, TypeError, "^Argument 'dataset' has incorrect type"),
            ({"method": "Mean"}, ValueError, "^Unknown method 'Mean': use 'mean', 'median', 'most_frequent' or 'constant'")]:
        with pytest.raises(error, match=message):
            step.run(features="x", **kwargs)
        assert step.config is config
    with pytest.raises(ValueError, match="Argument 'features': feature 'nothing' is not a feature"):
        step.run(features=["nothing"], method="Mean")                 # a misspelt name is never ignored
    assert step.config is config
    with pytest.raises(ValueError, match="fill_value"):
        step.run(features=("x", "c"), method="constant")           # fails at the first column, after the reset
    assert step.config == {} and step.fitted_ is True and step.all_feature_names_out_ == []


def test_step_transform_layouts(ds):
    step = DataImputation(ds)
    with pytest.raises(AttributeError):
        step.transform(ds.data)
    step.run(features=("y", "x"))
    part = step.transform(pd.DataFrame({"y": [np.nan]}, index=[7]))   # x missing: an input of NaN only
    assert part["x"].index.tolist() == [7] and part["x"]["x"].tolist() == [251.5]
    arr = step.transform(ds.get_data())
    assert list(arr) == ["x", "y"] and arr["x"].index.tolist() == [0, 1, 2, 3, 4]


@pytest.mark.parametrize("method", ["mean", "median", "most_frequent", "constant"])
def test_a_column_with_no_value_to_fill_from_is_refused(method):
    # an all-missing column was once left all NaN while the step reported success
    d = StudioDataSet(name="holes")
    d.load_dataframe(pd.DataFrame({"empty": [np.nan] * 6, "sentinel": [999.0] * 5 + [np.nan],
                                   "full": np.arange(6.0), "y": np.arange(6.0)}))
    d.set_target("y")
    step = DataImputation(d)
    if method == "constant":
        step.run(features=("empty", "full"), method=method, fill_value=0.0)
        assert step.transform(d.get_data())["empty"]["empty"].tolist() == [0.0] * 6
        return
    with pytest.raises(ValueError, match=f"impute_missing cannot fill \\['empty', 'sentinel'\\] with method "
                                         f"'{method}': no value of the 'main' split is left to compute it from"):
        step.run(features=("empty", "full", "sentinel"), method=method, special_values=[999])
    assert step.fitted_ is False
    with pytest.raises(ValueError, match=f"cannot fill 'empty' with method '{method}'.*leave it out"):
        DataImputation(d).run(features="empty", method=method)


@pytest.mark.parametrize("threads", ["1", "4"])
@pytest.mark.parametrize("kwargs", [
    dict(method="mean"),
    dict(method="median", special_values=[999]),
    dict(method="most_frequent", missing_values=-1),
    dict(method="constant", fill_value=-5.5, special_values=(999.0, 7)),
])
def test_step_fits_and_fills_as_the_imputer_does_alone(monkeypatch, threads, kwargs):
    # the step fits and fills its float columns side by side: each column must come out as
    # its own imputer makes it, on the main table and on another table alike
    monkeypatch.setenv("TARSIC_NUM_THREADS", threads)
    rng = np.random.default_rng(7)
    cols = {}
    for j in range(6):
        x = rng.integers(-1, 8, 3000).astype(float)
        x[rng.random(3000) < 0.1] = np.nan
        x[rng.random(3000) < 0.05] = 999.0
        cols["f%d" % j] = x
    table = pd.DataFrame({**cols, "k": pd.Series(rng.choice(["a", "b", None], 3000), dtype="str"), "y": 0})
    other = table.sample(frac=0.5, random_state=1).reset_index(drop=True)
    d = StudioDataSet()
    d.load_dataframe(table)
    step = DataImputation(d)
    step.run(features=list(cols), **kwargs)
    mine, theirs = step.transform(table), step.transform(other)
    alone = dict(strategy=kwargs["method"], **{k: v for k, v in kwargs.items() if k != "method"})
    for name in cols:
        imputer = IndicatorImputer(**alone).fit(table[[name]])
        assert step.config[name]["imputer"].imputation_values_ == imputer.imputation_values_
        assert step.config[name]["imputer"].indicator_columns_ == imputer.indicator_columns_
        pd.testing.assert_frame_equal(mine[name], imputer.transform(table[[name]]))
        pd.testing.assert_frame_equal(theirs[name], imputer.transform(other[[name]]))
