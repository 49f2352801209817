"""The library's enumerations as Python enums."""

import enum


class Codec(enum.IntEnum):
    """The codec of a capture stream."""

    RAW = 0
    """16-bit signed little-endian PCM."""
    G711 = 1
    """G.711, one byte a sample at 8000 Hz."""
    G726 = 2
    """G.726 ADPCM at 8000 Hz, 3 or 4 bits a sample."""
    AAC = 3
    """AAC-LC; every frame starts with its ADTS header."""
    OPUS = 4
    """One Opus packet a frame."""


class Channels(enum.IntEnum):
    """The channel layout of a source, stream or output."""

    MONO = 0
    STEREO = 1

    @property
    def count(self) -> int:
        """The number of channels: 1 or 2."""
        return int(self) + 1


class ErrorCode(enum.IntEnum):
    """The code of a library error (zelaudio.Error.code)."""

    GENERIC = 0
    """No stream could be set up, or no frame came."""
    CONNECTION = 1
    """A command could not be sent to the media daemon."""
    CODEC_NOT_SUPPORTED = 2
    SOURCE_NOT_FOUND = 3
    CHANNELS_NOT_SUPPORTED = 4
    BITRATE_NOT_SUPPORTED = 5
    SAMPLERATE_NOT_SUPPORTED = 6
    BITRATE_SAMPLERATE_COMBINATION = 7
    PLAYBACK = 8
    """The playback device failed."""
    INVALID_PARAMETER = 10
    FRAME_CUT_SHORT = 11
    """A frame from the media daemon was cut short: audio was lost."""
