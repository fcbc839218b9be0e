"""Click events between drawn charts and Python callbacks.

A chart whose option holds "event" sends clicks through a small widget (the kernel
channel), created at the first such chart, never at import. The widget's messages are
handled on the kernel's own thread. Callbacks and their data stay here, by reference,
under the event id; options carry only the id.
"""
import time
import traceback
import uuid

_EVENTS = {}      # event id -> {"func", "py_input"}
_STATE = {}       # event id -> click state ({"selected": name} after a click)
_CHANNEL = None
_COUNTER = [0]


def _new_id():
    _COUNTER[0] += 1
    return "vistrel-event-%s-%d" % (uuid.uuid4().hex[:12], _COUNTER[0])


def register_event(event_id, func, py_input):
    """Keep `func` and `py_input` under `event_id` (a fresh id when None); returns the id."""
    event_id = _new_id() if event_id is None else str(event_id)
    _EVENTS[event_id] = {"func": func, "py_input": py_input}
    _STATE.setdefault(event_id, {})
    return event_id


def add_share_data(id, data):
    """Register the shared data of a click event: `data["func"](js_input, data)` runs on a click."""
    event_id = str(id)
    _EVENTS[event_id] = {"func": data.get("func") if isinstance(data, dict) else None, "py_input": data}
    if isinstance(data, dict):
        remember_link(event_id, data.get("link_id"))
    _STATE.setdefault(event_id, {})
    return event_id


def get_resource(event_id):
    """The click state of an event: holds "selected" (the last clicked name) after a click."""
    return _STATE.get(str(event_id), {})


def dispatch_event(event_id, js_input):
    """Deliver one click (what the front end sends); returns the callback's text, or None
    for an unknown event. Also the hook that tests use to simulate a click."""
    event_id = str(event_id)
    entry = _EVENTS.get(event_id)
    if entry is None:
        return None
    state = _STATE.setdefault(event_id, {})
    if isinstance(js_input, dict) and "selected" in js_input:
        # recorded before the callback runs, so a failing callback keeps the selection
        state["selected"] = js_input["selected"]
    state["time"] = time.time()
    func = entry["func"]
    if func is None:
        return None
    result = func(js_input, entry["py_input"])
    return None if result is None else str(result)


_BRIDGE_ESM = r"""
function initialize({ model }) {
  const root = globalThis;
  root.__vistrelBridges = root.__vistrelBridges || {};
  const token = model.get("token");
  root.__vistrelBridges[token] = model;
  model.on("msg:custom", (msg) => {
    if (!msg || !root.__vistrel) return;
    if (msg.kind === "html") root.__vistrel.fill(msg.link_id, msg.html);
    else if (msg.kind === "error") root.__vistrel.message(msg.link_id, msg.text);
  });
  return () => { delete root.__vistrelBridges[token]; };
}
function render({ el }) { el.style.display = "none"; }
export default { initialize, render };
"""


def _make_channel():
    import anywidget
    import traitlets

    class EventChannel(anywidget.AnyWidget):
        _esm = _BRIDGE_ESM
        token = traitlets.Unicode("").tag(sync=True)

    channel = EventChannel(token=uuid.uuid4().hex)

    def on_msg(widget, content, buffers):
        if not isinstance(content, dict) or content.get("kind") != "event":
            return
        event_id = str(content.get("event_id"))
        link_id = (_EVENTS.get(event_id) or {}).get("link_id")
        try:
            text = dispatch_event(event_id, content.get("js_input") or {})
        except Exception:  # a failing callback shows its error where its chart would go
            widget.send({"kind": "error", "link_id": _link_of(event_id, link_id),
                         "text": traceback.format_exc(limit=3)})
            return
        if text is not None:
            widget.send({"kind": "html", "link_id": _link_of(event_id, link_id), "html": text})

    channel.on_msg(on_msg)
    return channel


_LINKS = {}  # event id -> link id the front end asked to fill


def _link_of(event_id, fallback=None):
    return _LINKS.get(event_id, fallback)


def remember_link(event_id, link_id):
    if event_id is not None and link_id is not None:
        _LINKS[str(event_id)] = str(link_id)


def _in_kernel():
    try:
        from IPython import get_ipython
    except ImportError:
        return False
    shell = get_ipython()
    return shell is not None and getattr(shell, "kernel", None) is not None


def ensure_channel():
    """Open the kernel channel once, when the first chart with an event is drawn in a kernel."""
    global _CHANNEL
    if _CHANNEL is None and _in_kernel():
        _CHANNEL = _make_channel()
    return _CHANNEL
