"""Frames per second through `for frame in stream` beside the library's own C
pull loop (pull_loop.c), against the same fast stand-in daemon, in one run.

Both pull 160-byte G.711 frames (20 ms periods); the Python loop touches no
payload, as the C loop does not, and copies none. Repetitions of the two
alternate so that load on the machine hits both alike; the ratio of the
medians (Python / C) is printed at the end. The build writes a launcher that
runs it beside a private daemon:

    build/bench/python/python_pull_bench [--frames N] [--repetitions N]

which is

    zelaudio-mediad-run --fast --period-ms=20 -- PYTHON pull_bench.py \\
        --pull-loop build/bench/python/python_pull_loop --package build/python
"""

import argparse
import statistics
import subprocess
import sys
import time


def python_seconds(zelaudio, frames: int) -> float:
    with zelaudio.open(zelaudio.Codec.G711) as stream:
        count = 0
        start = time.perf_counter()
        for frame in stream:
            count += 1
            if count == frames:
                break
        seconds = time.perf_counter() - start
        if len(frame) != 160:
            sys.exit(f"frames of {len(frame)} bytes, not 160: run the daemon with --period-ms=20")
    return seconds


def c_seconds(pull_loop: str, frames: int) -> float:
    done = subprocess.run([pull_loop, str(frames)], check=True, capture_output=True, text=True)
    return float(done.stdout)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pull-loop", required=True, help="the C pull loop program")
    parser.add_argument("--package", help="folder holding the package zelaudio")
    parser.add_argument("--frames", type=int, default=20000)
    parser.add_argument("--repetitions", type=int, default=7)
    args = parser.parse_args()
    if args.package:
        sys.path.insert(0, args.package)
    import zelaudio

    python_fps, c_fps = [], []
    for repetition in range(args.repetitions):
        runs = [("c", lambda: c_seconds(args.pull_loop, args.frames)),
                ("python", lambda: python_seconds(zelaudio, args.frames))]
        if repetition % 2:
            runs.reverse()
        for name, run in runs:
            fps = args.frames / run()
            (c_fps if name == "c" else python_fps).append(fps)
            print(f"{name:6} {fps:10.0f} frames/s")
    c_median, python_median = statistics.median(c_fps), statistics.median(python_fps)
    print(f"median: C pull loop {c_median:.0f} frames/s, for frame in stream "
          f"{python_median:.0f} frames/s")
    print(f"ratio (Python / C): {python_median / c_median:.2f}")


if __name__ == "__main__":
    main()
