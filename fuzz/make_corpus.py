#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets: valid exchanges and the
faults next to them. Run from anywhere; the files land beside this script in
corpus/<target>/ and are committed. The input layouts are described at the
top of stream_client.cpp, open_params.cpp and protocol_session.cpp."""

import pathlib
import struct

HERE = pathlib.Path(__file__).resolve().parent
OPENERS = {"raw": 0, "g711": 1, "g726": 2, "aac": 3, "opus": 4}
HARD_CLOSE, STEREO = 1, 2


def control(codec, pulls, bitrate=0, samplerate=0, source=-1, flags=0):
    return struct.pack("<BBBiii", OPENERS[codec], flags, pulls, bitrate, samplerate, source)


def ack(text=b"OK"):
    return text.ljust(16, b"\0")


def frame(payload, timestamp, announced=None):
    size = len(payload) if announced is None else announced
    return struct.pack("<IIQQ", size, 0, timestamp, 0) + payload


def pcm(n):
    return bytes((i * 37) & 0xFF for i in range(n))


def stream_client_seeds():
    adts = bytes([0xFF, 0xF1, 0x4C, 0x80, 0x04, 0x1F, 0xFC]) + pcm(25)
    frames = {"raw": pcm(128), "g711": pcm(64), "g726": pcm(32), "aac": adts, "opus": pcm(40)}
    seeds = {}
    for codec, payload in frames.items():
        exchange = ack() + b"".join(frame(payload, 64000 * i) for i in range(3))
        seeds[f"{codec}-three-frames"] = control(codec, 4) + exchange
    seeds["opus-hard-close"] = control("opus", 3, flags=HARD_CLOSE) + ack() + frame(pcm(40), 1)
    seeds["aac-refused"] = control("aac", 1, 8000, 48000) + ack(b"ERR 7 window")
    seeds["raw-short-ack"] = control("raw", 1) + ack()[:10]
    seeds["g711-empty-frame"] = control("g711", 2) + ack() + frame(b"", 5) + frame(pcm(64), 6)
    seeds["opus-big-timestamp"] = control("opus", 1) + ack() + frame(pcm(40), (1 << 32) + 7)
    seeds["g726-cut-payload"] = control("g726", 2) + ack() + frame(pcm(10), 0, announced=1000)
    seeds["raw-cut-header"] = control("raw", 2) + ack() + frame(pcm(16), 0)[:20]
    seeds["raw-huge-announced"] = control("raw", 1) + ack() + frame(pcm(8), 0, 0xFFFFFFFF)
    seeds["aac-stereo-refused"] = control("aac", 0, flags=STEREO) + ack(b"ERR 4 channels")
    return seeds


def open_params_seeds():
    # Arguments first (codec, channels, bit rate, sample rate, source), then
    # what follows reads as the rest of the line.
    def args(codec, bitrate=0, samplerate=0, source=-1, stereo=0):
        return struct.pack("<BBiii", OPENERS[codec], stereo, bitrate, samplerate, source)

    lines = {
        "open-aac": b"OPEN audio adtsenabled=1&audiobitrate=128000&audiosamplerate=48000"
        b"&audiocodec=aac&audiochannel=1&audio=1&audionbrofchannels=1\n",
        "open-raw": b"OPEN audio &audiosamplerate=48000&audiocodec=raw&audiochannel=1"
        b"&audio=1&audionbrofchannels=1\n",
        "params-opus": b"audiobitrate=32000&audiosamplerate=16000&audiocodec=opus"
        b"&audiochannel=1&audio=1&audionbrofchannels=1",
        "params-g726": b"audiobitrate=24000&audiosamplerate=8000&audiocodec=g726"
        b"&audiochannel=1&audio=1&audionbrofchannels=1",
        "open-duplicate-key": b"OPEN audio audio=1&audio=1\n",
        "open-other-service": b"OPEN video audiocodec=raw\n",
        "args-aac-defaults": args("aac"),
        "args-raw-16000": args("raw", 0, 16000),
        "args-opus-24000-at-16000": args("opus", 24000, 16000),
        "args-g711": args("g711"),
        "args-g726-24000": args("g726", 24000),
        "args-g711-source-2": args("g711", source=2),
        "args-opus-44100": args("opus", 0, 44100),
        "args-aac-stereo": args("aac", 64000, 32000, stereo=1),
        "args-g726-16000": args("g726", 16000),
    }
    return lines


def protocol_session_seeds():
    g711 = (b"OPEN audio audiobitrate=64000&audiosamplerate=8000&audiocodec=g711&"
            b"audiochannel=1&audio=1&audionbrofchannels=1\n")
    off = bytes([0, 0, 0xFF, 0xFF, 0xFF])
    return {
        "pulls-then-close": off + g711 + b"PULL\n" * 3 + b"CLOSE\n",
        "input-ends": off + g711 + b"PULL\n" * 10,
        "empty-every-2": bytes([0, 2, 0xFF, 0xFF, 0xFF]) + g711 + b"PULL\n" * 4,
        "cut-second": bytes([0, 0, 0xFF, 1, 0xFF]) + g711 + b"PULL\n" * 3,
        "close-after-1": bytes([0, 0, 0xFF, 0xFF, 1]) + g711 + b"PULL\n" * 2,
        "short-ack": bytes([0, 0, 5, 0xFF, 0xFF]) + g711 + b"PULL\n",
        "refuse": bytes([1, 0, 0xFF, 0xFF, 0xFF]) + g711,
        "stall-pull": bytes([4, 0, 0xFF, 0xFF, 0xFF]) + g711 + b"PULL\n",
        "overlong-open": off + b"OPEN audio " + b"x" * 1100 + b"\n",
        "unknown-command": off + g711 + b"PUSH\n",
    }


def write(target, seeds):
    folder = HERE / "corpus" / target
    folder.mkdir(parents=True, exist_ok=True)
    for old in folder.iterdir():
        old.unlink()
    for name, data in seeds.items():
        (folder / name).write_bytes(data)


write("stream_client", stream_client_seeds())
write("open_params", open_params_seeds())
write("protocol_session", protocol_session_seeds())
