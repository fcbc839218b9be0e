"""The chart object: a mutable tree of option nodes with setters, and `render()`
that turns it into a plain option dictionary."""
import math
import uuid

from . import config
from .nodes import Node, copy_tree, plain
from .utils import text as _text


def new_chart_id():
    return "vistrel-chart-" + uuid.uuid4().hex


def axis_node(axis_type="value", data=None):
    node = Node(type=axis_type, show=True, name="", nameLocation="middle", nameGap="auto",
                axisLabel=Node())
    if data is not None:
        node["data"] = list(data)
    return node


def _bound(value):
    """An axis or colour-scale bound; NaN and None mean automatic."""
    if value is None:
        return None
    try:
        v = float(value)
    except (TypeError, ValueError):
        return value
    return v if math.isfinite(v) else None


def _size(value):
    """A size in hundreds of pixels, or a CSS text kept as given."""
    if isinstance(value, str):
        return value
    return float(value) * 100 if not float(value).is_integer() else int(value) * 100


class Chart:
    """A chart under construction: axes, series, colour scale, title and layout."""

    kind = "cartesian"

    def __init__(self):
        self.chart_id = new_chart_id()
        self.title = None
        self.xAxis = [axis_node("value")]
        self.yAxis = [axis_node("value")]
        self.series = []
        self.grid = Node()
        self.legend = Node(show=False)
        self.tooltip = Node(trigger="item")
        self.toolbox = Node(show=True, popup=True, feature=Node(saveAsImage=Node()))
        self.visualMap = None
        self.figsize = None
        self.style = Node()
        self.event = None
        self.ref_lines = []
        self.precision = None

    # ------------------------------------------------------------ setters
    def set_title(self, text, fontsize=None, subtitle=None):
        """Chart title; `fontsize` in pixels; `subtitle` a smaller line beneath it (what the
        chart is of, where the title names only the figure)."""
        self.title = Node(text=_text(text), left="center")
        if fontsize is not None:
            self.title["textStyle"] = Node(fontSize=fontsize)
        if subtitle is not None:
            self.title["subtext"] = _text(subtitle)
            self.title["subtextStyle"] = Node(fontSize=13, color="#333")
        return self

    @staticmethod
    def _set_axis(axis, axis_name, lim, axis_type, rotate, data, options):
        if axis_name is not None:
            axis["name"] = _text(axis_name)
        if axis_type is not None:
            axis["type"] = axis_type
        if lim is not None:
            lo, hi = list(lim)[:2]
            axis["min"], axis["max"] = _bound(lo), _bound(hi)
        if rotate is not None:
            axis.setdefault("axisLabel", Node())["rotate"] = rotate
        if data is not None:
            axis["type"] = "category"
            axis["data"] = [_text(v) for v in data]
        axis.update(options)

    def set_xaxis(self, axis_name=None, lim=None, axis_type=None, axisLabel_rotate=None, **axis_options):
        """Name, range, type and label rotation of the x axis; other keys go into the axis as given."""
        self._set_axis(self.xAxis[0], axis_name, lim, axis_type, axisLabel_rotate, None, axis_options)
        return self

    def set_yaxis(self, axis_name=None, lim=None, axis_type=None, data=None, **axis_options):
        """Name, range and type of the y axis; `data` makes it a category axis with these labels."""
        self._set_axis(self.yAxis[0], axis_name, lim, axis_type, None, data, axis_options)
        return self

    def set_tooltip(self, precision=None):
        """Decimals shown in tooltips."""
        self.precision = precision
        return self

    def set_legend(self, title=None):
        """Show the legend of the named series; `title` is written above it."""
        self.legend["show"] = True
        if title is not None:
            self.legend["title"] = _text(title)
        return self

    def set_visualmap(self, color=None, calculable=None, map_range=None, map_min=None,
                      map_max=None, title=None, precision=None):
        """Continuous colour scale; each call keeps what earlier calls set."""
        if self.visualMap is None:
            self.visualMap = Node(show=True, type="continuous", min=None, max=None, calculable=False,
                                  inRange=Node(color=list(config.DEFAULT_SQUENCIAL_PALETTE)),
                                  orient="vertical", right=0, top="center")
        vm = self.visualMap
        vm["show"] = True
        if color is not None:
            vm.setdefault("inRange", Node())["color"] = list(color)
        if calculable is not None:
            vm["calculable"] = bool(calculable)
        if map_range is not None:
            lo, hi = list(map_range)[:2]
            vm["min"], vm["max"] = _bound(lo), _bound(hi)
        if map_min is not None:
            vm["min"] = _bound(map_min)
        if map_max is not None:
            vm["max"] = _bound(map_max)
        if title is not None:
            vm["title"] = _text(title)
        if precision is not None:
            vm["precision"] = int(precision)
        return self

    def set_toolbox(self, tool_list=None):
        """Tools of the toolbox, e.g. ["saveAsImage"]."""
        if tool_list is not None:
            self.toolbox["feature"] = Node({t: Node() for t in tool_list})
        return self

    def set_figsize(self, figsize):
        """Size (width, height) in hundreds of pixels; a width text such as "99%" is kept."""
        w, h = figsize
        self.figsize = Node(width=_size(w), height=_size(h))
        return self

    def set_event(self, type_="click", event_id=None, func=None, link_id=None, additional_info=None):
        """Call `func(js_input, additional_info)` on a click; its HTML goes into `link_id`."""
        from ..render.local_server import utils as server
        event_id = server.register_event(event_id, func, additional_info)
        server.remember_link(event_id, link_id)
        self.event = Node(type_=type_, event_id=event_id, link_id=link_id, task="singleselect")
        return self

    def add_hline(self, y, line_type="dashed", color="red", name=None):
        """Horizontal reference line at `y`; a `name` gives it a legend entry."""
        self.ref_lines.append(("yAxis", y, line_type, color, name))
        return self

    def add_vline(self, x, line_type="dashed", color="red", name=None):
        """Vertical reference line at `x`; a `name` gives it a legend entry."""
        self.ref_lines.append(("xAxis", x, line_type, color, name))
        return self

    def add(self, chart, yaxis_idx=0):
        """Draw `chart`'s series here; `yaxis_idx` 1 puts them on a second y axis named as `chart`'s."""
        if not self.series and not self.ref_lines:
            # an empty frame takes the other chart over whole
            self.xAxis, self.yAxis = chart.xAxis, chart.yAxis
            if self.visualMap is None:
                self.visualMap = chart.visualMap
            if self.precision is None:
                self.precision = chart.precision
            if self.title is None:
                self.title = chart.title
            self.series = list(chart.series)
            self.ref_lines = list(chart.ref_lines)
            return self
        if yaxis_idx:
            while len(self.yAxis) <= yaxis_idx:
                axis = copy_tree(chart.yAxis[0])
                axis["position"] = "right"
                axis["nameLocation"] = axis.get("nameLocation", "middle")
                self.yAxis.append(axis)
        for s in chart.series:
            s = copy_tree(s)
            if yaxis_idx:
                s["yAxisIndex"] = yaxis_idx
            self.series.append(s)
        if self.visualMap is None and chart.visualMap is not None:
            self.visualMap = chart.visualMap
        return self

    # ------------------------------------------------------------ rendering
    def _legend(self, series):
        legend = dict(self.legend)
        legend.setdefault("type", "scroll")
        subtitled = self.title is not None and self.title.get("subtext") is not None
        legend.setdefault("top", (48 if subtitled else 28) if self.title is not None else 0)
        if legend.get("show") and "data" not in legend:
            names = []
            for s in series:
                name = s.get("name")
                if name is not None and name not in names:
                    names.append(name)
            legend["data"] = names
        return legend

    def _ref_series(self):
        out = []
        for axis_key, value, line_type, color, name in self.ref_lines:
            line = {"type": "line", "name": None, "data": [], "silent": True, "vistrel_ref": True,
                    "markLine": {"symbol": "none", "silent": True, "label": {"show": False},
                                 "lineStyle": {"type": line_type, "color": color},
                                 "data": [{axis_key: value}]}}
            if name is not None:
                # the legend draws its entry in the series' own colour and dash
                line.update(name=_text(name), color=color, lineStyle={"type": line_type, "color": color},
                            itemStyle={"color": color})
            out.append(line)
        return out

    def _series(self):
        out = [dict(s) for s in self.series] + self._ref_series()
        if self.precision is not None:
            for s in out:
                tip = dict(s.get("tooltip") or {})
                tip.setdefault("precision", self.precision)
                s["tooltip"] = tip
        return out

    def _grid(self):
        top = config.GRID_TOP_WITH_TITLE if self.title is not None else config.GRID_TOP_NO_TITLE
        subtitled = self.title is not None and self.title.get("subtext") is not None
        if self.legend.get("show") and self.title is not None:
            top = "25%" if subtitled else "20%"
        elif subtitled:
            top = "20%"
        shown_scale = self.visualMap is not None and self.visualMap.get("show", True)
        grid = {"top": top, "left": "3%", "right": "12%" if shown_scale else "5%", "bottom": "8%",
                "containLabel": True}
        grid.update(self.grid)
        return grid

    def _common(self, series):
        opt = {"chart_id": self.chart_id,
               "figsize": dict(self.figsize) if self.figsize is not None else dict(config.DEFAULT_FIGSIZE),
               "toolbox": self.toolbox,
               "legend": self._legend(series),
               "tooltip": dict(self.tooltip, precision=self.precision) if self.precision is not None
               else self.tooltip,
               "visualMap": self.visualMap,
               "style": self.style}
        if self.title is not None:
            opt["title"] = self.title
            opt["text"] = self.title.get("text")
        if self.event is not None:
            opt["event"] = self.event
        return opt

    def render(self):
        """The chart as a plain option dictionary (a fresh copy on every call)."""
        series = self._series()
        opt = self._common(series)
        opt["grid"] = self._grid()
        opt["xAxis"] = self.xAxis
        opt["yAxis"] = self.yAxis
        opt["series"] = series
        return plain(opt)
