"""Helpers of the dashboard."""
