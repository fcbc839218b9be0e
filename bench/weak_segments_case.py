"""The weak-segment case two benchmarks share: a regression table of 20 normal features
whose test split is `rows` long, a linear model of it, and the code a user would write
for its per-segment MSE (the model's predict, numpy edges and digitize, a pandas
groupby mean of the squared errors per feature)."""
import uuid

import numpy as np
import pandas as pd

FEATURES, BINS, TRAIN = 20, 10, 20_000
NAMES = ["x%d" % j for j in range(FEATURES)]


def linear_case(rows):
    """(dataset, fitted linear model) with the first TRAIN rows to train on, the rest the test split."""
    import tarsic
    from tarsic.models import KvElasticNet

    gen = np.random.default_rng(3)
    table = gen.normal(size=(rows + TRAIN, FEATURES))
    frame = pd.DataFrame(table, columns=NAMES)
    frame["y"] = table[:, :4] @ np.array([1.5, -1.0, 0.7, 0.4]) + 0.5 * table[:, 4] ** 2 + gen.normal(size=len(frame))
    ds = tarsic.DataSet(name="bench-weak-segments-" + uuid.uuid4().hex[:6])
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_train_idx(np.arange(TRAIN))
    ds.set_test_idx(np.arange(TRAIN, TRAIN + rows))
    model = KvElasticNet(name="linear", alpha=1e-3).fit(*ds.get_X_y_data("train")[:2])
    return ds, model


def groupby_by_hand(model, X_test, y_test):
    """The MSE of every uniform bin of every feature, by predict, digitize and a pandas groupby."""
    err = pd.Series((y_test - np.asarray(model.predict(X_test)).reshape(-1)) ** 2)
    out = {}
    for j, f in enumerate(NAMES):
        col = X_test[:, j]
        codes = np.digitize(col, np.linspace(col.min(), col.max(), BINS + 1)[1:-1])
        out[f] = err.groupby(codes).mean()
    return out
