"""Functional-ANOVA record of a boosted-tree model against the pairwise attributions a user
would otherwise compute, and against the model's own margin prediction.

Our call extracts the record of a depth-2 xgboost regressor and evaluates every main effect
and pair on the rows (`_predict_raw_effects`). The references, in the same run: xgboost's
`predict(pred_interactions=True)` (pairwise SHAP interactions) and `predict(output_margin=True)`.
Goals, on one thread (TARSIC_NUM_THREADS=1, xgboost nthread=1): extraction plus evaluation at
least 5x faster than the pairwise attributions, and evaluation within 3x of the margin
prediction (ratio >= 0.33). With every core the ratios are printed too.
"""
import os

import numpy as np
import xgboost as xgb

from harness import best_of, parse, report, threads
from tarsic.testsuite.interpret.fanova.tree_ensemble import InterpretEnsembleTree

SMALL = dict(rows=20_000, features=20, trees=100)
FULL = dict(rows=200_000, features=20, trees=1000)
# xgboost's pairwise attributions cost the same for every row and take hours on all rows at
# the full size: they are timed on this many rows and scaled to the whole table
SHAP_ROWS = 500


def main():
    size = parse(__doc__, SMALL, FULL)
    rng = np.random.default_rng(0)
    X = rng.normal(size=(size["rows"], size["features"]))
    y = X[:, 0] + X[:, 1] * X[:, 2] + np.sin(X[:, 3]) + rng.normal(scale=0.3, size=size["rows"])
    # fitting is not timed: a few threads, so a busy machine does not stall it
    model = xgb.XGBRegressor(n_estimators=size["trees"], max_depth=2, learning_rate=0.1, tree_method="hist",
                             n_jobs=min(4, os.cpu_count()))
    model.fit(X, y)
    names = ["x%d" % j for j in range(size["features"])]
    types = ["numerical"] * size["features"]
    shap_rows = min(SHAP_ROWS, size["rows"])
    dmatrix = xgb.DMatrix(X[:shap_rows])
    scale = size["rows"] / shap_rows
    print("rows %d, features %d, trees %d" % (size["rows"], size["features"], size["trees"]))

    for label, count in (("one thread", 1), ("all cores", os.cpu_count())):
        # the boosted model's own threads follow the setting too
        model.set_params(n_jobs=count)
        booster = model.get_booster()
        booster.set_param({"nthread": count})
        with threads(1 if count == 1 else None):
            def ours():
                it = InterpretEnsembleTree(model, feature_names=names, feature_types=types).fit(X)
                return it, it._predict_raw_effects(X)

            t_ours, (it, raw) = best_of(ours, repeat=1 if size is FULL else 3)
            t_eval, _ = best_of(lambda: it._predict_raw_effects(X), repeat=3)
            t_shap, _ = best_of(lambda: booster.predict(dmatrix, pred_interactions=True), repeat=1)
            t_shap *= scale
            t_margin, margin = best_of(lambda: model.predict(X, output_margin=True), repeat=3)
            err = float(np.max(np.abs(raw - margin)))
        report("fanova extract+evaluate vs pairwise attributions (%s)" % label, t_ours,
               "xgboost pred_interactions (timed on %d rows, scaled)" % shap_rows, t_shap)
        report("fanova evaluate vs margin prediction (%s)" % label, t_eval, "xgboost output_margin", t_margin)
        print("  largest difference from the margin: %.2e" % err)


if __name__ == "__main__":
    main()
