// Frames as read-only byte buffers over the library's own memory: a
// memoryview or a NumPy array made from a frame holds a reference to it, so
// the memory lives exactly as long as the last of them.
#include <string>

#include "bindings.h"

namespace zelaudio::python {

void add_frame(py::module_ &m) {
  py::class_<Frame> frame_class(m, "Frame", py::buffer_protocol(), R"doc(
One frame of a capture stream: the daemon's bytes, its timestamp.

A Frame is a read-only bytes-like object over the library's buffer, with no
copy: memoryview(frame), bytes(frame), numpy.frombuffer(frame, dtype="<i2")
for raw PCM, file.write(frame). len(frame) is its size in bytes. The buffer
is released when the frame and every view made from it are gone; a frame
stays valid after its stream is closed. Frames come from Stream.read() and
from iterating a Stream; they cannot be made otherwise.
)doc");
  frame_class
      .def_buffer([](const Frame &frame) {
        static char empty = 0;  // a buffer's address is never NULL
        void *data = frame.data() != nullptr ? frame.data() : &empty;
        return py::buffer_info(data, 1, "B", 1, {static_cast<py::ssize_t>(frame.size())}, {1},
                               /*readonly=*/true);
      })
      .def("__len__", &Frame::size, "The size of the frame in bytes.")
      .def_property_readonly("timestamp", &Frame::timestamp,
                             "Capture time of the frame's first sample in microseconds, as the "
                             "daemon stamped it (CLOCK_MONOTONIC on the device).")
      .def("__repr__", [](const Frame &frame) {
        return "<zelaudio.Frame of " + std::to_string(frame.size()) + " bytes at " +
               std::to_string(frame.timestamp()) + " us>";
      });
  frame_class.attr("__module__") = "zelaudio";
}

}  // namespace zelaudio::python
