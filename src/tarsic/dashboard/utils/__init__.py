"""Helpers of the dashboard."""
from tarsic.dashboard.utils.weakness_slicing import WeaknessSlicing
from tarsic.dashboard.utils.drift_gauge import DriftGauge
from tarsic.dashboard.utils.explainability import Explainability

__all__ = ["WeaknessSlicing", "DriftGauge", "Explainability"]
