"""Playback through ALSA's file plugin: what play() is given is what the
device gets, byte for byte, from every kind of buffer; and its refusals."""

import array
import os

import numpy
import pytest

import zelaudio
from zelaudio import Channels, ErrorCode

SINKS = 8


@pytest.fixture(scope="module")
def sink_files(tmp_path_factory):
    """Sinks 0 to 7 and "default", each ALSA's file plugin over the null
    device; set before the process first opens an ALSA device."""
    folder = tmp_path_factory.mktemp("alsa")
    files = {name: folder / f"{name}.raw" for name in [*range(SINKS), "default"]}
    config = "!@hooks []\n"  # the machine's own files stay out
    for name, path in files.items():
        pcm = "!default" if name == "default" else f"audiosink{name}"
        config += f'pcm.{pcm} {{ type file slave.pcm "null" file "{path}" format "raw" }}\n'
    (folder / "test.conf").write_text(config)
    os.environ["ALSA_CONFIG_PATH"] = f"/usr/share/alsa/alsa.conf:{folder / 'test.conf'}"
    return files


def noise(count: int) -> numpy.ndarray:
    """Samples from a fixed seed: any lost, repeated or reordered one shows."""
    return numpy.random.default_rng(12345).integers(-32768, 32767, count, dtype="<i2")


SAMPLES = noise(16000 + 123)  # a second and a bit: several pieces of a play()

# sink, how the samples are handed over
BUFFERS = [
    (0, lambda s: s.tobytes()),
    (1, lambda s: bytearray(s.tobytes())),
    (2, lambda s: memoryview(s.tobytes())),
    (3, lambda s: memoryview(s.tobytes()).cast("h")),
    (4, lambda s: s),
    (5, lambda s: array.array("h", s.tobytes())),
]


@pytest.mark.parametrize("sink, hand_over", BUFFERS)
def test_playback_is_byte_exact(sink_files, sink, hand_over):
    with zelaudio.Output(sink, samplerate=16000) as out:
        assert (out.samplerate, out.channels, out.closed) == (16000, Channels.MONO, False)
        out.play(hand_over(SAMPLES[:5000]))
        out.play(hand_over(SAMPLES[5000:]))
    assert out.closed
    assert sink_files[sink].read_bytes() == SAMPLES.tobytes()


def test_default_device_and_stereo(sink_files):
    frames = noise(2 * 4800).reshape(-1, 2)
    with zelaudio.Output(samplerate=48000, channels=Channels.STEREO) as out:
        out.play(frames)
    assert sink_files["default"].read_bytes() == frames.tobytes()


def test_a_captured_raw_frame_plays_as_it_is(sink_files, fast_daemon):
    with zelaudio.open(zelaudio.Codec.RAW, samplerate=8000) as stream:
        frame = stream.read()
    with zelaudio.Output(6, samplerate=8000) as out:
        out.play(frame)
    assert sink_files[6].read_bytes() == bytes(frame)


# samples, exception
REFUSED = [
    (numpy.zeros(100, dtype=numpy.float32), TypeError),
    (numpy.zeros(100, dtype=">i2"), TypeError),
    (numpy.zeros(100, dtype=numpy.int32), TypeError),
    (numpy.zeros(200, dtype=numpy.int16)[::2], ValueError),
    (b"\x00\x01\x02", ValueError),
    ("text", TypeError),
    (12, TypeError),
]


@pytest.mark.parametrize("samples, exception", REFUSED)
def test_play_refuses_what_is_not_16_bit_samples(sink_files, samples, exception):
    with zelaudio.Output(7, samplerate=8000) as out:
        with pytest.raises(exception):
            out.play(samples)
    assert sink_files[7].read_bytes() == b""


def test_stereo_takes_whole_frames(sink_files):
    with zelaudio.Output(7, samplerate=8000, channels=Channels.STEREO) as out:
        with pytest.raises(ValueError):
            out.play(b"\x00\x01")


def test_a_closed_output_refuses_to_play(sink_files):
    out = zelaudio.Output(7, samplerate=8000)
    out.close()
    out.close()
    with pytest.raises(ValueError):
        out.play(b"\x00\x00")


def test_a_device_that_does_not_exist_is_a_device_error(sink_files):
    with pytest.raises(zelaudio.DeviceError) as raised:
        zelaudio.Output(42, samplerate=8000)
    assert raised.value.code is ErrorCode.PLAYBACK
    assert str(raised.value).startswith("Playback open error: ")
    assert str(raised.value).endswith("\n")


def test_a_sample_rate_the_library_does_not_take(sink_files):
    with pytest.raises(zelaudio.ParameterError) as raised:
        zelaudio.Output(0, samplerate=44100)
    assert raised.value.code is ErrorCode.SAMPLERATE_NOT_SUPPORTED
    assert str(raised.value) == "Wrong samplerate: 44100 for codec: raw\n"
