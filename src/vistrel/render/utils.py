"""Drawing option dictionaries: the HTML of a chart, and `vistrel_plot`."""
import contextlib
import html as _html
import json
import re
import sys
import uuid

from ..plot.nodes import plain
from ..plot.utils import bars_height
from . import assets, capture

_SCRIPT_ESCAPES = {"<": "\\u003c", ">": "\\u003e", "&": "\\u0026", "\u2028": "\\u2028", "\u2029": "\\u2029"}
_SCRIPT_RE = re.compile("[<>&\u2028\u2029]")


def script_json(value):
    """`value` as JSON text that is safe inside a <script> element."""
    return _script_text(plain(value))


# A writer of the same text in compiled code that a host package may hand over
# (see `set_json_writer`); without one the json module writes it.
_json_writer = None


def set_json_writer(writer=None):
    """Use `writer(value, plain)` for the text of `_script_text(value)` (None: the json
    module's). It must give exactly that text, and raise TypeError or ValueError for a value
    it leaves to the json module."""
    global _json_writer
    _json_writer = writer


def _script_text(value):
    """As `script_json`, without a Python walk of the points where they are plain data
    already (as rendered charts hold them): the encoder takes them as they are, numpy values
    through `plain`; a NaN or infinity among them sends the whole value through `plain`."""
    if _json_writer is not None:
        try:
            return _json_writer(value, plain)
        except (TypeError, ValueError):
            pass
    try:
        text = json.dumps(value, ensure_ascii=False, allow_nan=False, default=plain)
    except (ValueError, TypeError):
        text = json.dumps(plain(value), ensure_ascii=False, allow_nan=False)
    return _SCRIPT_RE.sub(lambda m: _SCRIPT_ESCAPES[m.group(0)], text)


_CSS_SIZE = re.compile(r"^\s*\d+(\.\d+)?\s*(px|%|em|rem|vw|vh)?\s*$")
_CSS_NAME = re.compile(r"^[a-zA-Z-]+$")
_CSS_VALUE = re.compile(r"^[\w\s.,%#()+-]*$")


def css_size(value, default="600px"):
    """A CSS length from pixels or a text such as "99%"; anything else gives `default`."""
    if value is None or isinstance(value, bool):
        return default
    if isinstance(value, (int, float)):
        return "%spx" % format(value, "g")
    text = str(value)
    if not _CSS_SIZE.match(text):
        return default
    text = text.strip()
    return text + "px" if text[-1].isdigit() else text


def css_style(style):
    """Container style from a {"property": value} dict; unsafe entries are dropped."""
    parts = []
    for k, v in (style or {}).items():
        if isinstance(k, str) and _CSS_NAME.match(k) and v is not None and _CSS_VALUE.match(str(v)):
            parts.append("%s:%s;" % (k, v))
    return "".join(parts)


def uses_gl(option):
    """Whether drawing `option` needs the 3-D library (ECharts GL)."""
    if "grid3D" in option:
        return True
    return any(isinstance(s, dict) and str(s.get("type", "")).endswith("3D")
               for s in option.get("series") or [])


def scripts(gl=False):
    """The script elements that make a page able to draw charts (libraries and renderer)."""
    return assets.library_html(gl)


def needed_libraries(option):
    return ("echarts", "echarts-gl") if uses_gl(option) else ("echarts",)


def _library_part(carry):
    # a fragment that brings every library it needs brings exactly `scripts(gl)`, so a page
    # writer can lift that text out into its head
    if "echarts" in carry:
        return assets.library_html("echarts-gl" in carry)
    return "".join(assets.library_script(name) for name in carry)


# the parts of an option the HTML around a chart reads (its size, style and bars)
_READ = ("figsize", "style", "grid", "yAxis", "grid3D")


def _encoded(option):
    """The option to lay out (the parts read converted by `plain`, the rest as given) and,
    where the compiled writer encodes the option as it is, its JSON text; else the option
    with every part but the series converted, and None."""
    if _json_writer is not None and all(type(k) is str for k in option):
        # the writer takes what `plain` would make of every part, so the parts the layout
        # does not read need no conversion of their own
        try:
            text = _json_writer(option, plain)
        except (TypeError, ValueError):
            pass
        else:
            return _layout_parts(option), text
    # the small parts converted here; the series (the points) only when encoded
    return {(k if isinstance(k, str) else str(k)): (v if k == "series" else plain(v)) for k, v in option.items()}, None


_MISSING = ("vistrel: the chart library has not reached this page; draw the chart again with "
            "vistrel_plot(..., standalone=True)")
_MISSING_JSON = script_json(_MISSING)
_NO_MODE_JSON = script_json({})

# Keepers of options' JSON texts for the charts drawn inside `known_texts` (a result drawing
# its charts again, as plot() and the notebook display both do, encodes each only once).
_TEXTS = []


@contextlib.contextmanager
def known_texts(keeper):
    """Charts drawn inside take their JSON text from `keeper.get(option)` where it has it
    (None where not) and hand the text of any other to `keeper.put(option, text)`; the
    keeper answers only for an option whose content is what it was when put."""
    _TEXTS.append(keeper)
    try:
        yield
    finally:
        _TEXTS.pop()


def _layout_parts(option):
    opt = dict(option)
    for k in _READ:
        if k in opt:
            opt[k] = plain(opt[k])
    return opt


def chart_html(option, mode=None, container_id=None, carry=None):
    """An HTML fragment that draws `option` offline. It brings the libraries named in `carry`
    (all it needs when None) and otherwise waits for them to arrive on the page."""
    if not isinstance(option, dict):
        raise TypeError("a chart option must be a dict")
    keeper = _TEXTS[-1] if _TEXTS else None
    text = keeper.get(option) if keeper is not None else None
    kept = text is not None
    if kept:
        opt = _layout_parts(option)
    else:
        opt, text = _encoded(option)
    if carry is None:
        carry = needed_libraries(opt)
    cid = container_id or "vistrel-" + uuid.uuid4().hex
    size = opt.get("figsize") or {}
    if isinstance(size, list) and len(size) == 2:
        size = {"width": size[0], "height": size[1]}
    if not isinstance(size, dict):
        size = {}
    height = bars_height(opt, size.get("height", 400))
    if height != size.get("height", 400):
        size = dict(size, height=height)
        opt["figsize"] = size  # the drawn copy only: the caller's option keeps its size
        text, kept = None, True  # the text of the drawn copy is not the option's
    style = "width:%s;height:%s;%s" % (css_size(size.get("width")), css_size(height, "400px"),
                                        css_style(opt.get("style") if isinstance(opt.get("style"), dict) else None))
    if text is None:
        text = _script_text(opt)
    if keeper is not None and not kept:
        keeper.put(option, text)
    # queued, not drawn directly: the library may come later on the page; after a while
    # without it the container says so instead of staying blank
    loader = ("<script>(function(){var o=%s;var m=%s,id=%s,w=window,"
              "j={gl:%s,run:function(){w.__vistrel.draw(id,o,m);}};"
              "(w.__vistrelQueue=w.__vistrelQueue||[]).push(j);if(w.__vistrel&&w.__vistrel.flush)w.__vistrel.flush();"
              "if(!j.done)setTimeout(function(){var e=document.getElementById(id);"
              "if(!j.done&&e)e.textContent=%s;},4000);})();</script>"
              % (text, script_json(mode) if mode else _NO_MODE_JSON, script_json(cid),
                 "true" if uses_gl(opt) else "false", _MISSING_JSON))
    return ('%s<div id="%s" class="vistrel-chart" style="%s"></div>%s'
            % (_library_part(carry), _html.escape(cid, quote=True), _html.escape(style, quote=True), loader))


class _Delivered:
    """Which libraries the current notebook output has already been given.

    Outputs of one notebook page share one window, so a library sent once serves every
    later chart there. A library shown in a cell's own output (not inside an output widget,
    whose content panels clear, and not in text handed back that may never be shown) stays
    on the page for the rest of the kernel: later charts bring none, and a saved notebook
    still draws every chart from that one output. Re-running the cell that carried it (when
    the front end says which cell runs) carries it again. Everything else counts per cell
    run. Outside a kernel there is no shared page: every fragment brings its own."""

    def __init__(self):
        self.scope = None
        self.returned = set()   # in text handed back to the caller, which may never show it
        self.displayed = set()  # in output this package displayed itself
        self.in_widget = set()  # displayed only inside an output widget
        self.page = {}          # library -> (cell id, request id) of the cell output that holds it

    def _on_page(self, scope):
        if scope is None or scope[0] not in ("cell", "callback") or "google.colab" in sys.modules:
            return set()  # Colab gives every output a frame of its own
        cell = _cell_id()
        if scope[0] == "cell" and cell is not None:
            # the carrier cell runs again: its new output replaces the one that held the library
            for name, (carrier, request) in list(self.page.items()):
                if carrier == cell and request != scope[1]:
                    del self.page[name]
        return set(self.page)

    def plan(self, needed, displayed):
        """The libraries a fragment has to bring, and the scope it is made in."""
        scope = output_scope()
        if scope is None:
            return tuple(needed), None
        _watch_html()
        have = self._on_page(scope)
        if scope == self.scope:
            # a saved notebook keeps a cell's own outputs apart from an output widget's
            shown = self.displayed if not _own_output(scope) else self.displayed - self.in_widget
            have |= shown if displayed else shown | self.returned
        return tuple(name for name in needed if name not in have), scope

    def commit(self, carry, scope, displayed):
        # only once the fragment exists: a chart that failed to render delivered nothing
        if scope is None:
            return
        if scope != self.scope:
            self.scope, self.returned, self.displayed, self.in_widget = scope, set(), set(), set()
        if not displayed:
            self.returned.update(carry)
        elif self.held(carry, scope):
            self.in_widget.difference_update(carry)
        else:
            self.in_widget.update(name for name in carry if name not in self.displayed)
        if displayed:
            self.displayed.update(carry)

    def held(self, carry, scope):
        """`carry` went out in an output displayed now: it stays on the page when that output
        is the cell's own (then True)."""
        if not _own_output(scope) or "google.colab" in sys.modules:
            return False
        for name in carry:
            self.page.setdefault(name, (_cell_id(), scope[1]))
        return True

    def lift(self, carry, scope):
        """A chart about to be drawn inside an output widget: its libraries reach the page
        through the kernel's library widget (one widget model, sent once per kernel), never
        as an output. An output widget's content travels whole with every change (Voila's
        executor sends it back to the kernel at each output), so a megabyte of library inside
        one held up every later output of the cell. Gives what the chart itself still has to
        bring."""
        if not scope or "google.colab" in sys.modules or not carry:
            return carry
        if not _in_output_widget(_parent_header_id()):
            return carry
        try:
            _library_widget().bring(carry)
        except Exception:  # no widget front end to speak of: the chart brings its own
            return carry
        return ()

    def settle(self, text):
        """HTML about to be shown: the libraries the page already holds are taken out of it,
        and those it brings to a cell's own output are noted as held."""
        if not isinstance(text, str) or "__vistrelQueue" not in text:
            return text
        scope = output_scope()
        if scope is None:
            return text
        have = self._on_page(scope)
        brought = []
        for name in ("echarts", "echarts-gl"):
            script = assets.library_script(name)
            if script not in text:
                continue
            if name in have:
                text = text.replace(script, "", 1)
                if name == "echarts":
                    text = text.replace(assets.renderer_block(), "", 1)
            else:
                brought.append(name)
        self.held(brought, scope)
        return text


def _cell_id():
    """The notebook cell being run, where the front end names it (JupyterLab, VS Code)."""
    ipython = sys.modules.get("IPython")
    shell = ipython.get_ipython() if ipython is not None else None
    if shell is None or getattr(shell, "kernel", None) is None:
        return None
    parent = _parent_request(shell)
    meta = parent.get("metadata") if isinstance(parent, dict) else None
    cell = meta.get("cellId") if isinstance(meta, dict) else None
    return cell if isinstance(cell, str) and cell else None


def _own_output(scope):
    """Whether what is displayed now lands in the running cell's own output."""
    return bool(scope) and scope[0] == "cell" and not _in_output_widget(scope[1])


def _output_widgets(msg_id):
    """The output widgets that capture what the request `msg_id` displays now."""
    widgets = sys.modules.get("ipywidgets")
    registry = sys.modules.get("ipywidgets.widgets.widget")
    if widgets is None or registry is None or not msg_id:
        return []
    output = getattr(widgets, "Output", None)
    instances = getattr(registry, "_instances", None)  # ipywidgets 8's live widgets by model id
    if output is None or not isinstance(instances, dict):
        return []
    return [w for w in list(instances.values()) if isinstance(w, output) and getattr(w, "msg_id", "") == msg_id]


def _in_output_widget(msg_id):
    # a widget filled by the kernel (capture.into) or one a front end fills for this request
    return capture.filling() or bool(_output_widgets(msg_id))


# The library widget: a widget model without a view whose front-end code puts the chart
# libraries on the page when the model arrives there (in Voila, when the page connects to the
# kernel; in JupyterLab, at once). Front ends keep widget models apart from outputs, so the
# libraries travel once per kernel and output widgets stay small.
_LIBRARY_ESM = r"""
function put(model) {
  const root = globalThis, sources = model.get("sources") || {};
  root.__vistrelPut = root.__vistrelPut || {};
  for (const name of model.get("order") || []) {
    if (root.__vistrelPut[name] || !sources[name]) continue;
    root.__vistrelPut[name] = true;
    const script = document.createElement("script");
    script.textContent = sources[name];
    document.head.appendChild(script);
  }
  if (root.__vistrel && root.__vistrel.flush) root.__vistrel.flush();
}
function initialize({ model }) {
  put(model);
  model.on("change:order", () => put(model));
}
function render({ el }) { el.style.display = "none"; }
export default { initialize, render };
"""

_LIBRARY_WIDGET = []


class _LibraryWidget:
    """The kernel's one library widget and the libraries it has sent."""

    def __init__(self):
        import anywidget
        import traitlets

        class ChartLibraries(anywidget.AnyWidget):
            _esm = _LIBRARY_ESM
            sources = traitlets.Dict().tag(sync=True)
            order = traitlets.List().tag(sync=True)

        self.widget = ChartLibraries()

    def bring(self, names):
        new = [n for n in ("echarts", "echarts-gl", "renderer")
               if (n in names or (n == "renderer" and "echarts" in names)) and n not in self.widget.order]
        if not new:
            return
        sources = dict(self.widget.sources)
        for name in new:
            sources[name] = assets.renderer_source() if name == "renderer" else assets.library_code(name)
        # the sources first: the front end puts what `order` names once it has them
        self.widget.sources = sources
        self.widget.order = list(self.widget.order) + new


def _library_widget():
    if not _LIBRARY_WIDGET:
        _LIBRARY_WIDGET.append(_LibraryWidget())
    return _LIBRARY_WIDGET[0]


_WATCHED = []


def _watch_html():
    """Routes the kernel's HTML displays through `settle` (once per kernel), so chart HTML
    that reaches a cell some other way (a result's `plot()` shown as the cell's value) keeps
    to one copy of the libraries per page as well."""
    ipython = sys.modules.get("IPython")
    shell = ipython.get_ipython() if ipython is not None else None
    formatters = getattr(getattr(shell, "display_formatter", None), "formatters", None)
    if not isinstance(formatters, dict) or "text/html" not in formatters or shell in _WATCHED:
        return
    from IPython.display import HTML

    def html_printer(obj):
        out = obj._repr_html_()
        if isinstance(out, tuple):
            return (_DELIVERED.settle(out[0]),) + tuple(out[1:])
        return _DELIVERED.settle(out)

    formatters["text/html"].for_type(HTML, html_printer)
    _WATCHED.append(shell)


def _parent_request(shell):
    kernel = shell.kernel
    parent = kernel.get_parent() if hasattr(kernel, "get_parent") else None
    if not parent:
        parent = getattr(shell, "parent_header", None)
    return parent if isinstance(parent, dict) else {}


def _parent_header_id():
    """The id of the request the kernel handles now (a cell run or a widget message)."""
    ipython = sys.modules.get("IPython")
    shell = ipython.get_ipython() if ipython is not None else None
    if shell is None or getattr(shell, "kernel", None) is None:
        return None
    return _parent_header(shell).get("msg_id")


def _parent_header(shell):
    parent = _parent_request(shell)
    header = parent.get("header", parent)
    return header if isinstance(header, dict) else {}


_GROUPS = []


@contextlib.contextmanager
def one_display():
    """Charts made inside belong to one display (one page of HTML, such as every chart of a
    result drawn at once): the chart libraries come with the first chart that needs them,
    also outside a notebook kernel."""
    _GROUPS.append(("display", uuid.uuid4().hex))
    try:
        yield
    finally:
        _GROUPS.pop()


def output_scope():
    """The notebook output that chart HTML made now lands in: the cell run (its request id),
    or, for widget and click callbacks, the stretch after the last cell; outside a kernel the
    display being made (see `one_display`), else None."""
    ipython = sys.modules.get("IPython")
    shell = ipython.get_ipython() if ipython is not None else None
    if shell is None or getattr(shell, "kernel", None) is None:
        return _GROUPS[-1] if _GROUPS else None
    header = _parent_header(shell)
    if header.get("msg_type") == "execute_request" and header.get("msg_id"):
        return ("cell", header["msg_id"])
    return ("callback", getattr(shell, "execution_count", None))


_DELIVERED = _Delivered()


def vistrel_plot(option, return_html=False, silent=False, standalone=None):
    """Draw a chart option: displayed in the current output unless `silent`; its HTML text
    returned when `return_html`.

    `standalone`: True, the HTML brings the chart libraries (a page of its own); False, it
    brings none (the page holds `vistrel.render.assets.library_html()` once); None, it brings
    them when the notebook page has not had them yet (in a kernel, once per page)."""
    if not isinstance(option, dict):
        raise TypeError("a chart option must be a dict")
    needed = needed_libraries(option)
    scope = None
    if standalone is None:
        carry, scope = _DELIVERED.plan(needed, displayed=not silent)
        if carry and not silent:
            carry = _DELIVERED.lift(carry, scope)
    else:
        carry = needed if standalone else ()
    text = chart_html(option, carry=carry)
    if isinstance(option.get("event"), dict):
        from .local_server import utils as server
        server.remember_link(option["event"].get("event_id"), option["event"].get("link_id"))
        server.ensure_channel()
    if not silent:
        from IPython.display import HTML, display
        display(HTML(text))
    _DELIVERED.commit(carry, scope, displayed=not silent)
    return text if return_html else None
