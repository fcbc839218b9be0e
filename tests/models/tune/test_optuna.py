"""The Optuna search and its front."""
import collections
import inspect
import sys

import numpy as np
import optuna
import pytest
import scipy.stats as st

from tarsic.models import KvElasticNet
from tarsic.models.tune.optuna import ModelTuneOptuna, OptunaSearchCV
from tarsic.models.tune.utils import METRIC_DICT

NOTICE = 'This API requires optuna. Please run "pip install optuna" in terminal.\n'


@pytest.fixture(autouse=True)
def quiet_optuna():
    level = optuna.logging.get_verbosity()
    optuna.logging.set_verbosity(optuna.logging.WARNING)
    yield
    optuna.logging.set_verbosity(level)


class Trial:
    def __init__(self):
        self.calls = []

    def suggest_categorical(self, name, choices):
        self.calls.append(("categorical", name, choices))
        return choices[0]

    def suggest_float(self, name, low, high, **kw):
        self.calls.append(("float", name, low, high, kw))
        return low

    def suggest_int(self, name, low, high, **kw):
        self.calls.append(("int", name, low, high, kw))
        return low


def a_search(space=None, **kw):
    return OptunaSearchCV(KvElasticNet(), space if space is not None else {}, None, **kw)


def test_constructor_signature_and_state():
    params = inspect.signature(OptunaSearchCV).parameters
    assert list(params)[:4] == ["estimator", "param_distributions", "sampler", "n_iter"]
    assert all(params[p].kind is inspect.Parameter.KEYWORD_ONLY for p in list(params)[3:])
    s = a_search({"a": [1]}, n_iter=4, random_state=2)
    assert (s.study, s.best_params_, s.best_score_) == (None, None, None)
    assert s.get_params(deep=False)["n_iter"] == 4 and s.random_state == 2
    with pytest.raises(TypeError):
        OptunaSearchCV(KvElasticNet(), {}, None, 10)


@pytest.mark.parametrize("spec, kind, low, high", [
    (st.uniform, "float", 1e-5, 0.99999),
    (st.norm, "float", -4.264890793922825, 4.264890793922825),
    (st.uniform(2, 3), "float", 2 + 3e-5, 2 + 3 * 0.99999),
    (st.randint(1, 10), "int", 1.0, 9.0),
    (st.rv_discrete(values=([1, 2, 3], [0.2, 0.3, 0.5])), "int", 1.0, 3.0),
    (st.loguniform(1e-3, 1.0), "float", st.loguniform(1e-3, 1.0).ppf(1e-5), st.loguniform(1e-3, 1.0).ppf(0.99999)),
])
def test_suggestions_from_distributions(spec, kind, low, high):
    t = Trial()
    a_search()._suggest_param(t, "p", spec)
    (call,) = t.calls
    assert call[0] == kind and call[1] == "p"
    assert call[2] == pytest.approx(low) and call[3] == pytest.approx(high)
    # the quantiles as ppf gives them: no rounding to integers, no log option
    assert isinstance(call[2], float) and call[4] == {}


def test_list_suggests_the_list_itself():
    t, choices = Trial(), ["a", "b"]
    assert a_search()._suggest_param(t, "k", choices) == "a"
    assert t.calls[0][2] is choices


@pytest.mark.parametrize("spec", [("a", "b"), np.array([1, 2]), {1, 2}, {"a": 1}, 5, None])
def test_unsupported_specification(spec):
    with pytest.raises(ValueError) as e:
        a_search()._suggest_param(Trial(), "max_depth", spec)
    assert str(e.value) == "Unsupported parameter type for max_depth: " + str(type(spec))


class Evaluator:
    def __init__(self):
        self.batches, self.mse, self.mae = [], [], []

    def __call__(self, candidates):
        self.batches.append(candidates)
        self.mse.append(-float(len(self.mse)))
        self.mae.append(100.0)
        return {"mean_test_MSE": np.array(self.mse), "mean_test_MAE": np.array(self.mae)}


def test_search_one_candidate_per_trial_steered_by_the_first_scorer():
    s = OptunaSearchCV(KvElasticNet(), {"alpha": st.uniform(0.1, 1), "sel": ["cyclic", "random"]},
                       optuna.samplers.RandomSampler(seed=0), n_iter=3, random_state=0,
                       scoring={"MSE": METRIC_DICT["MSE"], "MAE": METRIC_DICT["MAE"]})
    ev = Evaluator()
    s._run_search(ev)
    assert [len(b) for b in ev.batches] == [1, 1, 1]
    assert [list(b[0]) for b in ev.batches] == [["alpha", "sel"]] * 3
    assert [t.value for t in s.study.trials] == [0.0, -1.0, -2.0]
    assert s.best_score_ == 0.0 and s.best_params_ == ev.batches[0][0]
    first = s.study
    s._run_search(Evaluator())
    assert s.study is not first


def test_empty_space_and_single_value_list():
    s = OptunaSearchCV(KvElasticNet(), {}, optuna.samplers.RandomSampler(seed=0), n_iter=2,
                       scoring={"MSE": METRIC_DICT["MSE"]})
    ev = Evaluator()
    s._run_search(ev)
    assert ev.batches == [[{}], [{}]]
    s.param_distributions = {"alpha": [0.5]}
    ev = Evaluator()
    s._run_search(ev)
    assert ev.batches == [[{"alpha": 0.5}], [{"alpha": 0.5}]]


def test_unsupported_specification_ends_the_search():
    s = OptunaSearchCV(KvElasticNet(), {"max_depth": (1, 2)}, None, scoring={"MSE": METRIC_DICT["MSE"]})
    ev = Evaluator()
    with pytest.raises(ValueError, match="Unsupported parameter type for max_depth"):
        s._run_search(ev)
    assert ev.batches == [] and s.best_params_ is None


class Unimportable:
    """A finder that makes importing optuna fail with an error other than ImportError."""

    def find_spec(self, name, path=None, target=None):
        if name == "optuna":
            raise RuntimeError("broken install")
        return None


@pytest.fixture(params=["missing", "broken"])
def no_optuna(request, monkeypatch):
    for name in list(sys.modules):
        if name == "optuna" or name.startswith("optuna."):
            monkeypatch.delitem(sys.modules, name)
    if request.param == "missing":
        monkeypatch.setitem(sys.modules, "optuna", None)
    else:
        monkeypatch.setattr(sys, "meta_path", [Unimportable()] + sys.meta_path)


def test_search_without_optuna_prints_the_notice(no_optuna, capsys):
    s = a_search({"a": [1]}, scoring={"MSE": METRIC_DICT["MSE"]})
    ev = Evaluator()
    s._run_search(ev)
    assert capsys.readouterr().out == NOTICE
    assert ev.batches == [] and s.study is None


def test_front_without_optuna_returns_none_before_reading_data(no_optuna, reg_data, capsys):
    assert ModelTuneOptuna(reg_data, KvElasticNet()).run({"alpha": [0.1]}) is None
    assert capsys.readouterr().out == NOTICE
    assert reg_data.calls == []


# ------------------------------------------------------------------ the front

def test_front_result(reg_data, parallel_calls, unfitted):
    space = {"alpha": st.uniform(0.01, 1.0), "selection": ["cyclic", "random"], "max_iter": st.randint(100, 500)}
    model = KvElasticNet()
    r = ModelTuneOptuna(reg_data, model).run(space, n_iter=4, metric=["MSE", "R2"], cv=3,
                                             sampler_args={"seed": 0})
    assert r.key == "model_tune_optuna" and len(r.table) == 4
    assert list(r.table.columns) == ["alpha", "selection", "max_iter", "MSE", "R2", "MSE_rank", "R2_rank",
                                     "mean_fit_time"]
    assert list(r.options)[-1] == "parallel" and len(r.options) == 7
    assert r.options[("alpha", "MSE")]["title"]["text"] == "HPO (Optuna Search): MSE"
    assert list(parallel_calls[0]["categorical_params_dict"]) == ["selection"]
    assert list(r.inputs) == ["cv", "dataset", "metric", "n_iter", "n_jobs", "param_distributions", "random_state",
                              "sampler", "sampler_args"]
    assert r.inputs["sampler"] == "tpe" and r.inputs["param_distributions"] is space
    assert (r.table["MSE"] > 0).all() and r.table["MSE_rank"].is_monotonic_increasing
    assert unfitted(model)


REAL_RANDOM = optuna.samplers.RandomSampler


class Recorded:
    made = []

    def __init__(self, **kw):
        Recorded.made.append(kw)
        self._real = REAL_RANDOM(seed=0)

    def __getattr__(self, name):
        if name == "_real":
            raise AttributeError(name)
        return getattr(self._real, name)


@pytest.mark.parametrize("name, cls", [("tpe", "TPESampler"), ("gs", "CmaEsSampler"), ("cma-es", "CmaEsSampler"),
                                       ("gp", "GPSampler"), ("random", "RandomSampler"), ("qmc", "QMCSampler"),
                                       ("grid", "GridSampler")])
def test_sampler_table(reg_data, monkeypatch, name, cls):
    Recorded.made = []
    monkeypatch.setattr(optuna.samplers, cls, Recorded)
    args = {"seed": 1}
    ModelTuneOptuna(reg_data, KvElasticNet()).run({"alpha": [0.1, 1.0]}, n_iter=1, sampler=name,
                                                  sampler_args=args, random_state=5, cv=2)
    assert Recorded.made == [{"seed": 1}]


def test_cma_es_is_a_cma_es_sampler(reg_data, spy):
    import tarsic.models.tune.optuna as front
    made = spy(front, "OptunaSearchCV")
    # one trial: the first is drawn independently (CMA-ES itself needs the optional cmaes package)
    ModelTuneOptuna(reg_data, KvElasticNet()).run({"alpha": st.uniform(0.01, 1.0)}, n_iter=1, sampler="cma-es", cv=2)
    assert isinstance(made[0]["sampler"], optuna.samplers.CmaEsSampler)
    assert made[0]["random_state"] == 0 and made[0]["refit"] is False


def test_sampler_without_arguments_gets_none(reg_data, monkeypatch):
    Recorded.made = []
    monkeypatch.setattr(optuna.samplers, "TPESampler", Recorded)
    r = ModelTuneOptuna(reg_data, KvElasticNet()).run({"alpha": [0.1]}, n_iter=1, cv=2)
    assert Recorded.made == [{}] and r.inputs["sampler_args"] is None


def test_unknown_sampler_fails_after_the_data_before_the_search(reg_data, monkeypatch):
    import tarsic.models.tune.optuna as front
    monkeypatch.setattr(front, "OptunaSearchCV", None)
    with pytest.raises(ValueError, match="'sampler'.*'tpe'.*got 'TPE'"):
        ModelTuneOptuna(reg_data, KvElasticNet()).run({"alpha": [0.1]}, sampler="TPE")
    assert reg_data.calls == ["train"]


def test_sampler_refusing_its_arguments_is_optunas_error(reg_data):
    with pytest.raises(TypeError, match="bogus"):
        ModelTuneOptuna(reg_data, KvElasticNet()).run({"alpha": [0.1]}, sampler_args={"bogus": 1})


@pytest.mark.parametrize("kwargs, name", [
    ({"param_distributions": collections.OrderedDict(alpha=[0.1])}, "param_distributions"),
    ({"dataset": None}, "dataset"),
    ({"n_iter": 10.0}, "n_iter"),
    ({"n_iter": True}, "n_iter"),
    ({"sampler": None}, "sampler"),
    ({"sampler_args": [("seed", 0)]}, "sampler_args"),
    ({"n_jobs": True}, "n_jobs"),
    ({"random_state": None}, "random_state"),
])
def test_front_refused_arguments(reg_data, kwargs, name):
    kwargs = dict({"param_distributions": {"alpha": [0.1]}}, **kwargs)
    with pytest.raises(TypeError, match="Argument '%s' has incorrect type" % name):
        ModelTuneOptuna(reg_data, KvElasticNet()).run(**kwargs)
    assert reg_data.calls == []


def test_module_loads_without_optuna():
    import os
    import subprocess
    code = ("import sys; sys.modules['optuna'] = None\n"
            "import tarsic.models.tune.optuna as m\n"
            "print(m.ModelTuneOptuna.__name__, m.OptunaSearchCV.__doc__)")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["ModelTuneOptuna", "None"]
