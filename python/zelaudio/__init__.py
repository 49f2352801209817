"""Audio capture from the device's media daemon, and PCM playback.

    import zelaudio

    with zelaudio.open(zelaudio.Codec.RAW, samplerate=16000) as stream:
        for frame in stream:
            samples = memoryview(frame).cast("h")   # no copy
            ...

    with zelaudio.Output(samplerate=16000) as out:
        out.play(samples)

Capabilities: sources(), codecs(), samplerates(codec), bitrates(codec,
samplerate), channel_capability(). Capture: open() gives a Stream of Frames.
Playback: Output. Errors the library reports are zelaudio.Error, with the
library's message and an ErrorCode; arguments Python can judge itself raise
TypeError and ValueError.
"""

import enum as _enum
import operator as _operator
from typing import List

from ._enums import Channels, Codec, ErrorCode
from ._errors import DaemonError, DeviceError, Error, ParameterError
from . import _core
from ._core import Frame, Output, Stream

__all__ = [
    "Channels", "Codec", "ErrorCode",
    "Error", "ParameterError", "DaemonError", "DeviceError",
    "Frame", "Output", "Stream",
    "sources", "codecs", "samplerates", "bitrates", "channel_capability",
]  # not open: a star import would hide the built-in

# Shown as the package's own in tracebacks and help().
for _public in (Channels, Codec, ErrorCode, Error, ParameterError, DaemonError, DeviceError):
    _public.__module__ = __name__

_INT32 = range(-2**31, 2**31)


def _integer(value: object, name: str) -> int:
    if isinstance(value, bool):
        raise TypeError(f"{name} must be an int, not bool")
    try:
        number = _operator.index(value)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(f"{name} must be an int, not {type(value).__name__}") from None
    if number not in _INT32:
        raise ValueError(f"{name} must fit in 32 bits: {number}")
    return number


def _rate(value: object, name: str) -> int:
    number = _integer(value, name)
    if number < 0:
        raise ValueError(f"{name} must be 0 (the codec's default) or more: {number}")
    return number


def _member(kind: type, value: object, name: str):  # type: ignore[no-untyped-def]
    if isinstance(value, kind):
        return value
    if isinstance(value, (bool, _enum.Enum)) or not isinstance(value, int):
        raise TypeError(f"{name} must be a zelaudio.{kind.__name__}, not {type(value).__name__}")
    try:
        return kind(value)
    except ValueError:
        raise ValueError(f"{name} must be a zelaudio.{kind.__name__}: {value} is none") from None


def sources() -> List[int]:
    """The numbers of the device's audio sources (the device has one: 1)."""
    return _core.sources()


def codecs() -> List[Codec]:
    """The codecs a stream can be opened in, in the order of their numbers."""
    return [Codec(c) for c in _core.codecs()]


def samplerates(codec: Codec) -> List[int]:
    """The sample rates (Hz) the codec takes, ascending.

    TypeError or ValueError when codec is not a Codec.
    """
    return _core.samplerates(_member(Codec, codec, "codec"))


def bitrates(codec: Codec, samplerate: int) -> List[int]:
    """The bit rates (bit/s) the codec takes at the sample rate, ascending.

    AAC and Opus take a window of rates that depends on the sample rate; the
    other codecs ignore it. ParameterError (code SAMPLERATE_NOT_SUPPORTED) for
    an AAC or Opus sample rate without a window; TypeError or ValueError for
    arguments of the wrong kind.
    """
    return _core.bitrates(_member(Codec, codec, "codec"), _integer(samplerate, "samplerate"))


def channel_capability(source: int = 1) -> Channels:
    """The channels the source offers (every source is mono)."""
    return Channels(_core.channel_capability(_integer(source, "source")))


# What each codec's open call of the library takes besides the source.
_TAKES = {
    Codec.RAW: ("samplerate", "channels"),
    Codec.G711: (),
    Codec.G726: ("bitrate",),
    Codec.AAC: ("bitrate", "samplerate", "channels"),
    Codec.OPUS: ("bitrate", "samplerate", "channels"),
}


def open(codec: Codec, *, bitrate: int = 0, samplerate: int = 0, source: int = -1,
         channels: Channels = Channels.MONO) -> Stream:
    """Opens a capture stream from the media daemon and returns it.

    codec      a Codec: RAW (16-bit little-endian PCM), G711, G726, AAC (each
               frame with its ADTS header) or OPUS (one packet a frame).
    bitrate    bit/s; 0 for the codec's default (G.726 32000; AAC and Opus
               128000 at 48000 Hz, four times the sample rate below). Taken by
               G726, AAC and OPUS; raw's follows its sample rate and G.711's
               is 64000.
    samplerate Hz; 0 for the default, 48000. Taken by RAW, AAC and OPUS;
               G.711 and G.726 are 8000 Hz.
    source     the source number (sources()); -1 for the default, 1.
    channels   a Channels; the sources are MONO. G.711 and G.726 are mono.

    The Stream is a context manager that closes it and an iterator of Frames:

        with zelaudio.open(zelaudio.Codec.OPUS, bitrate=64000) as stream:
            print(stream.samplerate, stream.bitrate)   # after the defaults
            for frame in stream:
                handle(frame.timestamp, bytes(frame))

    stream.read() pulls one frame; iteration reads one frame ahead, so that
    the next one is pulled while the loop's body runs. Frames are bytes-like
    without a copy
    (memoryview(frame), numpy.frombuffer(frame, "<i2")) and outlive the
    stream. Every pull waits for the daemon (in real time, one frame's
    duration) with the GIL released; Ctrl-C raises KeyboardInterrupt at once,
    also when the daemon has stopped answering, and the stream can still be
    read (the frame asked for comes next) or closed.

    Errors: opening blocks until the daemon answers. When it refuses, the
    library works out why and open() raises ParameterError with its message
    and code: BITRATE_NOT_SUPPORTED, BITRATE_SAMPLERATE_COMBINATION,
    SAMPLERATE_NOT_SUPPORTED, SOURCE_NOT_FOUND or CHANNELS_NOT_SUPPORTED.
    A valid request that fails (no daemon, or it refused for reasons of its
    own) raises DaemonError, code GENERIC, "Audio stream could not be setup".
    A pull that gets no frame raises DaemonError, code GENERIC ("Could not get
    audio frame") or CONNECTION ("Can not connect to audio source"), or
    FRAME_CUT_SHORT ("Audio frame cut short: 100 of 160 bytes arrived") when
    the connection ended part-way through a frame and audio was lost. Arguments
    of the wrong type raise TypeError; values that are not members of the
    enums, negative rates, values beyond 32 bits, or an argument the codec
    does not take (say samplerate for G711) raise ValueError.
    """
    codec = _member(Codec, codec, "codec")
    channels = _member(Channels, channels, "channels")
    given = {"bitrate": _rate(bitrate, "bitrate"), "samplerate": _rate(samplerate, "samplerate"),
             "channels": channels}
    for name, value in given.items():
        if name not in _TAKES[codec] and value:
            if name == "channels":
                raise ValueError(f"{codec.name} streams are mono: channels={channels.name}")
            raise ValueError(f"{codec.name} streams take no {name}, which follows from the "
                             f"codec: {name}={value}")
    return _core.open_stream(codec, given["bitrate"], given["samplerate"],
                             _integer(source, "source"), channels)
