"""Wrappers that give estimators, functions and stored predictions the model interface."""
