"""The dashboard panels the experiment opens (the registry panel is imported from its own module)."""
from tarsic.dashboard.panels.tuning_panel import TuningPanel
from tarsic.dashboard.panels.equity_panel import EquityPanel
from tarsic.dashboard.panels.lineup_panel import LineupPanel
from tarsic.dashboard.panels.ranking_panel import ModelRankingPanel
from tarsic.dashboard.panels.check_panel import ModelCheckPanel
from tarsic.dashboard.panels.contrast_panel import ModelContrastPanel
from tarsic.dashboard.panels.insight_panel import InsightPanel
from tarsic.dashboard.panels.weak_spot_panel import WeakSpotPanel
from tarsic.dashboard.panels.overview_panel import OverviewPanel
from tarsic.dashboard.panels.prep_panel import PrepPanel
from tarsic.dashboard.panels.multivar_panel import MultivarPanel
from tarsic.dashboard.panels.pair_view_panel import PairViewPanel
from tarsic.dashboard.panels.cloud_panel import CloudPanel

__all__ = ["TuningPanel", "EquityPanel", "LineupPanel", "ModelRankingPanel", "ModelCheckPanel", "ModelContrastPanel", "InsightPanel", "WeakSpotPanel", "OverviewPanel", "PrepPanel", "MultivarPanel", "PairViewPanel", "CloudPanel"]
