"""Hyper-parameter tuners: grid sweep and random probe (the flock and Optuna tuners live in
their own modules, tarsic.models.tune.flock and tarsic.models.tune.optuna)."""
from tarsic.models.tune.grid_sweep import ModelTuneGridSweep
from tarsic.models.tune.random_probe import ModelTuneRandomProbe

__all__ = ["ModelTuneGridSweep", "ModelTuneRandomProbe"]
