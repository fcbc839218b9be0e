import collections

import pytest

CHUNK = 2 * 1024 * 1024


class FakeKernel:
    """The part of ipykernel 6 the upload pump drives: a message queue and one iteration."""

    def __init__(self):
        self.queue = collections.deque()
        self.msg_queue = self
        self._parent_ident = {"shell": b"cell"}
        self._parent_header = {"header": {"msg_id": "cell"}}
        self.handled = 0
        self.parents = []

    def empty(self):
        return not self.queue

    async def do_one_iteration(self):
        self.handled += 1
        self.queue.popleft()()

    def get_parent(self, channel="shell"):
        return self._parent_header

    def set_parent(self, ident, parent, channel="shell"):
        self.parents.append((ident, parent))


class FakeShell:
    def __init__(self):
        self.kernel = FakeKernel()
        self.display_pub = type("Pub", (), {"parent_header": None})()
        self.parent_calls = []

    def set_parent(self, *args):
        self.parent_calls.append(args)


class FakeBrowser:
    """The browser side of one upload widget: answers read requests with queued pieces."""

    def __init__(self, widget, kernel, files):
        self.widget, self.kernel, self.files = widget, kernel, files
        self.requests = []
        self.answer = True
        widget.send = self.receive
        widget.file_info = [{"name": n, "size": len(b), "lastModified": 1, "type": "text/csv"}
                            for n, b in files.items()]

    def receive(self, content, buffers=None):
        if content["method"] != "read":
            return
        (request,) = content["args"]
        self.requests.append(dict(request))
        if self.answer:
            self.queue_pieces(request)

    def queue_pieces(self, request, data=None):
        data = data if data is not None else list(self.files.values())[request["file_index"]]
        offset, left = request["offset"], request["length"]
        while left > 0:
            n = min(left, CHUNK)
            piece = {"id": request["id"], "file_index": request["file_index"], "offset": offset, "length": n}
            payload = memoryview(data[offset:offset + n])
            self.kernel.queue.append(lambda p=piece, b=payload: self.widget.vue_upload(p, [b]))
            offset += n
            left -= n


@pytest.fixture
def shell(monkeypatch):
    import IPython
    fake = FakeShell()
    monkeypatch.setattr(IPython, "get_ipython", lambda: fake)
    return fake


@pytest.fixture
def upload(shell):
    """Makes a widget holding the given files, with its fake browser."""
    from tarsic.dashboard.custom_widgets import TarsicFileInput

    def make(**files):
        widget = TarsicFileInput()
        return widget, FakeBrowser(widget, shell.kernel, files)
    return make
