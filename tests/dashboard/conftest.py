"""The browser harness of the dashboard tests.

A Voila server bound to 127.0.0.1 with a token serves notebooks that the tests
write; Debian's Chromium, driven by Playwright, opens them. Every request to an
address other than the loopback one is aborted and fails the test, and so does
an error in the browser console: widget and chart scripts come from the
installed packages, never from a network.
"""
import json
import os
import pathlib
import secrets
import socket
import subprocess
import sys
import time
import urllib.request
import uuid

import pytest

LOOPBACK = ("http://127.0.0.1:", "ws://127.0.0.1:", "data:", "blob:", "about:")


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _offline_template(root):
    """Voila's lab template without its font stylesheet links to a CDN (its bundle carries the fonts)."""
    import jupyter_core.paths
    for base in jupyter_core.paths.jupyter_path("voila", "templates", "lab"):
        page = pathlib.Path(base) / "index.html.j2"
        if page.is_file():
            break
    else:
        pytest.skip("Voila's lab template is not installed")
    data = root / "jupyter"
    folder = data / "voila" / "templates" / "offline"
    folder.mkdir(parents=True)
    kept = [line for line in page.read_text().splitlines(keepends=True) if "cdn.jsdelivr.net" not in line]
    (folder / "index.html.j2").write_text("".join(kept))
    (folder / "conf.json").write_text(json.dumps({"base_template": "lab"}))
    return data


class _Served:
    """A notebook server of the tests: its own store, port and token, bound to 127.0.0.1."""

    def __init__(self, root):
        self.root = root
        self.port = _free_port()
        self.token = secrets.token_hex(16)
        self.url = f"http://127.0.0.1:{self.port}"

    def _start(self, root, log_name, command, probe, extra_env=None):
        home = root / "mlflow"
        home.mkdir()
        # the kernel imports the same build of the package as the tests
        env = dict(os.environ, MLFLOW_HOME=str(home), PYTHONPATH=os.pathsep.join(p for p in sys.path if p),
                   **(extra_env or {}))
        self.log_name = log_name
        self.log = open(root / log_name, "wb")
        self.process = subprocess.Popen(command, cwd=root / "work", env=env, stdout=self.log,
                                        stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 90
        while True:
            try:
                urllib.request.urlopen(f"{self.url}{probe}?token={self.token}", timeout=2)
                return
            except OSError:
                if self.process.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError(f"{command[2]} did not start:\n" + (root / log_name).read_text())
                time.sleep(0.2)

    def write_notebook(self, cells):
        """Writes a notebook of code cells into the served folder; returns its file name."""
        name = f"nb-{uuid.uuid4().hex[:8]}.ipynb"
        notebook = {"nbformat": 4, "nbformat_minor": 5,
                    "metadata": {"kernelspec": {"name": "python3", "display_name": "Python 3", "language": "python"}},
                    "cells": [{"cell_type": "code", "id": f"c{i}", "metadata": {}, "execution_count": None,
                               "outputs": [], "source": src} for i, src in enumerate(cells)]}
        (self.root / "work" / name).write_text(json.dumps(notebook))
        return name

    def log_tail(self, lines=40):
        self.log.flush()
        return "\n".join((self.root / self.log_name).read_text(errors="replace").splitlines()[-lines:])

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.log.close()


class VoilaServer(_Served):
    def __init__(self, root):
        super().__init__(root)
        self._start(root, "voila.log", [
            sys.executable, "-m", "voila", "--no-browser", f"--port={self.port}", "--Voila.ip=127.0.0.1",
            f"--token={self.token}", "--template=offline", "--VoilaConfiguration.show_tracebacks=True",
            # a cold kernel on a busy machine may take longer than Voila's minute to start
            "--VoilaExecutor.startup_timeout=240",
            # a closed page leaves its kernel running: shut down the ones no page is connected to,
            # long after their last activity (a page on a busy machine connects after its cells ran)
            "--MappingKernelManager.cull_idle_timeout=600", "--MappingKernelManager.cull_interval=60",
            str(root / "work")], "/", {"JUPYTER_PATH": str(_offline_template(root))})

    def write(self, cells):
        """Writes a notebook of code cells into the served folder; returns its page address."""
        return f"{self.url}/voila/render/{self.write_notebook(cells)}?token={self.token}"


@pytest.fixture(scope="session")
def voila_server(tmp_path_factory):
    pytest.importorskip("voila")
    root = tmp_path_factory.mktemp("voila")
    (root / "work").mkdir()
    server = VoilaServer(root)
    yield server
    server.stop()


class LabServer(_Served):
    """JupyterLab on 127.0.0.1 with a token, serving the notebooks the tests write."""

    def __init__(self, root):
        super().__init__(root)
        self._start(root, "lab.log", [
            sys.executable, "-m", "jupyterlab", "--no-browser", f"--port={self.port}", "--ServerApp.ip=127.0.0.1",
            f"--IdentityProvider.token={self.token}", "--allow-root", f"--ServerApp.root_dir={root / 'work'}",
            "--LabApp.news_url=", "--LabApp.check_for_updates_class=jupyterlab.NeverCheckForUpdate"], "/api/status")

    def notebook_url(self, cells):
        return f"{self.url}/lab/tree/{self.write_notebook(cells)}?token={self.token}"


@pytest.fixture(scope="session")
def lab_server(tmp_path_factory):
    pytest.importorskip("jupyterlab")
    root = tmp_path_factory.mktemp("lab")
    (root / "work").mkdir()
    server = LabServer(root)
    yield server
    server.stop()


@pytest.fixture(scope="session")
def chromium():
    sync_api = pytest.importorskip("playwright.sync_api")
    from vistrel.render.save import find_browser
    try:
        executable = find_browser()
    except RuntimeError:
        pytest.skip("no Chromium installed")
    playwright = sync_api.sync_playwright().start()
    # Debian's Chromium by its path: Playwright downloads no browser of its own
    browser = playwright.chromium.launch(executable_path=executable, args=["--no-sandbox"])
    yield browser
    browser.close()
    playwright.stop()


class NotebookPage:
    def __init__(self, server, browser):
        self.server = server
        self.context = browser.new_context(viewport={"width": 1400, "height": 1000})
        self.external = []
        self.errors = []
        self.context.route("**/*", self._route)
        self.page = None

    def _route(self, route):
        url = route.request.url
        if url.startswith(LOOPBACK):
            route.continue_()
        else:
            self.external.append(url)
            route.abort()

    def _console(self, msg):
        if msg.type == "error":
            self.errors.append(msg.text)

    def open(self, cells, ready=".jupyter-widgets", timeout=240_000, attempts=2):
        """Serves the cells as a notebook, opens it and waits until `ready` shows.

        Voila streams the page while the kernel starts and runs the cells, so the wait is on
        `ready`, not on the page's load event; a cold kernel on a busy machine takes a while.
        `cells` may be a function of the attempt (0, then 1) giving the cells: cells that store
        something under a fixed name give fresh names on the second attempt.
        """
        from playwright.sync_api import TimeoutError as PlaywrightTimeout
        # Voila now and then never finishes streaming a page (seen with bare output widgets,
        # without this package): a stalled page is opened once more, on a fresh kernel
        for attempt in range(attempts):
            self.page = self.context.new_page()
            self.page.on("console", self._console)
            self.page.on("pageerror", lambda exc: self.errors.append(str(exc)))
            try:
                listed = cells(attempt) if callable(cells) else cells
                self.page.goto(self.server.write(listed), wait_until="commit", timeout=timeout)
                self.page.wait_for_selector(ready, state="attached", timeout=timeout)
                return self.page
            except PlaywrightTimeout as exc:
                if attempt == attempts - 1:
                    pytest.fail(f"{ready!r} did not show: {exc}\nVoila's log ends:\n{self.server.log_tail()}")
                self.page.close()
                # what the abandoned page logged is not the walk's: its kernel may be gone meanwhile
                self.errors.clear()

    def close(self):
        self.context.close()


BIKE_MODEL = """
from threadpoolctl import threadpool_limits
import tarsic
from tarsic.dashboard.experiment import Experiment
from tarsic.models import KvXGBRegressor
from tarsic.models.studio_model_zoo import StudioModelZoo

threadpool_limits(2)
exp = Experiment("EXPERIMENT")  # a fresh store gets its demo datasets here
source = tarsic.DataSet()
source.load_registered_data("BikeSharing")
ds = tarsic.DataSet(name="DATASET")
ds.load_dataframe(source.to_df().sample(800, random_state=0))
ds.set_target("cnt")
ds.set_task_type("Regression")
ds.set_random_split()
ds.register()
exp.link_dataset(ds.name, md=True)
zoo = StudioModelZoo(ds, experiment_name=ds.name + ":" + exp.name)
zoo.add_model(KvXGBRegressor(n_estimators=10, max_depth=2), name="bike-xgb")
zoo.train("bike-xgb")
exp.register_model("bike-xgb", modelzoo=zoo)
"""


@pytest.fixture
def bike_model_cell():
    """cell(experiment, dataset): the code of a cell that makes an experiment with a split bike-rental
    dataset (800 rows) and one registered boosted model, "bike-xgb"."""
    return lambda experiment, dataset: BIKE_MODEL.replace("EXPERIMENT", experiment).replace("DATASET", dataset)


# every drawn chart whose box reaches past its card's: [title, chart box, card box]
CHARTS_PAST_THEIR_CARDS = """() => [...document.querySelectorAll("[data-vistrel-drawn]")].filter(el => el.offsetParent)
  .map(el => {
    const card = el.closest(".v-card") || el.closest(".jp-OutputArea-output");
    if (!card) return null;
    const c = el.getBoundingClientRect(), k = card.getBoundingClientRect();
    const inst = window.echarts && echarts.getInstanceByDom(el);
    const title = inst && ((inst.getOption().title || [])[0] || {}).text;
    const past = c.left < k.left - 1 || c.right > k.right + 1 || c.bottom > k.bottom + 1;
    return past ? [title || el.id, [c.left, c.right, c.bottom].map(Math.round), [k.left, k.right, k.bottom].map(Math.round)] : null;
  }).filter(x => x)"""


# every drawn chart whose picture is cut at an edge of its area: ink in its two last rows
# (bottom) or its two outer columns (left, right): [title, [edges]]
CHARTS_CUT_AT_AN_EDGE = """async () => {
  const out = [];
  for (const el of [...document.querySelectorAll("[data-vistrel-drawn]")].filter(el => el.offsetParent)) {
    const inst = window.echarts && echarts.getInstanceByDom(el);
    if (!inst) continue;
    const img = new Image();
    await new Promise(done => { img.onload = done; img.src = inst.getDataURL({pixelRatio: 1, backgroundColor: "#fff"}); });
    const canvas = document.createElement("canvas");
    canvas.width = img.width;
    canvas.height = img.height;
    const g = canvas.getContext("2d");
    g.drawImage(img, 0, 0);
    const inked = (x, y, w, h) => {
      const d = g.getImageData(x, y, w, h).data;
      for (let i = 0; i < d.length; i += 4) if (Math.min(d[i], d[i + 1], d[i + 2]) < 200) return true;
      return false;
    };
    const w = img.width, h = img.height;
    const cut = [["bottom", inked(0, h - 2, w, 2)], ["left", inked(0, 0, 2, h)], ["right", inked(w - 2, 0, 2, h)]]
      .filter(([, ink]) => ink).map(([edge]) => edge);
    if (cut.length) out.push([((inst.getOption().title || [])[0] || {}).text || el.id, cut]);
  }
  return out;
}"""

# every label, tab or button text shown cut ("Expected C..."): [text, its full width, its shown width]
TEXTS_CUT = """() => [...document.querySelectorAll("label, .v-label, .v-tab, .v-btn__content, th")]
  .filter(el => el.offsetParent && el.textContent.trim() && el.scrollWidth > el.clientWidth + 1)
  .map(el => [el.textContent.trim(), el.scrollWidth, el.clientWidth])"""


# every chosen entry a selector shows cut: wider than its box, reaching past the selector's box, or
# shortened to an ellipsis ("credit-x..."): [text, its full width, its shown width]
SELECTIONS_CUT = """() => [...document.querySelectorAll(".v-select__selections")].filter(box => box.offsetParent)
  .flatMap(box => {
    const room = box.getBoundingClientRect();
    return [...box.children].filter(el => el.tagName !== "INPUT" && el.textContent.trim()).map(el => {
      const r = el.getBoundingClientRect(), text = el.textContent.trim();
      const cut = el.scrollWidth > el.clientWidth + 1 || r.right > room.right + 1 || r.left < room.left - 1
        || /(\\.\\.\\.|\u2026)$/.test(text);
      return cut ? [text, el.scrollWidth, Math.round(Math.min(r.right, room.right) - r.left)] : null;
    });
  }).filter(x => x)"""


@pytest.fixture
def drawn_whole():
    """faults(page, known=()): what the page shows cut: charts past their cards, charts cut at an
    edge of their area, texts cut by their fields and chosen entries cut in their selectors (an empty
    dict when everything reads whole).
    Charts whose titles begin with one of `known` are left out: a walk names there the open faults
    it knows of."""
    def faults(page, known=()):
        charts = [item for item in page.evaluate(CHARTS_PAST_THEIR_CARDS) + page.evaluate(CHARTS_CUT_AT_AN_EDGE)
                  if not str(item[0]).startswith(tuple(known))]
        found = {"charts cut": charts, "texts cut": page.evaluate(TEXTS_CUT),
                 "selections cut": page.evaluate(SELECTIONS_CUT)}
        return {kind: items for kind, items in found.items() if items}
    return faults


@pytest.fixture
def told_in_the_page():
    """told(area, field, typed, message, timeout=120_000): types `typed` into the field labelled `field`
    of `area` as a person does (fill, then Enter) once it shows, and waits until `area` shows an
    alert reading `message`, nothing more nor less."""
    def told(area, field, typed, message, timeout=120_000):
        from playwright.sync_api import expect
        box = area.get_by_label(field, exact=True).filter(visible=True).first
        expect(box).to_be_visible(timeout=timeout)  # a tab may compute before it shows its settings
        box.fill(typed)
        box.press("Enter")
        alert = area.locator(".v-alert", has_text=message)
        expect(alert.first).to_be_visible(timeout=timeout)
        expect(alert.first).to_have_text(message)
        return alert
    return told


@pytest.fixture
def settled_charts():
    """settled(area): the ids of the charts `area` shows once it has drawn them all (the same for
    two seconds); fails when the area keeps redrawing for two minutes."""
    def settled(area):
        ids = lambda: [c.get_attribute("id") for c in area.locator(".vistrel-chart").all()]  # noqa: E731
        shown = ids()
        for _ in range(60):
            area.page.wait_for_timeout(2000)
            now = ids()
            if now == shown and now:
                return now
            shown = now
        raise AssertionError(f"the area kept redrawing: {shown}")
    return settled


@pytest.fixture
def notebook_page(voila_server, chromium):
    """Opens notebooks in Chromium; fails on any request off 127.0.0.1 and on console errors."""
    page = NotebookPage(voila_server, chromium)
    yield page
    page.close()
    assert page.external == [], f"requests left 127.0.0.1: {page.external}"
    assert page.errors == [], f"browser console errors: {page.errors}"


@pytest.fixture(scope="session")
def encoded_dataset():
    """encoded_dataset(table, target, feature, protected=None, test_ratio=0.5): a split dataset of
    `table` whose own encoding made the text column `feature` codes (0, 1, ... in sorted order)."""
    import tarsic

    def make(table, target, feature, protected=None, test_ratio=0.5):
        ds = tarsic.DataSet(name="encoded-" + uuid.uuid4().hex[:6])
        ds.load_dataframe(table)
        ds.set_target(target)
        ds.encode_categorical(features=feature)
        ds.preprocess()
        ds.set_feature_type(feature, "categorical")
        if protected:
            ds.set_protected_features(list(protected))
        ds.set_random_split(test_ratio=test_ratio, random_state=0)
        return ds
    return make
