"""Extractors of constant-leaf tree ensembles: CatBoost, scikit-learn gradient boosting and random forests."""
