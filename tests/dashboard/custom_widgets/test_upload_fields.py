import asyncio
import collections.abc
import io
import sys

import numpy as np
import pandas as pd
import pytest

from tarsic.dashboard.custom_widgets import ClientSideFile, TarsicFileInput
from tarsic.dashboard.custom_widgets import upload_fields

MiB = 1024 * 1024


def data(n, seed=0):
    return np.random.default_rng(seed).integers(0, 256, n, dtype=np.uint8).tobytes()


def test_traits_in_order_and_plain_fields():
    own = [n for n in TarsicFileInput.__dict__ if n in TarsicFileInput.class_trait_names() and n != "template"]
    assert own == ["data", "file_info", "version", "multiple", "disabled", "directory", "accept", "total_progress",
                   "show_progress", "progress_indeterminate", "class_", "style_", "loading", "hide_details",
                   "show_size", "placeholder"]
    w = TarsicFileInput(label="Choose", multiple=False)
    assert w.data == "{myfiles: undefined}" and w.multiple is False and w.label == "Choose"
    assert (w.chunk_listeners, w.stats, w.total_progress_inner, w.total_size_inner) == ({}, [], 0, 0)
    assert isinstance(upload_fields.has_nest_asyncio, bool)
    with pytest.raises(TypeError):
        TarsicFileInput("positional")


def test_selection_change_before_and_after_on_event():
    w = TarsicFileInput()
    w.file_info = [{"name": "a.csv", "size": 8, "lastModified": 1, "type": ""}]  # no handler yet: no error
    assert (w.version, w.stats, w.total_size_inner) == (1, [0], 8)
    seen = []
    w.on_event("change", lambda widget, event, value: seen.append((event, value[0]["name"] if value else None)))
    with pytest.raises(ValueError, match="^Unsupported event 'click'; only 'change' is supported"):
        w.on_event("click", print)
    w.file_info = [{"name": "b.csv", "size": 3, "lastModified": 1, "type": ""}]
    w.file_info = []
    assert seen == [("change", "b.csv"), ("change", None)]
    assert (w.version, w.stats, w.total_size_inner) == (3, [], 0)


@pytest.mark.parametrize("size, reads, progress", [
    (8, [1, 2], [12, 38]),
    (1000, [1] * 6, [0, 0, 0, 0, 0, 1]),
    (300, [100, 100, 100, 100, 100, 100], [33, 67, 100, 133, 167, 200]),
])
def test_progress_rounds_half_to_even_and_is_assigned_on_change(size, reads, progress):
    w = TarsicFileInput()
    w.file_info = [{"name": "f", "size": size, "lastModified": 0, "type": ""}]
    assigned = []
    w.observe(lambda ch: assigned.append(ch["new"]), "total_progress")
    seen = []
    for n in reads:
        w.update_stats(0, n)
        seen.append(w.total_progress)
    assert seen == progress
    assert assigned == sorted(set(p for p in progress if p))


def test_get_files_gives_copies_with_new_readers(upload):
    w, _ = upload(**{"a.csv": b"12345", "b.csv": b"xy"})
    first, second = w.get_files(), w.get_files()
    assert list(first[0]) == ["name", "size", "lastModified", "type", "file_obj"]
    assert second[0]["file_obj"].id - first[0]["file_obj"].id == 2
    first[0]["name"] = "changed"
    assert w.file_info[0]["name"] == "a.csv"
    assert set(w.chunk_listeners) >= {f["file_obj"].id for f in first + second}
    w.file_info = []
    assert w.get_files() == []


def test_clear_resets_progress_and_asks_the_browser():
    w = TarsicFileInput()
    sent = []
    w.send = lambda content, buffers=None: sent.append(content)
    w.file_info = [{"name": "f", "size": 4, "lastModified": 0, "type": ""}]
    w.update_stats(0, 2)
    w.clear()
    assert w.total_progress == 0 and sent == [{"method": "clear", "args": []}]


def test_a_5_mib_read_is_one_request_answered_by_three_pieces(upload, shell):
    payload = data(5 * MiB)
    w, browser = upload(**{"big.bin": payload})
    reader = w.get_files()[0]["file_obj"]
    lengths = []
    original = w.update_stats
    w.update_stats = lambda i, n: (lengths.append(n), original(i, n))
    assert reader.read() == payload
    assert browser.requests == [{"file_index": 0, "offset": 0, "length": 5 * MiB, "id": reader.id}]
    assert lengths == [2 * MiB, 2 * MiB, MiB] and reader.tell() == 5 * MiB and w.total_progress == 100
    # the pump restored the parent of the cell that started the read: the shell channel's identity
    # and message to the kernel, the message's header (which streams key their buffers by) to the streams
    assert shell.kernel.parents[-1] == (b"cell", {"header": {"msg_id": "cell"}})
    assert shell.display_pub.parent_header == {"msg_id": "cell"}
    assert shell.set_parent.__func__ is type(shell).set_parent


def test_reader_is_a_real_file_object(upload):
    frame = pd.DataFrame({"a": np.arange(2000), "b": np.linspace(0, 1, 2000)})
    text = frame.to_csv(index=False).encode()
    w, _ = upload(**{"t.csv": text})
    reader = w.get_files()[0]["file_obj"]
    assert isinstance(reader, io.RawIOBase) and reader.readable() and reader.seekable()
    pd.testing.assert_frame_equal(pd.read_csv(reader), frame)
    reader.seek(0)
    assert io.BufferedReader(reader).read(10) == text[:10]
    reader.seek(0)
    buf = bytearray(7)
    assert reader.readinto(buf) == 7 and bytes(buf) == text[:7] and reader.tell() == 7
    assert reader.read(3) == text[7:10]


@pytest.mark.parametrize("offset, whence, expected", [
    (-10, io.SEEK_END, 90), (5, io.SEEK_CUR, 25), (0, io.SEEK_END, 100), (150, io.SEEK_SET, 150),
    (-10, io.SEEK_SET, -10),
])
def test_seek(upload, offset, whence, expected):
    w, _ = upload(**{"f": data(100)})
    reader = w.get_files()[0]["file_obj"]
    reader.seek(20)
    assert reader.seek(offset, whence) == expected and reader.tell() == expected


def test_seek_with_a_bad_whence_keeps_the_position(upload):
    w, _ = upload(**{"f": data(100)})
    reader = w.get_files()[0]["file_obj"]
    reader.seek(3)
    with pytest.raises(ValueError, match="^whence 3 invalid$"):
        reader.seek(1, 3)
    assert reader.tell() == 3


def test_reads_at_and_past_the_end_send_zero_length_and_return_nothing(upload, shell):
    w, browser = upload(**{"f": data(100)})
    reader = w.get_files()[0]["file_obj"]
    reader.seek(0, io.SEEK_END)
    assert reader.read() == b"" and reader.readinto(bytearray(4)) == 0
    reader.seek(500)
    assert reader.read() == b""
    assert [r["length"] for r in browser.requests] == [0, 0, 0] and shell.kernel.handled == 0


def test_a_negative_position_is_refused_before_any_request(upload):
    w, browser = upload(**{"f": data(100)})
    reader = w.get_files()[0]["file_obj"]
    reader.seek(-10)
    with pytest.raises(ValueError, match="negative"):
        reader.read(5)
    assert browser.requests == [] and reader.valid


def test_timeout_then_invalid_file_state(upload):
    w, browser = upload(**{"f": data(100)})
    browser.answer = False
    reader = w.get_files(timeout=0)[0]["file_obj"]
    with pytest.raises(Exception, match="^Timeout: the browser sent 0 of the 100 bytes asked of the file 'f' "
                                        "within 0 s"):
        reader.read()
    assert reader.valid is False
    with pytest.raises(Exception, match="^Invalid file state$"):
        reader.read()
    assert len(browser.requests) == 1


def test_file_changed_is_reported_before_timeout(upload):
    w, browser = upload(**{"f": data(100)})
    browser.answer = False
    reader = w.get_files(timeout=0)[0]["file_obj"]
    w.version += 1
    with pytest.raises(Exception, match="^File changed$"):
        reader.read()
    assert reader.valid is False


def test_selection_change_while_waiting_drops_the_stale_reader(upload, shell):
    w, browser = upload(**{"f": data(100)})
    browser.answer = False
    reader = w.get_files()[0]["file_obj"]
    request = {"id": reader.id, "file_index": 0, "offset": 0, "length": 100}
    shell.kernel.queue.append(lambda: setattr(w, "file_info", []))
    browser.queue_pieces(request)
    with pytest.raises(Exception, match="^File changed$"):
        reader.read()
    # the piece that came after the change was dropped and the reader left the table
    assert reader.id not in w.chunk_listeners and not reader.chunk_queue


def test_stale_pieces_of_an_abandoned_read_are_dropped(upload, shell):
    payload = data(3000)
    w, browser = upload(**{"f": payload})
    reader = w.get_files()[0]["file_obj"]
    # pieces of an earlier read of bytes 1000.. are still on their way
    browser.queue_pieces({"id": reader.id, "file_index": 0, "offset": 1000, "length": 500})
    assert reader.read(200) == payload[:200]
    assert reader.read() == payload[200:]


def test_a_nested_read_on_the_same_reader_is_refused(upload, shell):
    payload = data(4 * MiB + 5)
    w, browser = upload(**{"f": payload})
    reader = w.get_files()[0]["file_obj"]
    errors = []

    def second_click():
        try:
            reader.read(10)
        except RuntimeError as e:
            errors.append(str(e))
    shell.kernel.queue.append(second_click)
    assert reader.read() == payload
    assert errors == ["read already in progress"]


def test_a_bad_file_index_registers_nothing(upload):
    w, _ = upload(**{"f": b"x"})
    before = upload_fields.chunk_listener_id
    with pytest.raises(IndexError, match="Argument 'file_index': the widget holds 1 file \\(positions 0 to 0\\), "
                                         "got 3"):
        ClientSideFile(w, 3)
    with pytest.raises(IndexError, match="Argument 'file_index'.* got -1"):
        ClientSideFile(w, -1)
    assert upload_fields.chunk_listener_id == before and len(w.chunk_listeners) == 0


def test_a_running_loop_needs_nest_asyncio(upload, monkeypatch):
    w, _ = upload(**{"f": b"abc"})
    reader = w.get_files()[0]["file_obj"]
    monkeypatch.setattr(upload_fields, "has_nest_asyncio", False)

    async def inside_a_loop():
        return reader.read()
    with pytest.raises(RuntimeError, match="^nest_asyncio is required for FileInput"):
        asyncio.run(inside_a_loop())
    assert reader.valid


def test_process_messages_is_a_coroutine_that_restores_the_parent(shell):
    shell.kernel.queue.extend([lambda: None, lambda: None])
    coro = upload_fields.process_messages()
    assert isinstance(coro, collections.abc.Coroutine)
    asyncio.run(coro)
    assert shell.kernel.handled == 2 and len(shell.kernel.parents) == 1

    async def awaiting():
        await upload_fields.process_messages()
    shell.kernel.queue.append(lambda: 1 / 0)
    with pytest.raises(ZeroDivisionError):
        asyncio.run(awaiting())
    assert len(shell.kernel.parents) == 2 and shell.set_parent.__func__ is type(shell).set_parent


def test_a_kernel_with_nothing_to_pump_is_named_and_left_as_it_was(shell):
    del shell.kernel.msg_queue  # neither ipykernel 6's queue nor ipykernel 7's shell stream
    with pytest.raises(RuntimeError, match=r"^The file upload cannot read in this kernel \(ipykernel "):
        asyncio.run(upload_fields.process_messages())
    assert shell.set_parent.__func__ is type(shell).set_parent and len(shell.kernel.parents) == 1


def test_progress_of_reads_counts_delivered_bytes(upload):
    payload = data(300)
    w, _ = upload(**{"f": payload})
    reader = w.get_files()[0]["file_obj"]
    seen = [(reader.read(100), w.total_progress)[1] for _ in range(3)]
    reader.seek(0)
    assert reader.read() == payload
    assert seen + [w.total_progress] == [33, 67, 100, 200]
    reader.timeout = 60  # read anew by every read
    reader.seek(0)
    assert reader.read(10) == payload[:10]


@pytest.mark.parametrize("size, message", [
    (10 ** 15, r"The file 'huge.csv' is 1000000000000000 bytes, above the upload limit of 209715200 bytes "
               r"\(the widget's max_size\); it was not read\."),
    (200 * MiB + 1, r"is 209715201 bytes, above the upload limit of 209715200 bytes"),
    (-1, r"The file 'huge.csv' announces no valid size \(-1 bytes\); it was not read\."),
    ("5", r"The file 'huge.csv' announces no valid size \('5' bytes\); it was not read\."),
])
def test_a_file_above_the_limit_is_refused_before_anything_is_allocated(size, message):
    w = TarsicFileInput()
    assert w.max_size == 200 * MiB
    sent = []
    w.send = lambda content, buffers=None: sent.append(content)
    w.file_info = [{"name": "huge.csv", "size": size, "lastModified": 1, "type": "text/csv"}]
    with pytest.raises(ValueError, match=message):
        w.get_files()
    assert w.chunk_listeners == {} and sent == []


def test_the_limit_is_a_constructor_argument(upload):
    w, _ = upload(**{"a.csv": b"12345", "b.csv": b"123456"})
    w.max_size = 5
    with pytest.raises(ValueError, match=r"'b.csv' is 6 bytes, above the upload limit of 5 bytes"):
        w.get_files()
    small = TarsicFileInput(max_size=6, label="Data")
    assert (small.max_size, small.label) == (6, "Data")
    with pytest.raises(ValueError, match="max_size"):
        TarsicFileInput(max_size=0)
    with pytest.raises(TypeError, match="^Argument 'max_size' has incorrect type"):
        TarsicFileInput(max_size="big")


# ---------------------------------------------------------------- in a real kernel (ipykernel 6 or 7)

KERNEL_SETUP = """
import hashlib, ipywidgets
from tarsic.dashboard.custom_widgets import TarsicFileInput
up = TarsicFileInput()
up.file_info = [{"name": "f.bin", "size": SIZE, "lastModified": 1, "type": "application/octet-stream"}]
trigger = ipywidgets.Button()
def on_click(widget, content, buffers):
    got = up.get_files()[0]["file_obj"].read()
    print("READ", len(got), hashlib.sha256(got).hexdigest())
trigger.on_msg(on_click)
print("COMMS", up.comm.comm_id, trigger.comm.comm_id)
"""


@pytest.mark.slow
def test_a_read_in_a_click_handler_pumps_the_kernel_and_keeps_a_cell_sent_meanwhile():
    """The test plays the browser: it clicks, answers the read request with two pieces, and
    sends a cell run while the read waits; the read gets its bytes and the cell still runs."""
    jupyter_client = pytest.importorskip("jupyter_client")
    import hashlib
    import os
    payload = data(3 * MiB, seed=7)
    manager = jupyter_client.KernelManager(kernel_name="python3")
    manager.start_kernel(env=dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p)))
    client = manager.client()
    client.start_channels()
    try:
        client.wait_for_ready(timeout=60)
        lines = []
        reply = client.execute_interactive(KERNEL_SETUP.replace("SIZE", str(len(payload))), timeout=120,
                                           output_hook=lambda m: lines.append(m["content"].get("text", "")))
        assert reply["content"]["status"] == "ok", lines
        up_id, trigger_id = "".join(lines).split("COMMS ")[1].split()
        session, shell = client.session, client.shell_channel.socket

        def comm_msg(comm_id, content, buffers=None):
            session.send(shell, "comm_msg", {"comm_id": comm_id, "data": {"method": "custom", "content": content}},
                         buffers=buffers)

        comm_msg(trigger_id, {"event": "click"})
        request = None
        while request is None:
            msg = client.get_iopub_msg(timeout=60)
            data_ = msg["content"].get("data", {})
            if msg["msg_type"] == "comm_msg" and msg["content"]["comm_id"] == up_id and data_.get("method") == "custom":
                (request,) = data_["content"]["args"]
        later = client.execute("print('LATER')")
        half = len(payload) // 2
        for offset, piece in ((0, payload[:half]), (half, payload[half:])):
            comm_msg(up_id, {"event": "upload", "data": {"id": request["id"], "file_index": 0, "offset": offset,
                                                         "length": len(piece)}}, buffers=[piece])
        seen = []
        while not (any("LATER" in s for s in seen) and any("READ" in s for s in seen)):
            msg = client.get_iopub_msg(timeout=60)
            if msg["msg_type"] == "stream":
                seen.append(msg["content"]["text"])
        assert "READ %d %s\n" % (len(payload), hashlib.sha256(payload).hexdigest()) in seen
        while True:
            msg = client.get_shell_msg(timeout=60)
            if msg["parent_header"].get("msg_id") == later:
                assert msg["content"]["status"] == "ok"
                break
    finally:
        client.stop_channels()
        manager.shutdown_kernel(now=True)
