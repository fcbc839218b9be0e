"""The built-in models: linear models and boosted trees with functional-ANOVA effects."""
