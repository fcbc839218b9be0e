"""Chart builders, chart objects, palettes and layout helpers."""
from . import config, utils
from .base import Chart
from .charts import (Chart3D, ParallelChart, TreeChart, barplot, barstemplot, boxplot, ecdfplot, heatmap, histplot,
                     histplot_counted, kdeplot, kdeplot_layout, kdeplots, lineplot, parallelplot, scatter3Dplot,
                     scatterplot, treeplot)
from .figure import Figure, SubPlots

__all__ = ["config", "utils", "Chart", "Chart3D", "TreeChart", "ParallelChart", "Figure", "SubPlots", "barplot",
           "barstemplot", "boxplot", "ecdfplot", "heatmap", "histplot", "histplot_counted", "kdeplot",
           "kdeplot_layout", "kdeplots", "lineplot", "parallelplot", "scatter3Dplot", "scatterplot", "treeplot"]
