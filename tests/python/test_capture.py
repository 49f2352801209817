"""Capture through the package against the stand-in daemon: every codec, the
raw tone through NumPy sample by sample, Opus and AAC frames in ffprobe."""

import struct

import numpy
import pytest

import zelaudio
from conftest import ffprobe, tone

Codec, Channels = zelaudio.Codec, zelaudio.Channels

# codec, open() arguments, (bitrate, samplerate, bit depth) the stream reports,
# bytes of each frame (None: encoded, any size)
STREAMS = [
    (Codec.RAW, {}, (768000, 48000, 16), 6144),
    (Codec.RAW, {"samplerate": 16000}, (256000, 16000, 16), 2048),
    (Codec.G711, {}, (64000, 8000, 8), 512),
    (Codec.G726, {}, (32000, 8000, 4), 256),
    (Codec.G726, {"bitrate": 24000}, (24000, 8000, 3), 192),
    (Codec.AAC, {}, (128000, 48000, 16), None),
    (Codec.AAC, {"bitrate": 32000, "samplerate": 16000}, (32000, 16000, 16), None),
    (Codec.OPUS, {}, (128000, 48000, 16), None),
    (Codec.OPUS, {"samplerate": 8000}, (32000, 8000, 16), None),
]


@pytest.mark.parametrize("codec, arguments, reported, size", STREAMS)
def test_every_codec_opens_and_yields_frames(fast_daemon, codec, arguments, reported, size):
    with zelaudio.open(codec, **arguments) as stream:
        assert (stream.bitrate, stream.samplerate, stream.bit_depth) == reported
        assert stream.codec is codec and stream.channels is Channels.MONO
        assert stream.period_time == 64 and not stream.closed
        frames = [frame for _, frame in zip(range(5), stream)]
    assert stream.closed
    assert all(len(frame) > 0 for frame in frames)
    if size is not None:
        assert [len(frame) for frame in frames] == [size] * 5
    stamps = [frame.timestamp for frame in frames]
    assert stamps == sorted(stamps) and len(set(stamps)) == 5


@pytest.mark.parametrize("samplerate", [8000, 16000, 32000, 48000])
def test_raw_frames_hold_the_tone_sample_by_sample(fast_daemon, samplerate):
    with zelaudio.open(Codec.RAW, samplerate=samplerate) as stream:
        samples = numpy.concatenate([numpy.frombuffer(stream.read(), dtype="<i2")
                                     for _ in range(4)])
    numpy.testing.assert_array_equal(samples, tone(samplerate, len(samples)))


def test_read_and_iteration_share_one_sequence(fast_daemon):
    with zelaudio.open(Codec.RAW, samplerate=8000) as stream:
        first = stream.read()
        second = next(iter(stream))
        third = stream.read()
    period = 512 * 1_000_000 // 8000
    assert [second.timestamp - first.timestamp, third.timestamp - second.timestamp] == [period] * 2


def test_aac_frames_written_out_decode(fast_daemon, tmp_path):
    path = tmp_path / "capture.aac"
    with zelaudio.open(Codec.AAC, samplerate=32000, bitrate=64000) as stream, \
            open(path, "wb") as out:
        for _, frame in zip(range(50), stream):
            out.write(frame)
    probed = ffprobe(str(path))
    assert (probed["codec_name"], probed["sample_rate"], probed["channels"]) == ("aac", "32000", 1)
    assert int(probed["nb_read_frames"]) >= 49  # a decoder may hold back its first


def ogg_page(serial: int, sequence: int, granule: int, packets, first=False, last=False):
    """One Ogg page holding whole packets (RFC 3533)."""
    lacing = b""
    for packet in packets:
        lacing += b"\xff" * (len(packet) // 255) + bytes([len(packet) % 255])
    flags = (2 if first else 0) | (4 if last else 0)
    header = struct.pack("<4sBBqIIIB", b"OggS", 0, flags, granule, serial, sequence, 0,
                         len(lacing)) + lacing
    page = bytearray(header + b"".join(packets))
    crc = 0
    for byte in page:  # the CRC of Ogg: polynomial 0x04c11db7, not reflected
        crc ^= byte << 24
        for _ in range(8):
            crc = ((crc << 1) ^ 0x04C11DB7 if crc & 0x80000000 else crc << 1) & 0xFFFFFFFF
    page[22:26] = struct.pack("<I", crc)
    return bytes(page)


def test_opus_frames_written_out_decode(fast_daemon, tmp_path):
    path = tmp_path / "capture.opus"
    with zelaudio.open(Codec.OPUS, samplerate=48000, bitrate=64000) as stream:
        packets = [bytes(frame) for _, frame in zip(range(50), stream)]
    head = struct.pack("<8sBBHIhB", b"OpusHead", 1, 1, 312, 48000, 0, 0)
    tags = b"OpusTags" + struct.pack("<I", 4) + b"test" + struct.pack("<I", 0)
    pages = [ogg_page(1, 0, 0, [head], first=True), ogg_page(1, 1, 0, [tags])]
    for index, packet in enumerate(packets):
        pages.append(ogg_page(1, 2 + index, 312 + 960 * (index + 1), [packet],
                              last=index == len(packets) - 1))
    path.write_bytes(b"".join(pages))
    probed = ffprobe(str(path))
    assert (probed["codec_name"], probed["channels"]) == ("opus", 1)
    assert int(probed["nb_read_frames"]) == 50


def test_capabilities_as_lists_and_enums():
    assert zelaudio.sources() == [1]
    assert zelaudio.codecs() == list(Codec)
    assert all(type(codec) is Codec for codec in zelaudio.codecs())
    assert zelaudio.samplerates(Codec.G711) == [8000]
    assert zelaudio.samplerates(Codec.OPUS) == [8000, 16000, 32000, 48000]
    assert zelaudio.bitrates(Codec.RAW, 8000) == [768000]
    assert zelaudio.bitrates(Codec.G726, 8000) == [24000, 32000]
    assert zelaudio.bitrates(Codec.OPUS, 16000) == [12000, 16000, 24000, 32000, 48000, 64000]
    assert zelaudio.bitrates(Codec.AAC, 48000) == [32000, 48000, 64000, 128000]
    assert zelaudio.channel_capability() is Channels.MONO
    assert Channels.STEREO.count == 2
