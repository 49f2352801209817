// The parts of the extension module zelaudio._core, each added by its own
// file.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

#include "library.h"

namespace zelaudio::python {

namespace py = pybind11;

// A captured frame, which Python sees through the buffer protocol.
class Frame {
 public:
  explicit Frame(FramePtr frame) : frame_(std::move(frame)) {}
  gsize size() const { return frame_->size; }
  guint64 timestamp() const { return frame_->timestamp; }
  void *data() const { return frame_->data; }

 private:
  FramePtr frame_;
};

// The enumeration of the package's Python module zelaudio._enums called
// name, made from a value.
py::object enum_value(const char *name, int value);

// The integer value of an argument that must be a member of the package's
// enumeration `name`; TypeError or ValueError otherwise.
int enum_argument(const char *name, py::handle value, const char *argument);

void add_errors(py::module_ &m);
void add_capabilities(py::module_ &m);
void add_frame(py::module_ &m);
void add_stream(py::module_ &m);
void add_output(py::module_ &m);

}  // namespace zelaudio::python
