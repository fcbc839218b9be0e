"""Data preprocessing: imputation, scaling, binning and encoding steps."""
