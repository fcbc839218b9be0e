import copy
import json

import pytest

import vistrel
from vistrel.render.local_server import utils as server


@pytest.fixture
def gauge():
    calls = []
    record = {"figsize": (500, 300), "link_id": "L", "options": {"density": {}}}

    def plot_drift_gauge(js_input, py_input):
        calls.append((js_input, py_input))
        py_input["options"]["density"][js_input["selected"]] = "seen"
        opt = vistrel.barplot(x=["x"], y=[1]).render()
        opt.update({"link_id": py_input["link_id"], "auto_size": False,
                    "figsize": {"width": 500, "height": 300}})
        return vistrel.render.utils.vistrel_plot(opt, return_html=True, silent=True)

    chart = vistrel.barplot(x=["age", "income"], y=[0.2, 0.1], orient="horizontal")
    chart.set_event(type_="click", event_id=None, func=plot_drift_gauge, link_id="L", additional_info=record)
    return chart, record, calls


def test_set_event_renders_plain_event(gauge):
    chart, record, calls = gauge
    opt = chart.render()
    ev = opt["event"]
    assert ev["type_"] == "click" and isinstance(ev["event_id"], str) and ev["event_id"]
    assert ev["link_id"] == "L" and ev["task"] == "singleselect"
    json.dumps(opt)
    copy.deepcopy(opt)
    other = vistrel.barplot(x=["a"], y=[1])
    other.set_event(func=lambda a, b: None, link_id="L")
    assert other.render()["event"]["event_id"] != ev["event_id"]


def test_click_records_selection_and_calls_back(gauge):
    chart, record, calls = gauge
    event_id = chart.render()["event"]["event_id"]
    state = vistrel.render.local_server.utils.get_resource(event_id)
    assert "selected" not in state
    html = server.dispatch_event(event_id, {"selected": "age"})
    assert vistrel.render.local_server.utils.get_resource(event_id)["selected"] == "age"
    assert calls[0][0] == {"selected": "age"} and calls[0][1] is record
    assert record["options"]["density"] == {"age": "seen"}
    assert "vistrel-chart" in html and '"link_id": "L"' in html


def test_failing_callback_keeps_selection():
    def broken(js_input, py_input):
        raise RuntimeError("boom")
    chart = vistrel.barplot(x=["a"], y=[1])
    chart.set_event(func=broken, link_id="L2")
    event_id = chart.render()["event"]["event_id"]
    with pytest.raises(RuntimeError, match="^boom$"):
        server.dispatch_event(event_id, {"selected": "a"})
    assert server.get_resource(event_id)["selected"] == "a"


def test_unknown_event_is_ignored():
    assert server.dispatch_event("no-such-event", {"selected": "a"}) is None
    assert server.get_resource("no-such-event") == {}


def test_shared_data_path():
    seen = []
    data = {"ts": "123", "figsize": (5, 4), "link_id": "explain_effect123",
            "func": lambda js, py: seen.append(py) or "No llm for this feature"}
    options = {"chart_id": "c", "event": {"type_": "click", "event_id": "123",
                                          "link_id": "explain_effect123", "task": "singleselect"}}
    vistrel.add_share_data(id="123", data=data)
    assert "selected" not in vistrel.render.local_server.utils.get_resource("123")
    assert server.dispatch_event("123", {"selected": "income"}) == "No llm for this feature"
    assert seen[0] is data
    assert vistrel.render.local_server.utils.get_resource("123")["selected"] == "income"
    assert vistrel.vistrel_plot(options, return_html=True, silent=True)


def test_channel_messages_reach_the_callback(gauge, monkeypatch):
    """The kernel side of the widget channel: a front-end message runs the callback and
    sends its HTML back for the linked area."""
    import anywidget  # noqa: F401 (a hard dependency: a broken install fails here)
    chart, record, calls = gauge
    opt = chart.render()
    server.remember_link(opt["event"]["event_id"], "L")
    channel = server._make_channel()
    sent = []
    monkeypatch.setattr(channel, "send", lambda content, buffers=None: sent.append(content))
    channel._handle_custom_msg({"kind": "event", "event_id": opt["event"]["event_id"],
                                "js_input": {"selected": "income"}}, [])
    assert sent[0]["kind"] == "html" and sent[0]["link_id"] == "L"
    assert server.get_resource(opt["event"]["event_id"])["selected"] == "income"

    def broken(js, py):
        raise ValueError("bad feature")
    other = vistrel.barplot(x=["a"], y=[1])
    other.set_event(func=broken, link_id="L3")
    eid = other.render()["event"]["event_id"]
    server.remember_link(eid, "L3")
    channel._handle_custom_msg({"kind": "event", "event_id": eid, "js_input": {"selected": "a"}}, [])
    assert sent[1]["kind"] == "error" and "bad feature" in sent[1]["text"] and sent[1]["link_id"] == "L3"


def test_channel_not_opened_outside_a_kernel(gauge):
    chart, _, _ = gauge
    vistrel.vistrel_plot(chart.render(), return_html=True, silent=True)
    assert server._CHANNEL is None
