import hashlib
import json
import pickle

import numpy as np
import pandas as pd
import pytest

from tarsic.data.studio_data_set import StudioDataSet
from tarsic.data.utils.loading import load_builtin_data


def raw_table(n=60, seed=4):
    rng = np.random.default_rng(seed)
    x1 = rng.normal(size=n)
    x1[rng.random(n) < 0.15] = np.nan
    x2 = rng.uniform(0, 10, size=n)
    k = rng.choice(["a", "b", "c"], size=n).astype(object)
    k[rng.random(n) < 0.1] = None
    return pd.DataFrame({"x1": x1, "x2": x2, "k": k, "w": rng.uniform(1, 2, n), "y": rng.integers(0, 2, n)})


def dataset(table, extras=()):
    d = StudioDataSet(name="plan")
    d.load_dataframe(table)
    d.set_target("y")
    d.set_sample_weight("w")
    for name, rows in extras:
        d.set_raw_extra_data(name=name, data=table.iloc[rows])
    return d


def record(d):
    d.impute_missing(features=("x1", "k"), method="median")
    d.encode_categorical(features=("k",), method="onehot")
    d.scale_numerical(features=("x1",), method="standardize")
    d.bin_numerical(features=("x2",), bins=5)


def test_plan_end_to_end(tmp_path):
    table = raw_table()
    d = dataset(table, extras=[("e1", [3, 10, 5]), ("e2", list(range(20, 30)))])
    record(d)
    d.preprocess()
    assert d.all_feature_names == ["x1", "x1_missing_nan", "x2", "k_b", "k_c", "k_missing_nan", "w", "y"]
    assert d.target_feature_name == "y" and d.sample_weight_name == "w"
    types = dict(zip(d.all_feature_names, d.all_feature_types))
    assert types["x1"] == "numerical" and types["x1_missing_nan"] == "categorical"
    assert d.data["x2"].dtype == np.int64 and d.data["x2"].max() <= 4
    # a row of an extra dataset equal to a row of the main table becomes the same processed row
    np.testing.assert_array_equal(d.get_data("e1").astype(float), d.data.iloc[[3, 10, 5]].to_numpy(float))
    np.testing.assert_array_equal(d.get_data("e2").astype(float), d.data.iloc[20:30].to_numpy(float))
    first = d.data.copy()
    d.preprocess()                                                   # replaying gives the same tables
    pd.testing.assert_frame_equal(d.data, first)
    # back to the raw columns: scaled values restored, bins at mid-points, categories decoded
    back = d.inverse_transform(d.data)
    assert back.columns.tolist() == table.columns.tolist()
    filled = table["x1"].fillna(table["x1"].median())
    np.testing.assert_allclose(back["x1"].astype(float), filled, rtol=1e-12)
    assert set(back["k"]) <= {"a", "b", "c"} and (back["k"][table["k"].notna()] == table["k"].dropna()).all()
    assert (np.abs(back["x2"].astype(float) - table["x2"]) <= (table["x2"].max() - table["x2"].min()) / 10 + 1e-9).all()
    # saved, loaded into a fresh dataset: the same tables
    d.get_preprocessor().save(str(tmp_path / "plan.pkl"))
    other = dataset(table)
    other.load_preprocessing(str(tmp_path / "plan.pkl"))
    pd.testing.assert_frame_equal(other.transform(table), d.transform(table))
    other.preprocess()
    pd.testing.assert_frame_equal(other.data, first)


def test_one_step_per_feature_is_fitted_as_one():
    table = raw_table()
    by_hand, panel = dataset(table, extras=[("e", [1, 2])]), dataset(table, extras=[("e", [1, 2])])
    by_hand.impute_missing(features=("x1", "x2", "k"), method="most_frequent")
    by_hand.scale_numerical(features=("x1", "x2"))
    for f in ("x1", "x2", "k"):
        panel.impute_missing(features=[f], method="most_frequent")
    for f in ("x1", "x2"):
        panel.scale_numerical(features=[f])
    by_hand.preprocess()
    panel.preprocess()
    pd.testing.assert_frame_equal(panel.data, by_hand.data)
    pd.testing.assert_frame_equal(panel.transform(table), by_hand.transform(table))
    steps = [s for _, _, s in panel.get_preprocessor().steps]
    assert steps[0] is steps[1] is steps[2] and steps[3] is steps[4] and steps[0] is not steps[3]
    assert list(steps[0].config) == ["x1", "x2", "k"]


def test_a_step_on_an_earlier_steps_output_is_not_merged():
    table = raw_table()
    d = dataset(table)
    d.impute_missing(features=["x1"])
    d.impute_missing(features=["x1_missing_nan"], add_indicators=True)   # a column the first step creates
    d.scale_numerical(features=["x1"])
    d.scale_numerical(features=["x1"])                                    # the same feature twice
    d.preprocess()
    steps = [s for _, _, s in d.get_preprocessor().steps]
    assert steps[0] is not steps[1] and steps[2] is not steps[3]
    assert d.data["x1"].min() == 0.0 and d.data["x1"].max() == 1.0


def test_failed_replay_keeps_earlier_extras():
    table = raw_table()
    d = dataset(table, extras=[("good", [0, 1]), ("bad", [2, 3])])
    d.set_raw_extra_data(name="bad", data=table.iloc[[2, 3]].assign(x2=["text", "more"]))
    d.scale_numerical(features=("x2",))
    with pytest.raises(ValueError):
        d.preprocess()
    assert d.get_data("good")[0, 1] == pytest.approx((table["x2"][0] - table["x2"].min()) /
                                                     (table["x2"].max() - table["x2"].min()))
    assert d.get_data("bad")[0, 1] == "text"


def test_failure_restores_types_and_roles():
    table = raw_table()
    d = dataset(table)
    d.set_feature_type("x2", "categorical")
    schema = d.schema
    d.encode_categorical(features=("k",), method="onehot")
    d.scale_numerical(features=("x1",), method="Minmax")
    with pytest.raises(ValueError, match="'Minmax'.*'standardize'"):
        d.preprocess()
    assert d.schema is schema and d.data is d.raw_data
    assert dict(zip(d.all_feature_names, d.all_feature_types))["x2"] == "categorical"
    assert len(d.get_preprocessor().steps) == 2


def test_demo_credit_table_round_trip():
    raw = load_builtin_data("TaiwanCredit").iloc[:1500]
    d = StudioDataSet(name="credit")
    d.load_dataframe(raw)
    assert raw.isna().any().any()
    d.impute_missing()
    d.encode_categorical()
    d.scale_numerical()
    d.preprocess()
    assert not d.data[raw.columns].isna().any().any()
    back = d.inverse_transform(d.data)
    assert back.columns.tolist() == raw.columns.tolist()
    X = d.get_X_y_data()[0]
    r = d.detect_outlier_cluster_lof()
    assert r.func(X[:5]).shape == (5,)


def test_saved_plan_is_logged_and_loads_into_a_fresh_dataset(tmp_path, monkeypatch, mlflow_home):
    monkeypatch.chdir(tmp_path)
    table = raw_table()
    d = dataset(table)
    record(d)
    d.preprocess()
    d._init_mlflow_settings()
    run_id = d.mlflow_client.create_run(d.mlflow_client.create_experiment("plans")).info.run_id
    d.save_preprocessing("steps", run_id)
    assert sorted(a.path for a in d.mlflow_client.list_artifacts(run_id)) == ["steps.pkl", "steps.pkl.json"]
    fresh = dataset(table)
    fresh.load_preprocessing("steps.pkl")
    fresh.preprocess()
    pd.testing.assert_frame_equal(fresh.data, d.data)
    assert "load only stores and files you trust" in StudioDataSet.load_preprocessing.__doc__


class Payload:
    """Unpickling this runs code: a replaced plan file must be refused before that."""
    def __reduce__(self):
        return (open, ("ran.txt", "w"))


def saved_plan(folder, monkeypatch):
    """A preprocessed dataset whose plan is saved as steps.pkl in `folder`."""
    monkeypatch.chdir(folder)
    table = raw_table()
    d = dataset(table)
    record(d)
    d.preprocess()
    d.get_preprocessor().save("steps.pkl")
    return table, d


def rewrite_header(path, **changes):
    header = json.loads(open(path + ".json").read())
    header.update(changes)
    open(path + ".json", "w").write(json.dumps(header))


@pytest.mark.parametrize("tamper, why", [
    (lambda p: open(p, "wb").write(pickle.dumps(Payload())), "differs from the one its header describes"),
    (lambda p: open(p + ".json", "w").write("{not json"), "not valid JSON"),
    (lambda p: rewrite_header(p, format="something else"), "not a preprocessing plan"),
    (lambda p: rewrite_header(p, steps=["impute_missing", "run_code"]), "unknown step 'run_code'"),
    # the hash still matches: the steps the header lists are held against the plan read
    (lambda p: rewrite_header(p, steps=["scale_numerical", "impute_missing", "encode_categorical", "bin_numerical"]),
     "its header lists the steps \\['scale_numerical', .* but the file holds \\['impute_missing', "
     "'encode_categorical', 'scale_numerical', 'bin_numerical'\\]"),
    (lambda p: rewrite_header(p, steps=["impute_missing", "encode_categorical", "scale_numerical", "impute_missing"]),
     "its header lists the steps .* but the file holds"),
])
def test_a_plan_is_checked_against_its_header_before_it_is_unpickled(tmp_path, monkeypatch, tamper, why):
    table, d = saved_plan(tmp_path, monkeypatch)
    header = json.loads(open("steps.pkl.json").read())
    assert header["steps"] == [s[0] for s in d.get_preprocessor().steps]
    assert header["sha256"] == hashlib.sha256(open("steps.pkl", "rb").read()).hexdigest()
    tamper("steps.pkl")
    fresh = dataset(table)
    fresh.impute_missing(features=("x1",), method="mean")
    kept = list(fresh.get_preprocessor().steps)
    with pytest.raises(ValueError, match=r"The preprocessing file 'steps.pkl' was not loaded: .*" + why):
        fresh.load_preprocessing("steps.pkl")
    assert not (tmp_path / "ran.txt").exists()
    assert fresh.get_preprocessor().steps == kept


def test_a_plan_saved_without_a_header_still_loads(tmp_path, monkeypatch):
    table, d = saved_plan(tmp_path, monkeypatch)
    (tmp_path / "steps.pkl.json").unlink()  # as files saved before the header existed
    fresh = dataset(table)
    fresh.load_preprocessing("steps.pkl")
    fresh.preprocess()
    pd.testing.assert_frame_equal(fresh.data, d.data)
    with open("steps.pkl", "rb") as f:  # a file object has no header beside it
        dataset(table).load_preprocessing(f)


def test_columns_passing_through_keep_their_dtypes():
    table = raw_table()
    table["k"] = table["k"].astype("category")
    table.index = [5] * len(table)                                    # repeated row labels
    d = dataset(table.reset_index(drop=True))
    d.scale_numerical(features=["x2"])
    d.preprocess()
    assert d.data["k"].dtype == "category" and d.data["y"].dtype == table["y"].dtype
    out = d.transform(table)
    assert out.index.tolist() == table.index.tolist() and out["k"].dtype == "category"
    np.testing.assert_allclose(out["x2"], d.data["x2"])


# ---------------------------------------------------------------- text columns through the plan

def text_column(values):
    """A text column of pandas' string dtype, in two Arrow chunks as a concatenation leaves it."""
    half = len(values) // 2
    return pd.concat([pd.Series(values[:half], dtype="str"), pd.Series(values[half:], dtype="str")],
                     ignore_index=True)


# the mode ties between "b" and "c" (the smallest wins); the first cells are missing, so the
# fill is met before values that came first in the raw column; "zz" is a fill the column lacks
TEXT = [None, "c", None, "b", "c", "b", "a", None, "d", "b", "c", None]
UNSEEN = ["c", None, "e", "a", None, "b"]


@pytest.mark.parametrize("impute, reference_imputer", [
    (dict(method="most_frequent"), dict(strategy="most_frequent")),
    (dict(method="constant", fill_value="zz"), dict(strategy="constant", fill_value="zz")),
    (dict(method="constant", fill_value="a"), dict(strategy="constant", fill_value="a")),
])
@pytest.mark.parametrize("method", ["ordinal", "onehot"])
@pytest.mark.parametrize("threads", ["1", "4"])  # codes made as the tables come in, or when first asked
def test_text_imputed_then_encoded_agrees_with_scikit_learn(monkeypatch, threads, impute, reference_imputer, method):
    from sklearn.impute import SimpleImputer
    monkeypatch.setenv("TARSIC_NUM_THREADS", threads)
    from sklearn.preprocessing import OneHotEncoder, OrdinalEncoder
    table = pd.DataFrame({"k": text_column(TEXT), "y": [0, 1] * 6})
    extra = pd.DataFrame({"k": text_column(UNSEEN), "y": [0, 1] * 3})
    d = StudioDataSet(name="text")
    d.load_dataframe(table)
    d.set_raw_extra_data(name="late", data=extra)
    d.impute_missing(features=["k"], **impute)
    d.encode_categorical(features=["k"], method=method)
    d.preprocess()
    imputer = SimpleImputer(missing_values=np.nan, **reference_imputer).fit(table[["k"]].astype(object))
    filled = pd.Series(imputer.transform(table[["k"]].astype(object))[:, 0])
    fitted = d.get_preprocessor().steps[0][2].config["k"]["imputer"]
    assert fitted.imputation_values_["k"] == imputer.statistics_[0]
    pd.testing.assert_series_equal(fitted.transform(table[["k"]])["k"], table["k"].fillna(imputer.statistics_[0]))
    if method == "ordinal":
        encoder = OrdinalEncoder(handle_unknown="use_encoded_value", unknown_value=-1)
    else:
        encoder = OneHotEncoder(drop="first", handle_unknown="ignore", sparse_output=False)
    encoder.fit(filled.to_frame("k"))
    names = [c for c in d.data.columns if c not in ("y", "k_missing_nan")]
    for got, raw in ((d.data, table), (pd.DataFrame(d.get_data("late"), columns=d.data.columns), extra)):
        want = encoder.transform(pd.DataFrame({"k": imputer.transform(raw[["k"]].astype(object))[:, 0]}))
        np.testing.assert_array_equal(got[names].to_numpy(float), np.asarray(want, float).reshape(len(raw), -1))
        np.testing.assert_array_equal(got["k_missing_nan"].to_numpy(float), raw["k"].isna().to_numpy(float))


def test_text_codes_follow_the_values_of_every_new_table():
    # tables made and dropped one after another: a new column may take the memory of a
    # dropped one, and must never be read with the codes of the old
    from tarsic.data.preprocessing.encoding import CategoricalEncoding
    from tarsic.data.preprocessing.gap_fill import IndicatorImputer
    rng = np.random.default_rng(3)
    levels = np.array(["p", "q", "r", "s"], dtype=object)
    for _ in range(30):
        values = levels[rng.integers(0, rng.integers(1, 5), 40)]
        values[rng.random(40) < 0.3] = None
        X = pd.DataFrame({"k": pd.Series(values, dtype="str")})
        imputer = IndicatorImputer(strategy="most_frequent").fit(X)
        counts = X["k"].value_counts()
        want = counts.index[counts == counts.max()].sort_values()[0] if len(counts) else np.nan
        assert imputer.imputation_values_["k"] == want or (pd.isna(want) and pd.isna(imputer.imputation_values_["k"]))
        if len(counts):
            pd.testing.assert_frame_equal(imputer.transform(X)[["k"]], X.fillna(want))
            d = StudioDataSet()
            d.load_dataframe(imputer.transform(X)[["k"]].assign(y=0))
            step = CategoricalEncoding(d)
            step.run(features=["k"], method="ordinal")
            codes = step.transform(d.data)["k"]["k"].to_numpy()
            np.testing.assert_array_equal(codes, np.searchsorted(np.sort(X["k"].dropna().unique()),
                                                                 X["k"].fillna(want).to_numpy(object)))
        del X, imputer
