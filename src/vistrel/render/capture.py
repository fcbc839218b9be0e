"""Output widgets filled by the kernel itself.

`with widget:` on an ipywidgets Output only names the request whose messages the front
end should route into the widget; the messages still go out as the cell's own, and a
front end that executes the notebook itself (Voila's executor, nbclient) answers every
one of them with a copy of the widget's whole content sent back to the kernel, on the
channel where it also waits for the end of the cell. A copy sent just as that reply
arrives can leave the executor waiting for it forever: the page never finishes.

`into(widget)` keeps the whole exchange in the kernel: what the block displays, clears
and prints becomes the widget's `outputs` (its synchronised state), which every front
end draws, live, without answering anything."""
import contextlib
import functools
import sys

# the widgets being filled now, innermost last (charts drawn into one fetch their
# libraries through the kernel's library widget, never inside the widget's content)
_FILLING = []


def filling():
    """Whether what is displayed now goes into an output widget filled by `into`."""
    return bool(_FILLING)


def _kernel_shell():
    ipython = sys.modules.get("IPython")
    shell = ipython.get_ipython() if ipython is not None else None
    if shell is None or getattr(shell, "kernel", None) is None or not hasattr(shell, "display_pub"):
        return None
    return shell


def _running_a_cell(shell):
    """Whether the kernel is running a cell now (not a widget's handler): an executing
    front end answers routed outputs only while it runs the notebook's cells, and a
    handler's outputs, after the page is up, go to the page as `with widget:` sends them.
    Where the kernel cannot tell (no request, or one without its type) the block is taken
    for a handler's: filling a widget from a handler is what loses the widget's content."""
    parent = None
    get_parent = getattr(shell.kernel, "get_parent", None)
    if callable(get_parent):
        try:
            parent = get_parent()
        except Exception:
            parent = None
    if not parent:  # a kernel without the call: its shell keeps the parent
        parent = getattr(shell, "parent_header", None)
    header = parent.get("header") if isinstance(parent, dict) else None
    return isinstance(header, dict) and header.get("msg_type") == "execute_request"


class _Sink:
    """The outputs of one block: the widget's earlier ones (until a clear) and the new."""

    def __init__(self, widget):
        self.widget = widget
        self.outputs = list(widget.outputs)
        self.wait = False  # clear_output(wait=True): clear at the next output
        self.text = []     # [stream name, text] written since the last output was placed

    def _before_output(self):
        if self.wait:
            self.wait = False
            self.outputs = []
            self.text = []

    def display(self, data, metadata):
        self._before_output()
        self._place_text()
        self.outputs.append({"output_type": "display_data", "data": dict(data), "metadata": dict(metadata or {})})
        self.push()

    def clear(self, wait):
        if wait:
            self.wait = True
            return
        self.wait = False
        self.outputs, self.text = [], []
        self.push()

    def write(self, name, text):
        if not text:
            return
        if self.wait:
            self._before_output()
        if self.text and self.text[-1][0] == name:
            self.text[-1][1] += text
        else:
            self.text.append([name, text])

    def _place_text(self):
        for name, text in self.text:
            last = self.outputs[-1] if self.outputs else None
            if last and last.get("output_type") == "stream" and last.get("name") == name:
                self.outputs[-1] = dict(last, text=last["text"] + text)
            else:
                self.outputs.append({"output_type": "stream", "name": name, "text": text})
        self.text = []

    def error(self, shell, etype, value, tb):
        self._before_output()
        self._place_text()
        try:
            lines = shell.InteractiveTB.structured_traceback(etype, value, tb, tb_offset=0)
        except Exception:  # a shell without IPython's formatter: the plain traceback
            import traceback
            lines = traceback.format_exception(etype, value, tb)
        self.outputs.append({"output_type": "error", "ename": etype.__name__, "evalue": str(value),
                             "traceback": list(lines)})

    def push(self):
        outputs = tuple(self.outputs)
        if tuple(self.widget.outputs) != outputs:
            self.widget.outputs = outputs


@functools.lru_cache(maxsize=None)
def _publisher_class():
    from IPython.core.displaypub import DisplayPublisher

    class IntoWidget(DisplayPublisher):
        """The shell's display publisher while a block fills a widget."""

        def publish(self, data, metadata=None, source=None, *, transient=None, update=False, **kwargs):
            self._sink.display(data, metadata)

        def clear_output(self, wait=False):
            self._sink.clear(wait)

        def __getattr__(self, name):  # hooks and settings of the kernel's own publisher
            if name.startswith("_"):
                raise AttributeError(name)
            return getattr(self.__dict__["_outer"], name)

    return IntoWidget


def _publisher(sink, outer):
    pub = _publisher_class()()
    pub.__dict__["_sink"], pub.__dict__["_outer"] = sink, outer
    return pub


class _Stream:
    """sys.stdout or sys.stderr while a block fills a widget."""

    def __init__(self, sink, name, outer):
        self._sink, self.name, self._outer = sink, name, outer

    def write(self, text):
        self._sink.write(self.name, str(text))
        return len(text)

    def writelines(self, lines):
        for line in lines:
            self.write(line)

    def flush(self):
        pass

    def isatty(self):
        return False

    def __getattr__(self, name):  # encoding, errors and the like of the kernel's stream
        return getattr(self._outer, name)


@contextlib.contextmanager
def _filled(shell, widget):
    sink = _Sink(widget)
    outer_pub, outer_out, outer_err = shell.display_pub, sys.stdout, sys.stderr
    for stream in (outer_out, outer_err):
        try:
            stream.flush()  # what was printed before the block stays before it
        except Exception:
            pass
    shell.display_pub = _publisher(sink, outer_pub)
    sys.stdout, sys.stderr = _Stream(sink, "stdout", outer_out), _Stream(sink, "stderr", outer_err)
    _FILLING.append(widget)
    try:
        yield sink
    finally:
        _FILLING.pop()
        shell.display_pub, sys.stdout, sys.stderr = outer_pub, outer_out, outer_err
        sink._place_text()
        sink.push()


class into:
    """`with into(widget):` as `with widget:` on an ipywidgets Output, the widget's content
    kept in the kernel. In a kernel an error of the block is shown in the widget, traceback
    included, and stops there (as `with widget:` does); outside a kernel the block runs as
    `with widget:` runs it."""

    def __init__(self, widget):
        self.widget = widget
        self._inner = None

    def __enter__(self):
        shell = _kernel_shell()
        if shell is None or not _running_a_cell(shell):
            self._inner = None
            return self.widget.__enter__()
        self._shell = shell
        self._inner = _filled(shell, self.widget)
        self._sink = self._inner.__enter__()
        return self.widget

    def __exit__(self, etype, value, tb):
        if self._inner is None:
            return self.widget.__exit__(etype, value, tb)
        inner, self._inner = self._inner, None
        if etype is not None:
            self._sink.error(self._shell, etype, value, tb)
        inner.__exit__(None, None, None)
        return True if etype is not None else None
