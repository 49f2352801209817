// Capture streams: the Python object over a stream's worker (stream_worker.h).
#include <memory>
#include <string>
#include <utility>

#include "bindings.h"
#include "stream_worker.h"

namespace zelaudio::python {
namespace {

// A Stream is a thin Python-side handle on a StreamWorker, whose own thread makes the calls on the
// library's stream. open_stream() waits until that thread has opened it, then wraps the worker.
// Reads and iteration both go through pull(), which asks the worker for frames and takes its
// answers in order. An empty worker_ is the closed state, and close() enters it before the worker
// has finished.
class Stream {
 public:
  // properties_ is read through worker_, so worker_ must stay declared before it. The copy keeps
  // the properties readable once close() has let the worker go.
  explicit Stream(std::shared_ptr<StreamWorker> worker)
      : worker_(std::move(worker)), properties_(worker_->properties()) {}
  // The destructor of a copy would abandon a worker that the other object still uses.
  Stream(const Stream &) = delete;
  Stream &operator=(const Stream &) = delete;
  // A stream nobody closed is closed by its thread, without a wait.
  ~Stream() {
    // The worker's thread holds a shared pointer of its own, so the worker outlives this object
    // until the library's stream is closed.
    if (worker_ != nullptr) worker_->abandon();
  }

  // Asks for one answer at most. If an interrupted read or an iteration has left a pull
  // outstanding or a frame queued, that one is returned and nothing new is requested.
  Frame read() { return pull(false); }
  // An iteration reads one frame ahead, so that the daemon's answer comes
  // while the loop's body runs.
  Frame next() { return pull(true); }

  void close() {
    if (worker_ == nullptr) return;
    // Emptying worker_ first makes other threads see a closed stream during the wait, and keeps it
    // closed if the worker's close() throws. The local pointer keeps the worker alive meanwhile.
    const std::shared_ptr<StreamWorker> worker = std::move(worker_);
    worker->close();
  }

  // A failed close does not hide the exception that ended the with block.
  bool exit(const py::handle &exception_type) {
    // Only a LibraryError can be held back: an exception from a signal handler, such as
    // KeyboardInterrupt during the wait in close(), always goes on to the caller.
    try {
      close();
    } catch (const LibraryError &) {
      if (exception_type.is_none()) throw;
    }
    // False lets the exception of the with block carry on.
    return false;
  }

  bool closed() const { return worker_ == nullptr; }
  const StreamProperties &properties() const { return properties_; }

 private:
  Frame pull(bool read_ahead) {
    // Covers a stream that is already closed; one closed during the wait gets its ValueError from
    // the worker's pull().
    if (worker_ == nullptr) throw py::value_error("read from a closed stream");
    const std::shared_ptr<StreamWorker> worker = worker_;  // also if another thread closes
    // The worker throws instead of returning a null frame, so Frame can dereference its pointer
    // unchecked. The Frame owns the memory, independent of the stream.
    return Frame(worker->pull(read_ahead));
  }

  std::shared_ptr<StreamWorker> worker_;  // none once closed
  StreamProperties properties_;
};

// The integers are cast without a check. For a codec that the worker's switch does not list, no
// stream is opened and the caller gets the generic error "Audio stream could not be setup".
std::unique_ptr<Stream> open_stream(int codec, int bitrate, int samplerate, int source,
                                    int channels) {
  const StreamRequest request{static_cast<ZELAudioCodec>(codec), bitrate, samplerate, source,
                              static_cast<ZELAudioChannelCapability>(channels)};
  // If opening fails or a signal handler raises, the exception passes through before any Stream
  // exists; the worker cleans up after itself.
  return std::make_unique<Stream>(StreamWorker::open(request));
}

// Uses the copied properties and so works on a closed stream too, giving for example
// "<zelaudio.Stream OPUS 48000 Hz 64000 bit/s closed>".
std::string describe(const Stream &stream) {
  const StreamProperties &p = stream.properties();
  const std::string codec = py::str(enum_value("Codec", p.codec).attr("name"));
  return "<zelaudio.Stream " + codec + " " + std::to_string(p.samplerate) + " Hz " +
         std::to_string(p.bitrate) + " bit/s" + (stream.closed() ? " closed>" : ">");
}

}  // namespace

void add_stream(py::module_ &m) {
  py::class_<Stream> stream(m, "Stream", R"doc(
A capture stream from the media daemon; made by zelaudio.open().

Use it as a context manager, which closes it, and as an iterator of Frames:

    with zelaudio.open(zelaudio.Codec.OPUS) as stream:
        for frame in stream:
            ...

read() pulls one frame. Each pull blocks until the daemon answers (about one
frame's duration when it runs in real time), with the GIL released; Ctrl-C
ends the wait at once with KeyboardInterrupt. The frame that pull asked for
is then returned by the next read(), so none is lost. Iteration reads one
frame ahead: while the loop's body runs, the next frame is being pulled.
read() pulls only the frame it returns. Iteration ends only by break or an
exception: a daemon that goes away raises DaemonError, after every frame
that came before.

The properties are those of the opened stream, after the codec's defaults.
Frames come in order whichever thread reads; a close() on another thread
ends a read() that waits with ValueError.
)doc");
  // __iter__ returns the stream itself, so several loops and read() calls share one sequence of
  // frames, and a new loop carries on where the last one stopped.
  stream
      .def("read", &Stream::read, R"doc(
The next frame. Blocks until it comes (Ctrl-C interrupts).

Raises DaemonError (code GENERIC, "Could not get audio frame", or CONNECTION,
"Can not connect to audio source") when the daemon sends no frame or cannot
be reached, code FRAME_CUT_SHORT ("Audio frame cut short: R of N bytes
arrived") when the connection ended part-way through a frame; the stream
stays open and may be read again or closed.
ValueError on a closed stream.
)doc")
      .def("close", &Stream::close, R"doc(
Tells the daemon to close and releases the stream; closing twice is harmless.

Raises DaemonError (code CONNECTION, "Could not close the stream") when the
daemon could not be told; the stream is released all the same. While a pull
is still out (an interrupted read(), or the frame an iteration reads
ahead), close() returns at once and the stream is closed as soon as the
daemon answers or goes away; nothing is reported then.
)doc")
      .def("__enter__", [](py::object self) { return self; })
      .def(
          "__exit__",
          [](Stream &s, const py::handle &type, const py::handle &, const py::handle &) {
            return s.exit(type);
          },
          "Closes the stream; an error of the close does not replace the one that ended "
          "the block.")
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", &Stream::next,
           "The next frame, as read(); the frame after it is pulled meanwhile.")
      .def_property_readonly("closed", &Stream::closed, "Whether close() was called.")
      .def_property_readonly(
          "bitrate", [](const Stream &s) { return s.properties().bitrate; }, "Bits per second.")
      .def_property_readonly(
          "samplerate", [](const Stream &s) { return s.properties().samplerate; }, "Hertz.")
      .def_property_readonly(
          "bit_depth", [](const Stream &s) { return s.properties().bit_depth; },
          "Bits per sample as the library reports them for the codec.")
      .def_property_readonly(
          "period_time", [](const Stream &s) { return s.properties().period_time; },
          "The period time in milliseconds, as the library reports it (64).")
      .def_property_readonly(
          "codec", [](const Stream &s) { return enum_value("Codec", s.properties().codec); },
          "The stream's Codec.")
      .def_property_readonly(
          "channels",
          [](const Stream &s) { return enum_value("Channels", s.properties().channels); },
          "The stream's Channels.")
      .def("__repr__", &describe);
  stream.attr("__module__") = "zelaudio";

  // Defined after the class is registered, so that the generated signature can show Stream's
  // Python name as the return type.
  m.def("open_stream", &open_stream, py::arg("codec"), py::arg("bitrate"), py::arg("samplerate"),
        py::arg("source"), py::arg("channels"),
        "Opens a stream with the library's arguments; see zelaudio.open().");
}

}  // namespace zelaudio::python
