"""tarsic: develop and validate supervised models on tabular data."""
