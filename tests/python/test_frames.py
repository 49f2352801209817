"""Frames' memory: shared with views without a copy, kept alive by them,
independent of the stream, and released: no growth over 10,000 frames."""

import gc
import os
import time
import tracemalloc

import numpy
import pytest

import zelaudio
from conftest import tone
from zelaudio import Codec


def test_views_share_the_frames_memory(fast_daemon):
    with zelaudio.open(Codec.RAW, samplerate=8000) as stream:
        frame = stream.read()
    view = memoryview(frame)
    assert (view.readonly, view.format, view.nbytes, len(frame)) == (True, "B", 1024, 1024)
    samples = numpy.frombuffer(frame, dtype="<i2")
    again = numpy.frombuffer(frame, dtype="<i2")
    assert numpy.shares_memory(samples, again)  # the same bytes, not copies
    assert not samples.flags.writeable
    with pytest.raises(TypeError):
        view[0] = 1
    assert bytes(frame) == view.tobytes() == samples.tobytes()


def test_frames_outlive_their_stream_and_views_outlive_their_frames(fast_daemon):
    stream = zelaudio.open(Codec.RAW, samplerate=16000)
    frames = [stream.read() for _ in range(3)]
    stream.close()
    del stream
    gc.collect()
    views = [numpy.frombuffer(frame, dtype="<i2") for frame in frames]
    casts = [memoryview(frame).cast("h") for frame in frames]
    del frames
    gc.collect()
    expected = tone(16000, 3 * 1024)
    numpy.testing.assert_array_equal(numpy.concatenate(views), expected)
    assert list(casts[2]) == expected[2048:].tolist()
    frame = views[0].base.obj if hasattr(views[0].base, "obj") else views[0].base
    assert isinstance(frame, zelaudio.Frame)


def resident_kib() -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


def test_no_leak_over_10000_frames(fast_daemon):
    def pull(stream, count):
        for _, frame in zip(range(count), stream):
            samples = numpy.frombuffer(frame, dtype="<i2")  # a view per frame too
            memoryview(frame).cast("h")
            assert len(samples) == 3072
    # raw 48 kHz frames of 6 KiB: a frame's buffer kept would show at once
    with zelaudio.open(Codec.RAW) as stream:
        pull(stream, 1000)
        gc.collect()
        tracemalloc.start()
        python_before, rss_before = tracemalloc.get_traced_memory()[0], resident_kib()
        pull(stream, 10000)
        gc.collect()
        python_after, rss_after = tracemalloc.get_traced_memory()[0], resident_kib()
        tracemalloc.stop()
    assert python_after - python_before < 16 * 1024, "Python objects kept"
    # 10,000 frames kept would be 60 MiB. (AddressSanitizer keeps freed
    # memory aside for a while, so there only the library's own leak check
    # of the C tests counts.)
    if not os.environ.get("ZELAUDIO_SANITIZED"):
        assert rss_after - rss_before < 2048, f"resident size grew by {rss_after - rss_before} KiB"


@pytest.mark.parametrize("iterate", [False, True])
def test_no_leak_over_1000_streams(fast_daemon, iterate):
    def cycle(count):
        for _ in range(count):
            with zelaudio.open(Codec.G711) as stream:
                # An iteration leaves the next pull out when the stream closes.
                next(stream) if iterate else stream.read()
    cycle(100)
    gc.collect()
    tracemalloc.start()
    python_before, rss_before = tracemalloc.get_traced_memory()[0], resident_kib()
    threads_before = len(os.listdir("/proc/self/task"))
    cycle(1000)
    gc.collect()
    python_after, rss_after = tracemalloc.get_traced_memory()[0], resident_kib()
    tracemalloc.stop()
    assert python_after - python_before < 16 * 1024
    if not os.environ.get("ZELAUDIO_SANITIZED"):
        assert rss_after - rss_before < 2048
    # Every stream's thread ends with its stream.
    deadline = time.monotonic() + 5
    while len(os.listdir("/proc/self/task")) > threads_before and time.monotonic() < deadline:
        time.sleep(0.01)
    assert len(os.listdir("/proc/self/task")) <= threads_before
    while len(os.listdir("/proc/self/fd")) >= 20 and time.monotonic() < deadline:
        time.sleep(0.01)
    assert len(os.listdir("/proc/self/fd")) < 20
