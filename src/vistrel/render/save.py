"""Image export: the chart page is drawn by a headless Chromium, without a desktop."""
import html as _html
import os
import re
import shutil
import subprocess
import tempfile

from ..plot.nodes import plain
from ..plot.utils import bars_height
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


def _image_option(option):
    """The option as an image draws it, and its size in pixels."""
    opt = plain(option)
    size = opt.get("figsize") or {}
    w, h = _pixels(size.get("width"), 600), bars_height(opt, _pixels(size.get("height"), 400))
    opt["figsize"] = {"width": w, "height": h}
    opt.pop("link_id", None)
    return opt, (w, h)


_PAGE_HEAD = ('<!DOCTYPE html><html><head><meta charset="utf-8"><title>%s</title>'
              '<style>html,body{margin:0;padding:0;background:#fff;}@page{size:%dpx %dpx;margin:0;}</style>'
              '<script>window.__vistrelErrors=[];window.addEventListener("error",function(e){'
              'window.__vistrelErrors.push(String(e.message));document.documentElement.setAttribute('
              '"data-vistrel-errors",window.__vistrelErrors.join(" | "));});</script>'
              '</head><body>')


def page_html(option, mode=None, title="chart"):
    """A complete page that draws `option` alone, edge to edge."""
    opt, (w, h) = _image_option(option)
    page = (_PAGE_HEAD % (_html.escape(title), w, h) +
            '<pre id="vistrel-svg" style="display:none"></pre>%s</body></html>' % utils.chart_html(opt, mode=mode))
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


# ---------------------------------------------------------------- many images, one browser

# widest row of charts laid out on one page, and the tallest page, in pixels
_SHEET_WIDTH = 8000
_SHEET_HEIGHT = 12000
# more images than this in one call show a progress bar
PROGRESS_FROM = 5


def _sheets(sizes):
    """Charts laid out left to right in rows on pages no larger than the limits: for each
    page the (chart index, left, top) placements and the page size."""
    pages, page, x, y, row, width = [], [], 0, 0, 0, 0
    for k, (w, h) in enumerate(sizes):
        if x and x + w > _SHEET_WIDTH:
            x, y, row = 0, y + row, 0
        if page and y + h > _SHEET_HEIGHT:
            pages.append((page, (width, y + row if x else y)))
            page, x, y, row, width = [], 0, 0, 0, 0
        page.append((k, x, y))
        x += w
        row = max(row, h)
        width = max(width, x)
    if page:
        pages.append((page, (width, y + row)))
    return pages


def _sheet_page(options, placement, size, mode, svg):
    gl = any(utils.uses_gl(o) for o in options)
    parts = [_PAGE_HEAD % ("charts", size[0], size[1]), utils.scripts(gl)]
    for k, x, y in placement:
        w, h = options[k]["figsize"]["width"], options[k]["figsize"]["height"]
        m = dict(mode, svgOut="vistrel-svg-%d" % k) if svg else mode
        if svg:
            parts.append('<pre id="vistrel-svg-%d" style="display:none"></pre>' % k)
        parts.append('<div style="position:absolute;left:%dpx;top:%dpx;width:%dpx;height:%dpx;overflow:hidden">%s'
                     '</div>' % (x, y, w, h, utils.chart_html(options[k], mode=m, carry=())))
    return "".join(parts) + "</body></html>"


def _target(file_name, format):
    if not isinstance(format, str) or format.lower() not in FORMATS:
        raise ValueError("vistrel: unknown image format %r (use png, svg, pdf, jpg or jpeg)" % (format,))
    fmt = format.lower()
    return "%s.%s" % (file_name, fmt), FORMATS[fmt]


def vistrel_save_all(items, progress=None):
    """Write every (option, file_name, format) of `items` as an image, as `vistrel_save` does
    one, drawing all raster and SVG images in one browser session (PDF pages one by one).
    A progress bar shows when there are more than a few images (`progress` forces it on or
    off). Returns the paths written, in order."""
    items = list(items)
    jobs = []
    for option, file_name, format in items:
        if not isinstance(option, dict):
            raise TypeError("a chart option must be a dict")
        path, kind = _target(file_name, format)
        jobs.append((path, kind))
    for path, _ in jobs:
        folder = os.path.dirname(path)
        if folder:
            os.makedirs(folder, exist_ok=True)
    show = len(items) > PROGRESS_FROM if progress is None else bool(progress)
    bar = None
    if show and items:
        from tqdm.auto import tqdm
        bar = tqdm(total=len(items), desc="Saving images", unit="image")
    try:
        prepared = [_image_option(o) for o, _, _ in items]
        options = [p[0] for p in prepared]
        sizes = [p[1] for p in prepared]
        done = [None] * len(items)
        raster = [k for k, (_, kind) in enumerate(jobs) if kind in ("png", "jpeg")]
        svgs = [k for k, (_, kind) in enumerate(jobs) if kind == "svg"]
        if raster:
            _save_raster(options, sizes, jobs, raster, done, bar)
        if svgs:
            _save_svg(options, sizes, jobs, svgs, done, bar)
        for k, (path, kind) in enumerate(jobs):
            if kind == "pdf":
                page, size = page_html(options[k], mode={"still": True})
                run_browser(page, size, "pdf", path)
                done[k] = path
                if bar is not None:
                    bar.update(1)
        return done
    finally:
        if bar is not None:
            bar.close()


def _save_raster(options, sizes, jobs, chosen, done, bar):
    from PIL import Image
    sub = [sizes[k] for k in chosen]
    with tempfile.TemporaryDirectory(prefix="vistrel-") as tmp:
        for n, (placement, size) in enumerate(_sheets(sub)):
            placement = [(chosen[i], x, y) for i, x, y in placement]
            page = _sheet_page(options, placement, size, {"still": True}, svg=False)
            sheet = os.path.join(tmp, "sheet-%d.png" % n)
            run_browser(page, size, "png", sheet)
            with Image.open(sheet) as img:
                img.load()
                for k, x, y in placement:
                    w, h = sizes[k]
                    cut = img.crop((x, y, x + w, y + h))
                    path, kind = jobs[k]
                    if kind == "jpeg":
                        cut.convert("RGB").save(path, "JPEG", quality=92)
                    else:
                        cut.save(path, "PNG")
                    done[k] = path
                    if bar is not None:
                        bar.update(1)


def _save_svg(options, sizes, jobs, chosen, done, bar):
    sub = [sizes[k] for k in chosen]
    for placement, size in _sheets(sub):
        placement = [(chosen[i], x, y) for i, x, y in placement]
        page = _sheet_page(options, placement, size, {"still": True, "renderer": "svg"}, svg=True)
        dom = run_browser(page, size, "dom")
        for k, _, _ in placement:
            m = re.search(r'<pre id="vistrel-svg-%d"[^>]*>(.*?)</pre>' % k, dom, re.S)
            svg = _html.unescape(m.group(1)) if m else ""
            if not svg.lstrip().startswith("<svg"):
                raise RuntimeError("vistrel: the chart could not be drawn as SVG")
            path = jobs[k][0]
            with open(path, "w", encoding="utf-8") as fh:
                fh.write(svg)
            done[k] = path
            if bar is not None:
                bar.update(1)
