"""Functional-ANOVA interpretation."""
