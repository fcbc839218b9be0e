"""The demo tables hold the ground truth their documentation states."""
import numpy as np
import pytest
from sklearn.ensemble import HistGradientBoostingClassifier, HistGradientBoostingRegressor
from sklearn.inspection import permutation_importance
from threadpoolctl import threadpool_limits

from tarsic.data.base import DataSetBase
from tarsic.utils.constants import CLASSIFICATION


def importances(name):
    ds = DataSetBase()
    ds.load(name)
    ds.set_random_split(random_state=0)
    X, y, _ = ds.get_X_y_data("train")
    Xt, yt, _ = ds.get_X_y_data("test")
    cls = HistGradientBoostingClassifier if ds.task_type == CLASSIFICATION else HistGradientBoostingRegressor
    scoring = "roc_auc" if ds.task_type == CLASSIFICATION else "r2"
    with threadpool_limits(2):  # a few threads: fitting fights for busy cores otherwise
        model = cls(max_iter=150, random_state=0).fit(X, y)
        imp = permutation_importance(model, Xt, yt, n_repeats=3, random_state=0, scoring=scoring).importances_mean
    order = [ds.feature_names[i] for i in np.argsort(-imp)]
    return ds, dict(zip(ds.feature_names, imp)), order


@pytest.mark.parametrize("name, top, strong, weak", [
    ("BikeSharing", "hr", ["temp", "workingday"], ["windspeed", "holiday"]),
    ("TaiwanCredit", "PAY_1", ["PAY_AMT1", "LIMIT_BAL", "PAY_2"], ["SEX", "MARRIAGE"]),
    ("SimuCredit", None, ["Balance", "Delinquency Status", "Utilization"], ["Gender", "Race", "Amount Past Due"]),
    ("CaliforniaHousing", "MedInc", ["Longitude", "Latitude"], ["Population", "AveBedrms"]),
])
def test_documented_features_matter(name, top, strong, weak):
    ds, imp, order = importances(name)
    if top is not None:
        assert order[0] == top
    cut = sorted(imp.values(), reverse=True)[len(strong) + (top is not None) - 1]
    for f in strong:
        assert imp[f] >= cut, (f, order)
    for f in weak:
        assert imp[f] < 0.2 * min(imp[s] for s in strong), (f, order)


@pytest.mark.parametrize("name, column, group, favourable, higher", [
    ("TaiwanCredit", "SEX", 1, 1, True),      # group 1 defaults more often
    ("SimuCredit", "Gender", 1, 1, False),    # protected groups are approved less often
    ("SimuCredit", "Race", 1, 1, False),
])
def test_known_gaps_of_protected_attributes(name, column, group, favourable, higher):
    ds = DataSetBase()
    ds.load(name)
    table = ds.raw_data
    target = table[ds.target_feature_name] == favourable
    rate_in, rate_out = target[table[column] == group].mean(), target[table[column] != group].mean()
    assert (rate_in > rate_out + 0.03) if higher else (rate_in < rate_out - 0.03)
