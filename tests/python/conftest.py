"""What the Python tests share: the stand-in daemon as a child process on the
fixed socket path (each test process runs in a private mount namespace of
its own, made by python_in_namespace), the daemon's tone, and ffprobe."""

import json
import math
import os
import signal
import socket
import subprocess
import time
from typing import Iterator, List

import numpy
import pytest

SOCKET_PATH = "/var/run/kestrel/mdpsock"
TONE_HZ = 1000
TONE_PEAK = 32767 * 10 ** (-6 / 20)  # the daemon's default level, -6 dBFS


def tone(rate: int, count: int, start: int = 0) -> numpy.ndarray:
    """The daemon's tone from sample `start` of a stream, exactly."""
    n = numpy.arange(start, start + count)
    return numpy.round(TONE_PEAK * numpy.sin(2 * math.pi * TONE_HZ * n / rate)).astype("<i2")


def socket_answers() -> bool:
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as probe:
        try:
            probe.connect(SOCKET_PATH)
            return True
        except OSError:
            return False


class Daemon:
    """zelaudio-mediad with the options given, answering on the fixed path."""

    def __init__(self, *options: str) -> None:
        self.process = subprocess.Popen([os.environ["ZELAUDIO_MEDIAD"], *options])
        deadline = time.monotonic() + 10
        while not socket_answers():
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.stop()
                pytest.fail(f"the daemon did not start with {options}")
            time.sleep(0.005)

    def kill(self) -> None:
        """Ends the daemon at once, as a crash would."""
        self.process.send_signal(signal.SIGKILL)
        self.process.wait()
        try:
            os.unlink(SOCKET_PATH)
        except FileNotFoundError:
            pass

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.kill()


@pytest.fixture
def mediad() -> Iterator:
    """Starts daemons with the options given; all are stopped afterwards."""
    started: List[Daemon] = []

    def start(*options: str) -> Daemon:
        daemon = Daemon(*options)
        started.append(daemon)
        return daemon

    yield start
    for daemon in started:
        daemon.stop()


@pytest.fixture
def fast_daemon(mediad) -> Daemon:
    return mediad("--fast")


def ffprobe(path: str) -> dict:
    """The first stream of a file as ffprobe decodes it; fails on any complaint."""
    probed = subprocess.run(
        [os.environ["ZELAUDIO_FFPROBE"], "-v", "error", "-count_frames", "-show_entries",
         "stream=codec_name,sample_rate,channels,nb_read_frames", "-of", "json", path],
        capture_output=True, text=True)
    assert probed.returncode == 0 and probed.stderr == "", probed.stderr
    return json.loads(probed.stdout)["streams"][0]
