"""Inherent interpretation of models."""
