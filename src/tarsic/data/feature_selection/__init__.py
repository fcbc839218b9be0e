"""Feature selection by correlation, permutation importance and independence tests."""
