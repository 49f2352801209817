"""What goes wrong, as exceptions: the daemon's refusals with the library's
diagnosis, no daemon, a daemon that goes away mid-stream, and the arguments
Python judges itself."""

import threading

import numpy
import pytest

import zelaudio
from conftest import tone
from zelaudio import Channels, Codec, ErrorCode

# open() arguments, exception class, code, the library's exact message
REFUSALS = [
    ((Codec.AAC,), {"bitrate": 8000, "samplerate": 48000}, ErrorCode.BITRATE_SAMPLERATE_COMBINATION,
     "Bitrate: 8000 is not compatible with the codec: aac and samplerate: 48000 combination\n"),
    ((Codec.OPUS,), {"samplerate": 44100}, ErrorCode.BITRATE_SAMPLERATE_COMBINATION,
     "Bitrate: 176400 is not compatible with the codec: opus and samplerate: 44100 combination\n"),
    ((Codec.G726,), {"bitrate": 16000}, ErrorCode.BITRATE_NOT_SUPPORTED,
     "Bitrate: 16000 is not compatible with the codec: g726\n"),
    ((Codec.RAW,), {"samplerate": 44100}, ErrorCode.SAMPLERATE_NOT_SUPPORTED,
     "Wrong samplerate: 44100 for codec: raw\n"),
    ((Codec.G711,), {"source": 2}, ErrorCode.SOURCE_NOT_FOUND,
     "The audio source: 2 does not exist\n"),
    ((Codec.OPUS,), {"channels": Channels.STEREO}, ErrorCode.CHANNELS_NOT_SUPPORTED,
     "The audio source: 1 does only support 1 channels\n"),
]


@pytest.mark.parametrize("args, kwargs, code, message", REFUSALS)
def test_refusals_raise_parameter_errors_with_the_librarys_diagnosis(
        fast_daemon, args, kwargs, code, message):
    with pytest.raises(zelaudio.ParameterError) as raised:
        zelaudio.open(*args, **kwargs)
    assert raised.value.code is code
    assert str(raised.value) == message


def test_a_capability_refusal_is_a_parameter_error():
    with pytest.raises(zelaudio.ParameterError) as raised:
        zelaudio.bitrates(Codec.AAC, 44100)
    assert raised.value.code is ErrorCode.SAMPLERATE_NOT_SUPPORTED
    assert str(raised.value) == "The samplerate: 44100 is not supported for the specified codec"


def test_no_daemon_is_a_daemon_error():
    with pytest.raises(zelaudio.DaemonError) as raised:
        zelaudio.open(Codec.RAW)
    assert raised.value.code is ErrorCode.GENERIC
    assert str(raised.value) == "Audio stream could not be setup"
    assert isinstance(raised.value, zelaudio.Error)


def test_a_refusal_for_reasons_of_the_daemons_own_is_a_daemon_error(mediad):
    mediad("--fault-refuse")
    with pytest.raises(zelaudio.DaemonError) as raised:
        zelaudio.open(Codec.OPUS)
    assert (raised.value.code, str(raised.value)) == (ErrorCode.GENERIC,
                                                      "Audio stream could not be setup")


def test_a_daemon_killed_while_a_pull_waits(mediad):
    daemon = mediad("--period-ms=1000")  # real time: each frame a second
    stream = zelaudio.open(Codec.G711)
    killer = threading.Timer(0.2, daemon.kill)
    killer.start()
    with pytest.raises(zelaudio.DaemonError) as raised:
        stream.read()
    killer.join()
    assert (raised.value.code, str(raised.value)) == (ErrorCode.GENERIC,
                                                      "Could not get audio frame")
    # The stream is still open: the next pull cannot even send PULL.
    with pytest.raises(zelaudio.DaemonError) as raised:
        stream.read()
    assert (raised.value.code, str(raised.value)) == (ErrorCode.CONNECTION,
                                                      "Can not connect to audio source")
    with pytest.raises(zelaudio.DaemonError) as raised:
        stream.close()
    assert (raised.value.code, str(raised.value)) == (ErrorCode.CONNECTION,
                                                      "Could not close the stream")
    assert stream.closed
    stream.close()  # once released, closing again is harmless


def test_a_daemon_killed_between_pulls(mediad):
    daemon = mediad("--fast")
    stream = zelaudio.open(Codec.G711)
    assert len(stream.read()) == 512
    daemon.kill()
    with pytest.raises(zelaudio.DaemonError) as raised:
        stream.read()
    assert (raised.value.code, str(raised.value)) == (ErrorCode.CONNECTION,
                                                      "Can not connect to audio source")
    with pytest.raises(zelaudio.DaemonError, match="^Could not close the stream$"):
        stream.close()


def test_a_frame_cut_short_is_a_daemon_error(mediad):
    mediad("--fast", "--fault-cut-payload=2")
    stream = zelaudio.open(Codec.G711)
    stream.read(), stream.read()
    with pytest.raises(zelaudio.DaemonError) as raised:
        stream.read()
    # The daemon sends half of the 512-byte payload.
    assert (raised.value.code, str(raised.value)) == (
        ErrorCode.FRAME_CUT_SHORT, "Audio frame cut short: 256 of 512 bytes arrived")
    with pytest.raises(zelaudio.DaemonError, match="^Can not connect to audio source$"):
        stream.read()
    with pytest.raises(zelaudio.DaemonError, match="^Could not close the stream$"):
        stream.close()


def test_iteration_hands_out_every_frame_before_the_connection_ends(mediad):
    mediad("--fast", "--fault-close-after=5")
    frames = []
    with pytest.raises(zelaudio.DaemonError) as raised:
        with zelaudio.open(Codec.RAW, samplerate=8000) as stream:
            frames.extend(stream)
    # Closed right after the fifth frame: the next PULL goes out or not.
    assert (raised.value.code, str(raised.value)) in [
        (ErrorCode.GENERIC, "Could not get audio frame"),
        (ErrorCode.CONNECTION, "Can not connect to audio source")]
    samples = numpy.concatenate([numpy.frombuffer(frame, "<i2") for frame in frames])
    numpy.testing.assert_array_equal(samples, tone(8000, 5 * 512))


def test_the_error_that_ends_a_with_block_is_not_replaced_by_the_close(mediad):
    daemon = mediad("--fast")
    with pytest.raises(zelaudio.DaemonError) as raised:
        with zelaudio.open(Codec.G711) as stream:
            stream.read()
            daemon.kill()
            stream.read()
    assert str(raised.value) == "Can not connect to audio source"
    assert stream.closed


def test_after_a_failed_pull_the_stream_goes_on(mediad):
    mediad("--fast", "--fault-empty-every=3")
    with zelaudio.open(Codec.RAW, samplerate=8000) as stream:
        first, second = stream.read(), stream.read()
        with pytest.raises(zelaudio.DaemonError) as raised:
            stream.read()
        assert (raised.value.code, str(raised.value)) == (ErrorCode.GENERIC,
                                                          "Could not get audio frame")
        fourth = stream.read()
    # The empty frame took no audio: the stream goes on where it was.
    assert [second.timestamp - first.timestamp, fourth.timestamp - second.timestamp] == [64000] * 2
    numpy.testing.assert_array_equal(numpy.frombuffer(fourth, "<i2"), tone(8000, 512, 1024))


def test_errors_pickle_with_their_code():
    import pickle
    error = pickle.loads(pickle.dumps(zelaudio.ParameterError("text\n", ErrorCode.SOURCE_NOT_FOUND)))
    assert type(error) is zelaudio.ParameterError
    assert (str(error), error.code) == ("text\n", ErrorCode.SOURCE_NOT_FOUND)


# call, exception Python raises itself
ARGUMENT_ERRORS = [
    (lambda: zelaudio.open("opus"), TypeError),
    (lambda: zelaudio.open(7), ValueError),
    (lambda: zelaudio.open(Channels.MONO), TypeError),
    (lambda: zelaudio.open(Codec.OPUS, bitrate="high"), TypeError),
    (lambda: zelaudio.open(Codec.OPUS, bitrate=-1), ValueError),
    (lambda: zelaudio.open(Codec.OPUS, samplerate=2**31), ValueError),
    (lambda: zelaudio.open(Codec.OPUS, source=2**40), ValueError),
    (lambda: zelaudio.open(Codec.OPUS, channels=2), ValueError),
    (lambda: zelaudio.open(Codec.OPUS, channels=True), TypeError),
    (lambda: zelaudio.open(Codec.G711, samplerate=16000), ValueError),
    (lambda: zelaudio.open(Codec.G726, channels=Channels.STEREO), ValueError),
    (lambda: zelaudio.open(Codec.RAW, bitrate=256000), ValueError),
    (lambda: zelaudio.open(Codec.RAW, 16000), TypeError),  # keyword-only
    (lambda: zelaudio.samplerates(5), ValueError),
    (lambda: zelaudio.samplerates(None), TypeError),
    (lambda: zelaudio.bitrates(Codec.AAC, 48000.0), TypeError),
    (lambda: zelaudio.Output(channels=5), ValueError),
    (lambda: zelaudio.Output(channels="mono"), TypeError),
    (lambda: zelaudio.Output(channels=Codec.G711), TypeError),
    (lambda: zelaudio.Output(samplerate=16000.0), TypeError),
]


@pytest.mark.parametrize("call, exception", ARGUMENT_ERRORS)
def test_arguments_python_judges_itself(call, exception):
    with pytest.raises(exception):
        call()
