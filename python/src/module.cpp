// zelaudio._core: the library's calls for the package zelaudio, whose
// __init__.py gives them their Python shape.
#include "bindings.h"

namespace zelaudio::python {

// These functions carry values and errors between C++ and the package's Python code, and the
// module's entry point puts the parts together. The enumerations and error classes live in Python
// and are imported when needed, not when this library is loaded. add_output() already calls
// enum_value() for a default argument, so zelaudio._enums must be importable while _core is still
// being initialised.
py::object enum_value(const char *name, int value) {
  return py::module_::import("zelaudio._enums").attr(name)(value);
}

int enum_argument(const char *name, py::handle value, const char *argument) {
  const py::object kind = py::module_::import("zelaudio._enums").attr(name);
  // Members of another integer enumeration pass PyLong_Check, so they are singled out here; a
  // plain int is no Enum and is let through.
  const bool other_enum = py::isinstance(value, py::module_::import("enum").attr("Enum")) &&
                          !py::isinstance(value, kind);
  // bool is a subclass of int in Python: without its own check, True would count as 1.
  if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr()) || other_enum)
    throw py::type_error(std::string(argument) + " must be a zelaudio." + name + ", not " +
                         Py_TYPE(value.ptr())->tp_name);
  // The enumeration's own lookup raises ValueError for any other number.
  return kind(value).cast<int>();
}

void add_errors(py::module_ &m) {
  (void)m;
  // Any exception other than LibraryError leaves the lambda again through the rethrow, and
  // pybind11 then offers it to the next translator.
  py::register_exception_translator([](std::exception_ptr raised) {
    try {
      if (raised) std::rethrow_exception(raised);
    } catch (const LibraryError &error) {
      const py::object exception =
          py::module_::import("zelaudio._errors").attr("_error_for")(error.code, error.message);
      // PyErr_SetObject() takes references of its own, so the local one may go at the end of the
      // block.
      PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exception.ptr())), exception.ptr());
    }
  });
}

}  // namespace zelaudio::python

PYBIND11_MODULE(_core, m) {
  using namespace zelaudio::python;
  m.doc() = "The library's calls; use them through the package zelaudio.";
  add_errors(m);
  add_capabilities(m);
  add_frame(m);
  add_stream(m);
  add_output(m);
}
