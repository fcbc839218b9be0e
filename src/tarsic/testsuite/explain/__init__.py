"""Post-hoc explanations."""
