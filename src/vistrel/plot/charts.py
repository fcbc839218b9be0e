"""Chart builders: each takes columns of data and returns a chart object."""
import math
import warnings

import numpy as np

from . import config
from .base import Chart, Node, axis_node
from .nodes import plain
from .utils import is_numeric, ordered_unique, text, to_float, to_list


def _num(v):
    v = float(v)
    return v if math.isfinite(v) else None


def _groups(n, label, label_order=None):
    """(series name, row indices) pairs: one unnamed group, one named group, or one per label."""
    if label is None:
        return [(None, np.arange(n))]
    if isinstance(label, (str, bytes)) or np.ndim(label) == 0:
        return [(text(label), np.arange(n))]
    labels = [text(v) for v in to_list(label)]
    if len(labels) != n:
        raise ValueError("label must have one entry per point")
    names = ordered_unique(labels, label_order)
    codes = np.array(labels, dtype=object)
    return [(name, np.flatnonzero(codes == name)) for name in names]


def _check_choice(name, value, allowed):
    if value not in allowed:
        raise ValueError("%s must be one of %s" % (name, ", ".join(map(repr, allowed))))


# ---------------------------------------------------------------- line

def lineplot(x, y, label=None, step=None, symbol=None):
    """One line per distinct label (a single text names the one line); points keep their order."""
    xs = to_list(x)
    ys = to_float(y)
    if len(xs) != len(ys):
        raise ValueError("x and y must have the same length")
    chart = Chart()
    chart.tooltip["trigger"] = "axis"
    if is_numeric(xs):
        xv = [_num(v) for v in to_float(xs)]
    else:
        xv = [text(v) for v in xs]
        chart.xAxis[0] = axis_node("category", ordered_unique(xv))
        chart.xAxis[0]["boundaryGap"] = False
    for name, idx in _groups(len(xs), label):
        s = Node(type="line", name=name, data=[[xv[i], _num(ys[i])] for i in idx],
                 showSymbol=symbol is not None, symbol=symbol or "circle", connectNulls=False)
        if step is not None:
            s["step"] = step
        chart.series.append(s)
    return chart


# ---------------------------------------------------------------- bars

def _bar_heights(y, n):
    """Heights as rows: a list of n heights per bar series (one row unless y holds arrays)."""
    items = list(y) if isinstance(y, (list, tuple)) else None
    if items is not None and items and any(np.ndim(v) > 0 for v in items):
        arrays = [to_float(v) for v in items]
        rows = max((len(a) for a in arrays), default=1)
        return [[a[r] if r < len(a) else np.nan for a in arrays] for r in range(max(rows, 1))]
    return [list(to_float(y))]


def barplot(x, y, label=None, label_order=None, orient="vertical", bar_width=None, multiple="dodge"):
    """Bars by category; with `label`, one series of side-by-side bars per label."""
    _check_choice("orient", orient, ("vertical", "horizontal"))
    _check_choice("multiple", multiple, ("dodge", "stack"))
    xs = [text(v) for v in to_list(x)]
    rows = _bar_heights(y, len(xs))
    if any(len(r) != len(xs) for r in rows):
        raise ValueError("x and y must have the same length")
    categories = ordered_unique(xs)
    if len(rows) > 1:
        groups = [(str(r), rows[r], np.arange(len(xs))) for r in range(len(rows))]
    else:
        groups = [(name, rows[0], idx) for name, idx in _groups(len(xs), label, label_order)]
    chart = Chart()
    for name, heights, idx in groups:
        by_cat = {}
        for i in idx:
            by_cat.setdefault(xs[i], heights[i])
        present = categories if name is None and len(rows) == 1 else categories
        data = [Node(value=_num(by_cat[c]) if c in by_cat else None, name=c, itemStyle=Node())
                for c in present]
        s = Node(type="bar", name=name, data=data, x_value=list(present))
        if bar_width is not None:
            s["barWidth"] = bar_width
        if multiple == "stack":
            s["stack"] = "total"
        chart.series.append(s)
    cat_axis = axis_node("category", categories)
    if orient == "vertical":
        chart.xAxis[0] = cat_axis
    else:
        chart.yAxis[0] = cat_axis
    return chart


def barstemplot(x, y, value=None, stem_value=None):
    """Horizontal bars of `y` by name with `value` shown beside each bar, and a stem to
    `stem_value` at each name; bar series first, then one line series per stem."""
    names = [text(v) for v in to_list(x)]
    ys = to_float(y)
    if len(names) != len(ys):
        raise ValueError("x and y must have the same length")
    values = to_list(value) if value is not None else [None] * len(names)
    chart = Chart()
    data = []
    for name, h, v in zip(names, ys, values):
        item = Node(value=_num(h), name=name, itemStyle=Node())
        if v is not None:
            shown = ("%.4g" % float(v)) if is_numeric([v]) else text(v)
            item["label"] = Node(show=True, position="right", formatter=shown.replace("{", "(").replace("}", ")"))
            item["feature_value"] = plain(v)
        data.append(item)
    chart.series.append(Node(type="bar", name=None, data=data, x_value=list(names), barMaxWidth=30))
    if stem_value is not None:
        stems = to_float(stem_value)
        for k, s in enumerate(stems):
            chart.series.append(Node(type="line", name=None, data=[[0.0, k], [_num(s), k]],
                                     symbol="circle", showSymbol=True, symbolSize=6,
                                     lineStyle=Node(color="#333333", width=1),
                                     itemStyle=Node(color="#333333"), z=3))
    chart.yAxis[0] = axis_node("category", names)
    return chart


# ---------------------------------------------------------------- points

def _sample(n, sampling):
    if not sampling or n <= config.SAMPLING_CAP:
        return np.arange(n)
    rng = np.random.default_rng(0)
    return np.sort(rng.choice(n, config.SAMPLING_CAP, replace=False))


def _scale(values):
    finite = values[np.isfinite(values)]
    lo, hi = (float(finite.min()), float(finite.max())) if finite.size else (0.0, 1.0)
    return Node(show=True, type="continuous", min=lo, max=hi, calculable=False,
                inRange=Node(color=list(config.DEFAULT_SQUENCIAL_PALETTE[2:])),
                orient="vertical", right=0, top="center")


def scatterplot(x, y, label=None, samples_color=None, smoother_order=None, sampling=False,
                allow_large=True):
    """Points; `samples_color` colours them on a continuous scale, `label` groups them,
    `smoother_order` adds a polynomial trend of that order."""
    xs, ys = to_float(x), to_float(y)
    if len(xs) != len(ys):
        raise ValueError("x and y must have the same length")
    idx = _sample(len(xs), sampling)
    chart = Chart()
    colors = to_float(samples_color) if samples_color is not None else None
    groups = _groups(len(xs), label) if colors is None else [(None, np.arange(len(xs)))]
    keep = set(idx.tolist())
    for name, rows in groups:
        rows = [i for i in rows if i in keep]
        if colors is None:
            data = [[_num(xs[i]), _num(ys[i])] for i in rows]
        else:
            data = [[_num(xs[i]), _num(ys[i]), _num(colors[i])] for i in rows]
        s = Node(type="scatter", name=name, data=data, symbolSize=5)
        if allow_large and len(data) > 2000:
            s["large"], s["largeThreshold"] = True, 2000
        chart.series.append(s)
    if colors is not None:
        chart.visualMap = _scale(colors[idx])
        chart.visualMap["dimension"] = 2
        chart.visualMap["seriesIndex"] = 0
    if smoother_order is not None:
        ok = np.isfinite(xs) & np.isfinite(ys)
        order = int(smoother_order)
        if ok.sum() > order and np.ptp(xs[ok]) > 0:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                coef = np.polyfit(xs[ok], ys[ok], order)
            grid = np.linspace(xs[ok].min(), xs[ok].max(), 100)
            fit = np.polyval(coef, grid)
            chart.series.append(Node(type="line", name=None, data=[[_num(a), _num(b)] for a, b in zip(grid, fit)],
                                     showSymbol=False, smooth=True, silent=True,
                                     lineStyle=Node(color="#d62728", width=2), z=4))
    return chart


class Chart3D(Chart):
    """A chart in a 3-D box: `grid` renders as "grid3D"."""

    kind = "3d"

    def __init__(self):
        super().__init__()
        self.zAxis = [axis_node("value")]
        self.grid = Node(boxWidth=100, boxHeight=100, boxDepth=100)

    def set_zaxis(self, axis_name=None, lim=None):
        """Name and range of the z axis."""
        self._set_axis(self.zAxis[0], axis_name, lim, None, None, None, {})
        return self

    def render(self):
        series = self._series()
        opt = self._common(series)
        top = config.GRID_TOP_WITH_TITLE if self.title is not None else config.GRID_TOP_NO_TITLE
        # the box's view fills the area below the top margin (not a whole chart height shifted
        # down), seen from far enough that the box and its axis labels are not cropped
        grid = {"top": top, "height": "%g%%" % (100 - float(top.rstrip("%"))), "viewControl": {"distance": 260}}
        grid.update(self.grid)
        opt["grid3D"] = grid
        for key, axes in (("xAxis3D", self.xAxis), ("yAxis3D", self.yAxis), ("zAxis3D", self.zAxis)):
            axis = dict(axes[0])
            axis.pop("nameGap", None)
            axis.pop("nameLocation", None)
            opt[key] = axis
        opt["series"] = series
        return plain(opt)


def _axis_column(values):
    """A column as 3-D axis coordinates, and the axis that shows it."""
    items = to_list(values)
    if is_numeric(items):
        return [_num(v) for v in to_float(items)], axis_node("value")
    labels = [text(v) for v in items]
    cats = sorted(set(labels))
    pos = {c: i for i, c in enumerate(cats)}
    return [pos[t] for t in labels], axis_node("category", cats)


def scatter3Dplot(x, y, z, label=None, samples_color=None, sampling=False):
    """Points in a 3-D box; `samples_color` colours them, `label` groups them with a legend."""
    cols = [_axis_column(v) for v in (x, y, z)]
    n = len(cols[0][0])
    if any(len(c[0]) != n for c in cols):
        raise ValueError("x, y and z must have the same length")
    chart = Chart3D()
    chart.xAxis[0], chart.yAxis[0], chart.zAxis[0] = (c[1] for c in cols)
    idx = set(_sample(n, sampling).tolist())
    colors = to_float(samples_color) if samples_color is not None else None
    groups = _groups(n, label) if colors is None else [(None, np.arange(n))]
    for name, rows in groups:
        rows = [i for i in rows if i in idx]
        data = [[cols[0][0][i], cols[1][0][i], cols[2][0][i]] + ([_num(colors[i])] if colors is not None else [])
                for i in rows]
        chart.series.append(Node(type="scatter3D", name=name, data=data, symbolSize=4))
    if colors is not None:
        chart.visualMap = _scale(colors[sorted(idx)])
        chart.visualMap["dimension"] = 3
    return chart


# ---------------------------------------------------------------- matrices

def _centres(lo, hi, n):
    step = (float(hi) - float(lo)) / n if n else 0.0
    return [float(lo) + (k + 0.5) * step for k in range(n)]


def _tick(v, span):
    digits = max(0, min(6, 2 - int(math.floor(math.log10(span)))) if span > 0 else 0)
    return ("%." + str(digits) + "f") % v


def heatmap(data, extent=None, row_names=None, col_names=None):
    """Matrix cells: row i along the x axis, column j along the y axis (column 0 at the bottom;
    with `extent` = [x0, x1, y0, y1], cells sit at their coordinates and column 0 at the top)."""
    rows = [to_float(r) for r in (data.to_numpy() if hasattr(data, "to_numpy") else data)] \
        if data is not None else []
    n_rows = len(rows)
    n_cols = max((len(r) for r in rows), default=0)
    chart = Chart()
    values = []
    if extent is None:
        xcats = [text(v) for v in to_list(row_names)] if row_names is not None else [str(i) for i in range(n_rows)]
        ycats = [text(v) for v in to_list(col_names)] if col_names is not None else [str(j) for j in range(n_cols)]
        ypos = list(range(n_cols))
    else:
        x0, x1, y0, y1 = [float(v) for v in list(extent)[:4]]
        xs = _centres(x0, x1, n_rows)
        ys = _centres(y0, y1, n_cols)
        xcats = [_tick(v, abs(x1 - x0)) for v in xs]
        # column 0 belongs at the top, next to y1
        ycats = [_tick(v, abs(y1 - y0)) for v in ys]
        if y1 >= y0:
            ycats = ycats
        ypos = list(range(n_cols))[::-1]
    data_out = []
    for i, r in enumerate(rows):
        for j in range(n_cols):
            v = r[j] if j < len(r) else np.nan
            values.append(v)
            data_out.append([i, ypos[j], _num(v)])
    chart.xAxis[0] = axis_node("category", xcats)
    chart.yAxis[0] = axis_node("category", ycats)
    for ax in (chart.xAxis[0], chart.yAxis[0]):
        ax["splitArea"] = Node(show=False)
    chart.series.append(Node(type="heatmap", name=None, data=data_out))
    chart.visualMap = _scale(np.array(values, dtype=float))
    chart.visualMap["inRange"]["color"] = list(config.DEFAULT_SQUENCIAL_PALETTE)
    return chart


# ---------------------------------------------------------------- distributions

_KDE_POINTS = 200


def _density(points, grid, bandwidth):
    out = np.zeros_like(grid)
    for start in range(0, len(points), 4096):
        chunk = points[start:start + 4096]
        out += np.exp(-0.5 * ((grid[:, None] - chunk[None, :]) / bandwidth) ** 2).sum(axis=1)
    return out / (len(points) * bandwidth * math.sqrt(2 * math.pi))


def _bandwidth(points, span):
    std = float(np.std(points)) if len(points) > 1 else 0.0
    h = 1.06 * std * len(points) ** (-0.2)
    if h <= 0:
        # a constant group draws a narrow spike
        h = max(span, abs(float(points[0])), 1.0) / 100.0
    return h


def kdeplot(x, label=None, label_order=None, common_norm=True, fill_area=False):
    """Gaussian density curves, one per label; `common_norm` scales them by group share."""
    xs = to_float(x)
    groups = _groups(len(xs), label, label_order)
    chart = Chart()
    chart.tooltip["trigger"] = "axis"
    finite = xs[np.isfinite(xs)]
    if finite.size:
        span = float(finite.max() - finite.min())
        bws = {name: _bandwidth(xs[idx][np.isfinite(xs[idx])], span)
               for name, idx in groups if np.isfinite(xs[idx]).any()}
        pad = 3 * max(bws.values())
        grid = np.linspace(finite.min() - pad, finite.max() + pad, _KDE_POINTS)
    for name, idx in groups:
        pts = xs[idx]
        pts = pts[np.isfinite(pts)]
        data = []
        if pts.size:
            dens = _density(pts, grid, bws[name])
            if common_norm:
                dens *= pts.size / finite.size
            data = [[_num(a), _num(b)] for a, b in zip(grid, dens)]
        s = Node(type="line", name=name, data=data, showSymbol=False, smooth=True)
        if fill_area:
            s["areaStyle"] = Node(opacity=0.3)
        chart.series.append(s)
    return chart


def histplot(x, bins=None):
    """Counts of `x` in bins (numpy's automatic binning by default) on a value axis."""
    xs = to_float(x)
    xs = xs[np.isfinite(xs)]
    chart = Chart()
    data = []
    if xs.size:
        edges = np.histogram_bin_edges(xs, bins=bins if bins is not None else "auto")
        if bins is None and len(edges) > 101:
            edges = np.histogram_bin_edges(xs, bins=50)
        counts, edges = np.histogram(xs, bins=edges)
        data = [[_num((a + b) / 2), int(c)] for a, b, c in zip(edges[:-1], edges[1:], counts)]
    chart.series.append(Node(type="bar", name=None, data=data, barWidth="99%", barCategoryGap="0%"))
    chart.yAxis[0]["name"] = "Counts"
    return chart


def boxplot(x, y, orient="vertical", outliers=False):
    """One box per distinct x (sorted by text); "horizontal" puts the values along x."""
    _check_choice("orient", orient, ("vertical", "horizontal"))
    xs = [text(v) for v in to_list(x)]
    ys = to_float(y)
    if len(xs) != len(ys):
        raise ValueError("x and y must have the same length")
    cats = sorted(set(xs))
    codes = np.array(xs, dtype=object)
    boxes, points = [], []
    for k, c in enumerate(cats):
        v = ys[codes == c]
        v = v[np.isfinite(v)]
        if not v.size:
            boxes.append([])
            continue
        q1, med, q3 = np.percentile(v, [25, 50, 75])
        iqr = q3 - q1
        inside = v[(v >= q1 - 1.5 * iqr) & (v <= q3 + 1.5 * iqr)]
        boxes.append([_num(inside.min()), _num(q1), _num(med), _num(q3), _num(inside.max())])
        if outliers:
            for o in v[(v < q1 - 1.5 * iqr) | (v > q3 + 1.5 * iqr)]:
                points.append([k, _num(o)] if orient == "vertical" else [_num(o), k])
    chart = Chart()
    chart.series.append(Node(type="boxplot", name=None, data=boxes))
    if outliers:
        chart.series.append(Node(type="scatter", name=None, data=points, symbolSize=5))
    cat_axis = axis_node("category", cats)
    if orient == "vertical":
        chart.xAxis[0] = cat_axis
    else:
        chart.yAxis[0] = cat_axis
    return chart


# ---------------------------------------------------------------- trees and parallel axes

class TreeChart(Chart):
    kind = "tree"

    def render(self):
        series = self._series()
        opt = self._common(series)
        opt["grid"] = self._grid()
        opt["series"] = series
        return plain(opt)


def treeplot(tree_diagram):
    """A tree from records {"name", "id", "children", "lineStyle"}, drawn top down."""
    roots = plain(list(tree_diagram or []))
    root = roots[0] if len(roots) == 1 else {"name": "", "children": roots}
    chart = TreeChart()
    chart.series.append(Node(type="tree", name=None, data=[root], orient="TB", expandAndCollapse=False,
                             initialTreeDepth=-1, symbolSize=8,
                             # node names hold several lines (the node's statistics): an explicit
                             # line height keeps them from being drawn over one another
                             label=Node(position="top", fontSize=10, lineHeight=13),
                             leaves=Node(label=Node(position="bottom", fontSize=10, lineHeight=13))))
    return chart


class ParallelChart(Chart):
    kind = "parallel"

    def __init__(self):
        super().__init__()
        self.parallelAxis = []

    def render(self):
        series = self._series()
        opt = self._common(series)
        opt["grid"] = self._grid()
        opt["parallel"] = {"left": "5%", "right": "12%", "top": 60 if self.title is not None else 30, "bottom": 40}
        opt["parallelAxis"] = self.parallelAxis
        opt["series"] = series
        return plain(opt)


def parallelplot(data, names, color=None):
    """Parallel coordinates: `data` rows, one axis per entry of `names`; `color` is an
    optional numeric column that colours the lines."""
    rows = [to_list(r) for r in (data.to_numpy() if hasattr(data, "to_numpy") else data)]
    names = [text(v) for v in to_list(names)]
    chart = ParallelChart()
    cols = list(zip(*rows)) if rows else [[] for _ in names]
    converted = []
    for d, (name, col) in enumerate(zip(names, cols)):
        if is_numeric(col):
            chart.parallelAxis.append(Node(dim=d, name=name, min=None, max=None, type="value"))
            converted.append([_num(v) for v in to_float(col)])
        else:
            cats = ordered_unique(col)
            chart.parallelAxis.append(Node(dim=d, name=name, min=None, max=None, type="category", data=cats))
            converted.append([text(v) for v in col])
    data_out = [list(r) for r in zip(*converted)] if converted else []
    series = Node(type="parallel", name=None, data=data_out, lineStyle=Node(width=1, opacity=0.5))
    chart.series.append(series)
    if color is not None:
        c = to_float(color)
        for row, v in zip(data_out, c):
            row.append(_num(v))
        chart.visualMap = _scale(c)
        chart.visualMap["dimension"] = len(names)
    return chart
