#!/usr/bin/env python3
"""Records the device's audio to a WAV file through the package zelaudio.

    record.py [--samplerate HZ] [--seconds S] OUTPUT.wav

Raw 16-bit PCM from the media daemon, written with the standard library's
wave module as it comes, without a copy of any frame. Ctrl-C ends the
recording early and keeps what was recorded, in a complete file.
"""

import argparse
import sys
import wave

import zelaudio


def record(output: str, samplerate: int, seconds: float) -> None:
    with zelaudio.open(zelaudio.Codec.RAW, samplerate=samplerate) as stream, \
            wave.open(output, "wb") as wav:
        wav.setnchannels(stream.channels.count)
        wav.setsampwidth(2)
        wav.setframerate(stream.samplerate)
        bytes_left = round(seconds * stream.samplerate) * 2 * stream.channels.count
        for frame in stream:
            samples = memoryview(frame)[:bytes_left]
            wav.writeframes(samples)
            bytes_left -= len(samples)
            if bytes_left == 0:
                break


def main() -> int:
    parser = argparse.ArgumentParser(description="Records the device's audio to a WAV file.")
    parser.add_argument("--codec", choices=["raw"], default="raw",
                        help="the stream's codec: raw, the one a WAV file holds as it comes")
    parser.add_argument("--samplerate", type=int, default=16000,
                        choices=zelaudio.samplerates(zelaudio.Codec.RAW), help="Hz (16000)")
    parser.add_argument("--seconds", type=float, default=5.0, help="how long (5)")
    parser.add_argument("output", help="the WAV file to write")
    args = parser.parse_args()
    if args.seconds <= 0:
        parser.error("--seconds must be more than 0")
    try:
        record(args.output, args.samplerate, args.seconds)
    except zelaudio.Error as error:
        print(f"record.py: {str(error).rstrip()}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130
    return 0


if __name__ == "__main__":
    sys.exit(main())
