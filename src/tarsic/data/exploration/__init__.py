"""Data exploration: summary, one-feature, pair, triple, correlation, PCA and UMAP views."""
