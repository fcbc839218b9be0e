"""vistrel: chart builders whose `render()` gives plain option dictionaries, drawn with
ECharts (shipped with the package, so charts draw offline) by `vistrel_plot` and saved as
images by `vistrel_save`. Importing it defines names only: nothing is shown, started or written."""
from . import plot, render
from .plot import (Figure, SubPlots, barplot, barstemplot, boxplot, ecdfplot, heatmap, histplot, histplot_counted,
                   kdeplot, kdeplot_layout, kdeplots, lineplot, parallelplot, scatter3Dplot, scatterplot, treeplot)
from .render import vistrel_plot, vistrel_save
from .render.assets import renderer_source
from .render.local_server.utils import add_share_data

__version__ = "0.1.0"

__all__ = ["plot", "render", "Figure", "SubPlots", "barplot", "barstemplot", "boxplot", "ecdfplot", "heatmap",
           "histplot", "histplot_counted", "kdeplot", "kdeplot_layout", "kdeplots", "lineplot", "parallelplot",
           "scatter3Dplot", "scatterplot", "treeplot", "vistrel_plot", "vistrel_save", "add_share_data",
           "renderer_source"]
