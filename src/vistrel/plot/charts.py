"""Chart builders: each takes columns of data and returns a chart object."""
import math
import warnings

import numpy as np

from . import config
from .base import Chart, Node, axis_node, new_chart_id
from .nodes import Rows, plain
from .utils import is_numeric, label_codes, text, to_array, to_float, to_list


def _split(codes, k):
    """Row indices of each code 0..k-1, each in row order; where the codes run in blocks
    (pooled samples), slices of the rows."""
    if k and len(codes) and bool((codes[1:] >= codes[:-1]).all()):
        bounds = np.arange(k + 1)
        if codes.dtype.kind == "i" and k < np.iinfo(codes.dtype).max:
            bounds = bounds.astype(codes.dtype)  # no widened copy of narrow codes
        ends = np.searchsorted(codes, bounds, side="left").tolist()
        return [np.s_[ends[c]:ends[c + 1]] for c in range(k)]
    if k <= 8:
        return [np.flatnonzero(codes == c) for c in range(k)]
    order = np.argsort(codes, kind="stable")
    return np.split(order, np.cumsum(np.bincount(codes, minlength=k))[:-1])


def _groups(n, label, label_order=None):
    """(series name, row indices) pairs: one unnamed group, one named group, or one per label."""
    if label is None:
        return [(None, np.arange(n))]
    if isinstance(label, (str, bytes)) or np.ndim(label) == 0:
        return [(text(label), np.arange(n))]
    codes, names = label_codes(label, label_order)
    if len(codes) != n:
        raise ValueError("label must have one entry per point")
    return [(name, _rows(idx, n)) for name, idx in zip(names, _split(codes, len(names)))]


def _rows(idx, n):
    return np.arange(n)[idx] if isinstance(idx, slice) else idx


def _blocks(n, label, label_order=None):
    """As `_groups`, with slices for groups whose rows form one block."""
    if label is None or isinstance(label, (str, bytes)) or np.ndim(label) == 0:
        return [(name, np.s_[0:n]) for name, _ in _groups(n, label, label_order)]
    codes, names = label_codes(label, label_order)
    if len(codes) != n:
        raise ValueError("label must have one entry per point")
    return list(zip(names, _split(codes, len(names))))


def _texts(values):
    """Label texts of a column, as an object array of str, and its distinct texts in
    first-appearance order."""
    codes, names = label_codes(values)
    return np.array(names, dtype=object)[codes] if names else np.empty(0, dtype=object), names


def _check_choice(name, value, allowed):
    if value not in allowed:
        raise ValueError("%s must be one of %s" % (name, ", ".join(map(repr, allowed))))


# ---------------------------------------------------------------- line

def lineplot(x, y, label=None, step=None, symbol=None):
    """One line per distinct label (a single text names the one line); points keep their order."""
    xs = to_array(x)
    ys = to_float(y)
    if len(xs) != len(ys):
        raise ValueError("x and y must have the same length")
    chart = Chart()
    chart.tooltip["trigger"] = "axis"
    if is_numeric(xs):
        xv = to_float(xs)
    else:
        xv, cats = _texts(xs)
        chart.xAxis[0] = axis_node("category", cats)
        chart.xAxis[0]["boundaryGap"] = False
    for name, idx in _groups(len(xs), label):
        s = Node(type="line", name=name, data=Rows(xv[idx], ys[idx]),
                 showSymbol=symbol is not None, symbol=symbol or "circle", connectNulls=False)
        if step is not None:
            s["step"] = step
        chart.series.append(s)
    return chart


def _curves(x, y, label):
    """(name, x, y) of each curve: one curve, or lists of arrays, one curve each."""
    several = isinstance(x, (list, tuple)) and len(x) > 0 and np.ndim(x[0]) > 0
    xs, ys = (list(x), list(y)) if several else ([x], [y])
    if len(xs) != len(ys):
        raise ValueError("x and y must hold the same number of curves")
    if label is None or isinstance(label, (str, bytes)) or np.ndim(label) == 0:
        names = [None if label is None else text(label)] * len(xs)
    else:
        names = [text(v) for v in to_list(label)]
        if len(names) != len(xs):
            raise ValueError("label must name each curve")
    return [(name, to_float(a), to_float(b)) for name, a, b in zip(names, xs, ys)]


def _ecdf_points(y, full_points):
    """Indices of the curve points drawn: all up to config.ECDF_POINTS; above, at each of
    config.ECDF_LEVELS evenly spaced shares from 0 to 1 the first point whose share reaches
    it (the sample's inverted-cdf quantile there), and the last point."""
    n = len(y)
    if full_points or n <= config.ECDF_POINTS:
        return np.s_[:]
    levels = np.linspace(0.0, 1.0, config.ECDF_LEVELS)
    # a share equal to a level up to rounding (count / n against k / levels) reaches it
    idx = np.minimum(np.searchsorted(y, levels - 1e-12, side="left"), n - 1)
    return np.unique(np.append(idx, n - 1))


def ecdfplot(x, y, label=None, full_points=False):
    """Empirical distribution functions as step lines. `x` holds a curve's sorted values and
    `y` their cumulative shares (one curve), or both are lists of arrays, one curve each;
    `label` names the curve (a text) or each curve (a list). A curve of more than
    config.ECDF_POINTS (5000) points is drawn at config.ECDF_LEVELS (2001) quantiles (see
    `_ecdf_points`), below that every point is drawn; `full_points` draws every point."""
    chart = Chart()
    chart.tooltip["trigger"] = "axis"
    for name, xv, yv in _curves(x, y, label):
        if len(xv) != len(yv):
            raise ValueError("x and y must have the same length")
        keep = _ecdf_points(yv, full_points)
        chart.series.append(Node(type="line", name=name, data=Rows(xv[keep], yv[keep]), showSymbol=False,
                                 symbol="circle", connectNulls=False, step="end"))
    return chart


# ---------------------------------------------------------------- bars

def _bar_heights(y, n):
    """Heights as rows: a list of n heights per bar series (one row unless y holds arrays)."""
    items = list(y) if isinstance(y, (list, tuple)) else None
    if items is not None and items and any(np.ndim(v) > 0 for v in items):
        arrays = [to_float(v) for v in items]
        rows = max(max((len(a) for a in arrays), default=1), 1)
        out = np.full((rows, len(arrays)), np.nan)
        for k, a in enumerate(arrays):  # one column per bar
            out[:len(a), k] = a
        return list(out)
    return [to_float(y)]


def barplot(x, y, label=None, label_order=None, orient="vertical", bar_width=None, multiple="dodge"):
    """Bars by category; with `label`, one series of side-by-side bars per label."""
    _check_choice("orient", orient, ("vertical", "horizontal"))
    _check_choice("multiple", multiple, ("dodge", "stack"))
    codes, categories = label_codes(x)
    rows = _bar_heights(y, len(codes))
    if any(len(r) != len(codes) for r in rows):
        raise ValueError("x and y must have the same length")
    if len(rows) > 1:
        groups = [(str(r), rows[r], np.arange(len(codes))) for r in range(len(rows))]
    else:
        groups = [(name, rows[0], idx) for name, idx in _groups(len(codes), label, label_order)]
    chart = Chart()
    for name, heights, idx in groups:
        # the first height of each category within the group; None where it has none
        value = np.full(len(categories), np.nan)
        found = np.zeros(len(categories), dtype=bool)
        present, first = np.unique(codes[idx], return_index=True)
        value[present] = heights[idx[first]]
        found[present] = True
        shown = plain(value)
        data = [Node(value=v if f else None, name=c, itemStyle=Node())
                for c, v, f in zip(categories, shown, found.tolist())]
        s = Node(type="bar", name=name, data=data, x_value=list(categories))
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
    names = _texts(x)[0].tolist()
    ys = to_float(y)
    if len(names) != len(ys):
        raise ValueError("x and y must have the same length")
    values = to_list(value) if value is not None else [None] * len(names)
    chart = Chart()
    data = []
    for name, h, v in zip(names, plain(ys), values):
        item = Node(value=h, name=name, itemStyle=Node())
        if v is not None:
            shown = ("%.4g" % float(v)) if is_numeric([v]) else text(v)
            item["label"] = Node(show=True, position="right", formatter=shown.replace("{", "(").replace("}", ")"))
            item["feature_value"] = plain(v)
        data.append(item)
    chart.series.append(Node(type="bar", name=None, data=data, x_value=list(names), barMaxWidth=30))
    if stem_value is not None:
        stems = to_float(stem_value)
        for k, s in enumerate(plain(stems)):
            chart.series.append(Node(type="line", name=None, data=[[0.0, k], [s, k]],
                                     symbol="circle", showSymbol=True, symbolSize=6,
                                     lineStyle=Node(color="#333333", width=1),
                                     itemStyle=Node(color="#333333"), z=3))
    chart.yAxis[0] = axis_node("category", names)
    return chart


# ---------------------------------------------------------------- points

def _sample(n, sampling, cap=None):
    """Row indices drawn: all, or (when sampling and above `cap`) a seeded sample of
    config.SAMPLING_CAP rows in row order."""
    if not sampling or n <= (config.SAMPLING_CAP if cap is None else cap):
        return np.arange(n)
    rng = np.random.default_rng(0)
    return np.sort(rng.choice(n, min(n, config.SAMPLING_CAP), replace=False))


def _scale(values):
    finite = values[np.isfinite(values)]
    lo, hi = (float(finite.min()), float(finite.max())) if finite.size else (0.0, 1.0)
    return Node(show=True, type="continuous", min=lo, max=hi, calculable=False,
                inRange=Node(color=list(config.DEFAULT_SQUENCIAL_PALETTE[2:])),
                orient="vertical", right=0, top="center")


def scatterplot(x, y, label=None, samples_color=None, smoother_order=None, sampling=False,
                allow_large=True, full_points=False):
    """Points; `samples_color` colours them on a continuous scale, `label` groups them,
    `smoother_order` adds a polynomial trend of that order (fitted to every point).
    `sampling` draws a seeded sample of config.SAMPLING_CAP (5000) points of more; without
    it, more than config.SCATTER_POINTS (50,000) points are drawn as that sample too, fewer
    all of them. `full_points` draws every point."""
    xs, ys = to_float(x), to_float(y)
    if len(xs) != len(ys):
        raise ValueError("x and y must have the same length")
    idx = _sample(len(xs), not full_points, None if sampling else config.SCATTER_POINTS)
    chart = Chart()
    colors = to_float(samples_color) if samples_color is not None else None
    groups = _groups(len(xs), label) if colors is None else [(None, np.arange(len(xs)))]
    keep = np.zeros(len(xs), dtype=bool)
    keep[idx] = True
    for name, rows in groups:
        rows = rows[keep[rows]]
        if colors is None:
            data = Rows(xs[rows], ys[rows])
        else:
            data = Rows(xs[rows], ys[rows], colors[rows])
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
            chart.series.append(Node(type="line", name=None, data=Rows(grid, fit),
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
    items = to_array(values)
    if is_numeric(items):
        return to_float(items), axis_node("value")
    codes, names = label_codes(items)
    cats = sorted(names)
    pos = np.argsort(np.argsort(np.array(names, dtype=object), kind="stable")) if names else np.zeros(0, int)
    return pos.astype(np.int64)[codes], axis_node("category", cats)


def scatter3Dplot(x, y, z, label=None, samples_color=None, sampling=False):
    """Points in a 3-D box; `samples_color` colours them, `label` groups them with a legend."""
    cols = [_axis_column(v) for v in (x, y, z)]
    n = len(cols[0][0])
    if any(len(c[0]) != n for c in cols):
        raise ValueError("x, y and z must have the same length")
    chart = Chart3D()
    chart.xAxis[0], chart.yAxis[0], chart.zAxis[0] = (c[1] for c in cols)
    idx = _sample(n, sampling)
    keep = np.zeros(n, dtype=bool)
    keep[idx] = True
    colors = to_float(samples_color) if samples_color is not None else None
    groups = _groups(n, label) if colors is None else [(None, np.arange(n))]
    for name, rows in groups:
        rows = rows[keep[rows]]
        coords = [c[0][rows] for c in cols] + ([colors[rows]] if colors is not None else [])
        chart.series.append(Node(type="scatter3D", name=name, data=Rows(*coords), symbolSize=4))
    if colors is not None:
        chart.visualMap = _scale(colors[idx])
        chart.visualMap["dimension"] = 3
    return chart


# ---------------------------------------------------------------- matrices

def _centres(lo, hi, n):
    step = (float(hi) - float(lo)) / n if n else 0.0
    return [float(lo) + (k + 0.5) * step for k in range(n)]


def _tick(v, span):
    digits = max(0, min(6, 2 - int(math.floor(math.log10(span)))) if span > 0 else 0)
    return ("%." + str(digits) + "f") % v


def _matrix(data):
    """A 2-D float array of matrix rows; shorter rows are padded with NaN."""
    if data is None:
        return np.zeros((0, 0))
    if hasattr(data, "to_numpy"):
        data = data.to_numpy()
    if isinstance(data, np.ndarray) and data.ndim == 2:
        return to_float(data).reshape(data.shape)
    rows = [to_float(r) for r in data]  # one conversion per row
    out = np.full((len(rows), max((len(r) for r in rows), default=0)), np.nan)
    for i, r in enumerate(rows):
        out[i, :len(r)] = r
    return out


def heatmap(data, extent=None, row_names=None, col_names=None):
    """Matrix cells: row i along the x axis, column j along the y axis (column 0 at the bottom;
    with `extent` = [x0, x1, y0, y1], cells sit at their coordinates and column 0 at the top)."""
    matrix = _matrix(data)
    n_rows, n_cols = matrix.shape
    chart = Chart()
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
    ii, jj = np.divmod(np.arange(n_rows * n_cols, dtype=np.int64), max(n_cols, 1))
    values = matrix.reshape(-1)
    data_out = Rows(ii, np.asarray(ypos, dtype=np.int64)[jj] if n_cols else jj, values)
    chart.xAxis[0] = axis_node("category", xcats)
    chart.yAxis[0] = axis_node("category", ycats)
    for ax in (chart.xAxis[0], chart.yAxis[0]):
        ax["splitArea"] = Node(show=False)
    chart.series.append(Node(type="heatmap", name=None, data=data_out))
    chart.visualMap = _scale(values)
    chart.visualMap["inRange"]["color"] = list(config.DEFAULT_SQUENCIAL_PALETTE)
    return chart


# ---------------------------------------------------------------- distributions

_KDE_POINTS = 200


def _exact_density(points, grid, bandwidth):
    """The Gaussian kernel sum at each grid point, point by point (points x grid work)."""
    out = np.zeros_like(grid)
    for start in range(0, len(points), 4096):
        chunk = points[start:start + 4096]
        out += np.exp(-0.5 * ((grid[:, None] - chunk[None, :]) / bandwidth) ** 2).sum(axis=1)
    return out / (len(points) * bandwidth * math.sqrt(2 * math.pi))


# fine grid steps per bandwidth: the binned curve then stays within 1e-4 of its peak
_STEPS_PER_BANDWIDTH = 64
_FINE_GRID_CAP = 1 << 21


# The routines of the density charts' work over their points: numpy's below, or ones a
# host package hands over through `set_density_kernels` (the same results, to the last bit).
_linear_binning = None


def _numpy_summary(points):
    """(min, max, std) of the points; min and max NaN when a point is not finite (the std
    then means nothing)."""
    lo, hi = points.min(), points.max()
    if not (np.isfinite(lo) and np.isfinite(hi)):
        return math.nan, math.nan, math.nan
    return lo, hi, np.std(points)


_summary = _numpy_summary

# points per chunk of the binning (at least _CHUNK_FLOOR, at most so many chunks that
# their bin sums hold _CHUNK_CELLS numbers): fixed by the points and the grid alone
_CHUNK_FLOOR = 1 << 16
_CHUNK_CELLS = 1 << 23


_linear_binning_many = None
_summary_many = None
_curves_many = None


def set_density_kernels(linear_bins=None, summary=None, linear_bins_many=None, summary_many=None,
                        curves_many=None):
    """Use `linear_bins(points, lo, step, size, chunk)` to bin density points,
    `summary(points)` for their (min, max, std), `linear_bins_many(jobs)` to bin a list
    of (points, lo, step, size, chunk) at once and `summary_many(list of points)` for the
    summaries of several (None: numpy's routines, one after another). Each must return
    exactly what `_numpy_linear_bins` and `_numpy_summary` return for the same points.
    `curves_many(charts, points, steps_per_bandwidth, fine_grid_cap, chunk_floor,
    chunk_cells)` draws the curves of several charts at once, each chart a list of its
    groups' points: per chart (grid, a curve or None per group) as `kdeplots` computes
    them here, or None for a chart it leaves to these routines."""
    global _linear_binning, _summary, _linear_binning_many, _summary_many, _curves_many
    _linear_binning = linear_bins
    _summary = _numpy_summary if summary is None else summary
    _linear_binning_many = linear_bins_many
    _summary_many = summary_many
    _curves_many = curves_many


def _numpy_linear_bins(points, lo, step, size, chunk, clip=True):
    """Linear binning onto lo + k * step, k < size: each point's unit weight split between
    its two grid neighbours by distance; the right-hand shares summed in point order within
    chunks of `chunk` points, the chunks' sums added in chunk order."""
    pos = np.subtract(points, lo)
    pos /= step
    left = pos.astype(np.intp)  # truncation (floor inside the grid)
    if clip:
        np.clip(left, 0, size - 2, out=left)
    pos -= left  # the share of each point that goes to its right neighbour
    right = np.zeros(size)
    for start in range(0, len(pos), chunk):
        right += np.bincount(left[start:start + chunk], weights=pos[start:start + chunk], minlength=size)
    counts = np.bincount(left, minlength=size) - right
    counts[1:] += right[:-1]
    return counts


def _chunk(points, size):
    return max(_CHUNK_FLOOR, -(-len(points) // max(1, _CHUNK_CELLS // size)))


def _linear_bins(points, lo, step, size, clip=True):
    chunk = _chunk(points, size)
    if _linear_binning is not None:
        return _linear_binning(points, lo, step, size, chunk)
    return _numpy_linear_bins(points, lo, step, size, chunk, clip)


def _density_plan(points, grid, bandwidth, extent=None):
    """How `_density` draws the curve: None for the exact sum, else the fine grid
    (lo, step, size, per_step) and whether points may fall outside it."""
    n_out = len(grid)
    lo, hi = float(grid[0]), float(grid[-1])
    if n_out < 2 or not hi > lo:
        return None
    per_step = max(int(math.ceil(_STEPS_PER_BANDWIDTH * (hi - lo) / (n_out - 1) / bandwidth)), 1)
    size = (n_out - 1) * per_step + 1
    if size > _FINE_GRID_CAP or len(points) * n_out <= size:
        # few points, or a bandwidth tiny against the range: the direct sum is then cheaper
        return None
    step = (hi - lo) / (size - 1)
    first, last = (-1.0, -1.0) if extent is None else ((float(v) - lo) / step for v in extent)
    return lo, step, size, per_step, not (0 <= first and last < size - 1)


def _densities(jobs):
    """`_density(points, grid, bandwidth, extent)` of each job, the binnings of all of
    them done together where the host package's kernel allows."""
    plans = [_density_plan(*job) for job in jobs]
    binned = [k for k, plan in enumerate(plans) if plan is not None]
    counts = {}
    if len(binned) > 1 and _linear_binning_many is not None:
        work = [(jobs[k][0], plans[k][0], plans[k][1], plans[k][2], _chunk(jobs[k][0], plans[k][2]))
                for k in binned]
        counts = dict(zip(binned, _linear_binning_many(work)))
    out = []
    for k, ((points, grid, bandwidth, _), plan) in enumerate(zip(jobs, plans)):
        if plan is None:
            out.append(_exact_density(points, grid, bandwidth))
            continue
        lo, step, size, per_step, clip = plan
        got = counts[k] if k in counts else _linear_bins(points, lo, step, size, clip=clip)
        out.append(_kernel_sums(got, len(points), len(grid), bandwidth, step, size, per_step))
    return out


def _density(points, grid, bandwidth, extent=None):
    """The same curve on a binned grid: the points are binned linearly onto a fine regular
    grid through the drawn grid points, then the kernel is summed over the bins around each
    drawn point; linear in the points plus the fine grid. `extent`: the points' (min, max)
    when the caller knows it."""
    return _densities([(points, grid, bandwidth, extent)])[0]


def _kernel_sums(counts, n_points, n_out, bandwidth, step, size, per_step):
    # the kernel over the fine bins within 8 bandwidths of each drawn point
    reach = min(size - 1, int(math.ceil(8.0 * bandwidth / step)))
    offsets = np.arange(-reach, reach + 1) * (step / bandwidth)
    kernel = np.exp(-0.5 * offsets * offsets)
    padded = np.zeros(size + 2 * reach)
    padded[reach:reach + size] = counts
    # row i: the 2 * reach + 1 bins centred on drawn point i, a view of `padded`
    windows = np.ndarray((n_out, 2 * reach + 1), buffer=padded, strides=(per_step * padded.itemsize, padded.itemsize))
    # each row summed pairwise (numpy's order along a contiguous row), as the host's kernel does
    out = np.multiply(windows, kernel).sum(axis=1)
    return out / (n_points * bandwidth * math.sqrt(2 * math.pi))


def _bandwidth(points, span, std=None):
    if len(points) <= 1:
        std = 0.0
    elif std is None:
        std = np.std(points)
    std = float(std)
    h = 1.06 * std * len(points) ** (-0.2)
    if h <= 0:
        # a constant group draws a narrow spike
        h = max(span, abs(float(points[0])), 1.0) / 100.0
    return h


def kdeplot(x, label=None, label_order=None, common_norm=True, fill_area=False, discrete=False):
    """Gaussian density curves, one per label; `common_norm` scales them by group share.
    Each curve is drawn at 200 points of a shared grid whatever the number of values: above
    a few thousand values (when their count times 200 exceeds the fine grid) the density is
    summed over the values binned linearly onto a fine grid, below it value by value.
    `discrete`: values that are all whole numbers spanning at most 31 values (a month, a
    weekday, a count) are drawn as bars of each value's share instead, since a smooth curve
    would show mass between and beyond them."""
    return kdeplots([dict(x=x, label=label, label_order=label_order, common_norm=common_norm,
                          fill_area=fill_area, discrete=discrete)])[0]


def kdeplot_layout():
    """What a caller needs to lay out the density charts of two groups itself, the same option
    tree key for key as `kdeplot(x, label, label_order, common_norm=False, fill_area=True)`
    with the caller's legend, tooltip, axis and title setters: its curves drawn from the
    same kernels with these settings, then the tree written around them. A mapping of
    "points" (drawn points per curve), "steps_per_bandwidth", "fine_grid_cap",
    "chunk_floor" and "chunk_cells" (the curves' settings, as `curves_many` of
    `set_density_kernels` takes them), "chart_id" (gives each chart its id), "text"
    (a label's text), "figsize" (the rendered size), read when called.

    A chart module that holds this function as an attribute of its own offers the layout;
    one that only forwards attributes (through `__getattr__`) does not, and its caller draws
    through `kdeplot` and the chart's setters."""
    return {"points": _KDE_POINTS, "steps_per_bandwidth": _STEPS_PER_BANDWIDTH, "fine_grid_cap": _FINE_GRID_CAP,
            "chunk_floor": _CHUNK_FLOOR, "chunk_cells": _CHUNK_CELLS, "chart_id": new_chart_id, "text": text,
            "figsize": config.DEFAULT_FIGSIZE}


# most distinct whole values a `discrete` density draws as bars (the span of a month's days)
_DISCRETE_SPAN = 30


def _whole_span(xs):
    """(lo, hi) when every value of `xs` but NaN is a whole number and hi - lo is at most
    `_DISCRETE_SPAN`; else None. Continuous columns are told apart on their first values."""
    head = xs[:64]
    head = head[~np.isnan(head)]
    if head.size and not np.array_equal(head, np.floor(head)):
        return None
    finite = xs[~np.isnan(xs)] if np.isnan(xs).any() else xs
    if not finite.size:
        return None
    lo, hi = float(finite.min()), float(finite.max())
    if not (math.isfinite(lo) and math.isfinite(hi)) or hi - lo > _DISCRETE_SPAN:
        return None
    if not np.array_equal(finite, np.floor(finite)):
        return None
    return lo, hi


def _value_bars(kw, xs, lo, hi):
    """Bars of each whole value's share, one series per label (a group's shares add to 1,
    or to the group's share of all points with `common_norm`)."""
    groups = _blocks(len(xs), kw.get("label"), kw.get("label_order"))
    size = int(hi - lo) + 1
    names = ["%d" % v for v in np.arange(lo, hi + 1)]
    counted = []
    for name, idx in groups:
        pts = xs[idx]
        pts = pts[~np.isnan(pts)]
        counted.append((name, np.bincount((pts - lo).astype(np.int64), minlength=size), pts.size))
    total = sum(n for _, _, n in counted)
    chart = Chart()
    chart.tooltip["trigger"] = "axis"
    for name, counts, n in counted:
        base = total if kw.get("common_norm", True) else n
        share = counts / base if base else np.zeros(size)
        chart.series.append(Node(type="bar", name=name, data=plain(share)))
    chart.xAxis[0] = axis_node("category", names)
    return chart


def _summaries(samples):
    """`_summary` of each sample, all at once where the host package's kernel allows."""
    if len(samples) > 1 and _summary_many is not None:
        return _summary_many(samples)
    return [_summary(p) for p in samples]


def _same(a, b):
    try:
        return a is b or bool(a == b)
    except (TypeError, ValueError):
        return False


def kdeplots(charts):
    """Several `kdeplot` charts, one per dict of its arguments: the same charts, their
    points' work done together (on the host package's threads): every curve in one call of
    the host's curve kernel where it has one, else the summaries and binnings together."""
    out, curves = [None] * len(charts), []
    for k, kw in enumerate(charts):
        if kw.get("discrete", False):
            xs = to_float(kw["x"])
            span = _whole_span(xs)
            if span is not None:
                out[k] = _value_bars(kw, xs, *span)
                continue
        curves.append(k)
    drawn = iter(_curve_charts([charts[k] for k in curves]) if curves else [])
    return [c if c is not None else next(drawn) for c in out]


def _curve_charts(charts):
    staged, seen = [], None
    for kw in charts:
        xs = to_float(kw["x"])
        label, order = kw.get("label"), kw.get("label_order")
        if seen is not None and seen[0] is label and seen[1] == len(xs) and _same(seen[2], order):
            groups = seen[3]  # charts of the same rows share one label array: grouped once
        else:
            groups = _blocks(len(xs), label, order)
            seen = label, len(xs), order, groups
        # a group in one block of rows (the usual pooled samples) is read in place
        staged.append((groups, [xs[idx] for _, idx in groups]))
    drawn = _curves_many([pts for _, pts in staged], _KDE_POINTS, _STEPS_PER_BANDWIDTH, _FINE_GRID_CAP,
                         _CHUNK_FLOOR, _CHUNK_CELLS) if _curves_many is not None else [None] * len(staged)
    rest = [k for k, d in enumerate(drawn) if d is None]
    summaries = iter(_summaries([p for k in rest for p in staged[k][1] if p.size]))

    def present(pts):
        # the group's range tells whether it holds NaN or infinities to leave out
        if not pts.size:
            return pts, None, None
        lo, hi, std = next(summaries)
        if not (np.isfinite(lo) and np.isfinite(hi)):
            pts = pts[np.isfinite(pts)]
            lo, hi, std = _summary(pts) if pts.size else (None, None, None)
        return pts, (lo, hi), std

    plans, jobs = [None] * len(staged), []
    for k in rest:
        groups, pts = staged[k]
        found = [present(p) for p in pts]
        samples = [p for p, _, _ in found]
        n_finite = sum(p.size for p in samples)
        grid = None
        if n_finite:
            lo = min(r[0] for p, r, _ in found if p.size)
            hi = max(r[1] for p, r, _ in found if p.size)
            span = float(hi - lo)
            bws = [_bandwidth(p, span, std) if p.size else 0.0 for p, _, std in found]
            pad = 3 * max(bws)
            grid = np.linspace(lo - pad, hi + pad, _KDE_POINTS)
            jobs.extend((p, grid, bws[g], found[g][1]) for g, p in enumerate(samples) if p.size)
        plans[k] = (groups, samples, n_finite, grid)
    # every curve at once: their binnings share the host's threads
    curves = iter(_densities(jobs))
    for k in rest:
        plans[k] += ([next(curves) if p.size else None for p in plans[k][1]],)
    for k, d in enumerate(drawn):
        if d is not None:
            groups, samples = staged[k]
            plans[k] = (groups, samples, sum(p.size for p in samples), d[0], d[1])
    out = []
    for kw, (groups, samples, n_finite, grid, made) in zip(charts, plans):
        chart = Chart()
        chart.tooltip["trigger"] = "axis"
        for (name, _), pts, dens in zip(groups, samples, made):
            data = []
            if pts.size:
                if kw.get("common_norm", True):
                    dens *= pts.size / n_finite
                data = Rows(grid, dens)
            s = Node(type="line", name=name, data=data, showSymbol=False, smooth=True)
            if kw.get("fill_area", False):
                s["areaStyle"] = Node(opacity=0.3)
            chart.series.append(s)
        out.append(chart)
    return out


def histplot(x, bins=None):
    """Counts of `x` in bins (numpy's automatic binning by default, at most 100 bins when
    automatic) on a value axis: one bar per bin however many values."""
    xs = to_float(x)
    finite = np.isfinite(xs)
    if not finite.all():  # a copy only where there is something to drop
        xs = xs[finite]
    if not xs.size:
        return _histogram_chart([])
    edges = np.histogram_bin_edges(xs, bins=bins if bins is not None else "auto")
    if bins is None and len(edges) > 101:
        edges = np.histogram_bin_edges(xs, bins=50)
    counts, edges = np.histogram(xs, bins=edges)
    return _histogram_chart(Rows((edges[:-1] + edges[1:]) / 2, counts.astype(np.int64)))


def histplot_counted(edges, counts):
    """The chart histplot draws, from a histogram already counted: the bins' edges (one more
    than the counts, ascending) and their counts."""
    edges = np.asarray(edges, dtype=np.float64).reshape(-1)
    counts = np.asarray(counts).reshape(-1)
    if len(edges) != len(counts) + 1:
        raise ValueError("a histogram has one edge more than it has counts")
    if not len(counts):
        return _histogram_chart([])
    return _histogram_chart(Rows((edges[:-1] + edges[1:]) / 2, counts.astype(np.int64)))


def _histogram_chart(data):
    chart = Chart()
    chart.series.append(Node(type="bar", name=None, data=data, barWidth="99%", barCategoryGap="0%"))
    chart.yAxis[0]["name"] = "Counts"
    return chart


def boxplot(x, y, orient="vertical", outliers=False, full_points=False):
    """One box per distinct x (sorted by text); "horizontal" puts the values along x. Boxes
    are the statistics of every value; `outliers` adds the points beyond the whiskers: more
    than config.OUTLIER_POINTS (5000) are drawn as a seeded sample of config.SAMPLING_CAP
    (5000), `full_points` draws all."""
    _check_choice("orient", orient, ("vertical", "horizontal"))
    codes, names = label_codes(x)
    ys = to_float(y)
    if len(codes) != len(ys):
        raise ValueError("x and y must have the same length")
    cats = sorted(names)
    rows_of = dict(zip(names, _split(codes, len(names))))
    boxes, out_pos, out_val = [], [], []
    for k, c in enumerate(cats):  # one pass per box
        v = ys[rows_of[c]]
        v = v[np.isfinite(v)]
        if not v.size:
            boxes.append([])
            continue
        q1, med, q3 = np.percentile(v, [25, 50, 75])
        iqr = q3 - q1
        inside = v[(v >= q1 - 1.5 * iqr) & (v <= q3 + 1.5 * iqr)]
        boxes.append(plain([inside.min(), q1, med, q3, inside.max()]))
        if outliers:
            far = v[(v < q1 - 1.5 * iqr) | (v > q3 + 1.5 * iqr)]
            out_val.append(far)
            out_pos.append(np.full(far.size, k, dtype=np.int64))
    points = []
    if out_val:
        pos, val = np.concatenate(out_pos), np.concatenate(out_val)
        shown = _sample(len(val), not full_points, config.OUTLIER_POINTS)
        pos, val = pos[shown], val[shown]
        points = Rows(pos, val) if orient == "vertical" else Rows(val, pos)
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
    if hasattr(data, "to_numpy"):
        data = data.to_numpy()
    table = data if isinstance(data, np.ndarray) and data.ndim == 2 else None
    if table is None:
        rows = list(data) if data is not None else []
        width = min((len(r) for r in rows), default=0)  # zip keeps the shortest row
        table = np.empty((len(rows), width), dtype=object)
        for i, r in enumerate(rows):  # one assignment per row of the table
            table[i, :] = to_array(r)[:width]
    names = [text(v) for v in to_list(names)]
    chart = ParallelChart()
    converted = []
    for d, name in enumerate(names[:table.shape[1]] if len(table) else names):
        col = to_array(table[:, d]) if len(table) else np.empty(0)
        if is_numeric(col):
            chart.parallelAxis.append(Node(dim=d, name=name, min=None, max=None, type="value"))
            converted.append(to_float(col))
        else:
            texts, cats = _texts(col)
            chart.parallelAxis.append(Node(dim=d, name=name, min=None, max=None, type="category", data=cats))
            converted.append(texts)
    c = to_float(color) if color is not None else None
    if c is not None and converted:
        converted.append(c[:len(converted[0])])
    data_out = Rows(*converted) if converted and len(converted[0]) else []
    series = Node(type="parallel", name=None, data=data_out, lineStyle=Node(width=1, opacity=0.5))
    chart.series.append(series)
    if c is not None:
        chart.visualMap = _scale(c)
        chart.visualMap["dimension"] = len(names)
    return chart
