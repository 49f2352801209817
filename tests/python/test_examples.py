"""The examples run as a user runs them: record.py writes the tone to a WAV
file, play.py plays it through ALSA's file plugin byte for byte."""

import os
import signal
import subprocess
import sys
import time
import wave

import numpy

from conftest import tone

EXAMPLES = os.environ["ZELAUDIO_EXAMPLES"]


def example(name: str, *arguments: str, **environment: str) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, os.path.join(EXAMPLES, name), *arguments],
                          capture_output=True, text=True, env={**os.environ, **environment},
                          timeout=60)


def test_record_writes_three_seconds_of_the_tone(fast_daemon, tmp_path):
    path = tmp_path / "x.wav"
    done = example("record.py", "--codec", "raw", "--seconds", "3", str(path))
    assert (done.returncode, done.stdout, done.stderr) == (0, "", "")
    with wave.open(str(path)) as wav:
        assert (wav.getnchannels(), wav.getsampwidth(), wav.getframerate()) == (1, 2, 16000)
        assert wav.getnframes() == 3 * 16000
        samples = numpy.frombuffer(wav.readframes(wav.getnframes()), dtype="<i2")
    numpy.testing.assert_array_equal(samples, tone(16000, 3 * 16000))


def test_record_without_a_daemon_says_why(tmp_path):
    done = example("record.py", str(tmp_path / "x.wav"))
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr == "record.py: Audio stream could not be setup\n"


def test_ctrl_c_ends_a_recording_with_a_complete_file(mediad, tmp_path):
    mediad()  # real time
    path = tmp_path / "x.wav"
    child = subprocess.Popen([sys.executable, os.path.join(EXAMPLES, "record.py"),
                              "--seconds", "60", str(path)], env=os.environ)
    time.sleep(1.5)
    child.send_signal(signal.SIGINT)
    assert child.wait(10) == 130
    with wave.open(str(path)) as wav:
        recorded = wav.getnframes()
        samples = numpy.frombuffer(wav.readframes(recorded), dtype="<i2")
    assert 8000 < recorded < 60 * 16000
    numpy.testing.assert_array_equal(samples, tone(16000, recorded))


def test_play_plays_the_file_byte_for_byte(tmp_path):
    samples = numpy.random.default_rng(7).integers(-32768, 32767, 2 * 8000 + 10, dtype="<i2")
    source = tmp_path / "in.wav"
    with wave.open(str(source), "wb") as wav:
        wav.setnchannels(2)
        wav.setsampwidth(2)
        wav.setframerate(8000)
        wav.writeframes(samples.tobytes())
    played = tmp_path / "played.raw"
    config = tmp_path / "asound.conf"
    config.write_text(f'!@hooks []\npcm.audiosink3 {{ type file slave.pcm "null" '
                      f'file "{played}" format "raw" }}\n')
    done = example("play.py", "--device", "3", str(source),
                   ALSA_CONFIG_PATH=f"/usr/share/alsa/alsa.conf:{config}")
    assert (done.returncode, done.stdout, done.stderr) == (0, "", "")
    assert played.read_bytes() == samples.tobytes()


def test_play_refuses_what_it_cannot_play(tmp_path):
    source = tmp_path / "in.wav"
    with wave.open(str(source), "wb") as wav:
        wav.setnchannels(1)
        wav.setsampwidth(1)
        wav.setframerate(8000)
        wav.writeframes(b"\x80" * 100)
    done = example("play.py", str(source))
    assert done.returncode == 1
    assert done.stderr == f"play.py: {source}: not 16-bit mono or stereo PCM\n"
