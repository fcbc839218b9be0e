"""Subsampling of dataset splits."""
