"""Functional-ANOVA layer of constant-leaf tree ensembles."""
