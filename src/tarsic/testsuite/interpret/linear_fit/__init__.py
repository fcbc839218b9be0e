"""Linear-model interpretation."""
