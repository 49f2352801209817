#!/usr/bin/env python3
"""Plays a WAV file of 16-bit PCM through the package zelaudio.

    play.py [--device N] INPUT.wav

Device -1 (the default) is ALSA's "default", N the device's sink N. The
sample rate and channels are the file's; the library takes 8000, 16000,
32000 and 48000 Hz, mono or stereo. Ctrl-C stops at once.
"""

import argparse
import sys
import wave

import zelaudio


def play(path: str, device: int) -> None:
    with wave.open(path, "rb") as wav:
        if wav.getsampwidth() != 2 or wav.getnchannels() not in (1, 2):
            raise ValueError(f"{path}: not 16-bit mono or stereo PCM")
        channels = zelaudio.Channels(wav.getnchannels() - 1)
        with zelaudio.Output(device, wav.getframerate(), channels) as out:
            piece = wav.getframerate() // 10
            while samples := wav.readframes(piece):
                out.play(samples)


def main() -> int:
    parser = argparse.ArgumentParser(description="Plays a WAV file of 16-bit PCM.")
    parser.add_argument("--device", type=int, default=-1, help="sink number; -1: ALSA's default")
    parser.add_argument("input", help="the WAV file to play")
    args = parser.parse_args()
    try:
        play(args.input, args.device)
    except (zelaudio.Error, OSError, ValueError, wave.Error) as error:
        print(f"play.py: {str(error).rstrip()}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130
    return 0


if __name__ == "__main__":
    sys.exit(main())
