"""Ctrl-C and the GIL: a read() blocked on a daemon that has stopped answering
ends with KeyboardInterrupt at once, the stream stays usable and closable,
and other Python threads run while a call blocks."""

import _thread
import os
import signal
import subprocess
import sys
import threading
import time

import pytest

import zelaudio
from zelaudio import Codec

BLOCKED_READER = """
import zelaudio
stream = zelaudio.open(zelaudio.Codec.G711)
print("reading", flush=True)
try:
    stream.read()
finally:
    stream.close()
    print("closed", flush=True)
"""


def test_sigint_ends_a_read_blocked_on_a_stalled_daemon_within_200_ms(mediad):
    mediad("--fault-stall=pull")
    child = subprocess.Popen([sys.executable, "-c", BLOCKED_READER], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=os.environ)
    assert child.stdout.readline() == "reading\n"
    time.sleep(0.3)  # well inside read() by now, which never returns by itself
    assert child.poll() is None
    start = time.monotonic()
    child.send_signal(signal.SIGINT)
    child.wait(10)
    elapsed = time.monotonic() - start
    output, errors = child.communicate()
    assert child.returncode == -signal.SIGINT  # how Python ends on KeyboardInterrupt
    assert errors.rstrip().endswith("KeyboardInterrupt"), errors
    assert output == "closed\n"
    assert elapsed < 0.2, f"{elapsed:.3f} s from SIGINT to the end"


def interrupt_after(seconds: float) -> threading.Timer:
    """Ctrl-C, as Python's own SIGINT handler takes it, to the main thread."""
    timer = threading.Timer(seconds, _thread.interrupt_main)
    timer.start()
    return timer


@pytest.mark.parametrize("take", [zelaudio.Stream.read, next], ids=["read", "iteration"])
def test_the_frame_an_interrupted_read_asked_for_comes_next(mediad, take):
    mediad("--period-ms=300")  # real time: a frame every 300 ms
    with zelaudio.open(Codec.G711) as stream:
        first = take(stream)
        timer = interrupt_after(0.05)
        with pytest.raises(KeyboardInterrupt):
            take(stream)
        timer.join()
        second, third = take(stream), stream.read()
    assert [len(first), len(second), len(third)] == [2400] * 3
    # No frame lost, none read twice or in part.
    assert [second.timestamp - first.timestamp, third.timestamp - second.timestamp] == [300000] * 2


def test_a_stream_closes_at_once_after_an_interrupted_read_on_a_stalled_daemon(mediad):
    mediad("--fault-stall=pull")
    stream = zelaudio.open(Codec.OPUS)
    timer = interrupt_after(0.05)
    with pytest.raises(KeyboardInterrupt):
        stream.read()
    timer.join()
    start = time.monotonic()
    stream.close()
    assert stream.closed and time.monotonic() - start < 0.1
    with pytest.raises(ValueError):
        stream.read()


def test_an_open_the_daemon_never_answers_ends_with_ctrl_c(mediad):
    mediad("--fault-stall=open")
    timer = interrupt_after(0.05)
    start = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        zelaudio.open(Codec.RAW)
    timer.join()
    assert time.monotonic() - start < 1


def test_other_threads_run_while_a_read_blocks(mediad):
    mediad("--period-ms=500")
    with zelaudio.open(Codec.G711) as stream:
        stream.read()
        counted = 0
        reader = threading.Thread(target=stream.read)
        reader.start()
        while reader.is_alive():
            counted += 1
            time.sleep(0.001)
        reader.join()
    assert counted > 50  # the main thread ran all the time the read waited


def test_a_read_on_another_thread_ends_when_the_stream_is_closed(mediad):
    mediad("--fault-stall=pull")
    stream = zelaudio.open(Codec.G711)
    raised = []

    def read():
        try:
            stream.read()
        except ValueError as error:
            raised.append(error)

    reader = threading.Thread(target=read)
    reader.start()
    time.sleep(0.1)
    stream.close()
    reader.join(5)
    assert not reader.is_alive() and len(raised) == 1
