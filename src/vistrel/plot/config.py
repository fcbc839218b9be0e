"""Colour palettes and layout defaults of the chart builders."""

# light to dark; callers build new lists from it (palette + [extra]), never mutate it
DEFAULT_SQUENCIAL_PALETTE = [
    "#f7fbff", "#deebf7", "#c6dbef", "#9ecae1", "#6baed6",
    "#4292c6", "#2171b5", "#08519c", "#08306b",
]

DEFAULT_DIVERGING_PALETTE = [
    "#2166ac", "#4393c3", "#92c5de", "#d1e5f0", "#f7f7f7",
    "#fddbc7", "#f4a582", "#d6604d", "#b2182b",
]

DEFAULT_CATEGORICAL_PALETTE = [
    "#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd",
    "#8c564b", "#e377c2", "#7f7f7f", "#bcbd22", "#17becf",
]

# rendered figure size in pixels when no caller sets one
DEFAULT_FIGSIZE = {"width": 600, "height": 400}

GRID_TOP_WITH_TITLE = "15%"
GRID_TOP_NO_TITLE = "10%"

# most points a sampled scatter keeps
SAMPLING_CAP = 5000

# distribution charts of more points than these draw a summary (see each builder)
ECDF_POINTS = 5000        # an ECDF curve above it is drawn at ECDF_LEVELS quantiles
ECDF_LEVELS = 2001
SCATTER_POINTS = 50_000   # a scatter above it keeps a seeded sample of SAMPLING_CAP points
OUTLIER_POINTS = 5000     # box outliers above it: a seeded sample of this many
