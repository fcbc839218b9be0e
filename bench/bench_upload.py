"""Reading a browser file through the upload widget against reading it from disk.

The widget's message path runs in full: a read request, the pieces of at most
2 MiB delivered as widget calls from the kernel's queue (a stand-in shell, as
in the tests), each copied once into the result by ClientSideFile.read().
"""
import collections
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

import IPython  # noqa: E402

from tarsic.dashboard.custom_widgets import TarsicFileInput  # noqa: E402

SIZES = harness.parse(__doc__, small=16 * 1024 * 1024, full=100 * 1024 * 1024)
PIECE = 2 * 1024 * 1024


class Kernel:
    def __init__(self):
        self.queue = collections.deque()
        self.msg_queue = self
        self._parent_ident, self._parent_header = {}, {}

    def empty(self):
        return not self.queue

    async def do_one_iteration(self):
        self.queue.popleft()()

    def set_parent(self, *args):
        pass


class Shell:
    def __init__(self):
        self.kernel = Kernel()
        self.display_pub = type("Pub", (), {})()

    def set_parent(self, *args):
        pass


def main():
    size = SIZES
    data = os.urandom(size)
    shell = Shell()
    IPython.get_ipython = lambda: shell
    widget = TarsicFileInput()
    widget.file_info = [{"name": "big.bin", "size": size, "lastModified": 0, "type": ""}]
    view = memoryview(data)

    def browser(content, buffers=None):
        (request,) = content["args"]
        offset, left = request["offset"], request["length"]
        while left > 0:
            n = min(left, PIECE)
            piece = {"id": request["id"], "file_index": 0, "offset": offset, "length": n}
            shell.kernel.queue.append(lambda p=piece, b=view[offset:offset + n]: widget.vue_upload(p, [b]))
            offset, left = offset + n, left - n
    widget.send = browser

    def through_widget():
        return widget.get_files()[0]["file_obj"].read()

    with tempfile.NamedTemporaryFile(delete=False) as f:
        f.write(data)
    try:
        def plain():
            with open(f.name, "rb") as fh:
                return fh.read()
        ours, got = harness.best_of(through_widget)
        assert got == data
        reference, _ = harness.best_of(plain)
    finally:
        os.unlink(f.name)
    harness.report("upload_read_%dMiB" % (size // (1024 * 1024)), ours, "open().read", reference)


if __name__ == "__main__":
    main()
