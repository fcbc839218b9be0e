"""Functional-ANOVA layer of linear-leaf tree ensembles."""
