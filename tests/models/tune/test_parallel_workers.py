"""Searches that fit copies of our model classes in worker processes."""
import numpy as np
import pytest
from sklearn.linear_model import Ridge

from tarsic.models import KvElasticNet, KvSKLearnRegressor
from tarsic.models.tune import ModelTuneGridSweep
from tarsic.models.tune.flock import ModelTuneFlock


@pytest.fixture(params=["wrapper", "built-in"])
def model_and_space(request):
    if request.param == "wrapper":
        return KvSKLearnRegressor(estimator=Ridge(), name="ridge"), "alpha"
    return KvElasticNet(), "alpha"


def test_grid_search_in_two_workers(reg_data, model_and_space):
    model, name = model_and_space
    grid = {name: [0.01, 0.1, 1.0]}
    two = ModelTuneGridSweep(reg_data, model).run(grid, n_jobs=2, cv=3)
    one = ModelTuneGridSweep(reg_data, model).run(grid, cv=3)
    np.testing.assert_allclose(two.table["MSE"], one.table["MSE"])


def test_flock_search_in_two_workers(reg_data, model_and_space):
    model, name = model_and_space
    bounds = {name: [0.01, 1.0]}
    two = ModelTuneFlock(reg_data, model).run(bounds, n_iter=2, n_particles=3, n_jobs=2, cv=3)
    one = ModelTuneFlock(reg_data, model).run(bounds, n_iter=2, n_particles=3, cv=3)
    assert two.value["params"] == one.value["params"]
    np.testing.assert_allclose(two.table["MSE"], one.table["MSE"])
