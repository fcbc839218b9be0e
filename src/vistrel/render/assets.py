"""Where the browser libraries are found: the installed package first, then the build
tree, then the repository's node_modules (a development checkout)."""
import functools
import os
import re

_PKG = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

LIBRARIES = {
    "echarts": ("echarts.min.js", "echarts"),
    "echarts-gl": ("echarts-gl.min.js", "echarts-gl"),
}


def _candidates(file_name, npm_name):
    yield os.path.join(_PKG, "static", file_name)
    env = os.environ.get("VISTREL_ASSET_DIR")
    if env:
        yield os.path.join(env, file_name)
    # build tree: <build>/python/vistrel is a link to the sources, the copies sit beside it
    yield os.path.join(os.path.dirname(_PKG), "vistrel_assets", file_name)
    real = os.path.realpath(_PKG)
    yield os.path.join(os.path.dirname(os.path.dirname(real)), "node_modules", npm_name, "dist", file_name)


def library_path(name):
    file_name, npm_name = LIBRARIES[name]
    for path in _candidates(file_name, npm_name):
        if os.path.isfile(path):
            return path
    raise FileNotFoundError(
        "vistrel: the browser library %s is not installed (looked for %s); build the package so "
        "that `npm ci` installs it" % (name, file_name))


# a character outside ASCII that no backslash escapes already
_WIDE = re.compile("(?<!\\\\)[^\x00-\x7f]")


def _js_escape(match):
    code = ord(match.group(0))
    if code > 0xFFFF:  # JavaScript strings hold these as a surrogate pair
        code -= 0x10000
        return "\\u%04x\\u%04x" % (0xD800 + (code >> 10), 0xDC00 + (code & 0x3FF))
    return "\\u%04x" % code


@functools.lru_cache(maxsize=None)
def library_source(name):
    """The library's script text, its characters outside ASCII written as \\u escapes (the
    same script: they stand in its strings and patterns): a page of ASCII text is copied,
    encoded and joined as bytes, where one wide character makes every copy of the megabyte
    library a wide string."""
    with open(library_path(name), encoding="utf-8") as fh:
        src = fh.read()
    if "</script" in src.lower() or "<!--" in src:
        raise ValueError("vistrel: %s cannot be embedded in a script element" % name)
    return _WIDE.sub(_js_escape, src)


@functools.lru_cache(maxsize=None)
def renderer_source():
    """The package's own renderer script (also embedded by report writers)."""
    with open(os.path.join(_PKG, "js", "vistrel.js"), encoding="utf-8") as fh:
        return fh.read()


# What each library sets on window once it has run: the guard that keeps a second copy on
# the same page from running again, and the readiness test of charts waiting for it.
GLOBALS = {"echarts": "window.echarts", "echarts-gl": 'window["echarts-gl"]'}


@functools.lru_cache(maxsize=None)
def library_code(name):
    """The script text of one library ("echarts" or "echarts-gl"): it puts the library on
    window once (a second copy does nothing) and draws the charts waiting for it."""
    # hide AMD/CommonJS loaders (classic Notebook has require.js) so the library lands on window;
    # charts queued before it arrived are drawn as soon as it has run
    return ("(function(){if(%s)return;var define,exports,module;\n%s\n}).call(window);"
            "window.__vistrel&&window.__vistrel.flush();" % (GLOBALS[name], library_source(name)))


@functools.lru_cache(maxsize=None)
def library_script(name):
    """The <script> element of one library ("echarts" or "echarts-gl") alone."""
    return "<script>%s</script>" % library_code(name)


def renderer_block():
    return "<script>\n%s\n</script>" % renderer_source()


def library_html(gl=False):
    """The <script> elements that let a page draw every vistrel chart: ECharts, with `gl` also
    ECharts GL (3-D charts), and the renderer. A page that holds them once can take chart
    fragments made with `vistrel_plot(..., standalone=False)`; a second copy does nothing."""
    return _library_html(bool(gl))


@functools.lru_cache(maxsize=None)
def _library_html(gl):
    out = library_script("echarts")
    if gl:
        out += library_script("echarts-gl")
    return out + renderer_block()
