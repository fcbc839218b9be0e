"""Drawing option dictionaries: the HTML of a chart, and `vistrel_plot`."""
import html as _html
import json
import re
import uuid

from ..plot.nodes import plain
from . import assets

_SCRIPT_ESCAPES = {"<": "\\u003c", ">": "\\u003e", "&": "\\u0026", "\u2028": "\\u2028", "\u2029": "\\u2029"}
_SCRIPT_RE = re.compile("[<>&\u2028\u2029]")


def script_json(value):
    """`value` as JSON text that is safe inside a <script> element."""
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


def _uses_gl(option):
    if "grid3D" in option:
        return True
    return any(isinstance(s, dict) and str(s.get("type", "")).endswith("3D")
               for s in option.get("series") or [])


def _library_script(name):
    # hide AMD/CommonJS loaders (classic Notebook has require.js) so the library lands on window
    return ("<script>(function(){if(%s)return;var define,exports,module;\n%s\n}).call(window);</script>"
            % ("window.echarts" if name == "echarts" else "window.echarts&&window.echarts.graphicGL",
               assets.library_source(name)))


def scripts(gl=False):
    """The script elements that make a page able to draw charts (libraries and renderer)."""
    out = [_library_script("echarts")]
    if gl:
        out.append(_library_script("echarts-gl"))
    out.append("<script>\n%s\n</script>" % assets.renderer_source())
    return "".join(out)


def chart_html(option, mode=None, container_id=None):
    """A self-contained HTML fragment that draws `option` (no network needed)."""
    if not isinstance(option, dict):
        raise TypeError("a chart option must be a dict")
    opt = plain(option)
    cid = container_id or "vistrel-" + uuid.uuid4().hex
    size = opt.get("figsize") or {}
    if isinstance(size, list) and len(size) == 2:
        size = {"width": size[0], "height": size[1]}
    if not isinstance(size, dict):
        size = {}
    style = "width:%s;height:%s;%s" % (css_size(size.get("width")), css_size(size.get("height"), "400px"),
                                        css_style(opt.get("style") if isinstance(opt.get("style"), dict) else None))
    return ('<div id="%s" class="vistrel-chart" style="%s"></div>%s'
            '<script>(function(){var o=%s;window.__vistrel.draw(%s,o,%s);})();</script>'
            % (_html.escape(cid, quote=True), _html.escape(style, quote=True), scripts(_uses_gl(opt)),
               script_json(opt), script_json(cid), script_json(mode or {})))


def vistrel_plot(option, return_html=False, silent=False):
    """Draw a chart option: displayed in the current output unless `silent`; its HTML text
    returned when `return_html`."""
    text = chart_html(option)
    if isinstance(option, dict) and isinstance(option.get("event"), dict):
        from .local_server import utils as server
        server.remember_link(option["event"].get("event_id"), option["event"].get("link_id"))
        server.ensure_channel()
    if not silent:
        from IPython.display import HTML, display
        display(HTML(text))
    return text if return_html else None
