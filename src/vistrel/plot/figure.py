"""Figures: an empty chart that adopts others, a display frame, and grids of charts."""
import html

from . import config
from .base import Chart, Node, _size, new_chart_id
from .nodes import plain
from .utils import text as _text


class Figure(Chart):
    """`Figure()`: an empty chart that takes over the charts `add`ed to it.
    `Figure(chart_id=L, figsize=(w, h))`: a display area with DOM id L (sizes in hundreds of
    pixels, a width may be a CSS text) that `show()` puts into the current output; charts whose
    option carries "link_id" L are drawn into it."""

    def __init__(self, chart_id=None, figsize=None):
        super().__init__()
        if chart_id is not None:
            self.chart_id = chart_id
        if figsize is not None:
            self.set_figsize(figsize)

    def frame_html(self):
        size = self.figsize or config.DEFAULT_FIGSIZE
        from ..render.utils import css_size
        return '<div id="%s" class="vistrel-frame" style="width:%s;height:%s;"></div>' % (
            html.escape(str(self.chart_id), quote=True), css_size(size.get("width")), css_size(size.get("height")))

    def show(self):
        """Display the empty area into the current output."""
        from IPython.display import HTML, display
        display(HTML(self.frame_html()))


def _pct(v):
    return "%s%%" % format(round(v * 100, 4), "g")


class SubPlots(Chart):
    """Several charts in one: `subplots_grid` = [horizontal cells, vertical cells], each position
    [[left, right], [top, bottom]] in cells from the top-left corner (fractions allowed)."""

    def __init__(self, charts, subplots_grid=(10, 10), subplots_position=None, sharey=None):
        super().__init__()
        self.charts = list(charts)
        self.subplots_grid = list(subplots_grid)
        if subplots_position is None:
            n = max(len(self.charts), 1)
            b = self.subplots_grid[1] / n
            subplots_position = [[[0, self.subplots_grid[0]], [k * b, (k + 1) * b]] for k in range(n)]
        if len(subplots_position) != len(self.charts):
            raise ValueError("subplots_position needs one position per chart")
        if sharey not in (None, "row"):
            raise ValueError("sharey must be None or 'row'")
        self.subplots_position = [[list(p[0]), list(p[1])] for p in subplots_position]
        self.sharey = sharey
        self._axis_setting = None

    # setters that reach the members
    def set_yaxis(self, axis_name=None, lim=None, axis_type=None, data=None, **axis_options):
        if self.charts:
            self.charts[0].set_yaxis(axis_name, lim, axis_type, data, **axis_options)
        return self

    def set_xaxis(self, axis_name=None, lim=None, axis_type=None, axisLabel_rotate=None, **axis_options):
        if self.charts:
            self.charts[-1].set_xaxis(axis_name, lim, axis_type, axisLabel_rotate, **axis_options)
        return self

    def set_tooltip(self, precision=None):
        for c in self.charts:
            c.set_tooltip(precision)
        self.precision = precision
        return self

    def set_visualmap(self, **kwargs):
        target = next((c for c in self.charts if c.visualMap is not None), None)
        if target is None:
            return super().set_visualmap(**kwargs)
        target.set_visualmap(**kwargs)
        return self

    def render(self):
        A, B = [float(v) for v in self.subplots_grid[:2]]
        xaxes, yaxes, grids, series = [], [], [], []
        visual_map = plain(self.visualMap)
        rows = {}
        for i, (chart, pos) in enumerate(zip(self.charts, self.subplots_position)):
            member = chart.render()
            (a0, a1), (b0, b1) = pos
            grids.append({"left": _pct(a0 / A), "width": _pct((a1 - a0) / A), "top": _pct(b0 / B),
                          "height": _pct((b1 - b0) / B), "containLabel": True})
            x_off, y_off, s_off = len(xaxes), len(yaxes), len(series)
            for ax in member.get("xAxis", []):
                ax["gridIndex"] = i
                xaxes.append(ax)
            for ax in member.get("yAxis", []):
                ax["gridIndex"] = i
                yaxes.append(ax)
            for s in member.get("series", []):
                s["xAxisIndex"] = s.get("xAxisIndex", 0) + x_off
                s["yAxisIndex"] = s.get("yAxisIndex", 0) + y_off
                series.append(s)
            vm = member.get("visualMap")
            if vm is not None and visual_map is None:
                vm["seriesIndex"] = list(range(s_off, len(series)))
                visual_map = vm
            if self.sharey == "row":
                rows.setdefault((b0, b1), []).append((a0, y_off))
        for members in rows.values():
            for _, y_off in sorted(members)[1:]:
                axis = yaxes[y_off]
                axis.setdefault("axisLabel", {})["show"] = False
                axis["name"] = ""
        series_all = series + plain(self._ref_series())
        # the members' options are plain already: only this chart's own parts are
        # converted, the members' points are not walked a second time
        opt = plain(self._common(series_all))
        opt["visualMap"] = visual_map
        opt["grid"] = grids
        opt["xAxis"] = xaxes
        opt["yAxis"] = yaxes
        opt["series"] = series_all
        return opt
