// The browser-file upload: TarsicFileInput keeps the chosen files in the
// browser; ClientSideFile reads them on demand, piece by piece, while the
// kernel keeps handling its messages on its one thread.
#include <tarsic_tk/widgets.hpp>

#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

namespace py = pybind11;
namespace tk = tarsic::tk;

namespace {

// Lets Python code read byte ranges of files held by the page. A read sends a range request; the
// page's script cuts it into pieces of at most 2 MiB, and each piece returns through `vue_upload`,
// which finds the reader by id and queues it for `read_into` to copy. Those pieces are themselves
// kernel messages, so the waiting read runs the event loop nested and pumps them with
// `process_messages`. `Steps` turns C++ closures into the coroutines this needs, and `Hold` is the
// process-wide record of a stopped shell stream. The widget's `version` ties a reader to one
// choice of files.
const char* kFileInput = R"tpl(<template>
  <div>
    <v-file-input v-model="myfiles" show-counter outlined clearable dense chips
      :disabled="disabled" :multiple="multiple" :counter="multiple"
      :webkitdirectory="directory" :directory="directory" :accept="accept"
      :class="class_" :style="style_" :loading="loading" :hide-details="hide_details"
      :show-size="show_size" :placeholder="placeholder" @change="setFiles"></v-file-input>
    <v-progress-linear v-if="(total_progress > 0 || progress_indeterminate) && show_progress"
      :indeterminate="progress_indeterminate" :value="progress_indeterminate ? 0 : total_progress"></v-progress-linear>
  </div>
</template>
<script>
module.exports = {
  created() {
    this.chunk_size = 2 * 1024 * 1024;
    this.native_file_info = [];
  },
  methods: {
    setFiles(e) {
      if (!e || (Array.isArray(e) && e.length === 0)) {
        this.native_file_info = [];
        this.file_info = [];
        return;
      }
      this.native_file_info = Array.isArray(e) ? e : [e];
      this.file_info = this.native_file_info.map(f => ({
        name: f.name, size: f.size, lastModified: f.lastModified, type: f.type}));
    },
    jupyter_clear() {
      this.myfiles = undefined;
      this.setFiles(undefined);
    },
    jupyter_read(chunk) {
      let remaining = chunk.length;
      let offset = chunk.offset;
      const send = async () => {
        while (remaining > 0) {
          const length = Math.min(remaining, this.chunk_size);
          const file = this.native_file_info[chunk.file_index];
          const buffer = await file.slice(offset, offset + length).arrayBuffer();
          this.upload({id: chunk.id, file_index: chunk.file_index, offset: offset, length: length}, [buffer]);
          remaining -= length;
          offset += length;
        }
      };
      send();
    }
  }
}
</script>)tpl";

// ---------------------------------------------------------------- coroutines
// A coroutine object made of C++ steps: each step hands back the next awaitable
// to delegate to, or None when the coroutine is done. `cleanup` runs once, on
// completion and on failure, like a `finally`.
struct Steps {
  std::function<py::object()> next;
  std::function<void()> cleanup;
  // The iterator being awaited now; null before the first step, between steps and after the end.
  py::object delegate;
  bool done = false;

  // Sets `done` before calling `cleanup`, so a cleanup that throws, or that comes back here, is
  // not run a second time.
  void finish() {
    if (done) return;
    done = true;
    if (cleanup) cleanup();
  }

  // Drives the coroutine to its next suspension. A value the delegate yields goes straight out to
  // the event loop; when the delegate ends, the loop asks `next` for another awaitable, so several
  // steps may run in one call if none of them suspends. Errors leave through `finish`, and `next`
  // never gets to see an error raised by a delegate.
  py::object advance(py::object value, py::object exc) {
    for (;;) {
      if (delegate) {
        try {
          if (exc) {
            // `exc` is cleared before the throw because the delegate may swallow the exception and
            // finish. The loop then goes on to the next step; with `exc` still set, it would raise
            // the same exception again below.
            py::object e = exc;
            exc = py::object();
            return delegate.attr("throw")(e);
          }
          return delegate.attr("send")(value);
        } catch (py::error_already_set& e) {
          // StopIteration is how an awaitable reports that it completed, so it is the one error
          // that does not end the coroutine. The result it carries is dropped: steps pass data
          // through their captured state instead.
          if (!e.matches(PyExc_StopIteration)) {
            delegate = py::object();
            finish();
            throw;
          }
          delegate = py::object();
          // A freshly started coroutine accepts only None as its first sent value, so the value
          // meant for the finished delegate must not reach the next one.
          value = py::none();
          continue;
        }
      }
      // Reached when an exception is thrown in while nothing is being awaited, for example before
      // the first step: there is no delegate to offer it to, so it ends the coroutine.
      if (exc) {
        finish();
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
        throw py::error_already_set();
      }
      if (done) tk::raise(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
      py::object awaitable;
      try {
        awaitable = next();
      } catch (...) {
        finish();
        throw;
      }
      if (awaitable.is_none()) {
        finish();
        throw py::stop_iteration();
      }
      // Only stores the iterator; the loop comes round and starts it with `send(None)`. A `Steps`
      // object returns itself from `__await__`, so one such coroutine can be a step of another, as
      // `process_messages` is inside a read.
      delegate = awaitable.attr("__await__")();
    }
  }
};

// Hands the `Steps` over to a Python object that then owns it. The cast needs the `_Coroutine`
// class to be registered, so this works only after the module's init has got that far.
py::object steps(std::function<py::object()> next, std::function<void()> cleanup) {
  auto s = std::make_unique<Steps>();
  s->next = std::move(next);
  s->cleanup = std::move(cleanup);
  return py::cast(std::move(s));
}

// ---------------------------------------------------------------- the pump

// ipykernel 7 has no message queue of its own: the main shell's messages arrive on a stream
// of the kernel's event loop, whose handler runs each in a task of one persistent context.
// A read runs that loop nested from inside such a task, where the handler's tasks cannot
// start (the context is already entered) and the message is lost. So while a read waits the
// stream is held: its messages are taken here, the widget ones handled at once, the others
// (a cell run, say) handed back to the stream's handler, in order, when the hold ends.
struct Hold {
  // Number of holders now active. `stream`, `callback` and `kernel` are set only while it is above
  // zero, and the stream is stopped and restarted only on the way from 0 to 1 and from 1 to 0.
  int depth = 0;
  py::object stream, callback, kernel;
  std::vector<py::object> deferred;
};

Hold& hold() {
  // Allocated once and never destroyed, so its Python references are not dropped by a static
  // destructor at process exit, when the interpreter may already be gone.
  static Hold* h = new Hold();
  return *h;
}

py::object shell_stream(py::handle kernel) {
  py::object thread = py::getattr(kernel, "shell_channel_thread", py::none());
  if (!thread.is_none())
    return thread.attr("manager").attr("get_shell_channel_to_subshell_pair")(py::none()).attr("to_stream");
  return py::getattr(kernel, "shell_stream", py::none());
}

// Holds the stream of a kernel without a message queue (nothing to do for ipykernel 6);
// returns whether this call took the hold, which `release_shell` then gives back.
bool hold_shell(py::handle kernel) {
  Hold& h = hold();
  // A nested hold only counts. The stream is already stopped and its callback is already saved; by
  // now the stream itself has none left to read.
  if (h.depth > 0) {
    ++h.depth;
    return true;
  }
  if (py::hasattr(kernel, "msg_queue")) return false;
  py::object stream = shell_stream(kernel);
  // With no stream, or one that nobody listens on, there is no handler to give messages back to,
  // so no hold is taken and the caller must not release one.
  if (stream.is_none() || py::getattr(stream, "_recv_callback", py::none()).is_none()) return false;
  h.stream = stream;
  // Must be read before `stop_on_recv`, which clears the callback in the stream; `release_shell`
  // needs it to start the stream again.
  h.callback = stream.attr("_recv_callback");
  h.kernel = py::reinterpret_borrow<py::object>(kernel);
  stream.attr("stop_on_recv")();
  // Set last, so that if stopping the stream throws, the depth is still 0 and the next caller
  // starts afresh.
  h.depth = 1;
  return true;
}

// Undoes one successful `hold_shell`; only the outermost release restarts the stream. Call it once
// for each hold that returned true, since an extra call inside a nested hold would end the outer
// one early.
void release_shell() {
  Hold& h = hold();
  if (h.depth == 0 || --h.depth > 0) return;
  std::vector<py::object> deferred;
  // The frames and the stream are moved into locals and the shared state is emptied before the
  // stream's own code runs, so whatever that code triggers finds no hold in force and no frames
  // that could be delivered twice.
  deferred.swap(h.deferred);
  py::object stream = h.stream, callback = h.callback;
  h.stream = h.callback = h.kernel = py::object();
  // first the held messages, as the stream would have handed them over, then the stream again
  for (auto& frames : deferred) stream.attr("_run_callback")(callback, frames);
  // `copy=False` matches the way held messages are received in `next_held_message`, so the handler
  // gets the same kind of frames from either path.
  stream.attr("on_recv")(callback, py::arg("copy") = false);
}

// The next held message that a widget waits for, handled as the kernel's loop would, or
// None when none is waiting.
py::object next_held_message() {
  // Needs an active hold, since it uses the saved stream and kernel. It returns at the first
  // widget message and leaves later ones in the socket. With a cell run followed by a `comm_msg`
  // waiting, the cell run goes to `deferred` and the `comm_msg` is returned for handling; the next
  // call then finds the socket empty.
  Hold& h = hold();
  py::object socket = h.stream.attr("socket");
  py::module_ zmq = tk::import("zmq");
  py::object session = h.kernel.attr("session");
  for (;;) {
    py::object frames;
    try {
      frames = socket.attr("recv_multipart")(zmq.attr("NOBLOCK"), py::arg("copy") = false);
    } catch (py::error_already_set& e) {
      // Again means that no message is waiting. The None returned here becomes the end of the
      // `process_messages` coroutine, which hands control back to the reader's polling.
      if (e.matches(zmq.attr("Again"))) return py::none();
      throw;
    }
    std::string type;
    try {
      // Only the header is needed to choose a path, so the content stays packed. The original
      // `frames` are what gets passed on, whichever way the message goes.
      py::tuple split = session.attr("feed_identities")(frames, py::arg("copy") = false);
      type = py::str(session.attr("deserialize")(split[1], py::arg("content") = false,
                                                  py::arg("copy") = false)["header"]["msg_type"]);
    } catch (py::error_already_set&) {
      type.clear();  // the kernel's own handler reports a bad message
    }
    if (type == "comm_msg" || type == "comm_open" || type == "comm_close")
      return h.kernel.attr("shell_main")(py::none(), frames);
    h.deferred.push_back(frames);
  }
}

// Returns a coroutine that handles the messages waiting now, one per step, and ends when there are
// none. Handling a message changes the kernel's current parent, by which output is assigned to a
// cell, so the parent is saved in the first step and put back by the cleanup.
py::object process_messages() {
  struct Saved {
    bool entered = false, held = false;
    py::object shell, kernel, ident, header, set_parent;
  };
  // Shared by the step and cleanup closures, which both outlive this call.
  auto saved = std::make_shared<Saved>();
  auto next = [saved]() -> py::object {
    // Setup waits for the first step, so a coroutine that is created but never awaited takes no
    // hold and changes nothing; the cleanup checks the same flag.
    if (!saved->entered) {
      py::object shell = tk::lookup("IPython.get_ipython")();
      py::object kernel = shell.attr("kernel");
      saved->shell = shell;
      saved->kernel = kernel;
      // the shell channel's identity and parent message (ipykernel 6 keeps one per channel)
      py::object ident = kernel.attr("_parent_ident");
      saved->ident = py::isinstance<py::dict>(ident) ? py::object(ident.attr("get")("shell", py::bytes(""))) : ident;
      saved->header = py::hasattr(kernel, "get_parent") ? kernel.attr("get_parent")("shell")
                                                        : py::object(kernel.attr("_parent_header"));
      saved->set_parent = shell.attr("set_parent");
      saved->held = hold_shell(kernel);
      static py::object* sink = new py::object(tk::function(
          "set_parent_sink", {tk::star("args")}, [](tk::Call&) { return py::object(py::none()); }));
      // Set before the shell is altered, so a failure in the assignment that follows still makes
      // the cleanup restore everything.
      saved->entered = true;
      // While messages are handled, calls to the shell's `set_parent` do nothing, so output of the
      // running cell keeps going to that cell and does not follow the widget message.
      shell.attr("set_parent") = *sink;
    }
    if (saved->held) return next_held_message();
    if (!py::hasattr(saved->kernel, "msg_queue"))
      tk::raise(PyExc_RuntimeError,
                "The file upload cannot read in this kernel (ipykernel " +
                    py::str(py::getattr(tk::import("ipykernel"), "__version__", py::str("?"))).cast<std::string>() +
                    "): it has neither a message queue nor a shell stream to take the file's pieces from.");
    // The queue is checked again before each message, so those that arrive while another is
    // handled are taken in the same run.
    if (saved->kernel.attr("msg_queue").attr("empty")().cast<bool>()) return py::none();
    return saved->kernel.attr("do_one_iteration")();
  };
  auto cleanup = [saved]() {
    if (!saved->entered) return;
    if (saved->held) release_shell();
    // Runs while the shell's `set_parent` is still the sink, so nothing is passed on to the shell
    // from here. That is why the output streams get their parent header directly below.
    saved->kernel.attr("set_parent")(saved->ident, saved->header);
    py::module_ sys = tk::import("sys");
    // the streams carry the parent's header, not the message: they key their buffers by it
    py::object header = saved->header;
    if (py::isinstance<py::dict>(header) && header.contains("header")) header = header["header"];
    for (py::object target : {py::object(sys.attr("stdout")), py::object(sys.attr("stderr")),
                              py::object(saved->shell.attr("display_pub"))}) {
      try {
        target.attr("parent_header") = header;
      } catch (py::error_already_set& e) {
        // a plain stream (no kernel streams installed) carries no parent header
        if (!e.matches(PyExc_AttributeError)) throw;
      }
    }
    // Comes last, after the kernel's parent is back, so that no call made during the restore
    // reaches the real method.
    saved->shell.attr("set_parent") = saved->set_parent;
  };
  return steps(next, cleanup);
}

// ---------------------------------------------------------------- the reader

py::object module_ref() { return tk::import("tarsic.dashboard.custom_widgets.upload_fields"); }

// Files above this many bytes are refused by default (200 MB): a reader
// sizes its buffers by the size the browser announces.
constexpr long long kMaxUpload = 200LL * 1024 * 1024;

// The announced size must be a byte count within the widget's `max_size`,
// checked before anything is allocated or asked of the browser.
void check_announced_size(py::handle widget, py::handle file, py::handle size) {
  const long long limit = py::getattr(widget, "max_size", py::int_(kMaxUpload)).cast<long long>();
  const std::string name = py::repr(py::getattr(file, "get")("name", py::str("?"))).cast<std::string>();
  int overflow = 0;
  // Python's bool is a kind of int and has to be excluded by hand. Anything that is not an int
  // becomes -1 with no overflow, the same as a negative size. A size such as 2**70 also gives -1,
  // but with `overflow` set to 1, so it skips the first test and is refused by the second as too
  // large.
  const long long n = PyLong_Check(size.ptr()) && !PyBool_Check(size.ptr())
                          ? PyLong_AsLongLongAndOverflow(size.ptr(), &overflow)
                          : -1;
  if (n < 0 && overflow == 0)
    tk::raise(PyExc_ValueError, "The file " + name + " announces no valid size (" + py::repr(size).cast<std::string>() +
                                    " bytes); it was not read.");
  if (overflow != 0 || n > limit)
    tk::raise(PyExc_ValueError, "The file " + name + " is " + py::str(size).cast<std::string>() +
                                    " bytes, above the upload limit of " + std::to_string(limit) +
                                    " bytes (the widget's max_size); it was not read.");
}

// Reads up to `len` bytes at the reader's position into `dst`; returns the count asked for.
Py_ssize_t read_into(py::object self, char* dst, Py_ssize_t len) {
  // `valid` turns false when the files change or a read times out, and nothing here sets it back:
  // a new reader is needed.
  if (!self.attr("valid").cast<bool>()) tk::raise(PyExc_Exception, "Invalid file state");
  // The wait below runs other kernel messages, and their handlers may use this same reader. A
  // second read would take pieces from the same queue and move the same offset.
  if (py::bool_(self.attr("_reading"))) tk::raise(PyExc_RuntimeError, "read already in progress");
  const long long start = self.attr("offset").cast<long long>();
  if (start < 0)
    tk::raise(PyExc_ValueError, "cannot read at negative position " + std::to_string(start));
  const long long size = self.attr("size").cast<long long>();
  // Clips the request to what is left of the file. With size 10 and offset 8, asking for 4 bytes
  // gives a count of 2; with offset 12 the difference is -2, which becomes 0, the end of the file.
  const Py_ssize_t count = std::min<long long>(len, std::max<long long>(size - start, 0));
  py::object widget = self.attr("widget");

  py::dict request;
  request["file_index"] = self.attr("file_index");
  request["offset"] = py::int_(start);
  request["length"] = py::int_(count);
  request["id"] = self.attr("id");
  py::dict message;
  message["method"] = "read";
  py::list args;
  args.append(request);
  message["args"] = args;
  // The page answers with consecutive pieces that repeat this id. A 5 MiB request at offset 0
  // comes back as 2, 2 and 1 MiB, at offsets 0, 2097152 and 4194304.
  widget.attr("send")(message);

  const double sleep_interval = 0.01;
  // The timeout is counted in polls of 0.01 s, not by a clock: 30 gives 3000. The count restarts
  // with every piece, so it limits the silence between pieces and not the length of the whole
  // read.
  const double max_iterations = tk::to_float(self.attr("timeout")) / sleep_interval;
  py::module_ asyncio = tk::import("asyncio");
  // `asyncio.run` refuses to start inside a running loop, which is the normal case in a notebook
  // cell; `nest_asyncio` patches asyncio to allow it.
  if (!tk::lookup("asyncio._get_running_loop")().is_none()) {
    if (!py::bool_(module_ref().attr("has_nest_asyncio")))
      tk::raise(PyExc_RuntimeError,
                "nest_asyncio is required for FileInput when an event loop is already running in the current "
                "thread, please run 'pip install nest_asyncio'.");
    tk::import("nest_asyncio").attr("apply")();
  }
  // The page's loop sends nothing for a length of 0, so waiting would only run into the timeout.
  if (count == 0) return 0;

  struct State {
    py::object self, widget, queue, file_index;
    char* dst;
    Py_ssize_t count, filled = 0;
    long long polls = 0;
    bool slept = false;
    double max_iterations;
  };
  auto st = std::make_shared<State>();
  st->self = self;
  st->widget = widget;
  // The same deque that `handle_chunk` appends to, so pieces queued while messages are handled
  // show up here.
  st->queue = self.attr("chunk_queue");
  st->file_index = self.attr("file_index");
  st->dst = dst;
  st->count = count;
  st->max_iterations = max_iterations;
  // One step of the wait. It copies a queued piece if there is one; otherwise it sleeps, and the
  // step after that handles messages. It returns None, which ends the coroutine, once `count`
  // bytes are in place.
  auto next = [st]() -> py::object {
    // Each sleep is followed by a round of messages. Without it no piece would ever arrive,
    // because `vue_upload` itself runs as the handler of a kernel message.
    if (st->slept) {
      st->slept = false;
      return process_messages();
    }
    while (st->filled < st->count) {
      if (py::len(st->queue) > 0) {
        py::object chunk = st->queue.attr("__getitem__")(0);
        py::object at = chunk.attr("get")("offset");
        // pieces of an abandoned read carry another offset: they are not this read's bytes
        if (!at.is_none() && at.cast<long long>() != st->self.attr("offset").cast<long long>()) {
          st->queue.attr("popleft")();
          continue;
        }
        const Py_ssize_t length = chunk["length"].cast<Py_ssize_t>();
        py::buffer buf = py::reinterpret_borrow<py::buffer>(chunk["buffer"]);
        py::buffer_info info = buf.request();
        const Py_ssize_t nbytes = info.size * info.itemsize;
        // Both checks come before the copy: the real byte count must equal the announced length,
        // and the piece must fit in what remains of `dst`, or the copy would run past one of the
        // two buffers.
        if (nbytes != length)
          tk::raise(PyExc_ValueError, "piece of " + std::to_string(nbytes) + " bytes announced as " +
                                          std::to_string(length));
        if (st->filled + length > st->count)
          tk::raise(PyExc_ValueError, "piece of " + std::to_string(length) + " bytes does not fit the " +
                                          std::to_string(st->count - st->filled) + " bytes left");
        std::memcpy(st->dst + st->filled, info.ptr, static_cast<size_t>(length));
        st->queue.attr("popleft")();
        st->filled += length;
        // Moving the offset with each piece is also what lets the next one through: after a first
        // piece of 2097152 bytes from offset 0, only a piece marked 2097152 is accepted. If the
        // read fails halfway, the offset stays after the last byte copied.
        st->self.attr("offset") = py::object(st->self.attr("offset")) + py::int_(length);
        st->widget.attr("update_stats")(st->file_index, length);
        st->polls = 0;
        // Looks for further messages at once, without a sleep, since the next piece may already be
        // waiting.
        return process_messages();
      }
      st->polls += 1;
      // After a new choice of files, `vue_upload` drops the pieces meant for this reader, so
      // waiting on would be pointless.
      if (!st->self.attr("version").equal(st->widget.attr("version"))) {
        st->self.attr("valid") = false;
        tk::raise(PyExc_Exception, "File changed");
      }
      // At the default of 30 this allows 3000 sleeps and fails on poll 3001.
      if (static_cast<double>(st->polls) > st->max_iterations) {
        st->self.attr("valid") = false;
        py::object info = st->widget.attr("file_info");
        const std::string name =
            py::len(info) > st->file_index.cast<py::ssize_t>()
                ? py::repr(info[st->file_index].attr("get")("name", py::str("?"))).cast<std::string>()
                : std::string("?");
        tk::raise(PyExc_Exception, "Timeout: the browser sent " + std::to_string(st->filled) + " of the " +
                                       std::to_string(st->count) + " bytes asked of the file " + name + " within " +
                                       py::str(st->self.attr("timeout")).cast<std::string>() +
                                       " s (is the page still open?); the reader is no longer valid: ask "
                                       "get_files for a new one.");
      }
      st->slept = true;
      return tk::import("asyncio").attr("sleep")(0.01);
    }
    return py::none();
  };
  self.attr("_reading") = true;
  // the kernel's loop runs nested while the read waits: its shell stream is held throughout
  py::object shell = tk::lookup("IPython.get_ipython")();
  py::object kernel = shell.is_none() ? py::object(py::none()) : py::getattr(shell, "kernel", py::none());
  // This outer hold lasts for the whole read. Each `process_messages` inside raises the depth from
  // 1 to 2 and back, so deferred cell runs stay put until the release at the end, and do not start
  // between two pieces.
  const bool held = !kernel.is_none() && hold_shell(kernel);
  try {
    asyncio.attr("run")(steps(next, nullptr));
  } catch (...) {
    self.attr("_reading") = false;
    if (held) release_shell();
    throw;
  }
  self.attr("_reading") = false;
  if (held) release_shell();
  return count;
}

}  // namespace

PYBIND11_MODULE(upload_fields, m) {
  m.doc() = "The browser-file upload widget and its file reader.";
  using tk::arg;
  using tk::trait;

  py::class_<Steps>(m, "_Coroutine", py::module_local())
      .def("send", [](Steps& s, py::object v) { return s.advance(v, py::object()); })
      .def("throw",
           [](Steps& s, py::object typ, py::object val, py::object) {
             // Accepts both calling forms, an exception instance or a class with an optional
             // value, and passes on an instance in either case.
             py::object exc = typ;
             if (PyType_Check(typ.ptr())) exc = val.is_none() ? typ() : typ(val);
             return s.advance(py::none(), exc);
           },
           py::arg("typ"), py::arg("val") = py::none(), py::arg("tb") = py::none())
      .def("close",
           [](Steps& s) {
             // Closes the inner awaitable first, then runs the cleanup, so a coroutine abandoned
             // halfway still gives back its hold and restores the kernel's parent.
             if (s.delegate && py::hasattr(s.delegate, "close")) s.delegate.attr("close")();
             s.delegate = py::object();
             s.finish();
           })
      .def("__await__", [](py::object self) { return self; })
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", [](Steps& s) { return s.advance(py::none(), py::object()); });
  // `asyncio.run` accepts only coroutines and recognises other types through this abstract class;
  // without the registration it would reject a `_Coroutine`.
  tk::lookup("collections.abc.Coroutine").attr("register")(m.attr("_Coroutine"));

  // import order: the shell, nest_asyncio, traitlets, ipyvuetify
  tk::import("IPython");
  bool nest = true;
  try {
    tk::import("nest_asyncio");
  } catch (py::error_already_set& e) {
    // Only a missing package is tolerated, and reads inside a running loop then raise an error
    // asking for it. Any other import failure is passed on.
    if (!e.matches(PyExc_ModuleNotFoundError)) throw;
    nest = false;
  }
  m.attr("has_nest_asyncio") = py::bool_(nest);
  // A loop patched only inside a read would be re-entered from a frame of its
  // unpatched step, which then finds its ready queue drained: patch it as soon
  // as the widgets are imported into a notebook kernel.
  if (nest && !tk::lookup("asyncio._get_running_loop")().is_none()) tk::import("nest_asyncio").attr("apply")();
  tk::import("traitlets");
  tk::import("ipyvuetify");
  // The id for the next reader. It is shared by all widgets of the module and only goes up, so a
  // late piece cannot match a newer reader.
  m.attr("chunk_listener_id") = py::int_(0);

  m.attr("process_messages") = tk::function("process_messages", {}, [](tk::Call&) { return process_messages(); },
                                            "Handles the kernel's queued messages; a coroutine.");
  tk::place(m.attr("process_messages"), "tarsic.dashboard.custom_widgets.upload_fields", "process_messages");

  {
    // `io.RawIOBase` supplies `read` on top of the methods here: a sized read goes through
    // `readinto`, an unlimited one through `readall`. Both end in `read_into`, which keeps the
    // position in `offset`.
    tk::Class c(m, "ClientSideFile", py::make_tuple(tk::lookup("io.RawIOBase")));
    c.doc("A readable, seekable file whose bytes stay in the browser until a read asks for them.");
    c.def("__init__", {arg("widget"), arg("file_index"), arg("timeout", 30)}, [](tk::Call& call) {
      py::object self = call.self(), widget = call["widget"];
      py::object mod = module_ref();
      // looked up first: a bad index builds and registers nothing
      py::list info(widget.attr("file_info"));
      const py::object index = call["file_index"];
      const long long n = static_cast<long long>(info.size());
      int overflow = 0;
      long long at = -1;
      // With two files only 0 and 1 pass. Negative positions do not count from the end, bools are
      // refused, and a value that is no integer has its TypeError cleared and `overflow` set, so
      // all of them end in the same IndexError.
      if (!PyBool_Check(index.ptr())) {
        if (PyObject* i = PyNumber_Index(index.ptr())) {
          at = PyLong_AsLongLongAndOverflow(i, &overflow);
          Py_DECREF(i);
        } else {
          PyErr_Clear();
          overflow = 1;
        }
      }
      if (overflow != 0 || at < 0 || at >= n)
        tk::raise(PyExc_IndexError,
                  "Argument 'file_index': the widget holds " + std::to_string(n) + " file" + (n == 1 ? "" : "s") +
                      (n ? " (positions 0 to " + std::to_string(n - 1) + ")" : std::string(": none was chosen")) +
                      ", got " + py::repr(index).cast<std::string>() + ".");
      py::object file = info[static_cast<std::size_t>(at)];
      py::object size = file["size"];
      check_announced_size(widget, file, size);
      py::object id = mod.attr("chunk_listener_id");
      self.attr("id") = id;
      self.attr("widget") = widget;
      self.attr("version") = widget.attr("version");
      self.attr("file_index") = call["file_index"];
      self.attr("timeout") = call["timeout"];
      self.attr("valid") = true;
      self.attr("offset") = py::int_(0);
      self.attr("size") = size;
      self.attr("chunk_queue") = tk::lookup("collections.deque")();
      self.attr("_reading") = false;
      // From here on the page's pieces can find this reader. The entry also keeps the reader alive
      // until `vue_upload` drops it, which happens when a piece arrives for an outdated version.
      widget.attr("chunk_listeners")[id] = self;
      mod.attr("chunk_listener_id") = id + py::int_(1);
      return py::object(py::none());
    });
    c.def("readable", {}, [](tk::Call&) { return py::object(py::bool_(true)); });
    c.def("seekable", {}, [](tk::Call&) { return py::object(py::bool_(true)); });
    // Only computes and stores a position; no request goes to the page. For a file of 100 bytes,
    // `seek(-10, 2)` gives 90. A position past the end is kept and reads there return 0 bytes; a
    // negative one is kept too and is refused by the next read.
    c.def("seek", {arg("offset"), arg("whence", tk::lookup("io.SEEK_SET"))}, [](tk::Call& call) {
      py::object self = call.self();
      py::object offset = call["offset"], whence = call["whence"];
      py::object pos;
      if (whence.equal(py::int_(0))) pos = offset;
      else if (whence.equal(py::int_(1))) pos = py::object(self.attr("offset")) + offset;
      else if (whence.equal(py::int_(2))) pos = py::object(self.attr("size")) + offset;
      else tk::raise(PyExc_ValueError, "whence " + py::str(whence).cast<std::string>() + " invalid");
      self.attr("offset") = pos;
      return pos;
    });
    c.def("tell", {}, [](tk::Call& call) { return py::object(call.self().attr("offset")); });
    c.def("readinto", {arg("buffer")}, [](tk::Call& call) {
      Py_buffer view;
      if (PyObject_GetBuffer(call["buffer"].ptr(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) != 0)
        throw py::error_already_set();
      // Releases the view on errors as well. While it is held, a bytearray cannot be resized, so
      // the destination pointer stays good even though other handlers run during the read.
      std::unique_ptr<Py_buffer, void (*)(Py_buffer*)> hold(&view, PyBuffer_Release);
      return py::object(py::int_(read_into(call.self(), static_cast<char*>(view.buf), view.len)));
    });
    c.def("readall", {}, [](tk::Call& call) {
      py::object self = call.self();
      long long rest = self.attr("size").cast<long long>() - self.attr("offset").cast<long long>();
      Py_ssize_t n = static_cast<Py_ssize_t>(std::max<long long>(rest, 0));
      // the pieces land straight in the bytes object handed back: one copy each
      PyObject* raw = PyBytes_FromStringAndSize(nullptr, n);
      if (!raw) throw py::error_already_set();
      py::object out = py::reinterpret_steal<py::object>(raw);
      Py_ssize_t got = read_into(self, PyBytes_AS_STRING(raw), n);
      if (got != n) return py::object(py::bytes(PyBytes_AS_STRING(raw), got));
      return out;
    });
    // Only queues the piece, with its data stored under the `buffer` key that the reader looks up.
    // Offset and length are checked later, when `read_into` takes it out.
    c.def("handle_chunk", {arg("content"), arg("buffer")}, [](tk::Call& call) {
      py::object content = call["content"];
      content["buffer"] = call["buffer"];
      call.self().attr("chunk_queue").attr("append")(content);
      return py::object(py::none());
    });
    c.attr("process_messages", tk::lookup("builtins.staticmethod")(m.attr("process_messages")));
    c.finish();
  }

  {
    tk::TemplateWidget w(
        m, "TarsicFileInput", kFileInput,
        {trait("data", "Unicode", py::str("{myfiles: undefined}")), trait("file_info", "List", py::list()),
         trait("version", "Int", py::int_(0)), trait("multiple", "Bool", py::bool_(true)),
         trait("disabled", "Bool", py::bool_(false)), trait("directory", "Bool", py::bool_(false)),
         trait("accept", "Unicode", py::str("")), trait("total_progress", "Int", py::int_(0)),
         trait("show_progress", "Bool", py::bool_(false)), trait("progress_indeterminate", "Bool", py::bool_(false)),
         trait("class_", "Unicode", py::str("")), trait("style_", "Unicode", py::str("")),
         trait("loading", "Bool", py::bool_(false)), trait("hide_details", "Bool", py::bool_(true)),
         trait("show_size", "Bool", py::bool_(false)), trait("placeholder", "Unicode", py::str(""))});
    tk::Class& c = w.cls();
    c.doc("A file picker whose files stay in the browser until kernel code reads them.\n\n"
          "Parameters\n----------\n"
          "max_size : int, default 209715200 (200 MB)\n"
          "    The largest file, in bytes, that `get_files` hands out a reader for; a larger\n"
          "    one is refused with a ValueError before anything is read or allocated.\n"
          "**kwargs\n    The widget's traits (and plain attributes such as a label).");
    // Plain Python numbers beside the traits: the last whole percentage shown and the sum of the
    // file sizes it is measured against.
    c.attr("total_progress_inner", py::int_(0));
    c.attr("total_size_inner", py::int_(0));
    tk::ClassRef ref = c.ref();
    c.def("__init__", {arg("max_size", kMaxUpload).kwonly().range(1, LLONG_MAX), tk::starstar("kwargs")},
          [ref](tk::Call& call) {
      py::object self = call.self();
      // These are set before the base constructor because a `file_info` passed as a keyword may
      // already run the observer there, and its `reset_stats` fills `stats`; setting the list
      // afterwards would empty it again.
      self.attr("max_size") = call["max_size"];
      self.attr("chunk_listeners") = py::dict();
      self.attr("stats") = py::list();
      py::dict known, extra;
      py::object names = (*ref).attr("class_trait_names")();
      for (auto item : call.kwargs()) {
        if (names.contains(item.first)) known[item.first] = item.second;
        else extra[item.first] = item.second;
      }
      tk::super(ref, self, "__init__")(**known);
      // names the widget does not show (the registry panel passes a label) stay plain attributes
      for (auto item : extra) py::setattr(self, item.first, item.second);
      return py::object(py::none());
    });
    w.change_protocol(false);
    // Raising the version is what outdates the existing readers: one made at version 3 raises
    // "File changed" when it waits at version 4, and its late pieces are dropped.
    w.observer("_file_info_changed", "file_info", [](tk::Call& call) {
      py::object self = call.self();
      self.attr("version") = py::object(self.attr("version")) + py::int_(1);
      self.attr("reset_stats")();
      self.attr("vue_change_func")(self.attr("file_info"));
      return py::object(py::none());
    });
    c.def("update_stats", {arg("file_index"), arg("bytes_read")}, [](tk::Call& call) {
      py::object self = call.self();
      py::object stats = self.attr("stats");
      // Adds to this file's count, then measures the sum against all chosen files. With files of 3
      // MiB and 1 MiB, a first piece of 2 MiB gives 50. Bytes read again after a seek are counted
      // again, so the figure can go above 100.
      stats[call["file_index"]] = py::object(stats[call["file_index"]]) + call["bytes_read"];
      double total = 0;
      for (auto v : stats) total += v.cast<double>();
      double size = self.attr("total_size_inner").cast<double>();
      long long percent = static_cast<long long>(std::nearbyint(total / size * 100.0));
      // The trait is synchronised with the page, so it is assigned only when the whole percentage
      // changes and not for every piece.
      if (percent != self.attr("total_progress_inner").cast<long long>()) {
        self.attr("total_progress_inner") = py::int_(percent);
        self.attr("total_progress") = py::int_(percent);
      }
      return py::object(py::none());
    });
    c.def("get_files", {arg("timeout", 30)}, [](tk::Call& call) {
      py::object self = call.self();
      py::object deepcopy = tk::lookup("copy.deepcopy");
      py::object reader = module_ref().attr("ClientSideFile");
      py::list out;
      py::list info = self.attr("file_info");
      py::dict kw;
      kw["timeout"] = call["timeout"];
      for (size_t i = 0; i < info.size(); ++i) {
        // The reader goes into a copy, so that the `file_info` trait keeps only the plain data the
        // page sent. A refused size makes the whole call raise, even if the other files are fine.
        py::object entry = deepcopy(info[i]);
        entry["file_obj"] = reader(self, i, **kw);
        out.append(entry);
      }
      return py::object(out);
    });
    c.def("clear", {}, [](tk::Call& call) {
      py::object self = call.self();
      // Only the progress is reset on this side. `file_info` keeps its old value until the page
      // has run `jupyter_clear` and sent back an empty list, which then raises the version.
      self.attr("reset_stats")();
      py::dict msg;
      msg["method"] = "clear";
      msg["args"] = py::list();
      self.attr("send")(msg);
      return py::object(py::none());
    });
    c.def("reset_stats", {}, [](tk::Call& call) {
      // Gives `stats` one zero per file, in the order of `file_info`, because `update_stats`
      // indexes it by file position.
      py::object self = call.self();
      py::list info = self.attr("file_info");
      py::list stats;
      py::object total = py::int_(0);
      for (auto e : info) {
        stats.append(0);
        // a size that is no byte count adds nothing here; reading that file says what is wrong
        py::object size = e["size"];
        if (PyLong_Check(size.ptr()) && !PyBool_Check(size.ptr())) total = total + size;
      }
      self.attr("stats") = stats;
      self.attr("total_progress") = 0;
      self.attr("total_progress_inner") = 0;
      self.attr("total_size_inner") = total;
      return py::object(py::none());
    });
    // Runs when the page delivers a piece, during a read by way of `process_messages`. Pieces with
    // an unknown id are ignored without an error, as they may still be under way when their reader
    // is gone.
    c.def("vue_upload", {arg("content"), arg("buffers")}, [](tk::Call& call) {
      py::object self = call.self(), content = call["content"];
      py::dict listeners = self.attr("chunk_listeners");
      py::object id = content["id"];
      if (!listeners.contains(id)) return py::object(py::none());
      py::object entry = listeners[id];
      // The files have changed since this reader was made, so its entry is removed and the piece
      // is dropped.
      if (!entry.attr("version").equal(self.attr("version"))) {
        PyDict_DelItem(listeners.ptr(), id.ptr());
        return py::object(py::none());
      }
      // The page sends exactly one buffer with each piece, hence index 0.
      entry.attr("handle_chunk")(content, call["buffers"][py::int_(0)]);
      return py::object(py::none());
    });
    w.finish();
  }
}
