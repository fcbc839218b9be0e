"""A new user's road: each tuner on a demo split, the ranked table, the charts, the best
parameters applied to a model of one's own."""
import numpy as np
import pytest
import scipy.stats as st
from sklearn.metrics import mean_squared_error

import tarsic
from tarsic.models import KvElasticNet
from tarsic.models.tune import ModelTuneGridSweep, ModelTuneRandomProbe
from tarsic.models.tune.flock import ModelTuneFlock
from tarsic.models.tune.optuna import ModelTuneOptuna


@pytest.fixture(scope="module")
def bikes():
    ds = tarsic.DataSet()
    ds.load("BikeSharing")
    ds.set_random_split()
    return ds


@pytest.mark.slow
@pytest.mark.parametrize("front, space, kwargs", [
    (ModelTuneGridSweep, {"alpha": [0.01, 0.1, 1.0]}, {}),
    (ModelTuneRandomProbe, {"alpha": st.loguniform(1e-3, 1.0), "l1_ratio": [0.2, 0.8]}, {"n_iter": 3}),
    (ModelTuneFlock, {"alpha": [0.001, 1.0]}, {"n_iter": 2, "n_particles": 2}),
    (ModelTuneOptuna, {"alpha": st.uniform(0.001, 1.0), "selection": ["cyclic", "random"]}, {"n_iter": 3}),
])
@pytest.mark.parametrize("metric", ["MAE", ("MSE", "R2")])
def test_tune_read_draw_apply(bikes, front, space, kwargs, metric):
    model = KvElasticNet()
    r = front(bikes, model).run(space, metric=metric, cv=2, **kwargs)
    metrics = [metric] if isinstance(metric, str) else list(metric)
    assert r.data == "BikeSharing"
    assert r.table[metrics[0] + "_rank"].iloc[0] == 1
    assert (r.table[metrics[0]] > 0).all() if metrics[0] in ("MAE", "MSE") else True
    html = r.plot().data
    assert r.options["parallel"]["chart_id"] in html and "parallelAxis" in str(r.options["parallel"])
    best = r.value["params"][r.table.index[0]]
    X, y, _ = bikes.get_X_y_data(dataset="train")
    # (the full split at a tiny alpha converges slowly: a part of it keeps the test short)
    mine = KvElasticNet(**best).fit(X[:4000], y[:4000])
    Xt, yt, _ = bikes.get_X_y_data(dataset="test")
    assert np.isfinite(mean_squared_error(yt, mine.predict(Xt)))
    assert not hasattr(model, "encoders_")  # the model handed in stays unfitted
