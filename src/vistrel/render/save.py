"""Image export: the chart page is drawn by a headless Chromium, without a desktop."""
import html as _html
import os
import re
import shutil
import subprocess
import tempfile

from ..plot.nodes import plain
from . import utils

FORMATS = {"png": "png", "svg": "svg", "pdf": "pdf", "jpg": "jpeg", "jpeg": "jpeg"}
_BROWSERS = ("chromium", "chromium-browser", "google-chrome", "google-chrome-stable", "chrome",
             "headless_shell")
TIMEOUT = 120


def find_browser():
    """The Chromium to use: $VISTREL_CHROMIUM, else the first one found on PATH."""
    env = os.environ.get("VISTREL_CHROMIUM")
    if env:
        path = shutil.which(env) or (env if os.path.isfile(env) else None)
        if path:
            return path
        raise RuntimeError("vistrel: VISTREL_CHROMIUM names no program: %s" % env)
    for name in _BROWSERS:
        path = shutil.which(name)
        if path:
            return path
    raise RuntimeError("vistrel: image export needs Chromium (install the 'chromium' package, or "
                       "set VISTREL_CHROMIUM to a Chrome/Chromium program)")


def browser_command(browser, profile):
    cmd = [browser, "--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile,
           "--hide-scrollbars", "--mute-audio", "--use-angle=swiftshader", "--enable-unsafe-swiftshader",
           "--allow-file-access-from-files"]
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        cmd.append("--no-sandbox")
    return cmd


def _pixels(value, default):
    if isinstance(value, (int, float)) and not isinstance(value, bool) and value > 0:
        return int(round(value))
    return default


def page_html(option, mode=None, title="chart"):
    """A complete page that draws `option` alone, edge to edge."""
    opt = plain(option)
    size = opt.get("figsize") or {}
    w, h = _pixels(size.get("width"), 600), _pixels(size.get("height"), 400)
    opt["figsize"] = {"width": w, "height": h}
    opt.pop("link_id", None)
    page = ('<!DOCTYPE html><html><head><meta charset="utf-8"><title>%s</title>'
            '<style>html,body{margin:0;padding:0;background:#fff;}@page{size:%dpx %dpx;margin:0;}</style>'
            '<script>window.__vistrelErrors=[];window.addEventListener("error",function(e){'
            'window.__vistrelErrors.push(String(e.message));document.documentElement.setAttribute('
            '"data-vistrel-errors",window.__vistrelErrors.join(" | "));});</script>'
            '</head><body><pre id="vistrel-svg" style="display:none"></pre>%s</body></html>'
            % (_html.escape(title), w, h, utils.chart_html(opt, mode=mode)))
    return page, (w, h)


def run_browser(page, size, action, out_path=None, timeout=TIMEOUT, extra=()):
    """Open `page` (HTML text) in headless Chromium; `action` is "png", "pdf" or "dom".
    Returns the dumped DOM for "dom"."""
    browser = find_browser()
    with tempfile.TemporaryDirectory(prefix="vistrel-") as tmp:
        page_path = os.path.join(tmp, "page.html")
        with open(page_path, "w", encoding="utf-8") as fh:
            fh.write(page)
        cmd = browser_command(browser, os.path.join(tmp, "profile"))
        cmd.append("--window-size=%d,%d" % size)
        cmd.append("--virtual-time-budget=5000")
        cmd += list(extra)
        if action == "png":
            cmd.append("--screenshot=" + os.path.abspath(out_path))
        elif action == "pdf":
            cmd += ["--print-to-pdf=" + os.path.abspath(out_path), "--no-pdf-header-footer",
                    "--print-to-pdf-no-header"]
        else:
            cmd.append("--dump-dom")
        cmd.append("file://" + page_path)
        proc = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=timeout, cwd=tmp)
        if action != "dom" and not (os.path.isfile(out_path) and os.path.getsize(out_path) > 0):
            raise RuntimeError("vistrel: Chromium wrote no image (exit %d): %s"
                               % (proc.returncode, proc.stderr.decode("utf-8", "replace")[-2000:]))
        return proc.stdout.decode("utf-8", "replace")


_SVG_RE = re.compile(r'<pre id="vistrel-svg"[^>]*>(.*?)</pre>', re.S)


def vistrel_save(option, file_name, format="png"):
    """Write `option` as an image at `file_name` + "." + format ("png", "svg", "pdf", "jpg"/"jpeg");
    missing folders are created."""
    if not isinstance(format, str) or format.lower() not in FORMATS:
        raise ValueError("vistrel: unknown image format %r (use png, svg, pdf, jpg or jpeg)" % (format,))
    if not isinstance(option, dict):
        raise TypeError("a chart option must be a dict")
    fmt = format.lower()
    path = "%s.%s" % (file_name, fmt)
    folder = os.path.dirname(path)
    if folder:
        os.makedirs(folder, exist_ok=True)
    kind = FORMATS[fmt]
    if kind == "svg":
        page, size = page_html(option, mode={"still": True, "renderer": "svg", "svgOut": "vistrel-svg"})
        dom = run_browser(page, size, "dom")
        m = _SVG_RE.search(dom)
        svg = _html.unescape(m.group(1)) if m else ""
        if not svg.lstrip().startswith("<svg"):
            raise RuntimeError("vistrel: the chart could not be drawn as SVG")
        with open(path, "w", encoding="utf-8") as fh:
            fh.write(svg)
        return path
    page, size = page_html(option, mode={"still": True})
    if kind == "pdf":
        run_browser(page, size, "pdf", path)
        return path
    if kind == "png":
        run_browser(page, size, "png", path)
        return path
    with tempfile.TemporaryDirectory(prefix="vistrel-") as tmp:
        png = os.path.join(tmp, "chart.png")
        run_browser(page, size, "png", png)
        from PIL import Image
        with Image.open(png) as img:
            img.convert("RGB").save(path, "JPEG", quality=92)
    return path
