// PCM playback: any C-contiguous buffer of 16-bit samples, written in short
// pieces with the GIL released, so that Ctrl-C ends a long play().
#include <algorithm>
#include <string>
#include <string_view>

#include "bindings.h"

namespace zelaudio::python {
namespace {

// How much one write plays at most, in milliseconds: the latency of Ctrl-C.
constexpr gsize kPieceMs = 50;

// Holds an object's buffer for the length of a scope, which keeps the exporter from moving or
// freeing the memory. Both ends need the GIL. It cannot be copied, as two copies would release the
// same view twice.
class BufferView {
 public:
  explicit BufferView(const py::handle &object) {
    // PyBUF_FULL_RO accepts read-only and strided buffers and asks for the format, so that play()
    // can refuse unsuitable ones with its own messages. If the call fails, the constructor throws,
    // the destructor does not run and nothing is released.
    if (PyObject_GetBuffer(object.ptr(), &view_, PyBUF_FULL_RO) != 0) throw py::error_already_set();
  }
  BufferView(const BufferView &) = delete;
  BufferView &operator=(const BufferView &) = delete;
  ~BufferView() { PyBuffer_Release(&view_); }
  const Py_buffer &operator*() const { return view_; }

 private:
  Py_buffer view_{};
};

// Bytes, or 16-bit integers in the machine's (little-endian) order.
bool holds_16_bit_samples(const Py_buffer &view) {
  // In the buffer protocol, a missing format means unsigned bytes.
  std::string_view format = view.format != nullptr ? view.format : "B";
  if (view.itemsize == 1) return format == "B" || format == "b" || format == "c";
  // Takes off one byte-order mark: "<h" becomes "h" and passes, while the big-endian ">h" keeps
  // its mark and is refused below.
  if (!format.empty() && (format[0] == '@' || format[0] == '=' || format[0] == '<'))
    format.remove_prefix(1);
  return view.itemsize == 2 && (format == "h" || format == "H");
}

// Owns one playback handle; a null output_ means closed. Library calls that may block run without
// the GIL, and Python objects are touched only while it is held.
class Output {
 public:
  Output(int device, int samplerate, const py::handle &channels)
      : samplerate_(samplerate), channels_(enum_argument("Channels", channels, "channels")) {
    GError *error = nullptr;
    {
      // The channels argument was already converted in the initialiser list, where the GIL was
      // still held; from here on only plain integers are needed.
      const py::gil_scoped_release unlocked;
      output_ = zel_audio_open_output_pcm_16(
          device, samplerate, static_cast<ZELAudioChannelCapability>(channels_), &error);
    }
    const ErrorPtr owned(error);
    // Throwing from the constructor skips the destructor, which is fine as there is no handle to
    // close.
    if (output_ == nullptr) throw_library_error(error, "Playback open error");
  }
  Output(const Output &) = delete;
  Output &operator=(const Output &) = delete;
  // Closes an output that was not closed explicitly. A destructor must not throw, so no error is
  // asked for.
  ~Output() {
    if (output_ == nullptr) return;
    const py::gil_scoped_release unlocked;
    zel_audio_output_close_pcm_16(output_, nullptr);
  }

  void play(const py::handle &samples) {
    if (output_ == nullptr) throw py::value_error("play on a closed output");
    // Asked first so that the TypeError can name the argument's type and say what is accepted.
    if (!PyObject_CheckBuffer(samples.ptr()))
      throw py::type_error(
          std::string("play() takes a buffer of 16-bit samples (bytes, memoryview, array, "
                      "NumPy int16), not ") +
          Py_TYPE(samples.ptr())->tp_name);
    const BufferView view(samples);
    if (!PyBuffer_IsContiguous(&*view, 'C'))
      throw py::value_error("play() takes a C-contiguous buffer");
    if (!holds_16_bit_samples(*view))
      throw py::type_error(std::string("play() takes 16-bit samples, not items of format '") +
                           ((*view).format != nullptr ? (*view).format : "B") + "'");
    // Two bytes per sample, times the channels: a channels_ of 0 gives frames of 2 bytes, 1 gives
    // frames of 4.
    const gsize frame_bytes = 2 * static_cast<gsize>(channels_ + 1);
    const auto length = static_cast<gsize>((*view).len);
    // An empty buffer passes this check, and the loop below then writes nothing.
    if (length % frame_bytes != 0)
      throw py::value_error("play() takes whole frames of " + std::to_string(frame_bytes) +
                            " bytes; " + std::to_string(length) + " bytes is not a multiple");
    // At 16000 Hz and 2 bytes a frame this is 16000 * 50 / 1000 = 800 frames, or 1600 bytes. Below
    // 20 Hz the division gives 0, and the minimum of one frame keeps the loop advancing.
    const gsize piece =
        std::max<gsize>(1, static_cast<gsize>(samplerate_) * kPieceMs / 1000) * frame_bytes;
    auto *bytes = static_cast<guint8 *>((*view).buf);
    for (gsize done = 0; done < length; done += piece) {
      // Both the piece and the length are multiples of frame_bytes, so the shorter last piece also
      // holds whole frames.
      write(bytes + done, std::min(piece, length - done));
      // write() has taken the GIL back by now, so signal handlers can run; an exception from one
      // ends the play, and the remaining pieces are not written.
      if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
  }

  void close() {
    if (output_ == nullptr) return;
    // The handle is given up before the call, so that a failed close still leaves the output
    // closed and neither a second close() nor the destructor closes it again.
    ZELAudioOutput *output = std::exchange(output_, nullptr);
    GError *error = nullptr;
    gboolean closed = FALSE;
    {
      const py::gil_scoped_release unlocked;
      closed = zel_audio_output_close_pcm_16(output, &error);
    }
    const ErrorPtr owned(error);
    if (!closed) throw_library_error(error, "Playback write error");
  }

  // With no exception in the with block, exception_type is None and a failed close is raised;
  // otherwise it is dropped in favour of the block's own exception.
  bool exit(const py::handle &exception_type) {
    try {
      close();
    } catch (const LibraryError &) {
      if (exception_type.is_none()) throw;
    }
    // False tells Python not to suppress the block's exception.
    return false;
  }

  bool closed() const { return output_ == nullptr; }
  int samplerate() const { return samplerate_; }
  int channels() const { return channels_; }

 private:
  // Wraps one piece in a frame on the stack, which is never passed to zel_audio_frame_free(). The
  // library reads the caller's memory while the GIL is released, so the BufferView in play() must
  // stay alive across the call.
  void write(guint8 *data, gsize size) {
    ZELAudioFrame frame{size, 0, data, nullptr};  // stays the caller's buffer
    GError *error = nullptr;
    gboolean played = FALSE;
    {
      const py::gil_scoped_release unlocked;
      played = zel_audio_output_play_pcm_16(output_, &frame, &error);
    }
    const ErrorPtr owned(error);
    if (!played) throw_library_error(error, "Playback write error");
  }

  ZELAudioOutput *output_ = nullptr;
  int samplerate_;
  int channels_;
};

}  // namespace

void add_output(py::module_ &m) {
  py::class_<Output> output(m, "Output", R"doc(
A PCM playback output: signed 16-bit little-endian samples to an ALSA sink.

    with zelaudio.Output(samplerate=16000) as out:
        out.play(samples)

device -1 opens ALSA's "default", device N the sink "plug:audiosinkN".
samplerate is in Hz (8000, 16000, 32000 or 48000), channels a
zelaudio.Channels. Raises DeviceError when the device cannot be opened and
ParameterError for a sample rate the library does not take.
)doc");
  // The default for channels is made once, during registration; the last argument of arg_v is the
  // text that signatures show for it.
  output
      .def(py::init<int, int, const py::handle &>(), py::arg("device") = -1,
           py::arg("samplerate") = 48000,
           py::arg_v("channels", enum_value("Channels", ZEL_AUDIO_CHANNEL_MONO), "Channels.MONO"))
      .def("play", &Output::play, py::arg("samples"), R"doc(
Plays the samples and returns when the device has taken them all.

samples is any C-contiguous buffer of 16-bit samples, channels interleaved:
bytes, bytearray, memoryview, array.array("h"), a NumPy int16 array, a raw
Frame. Nothing is copied. TypeError for other items, ValueError for a buffer
that is not C-contiguous or not whole frames. Raises DeviceError when the
device fails. Ctrl-C stops it within about 50 ms.
)doc")
      .def("close", &Output::close, R"doc(
Plays what is queued, then closes the device; closing twice is harmless.
Raises DeviceError when the device fails while draining (the output is
closed all the same).
)doc")
      .def("__enter__", [](py::object self) { return self; })
      .def(
          "__exit__",
          [](Output &o, const py::handle &type, const py::handle &, const py::handle &) {
            return o.exit(type);
          },
          "Closes the output; an error of the close does not replace the one that ended "
          "the block.")
      .def_property_readonly("closed", &Output::closed, "Whether close() was called.")
      .def_property_readonly("samplerate", &Output::samplerate, "Hertz.")
      .def_property_readonly(
          "channels", [](const Output &o) { return enum_value("Channels", o.channels()); },
          "The output's Channels.");
  // Makes the type present itself as zelaudio.Output instead of zelaudio._core.Output.
  output.attr("__module__") = "zelaudio";
}

}  // namespace zelaudio::python
