// Owners of the library's handles and errors, and the error that the module
// raises as zelaudio.Error.
#pragma once

#include <zelaudio.h>

#include <memory>
#include <string>

namespace zelaudio::python {

struct FrameFree {
  void operator()(ZELAudioFrame *frame) const noexcept { zel_audio_frame_free(frame); }
};
using FramePtr = std::unique_ptr<ZELAudioFrame, FrameFree>;

struct ErrorFree {
  void operator()(GError *error) const noexcept { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

// A library error on its way to Python, where the module's translator
// raises it as the zelaudio.Error subclass of its code.
struct LibraryError {
  int code;
  std::string message;
};

// Throws the error a failed call set; a call that failed without setting one
// is reported with the fallback text.
[[noreturn]] inline void throw_library_error(const GError *error, const char *fallback) {
  if (error == nullptr) throw LibraryError{ZEL_AUDIO_ERROR_GENERIC, fallback};
  throw LibraryError{error->code, error->message};
}

}  // namespace zelaudio::python
