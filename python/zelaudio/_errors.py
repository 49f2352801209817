"""The exceptions that carry the library's errors."""

from ._enums import ErrorCode


class Error(Exception):
    """An error the library reported.

    ``str(error)`` is the library's own message, exactly (some of its
    messages end in a newline), and ``error.code`` its ErrorCode. Catch a
    subclass to tell the families apart: ParameterError, DaemonError,
    DeviceError.
    """

    code: ErrorCode

    def __init__(self, message: str, code: ErrorCode) -> None:
        super().__init__(message)
        self.code = ErrorCode(code)

    def __str__(self) -> str:
        return str(self.args[0])

    def __reduce__(self):  # type: ignore[no-untyped-def]
        return (type(self), (self.args[0], self.code))


class ParameterError(Error):
    """The codec, a rate, the source or the channels were refused."""


class DaemonError(Error):
    """The media daemon could not be reached, refused for reasons of its own,
    or the connection to it was lost (code FRAME_CUT_SHORT when it was lost
    part-way through a frame)."""


class DeviceError(Error):
    """The playback device could not be opened or failed."""


_FAMILIES = {
    ErrorCode.GENERIC: DaemonError,
    ErrorCode.CONNECTION: DaemonError,
    ErrorCode.FRAME_CUT_SHORT: DaemonError,
    ErrorCode.PLAYBACK: DeviceError,
}


def _error_for(code: int, message: str) -> Error:
    """The exception for a library error (called by the extension)."""
    try:
        known = ErrorCode(code)
    except ValueError:
        return Error(message, ErrorCode.GENERIC)
    return _FAMILIES.get(known, ParameterError)(message, known)
