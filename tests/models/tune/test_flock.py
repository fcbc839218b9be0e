"""The particle-swarm search and its front."""
import collections
import copy
import inspect
import os
import pickle
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from sklearn.base import clone
from sklearn.model_selection import KFold
from sklearn.tree import DecisionTreeClassifier

from tarsic.models import KvElasticNet, KvRegressor, KvSKLearnClassifier
from tarsic.models.tune.flock import FlockSearchCV, ModelTuneFlock
from tarsic.models.tune.utils import METRIC_DICT


def search(bounds, types=None, **kw):
    return FlockSearchCV(KvElasticNet(), bounds, param_types=types, **kw)


# ------------------------------------------------------------------ the class

def test_signature_and_estimator_protocol():
    params = inspect.signature(FlockSearchCV).parameters
    assert list(params)[:3] == ["estimator", "param_bounds", "n_iter"]
    assert params["estimator"].kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
    assert all(p.kind is inspect.Parameter.KEYWORD_ONLY for p in list(params.values())[2:])
    assert np.isnan(params["error_score"].default) and params["return_train_score"].default is False
    s = search({"alpha": [0.01, 1.0]}, scoring={"MSE": METRIC_DICT["MSE"]}, random_state=3)
    assert s.get_params(deep=False)["random_state"] == 3 and s.param_types == {}
    assert vars(s)["n_particles"] == 10
    c = clone(s)
    assert c.param_bounds == s.param_bounds and c.dimensions == 1
    assert pickle.loads(pickle.dumps(s)).index_list[0].tolist() == [0]
    assert "FlockSearchCV(" in repr(s)
    with pytest.raises(TypeError):
        FlockSearchCV(KvElasticNet(), {"a": [0, 1]}, 10)


def test_geometry_of_vector_categorical_and_integer_parameters():
    s = search({"a": [np.array([0.0, 1.0, 2.0]), np.array([1.0, 2.0, 3.0])], "b": ["x", "y", "z"], "c": [1, 5]},
               {"b": "categorical", "c": "int"})
    assert s.dimensions == 5
    assert [i.tolist() for i in s.index_list] == [[0, 1, 2], [3], [4]]
    np.testing.assert_array_equal(s.bounds[0], [0.0, 1.0, 2.0, -0.5, 1.0])
    np.testing.assert_array_equal(s.bounds[1], [1.0, 2.0, 3.0, 2.5, 5.0])
    assert s.options == {"c1": 0.3, "c2": 0.5, "w": 0.9}


@pytest.mark.parametrize("bounds, types, error, match", [
    (None, None, TypeError, "param_bounds"),
    ([("a", [0, 1])], None, TypeError, "param_bounds"),
    ({"alpha": [0.5]}, None, ValueError, "'alpha'"),
    ({"alpha": 0.5}, None, ValueError, "'alpha'"),
    ({"kind": []}, {"kind": "categorical"}, ValueError, "'kind'"),
    ({"v": [np.zeros(2), np.ones(3)]}, None, ValueError, "'v'"),
    ({"alpha": [0.0, np.inf]}, None, ValueError, "'alpha'"),
    # once searched only 0.0
    ({"alpha": [1.0, 0.0]}, None, ValueError, r"^param_bounds\['alpha'\]: the low 1.0 is above the high 0.0"),
    ({"v": [np.array([0.0, 3.0]), np.array([1.0, 2.0])]}, None, ValueError, r"the low 3.0 is above the high 2.0"),
    ({"n": [9, 2]}, {"n": "int"}, ValueError, r"^param_bounds\['n'\]: the low 9.0 is above the high 2.0"),
])
def test_bad_search_space_fails_at_construction(bounds, types, error, match):
    with pytest.raises(error, match=match):
        search(bounds, types)


@pytest.mark.parametrize("bounds, types, coords, expected", [
    ({"k": ["a", "b", "c"]}, {"k": "categorical"}, [0.49, 0.5, 1.5, 2.5, 7.0, -9.0], ["a", "a", "c", "c", "c", "a"]),
    ({"k": ["a", "b"]}, {"k": "categorical"}, [1.5, -0.5, -3.0, 0.51], ["b", "a", "a", "b"]),
    ({"n": [1, 5]}, {"n": "int"}, [7.3, 2.5, 3.5, -3.0], [5, 2, 4, 1]),
    ({"x": [0.01, 1.0]}, None, [1.7, 0.5, -1.0], [1.0, 0.5, 0.01]),
    ({"x": [0.01, 1.0]}, {"x": "float"}, [1.7, 0.5], [1.0, 0.5]),
    ({"k": [1, 2.5, 3]}, {"k": "categorical"}, [0.0, 2.0], [1.0, 3.0]),
    ({"k": [1, "a"]}, {"k": "categorical"}, [0.0], ["1"]),
])
def test_decoding(bounds, types, coords, expected):
    s = search(bounds, types)
    (name,) = bounds
    got = [c[name] for c in s._get_params(np.array(coords).reshape(-1, 1))]
    assert got == expected
    assert [type(v) for v in got] == [type(v) for v in expected]


def test_decoding_vectors_and_key_order():
    s = search({"c": [1, 5], "v": [np.zeros(3), np.ones(3)], "k": ["p", "q"]}, {"c": "int", "k": "categorical"})
    (cand,) = s._get_params(np.array([[2.2, -1.0, 0.25, 9.0, 0.7]]))
    assert list(cand) == ["c", "v", "k"]
    assert cand["c"] == 2 and type(cand["c"]) is int and cand["k"] == "q"
    assert isinstance(cand["v"], np.ndarray) and cand["v"].tolist() == [0.0, 0.25, 1.0]
    # geometry is not recomputed from later edits of the bounds
    s.param_bounds["c"] = [100, 200]
    assert s._get_params(np.array([[2.2, 0, 0, 0, 0]]))[0]["c"] == 2


class Recorder:
    """evaluate_candidates of scikit-learn's base: records batches, scores by a function."""

    def __init__(self, score):
        self.score, self.batches, self.column = score, [], []

    def __call__(self, candidates):
        self.batches.append(list(candidates))
        self.column += [self.score(c) for c in candidates]
        return {"mean_test_MSE": np.array(self.column), "mean_test_R2": np.zeros(len(self.column))}


def test_candidate_order_and_verbose_lines(capsys):
    s = search({"x": [-1.0, 1.0]}, n_iter=3, n_particles=4, verbose=1, random_state=0,
               scoring={"MSE": METRIC_DICT["MSE"], "R2": METRIC_DICT["R2"]})
    ev = Recorder(lambda c: -c["x"] ** 2)
    s._run_search(ev)
    assert [len(b) for b in ev.batches] == [4] * 6
    assert capsys.readouterr().out.splitlines() == ["Flock iteration 0.", "Flock iteration 1.", "Flock iteration 2."]
    # iteration 0's personal bests are its starting positions
    assert ev.batches[0] == ev.batches[1]
    # the same seed evaluates the same candidates
    ev2 = Recorder(lambda c: -c["x"] ** 2)
    s.verbose = 0
    s._run_search(ev2)
    assert ev2.batches == ev.batches and capsys.readouterr().out == ""


def test_no_iterations_evaluate_nothing():
    s = search({"x": [0.0, 1.0]}, n_iter=0, scoring={"MSE": METRIC_DICT["MSE"]})
    ev = Recorder(lambda c: 0.0)
    s._run_search(ev)
    assert ev.batches == []


@pytest.mark.parametrize("scoring", [None, "MSE", {}])
def test_scoring_must_be_a_mapping(scoring):
    s = search({"x": [0.0, 1.0]}, scoring=scoring)
    ev = Recorder(lambda c: 0.0)
    with pytest.raises(ValueError, match="scoring"):
        s._run_search(ev)
    assert ev.batches == []


def test_failed_fits_do_not_freeze_the_swarms_best(monkeypatch):
    from pyswarms.backend.topology import Star
    bests = []
    real = Star.compute_gbest

    def spy(self, swarm, **kw):
        out = real(self, swarm, **kw)
        bests.append(float(out[1]))
        return out

    monkeypatch.setattr(Star, "compute_gbest", spy)
    s = search({"x": [-2.0, 2.0]}, n_iter=6, n_particles=5, random_state=1, scoring={"MSE": METRIC_DICT["MSE"]})
    calls = {"n": 0}

    def score(c):
        calls["n"] += 1
        # the first particle of every batch fails
        return np.nan if calls["n"] % 5 == 1 else -(c["x"] - 1.0) ** 2

    s._run_search(Recorder(score))
    assert bests and all(np.isfinite(bests))
    assert len(bests) >= 2 and bests[-1] < bests[0]


def test_all_fits_failing_still_finishes():
    s = search({"x": [-2.0, 2.0]}, n_iter=2, n_particles=3, random_state=1, scoring={"MSE": METRIC_DICT["MSE"]})
    ev = Recorder(lambda c: np.nan)
    s._run_search(ev)
    assert len(ev.batches) == 4


def test_fit_records_both_metrics_and_steers_by_the_first(reg_data):
    X, y, w = reg_data.get_X_y_data("train")
    s = search({"alpha": [0.001, 2.0]}, n_iter=3, n_particles=4, random_state=0, refit=False, cv=KFold(3),
               scoring={"MSE": METRIC_DICT["MSE"], "R2": METRIC_DICT["R2"]})
    s.fit(X, y, sample_weight=w)
    assert len(s.cv_results_["params"]) == 24
    assert "mean_test_R2" in s.cv_results_
    # the loss grows with alpha: no particle's personal best lies above where it started
    alphas = np.asarray(s.cv_results_["param_alpha"], dtype=float)
    assert (alphas[-4:] <= alphas[:4] + 1e-12).all()


# ------------------------------------------------------------------ the front

def tree():
    return KvSKLearnClassifier(estimator=DecisionTreeClassifier(random_state=0), name="tree")


def test_front_table_charts_and_categoricals(cls_data, parallel_calls, unfitted):
    bounds = {"max_depth": [1, 5], "criterion": ["gini", "entropy", "log_loss"]}
    model = tree()
    r = ModelTuneFlock(cls_data, model).run(bounds, {"max_depth": "int", "criterion": "categorical"},
                                            n_iter=2, n_particles=3, metric="ACC", cv=2)
    assert r.key == "model_tune_flock" and r.model == "tree"
    assert list(r.table.columns) == ["max_depth", "criterion", "ACC", "ACC_rank", "mean_fit_time"]
    assert len(r.table) == 12 and len(r.value["params"]) == 12
    assert list(r.options) == [("max_depth", "ACC"), ("criterion", "ACC"), "parallel"]
    assert r.options[("criterion", "ACC")]["title"]["text"] == "HPO (Flock Search): ACC"
    assert list(parallel_calls[0]["categorical_params_dict"]) == ["criterion"]
    assert r.inputs["metric"] == "ACC" and r.inputs["param_bounds"] is bounds
    assert list(r.inputs) == ["cv", "dataset", "metric", "n_iter", "n_jobs", "n_particles", "param_bounds",
                              "param_types", "random_state"]
    assert r.table["ACC_rank"].is_monotonic_increasing
    assert set(r.table["criterion"]) <= set(bounds["criterion"])
    assert unfitted(model)


def test_front_defaults_evaluate_two_hundred_candidates(reg_data):
    r = ModelTuneFlock(reg_data, KvElasticNet()).run({"alpha": [0.01, 1.0]}, cv=2)
    assert len(r.table) == 200 and all(len(v) == 200 for v in r.value.values())
    assert r.inputs["param_types"] is None and r.inputs["random_state"] == 0
    assert "Time" not in r.table and r.table.columns[-1] == "mean_fit_time"
    assert (r.table["MSE"] > 0).all()


def linear(X, w=None):
    return np.asarray(X) @ np.asarray(w)


def nothing(X, y, sample_weight=None, **hyperparameters):
    return None


def test_vector_parameter_has_no_box_charts(reg_data, parallel_calls):
    model = KvRegressor(predict_function=linear, fit_function=nothing, w=np.zeros(3))
    bounds = {"w": [np.full(3, -3.0), np.full(3, 3.0)]}
    r = ModelTuneFlock(reg_data, model).run(bounds, n_iter=4, n_particles=6, cv=2, metric=["MSE", "MAE"])
    # scikit-learn records one array per row: the column stays, its box charts go
    assert r.value["param_w"].ndim == 1
    assert list(r.table.columns) == ["w", "MSE", "MAE", "MSE_rank", "MAE_rank", "mean_fit_time"]
    assert list(r.options) == ["parallel"]
    assert isinstance(r.value["params"][0]["w"], np.ndarray)
    y = reg_data.get_X_y_data("train")[1]
    assert r.table["MSE"].iloc[0] < np.mean(y ** 2)  # better than predicting zero


@pytest.mark.parametrize("kwargs, name", [
    ({"param_bounds": collections.OrderedDict(alpha=[0.1, 1.0])}, "param_bounds"),
    ({"param_bounds": None}, "param_bounds"),
    ({"param_types": collections.OrderedDict()}, "param_types"),
    ({"dataset": None}, "dataset"),
    ({"n_iter": True}, "n_iter"),
    ({"n_iter": 10.0}, "n_iter"),
    ({"n_particles": "10"}, "n_particles"),
    ({"n_jobs": True}, "n_jobs"),
    ({"random_state": None}, "random_state"),
])
def test_front_refused_arguments(reg_data, kwargs, name):
    kwargs = dict({"param_bounds": {"alpha": [0.1, 1.0]}}, **kwargs)
    with pytest.raises(TypeError, match="Argument '%s' has incorrect type" % name):
        ModelTuneFlock(reg_data, KvElasticNet()).run(**kwargs)
    assert reg_data.calls == []


@pytest.mark.parametrize("name", ["n_iter", "n_particles"])
def test_front_needs_one_iteration_and_particle(reg_data, name):
    with pytest.raises(ValueError, match=name):
        ModelTuneFlock(reg_data, KvElasticNet()).run({"alpha": [0.1, 1.0]}, **{name: 0})


@pytest.mark.parametrize("case, categorical", [
    ([1, 2, 3], False), (["a", "b"], True), (("a", "b"), True), ([True, False], False), ([], True),
    (np.array(["a", "b"]), False), ([np.int64(1), np.int64(2)], True),
    ([np.float64(1.0), np.float64(2.0)], False), ([np.zeros(2), np.ones(2)], True),
])
def test_front_categorical_test(reg_data, monkeypatch, parallel_calls, case, categorical):
    class Fake:
        def __init__(self, **kw):
            self.kw = kw

        def fit(self, X, y, sample_weight=None):
            self.cv_results_ = {"params": [{"p": 1}], "param_p": np.ma.masked_array([1], dtype=object),
                                "mean_test_MSE": np.array([-1.0]), "rank_test_MSE": np.array([1]),
                                "mean_fit_time": np.array([0.1])}

    import tarsic.models.tune.flock as flock
    monkeypatch.setattr(flock, "FlockSearchCV", Fake)
    ModelTuneFlock(reg_data, KvElasticNet()).run({"p": case}, {"p": "categorical"})
    assert ("p" in parallel_calls[0]["categorical_params_dict"]) == categorical


# ------------------------------------------------------------------ module load

LOAD = textwrap.dedent("""
    import io, logging, os, sys
    stream = io.StringIO()
    mine = logging.getLogger("mine")
    mine.addHandler(logging.StreamHandler(stream))
    mine.setLevel(logging.INFO)
    root_before = list(logging.getLogger().handlers)
    import tarsic.models.tune.flock as flock
    import numpy as np
    from tarsic.models import KvElasticNet
    from tarsic.models.tune.utils import METRIC_DICT
    s = flock.FlockSearchCV(KvElasticNet(), {"alpha": [0.1, 1.0]}, n_iter=1, n_particles=2,
                            scoring={"MSE": METRIC_DICT["MSE"]}, refit=False, cv=2)
    rng = np.random.RandomState(0)
    s.fit(rng.normal(size=(40, 2)), rng.normal(size=40))
    mine.info("still here")
    assert not logging.getLogger("mine").disabled
    assert stream.getvalue() == "still here\\n", stream.getvalue()
    assert logging.getLogger().handlers == root_before, logging.getLogger().handlers
    assert logging.getLogger("file_default").level == logging.INFO
    assert logging.getLogger("pyswarms.backend.operators").disabled
    print(os.path.exists("report.log"))
""")


@pytest.mark.parametrize("existing", [True, False])
def test_module_load_keeps_the_users_log_and_loggers(tmp_path, existing):
    if existing:
        (tmp_path / "report.log").write_text("my own notes\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", LOAD], cwd=tmp_path, env=env, capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == str(existing)
    if existing:
        assert (tmp_path / "report.log").read_text() == "my own notes\n"


@pytest.mark.parametrize("bounds, types, warned", [
    ({"max_depth": [2, 5]}, None, True),
    ({"max_depth": [2, 5]}, {"max_depth": "int"}, False),
    ({"alpha": [0.0, 1.0]}, None, False),
])
def test_integer_bounds_of_a_real_parameter_say_how_to_declare_an_integer(bounds, types, warned):
    # every fit once failed with "3.808..." buried in "All the 9 fits failed"
    import warnings
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        search(bounds, types)
    said = [str(w.message) for w in caught if "param_types" in str(w.message)]
    assert said == (["param_bounds['max_depth'] has integer bounds but is searched as a real number; an integer "
                     "parameter needs param_types={'max_depth': 'int'}."] if warned else [])


@pytest.mark.parametrize("metric", ["AUC", ["MSE", "LogLoss"]])
def test_a_metric_of_the_other_task_is_refused(reg_data, metric):
    # AUC of a regression was NaN and ranked first
    with pytest.raises(ValueError, match=r"^Argument 'metric': '(AUC|LogLoss)' is not a metric of Regression; "
                                         r"use one of \['MSE', 'MAE', 'R2'\]\.$"):
        ModelTuneFlock(reg_data, KvElasticNet()).run({"alpha": [0.01, 1.0]}, cv=2, metric=metric)


def test_a_regression_metric_on_a_classifier_is_refused(cls_data):
    with pytest.raises(ValueError, match="^Argument 'metric': 'MSE' is not a metric of Classification"):
        ModelTuneFlock(cls_data, KvSKLearnClassifier(DecisionTreeClassifier())).run(
            {"max_depth": [1, 3]}, {"max_depth": "int"}, cv=2, metric="MSE")
