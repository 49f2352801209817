"""Frames per second through `for frame in stream` beside the library's own C
pull loop (pull_loop.c, loaded with ctypes), on the same fast stand-in daemon,
in one run.

Both pull 160-byte G.711 frames (20 ms periods) on a stream of their own; the
Python loop touches no payload, as the C loop does not, and copies none. They
take turns in short batches, so that load on the machine hits both alike, and
the ratio of their frame rates over all batches (Python / C) is printed at
the end. The build writes a launcher that runs it beside a private daemon:

    build/bench/python/python_pull_bench [--batch N] [--batches N]

which is

    zelaudio-mediad-run --fast --period-ms=20 -- PYTHON pull_bench.py \\
        --pull-loop build/bench/python/libpython_pull_loop.so --package build/python
"""

import argparse
import ctypes
import sys
import time


def python_batch(stream, frames: int) -> float:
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


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pull-loop", required=True, help="the C pull loop's shared library")
    parser.add_argument("--package", help="folder holding the package zelaudio")
    parser.add_argument("--batch", type=int, default=1000, help="frames a turn (1000)")
    parser.add_argument("--batches", type=int, default=40, help="turns of each (40)")
    args = parser.parse_args()
    if args.package:
        sys.path.insert(0, args.package)
    import zelaudio

    loop = ctypes.CDLL(args.pull_loop)
    loop.pull_loop_open.restype = ctypes.c_void_p
    loop.pull_loop_run.restype = ctypes.c_double
    loop.pull_loop_run.argtypes = [ctypes.c_void_p, ctypes.c_long]
    loop.pull_loop_close.argtypes = [ctypes.c_void_p]
    c_stream = loop.pull_loop_open()
    if not c_stream:
        sys.exit(1)
    c_seconds = python_seconds = 0.0
    with zelaudio.open(zelaudio.Codec.G711) as stream:
        python_batch(stream, args.batch)  # both warm
        loop.pull_loop_run(c_stream, args.batch)
        for turn in range(args.batches):
            first_c = turn % 2 == 0
            for run_c in (first_c, not first_c):
                if run_c:
                    seconds = loop.pull_loop_run(c_stream, args.batch)
                    if seconds < 0:
                        sys.exit("the C pull loop failed")
                    c_seconds += seconds
                else:
                    python_seconds += python_batch(stream, args.batch)
    loop.pull_loop_close(c_stream)
    frames = args.batch * args.batches
    print(f"C pull loop:          {frames / c_seconds:8.0f} frames/s")
    print(f"for frame in stream:  {frames / python_seconds:8.0f} frames/s")
    print(f"ratio (Python / C): {c_seconds / python_seconds:.2f}")


if __name__ == "__main__":
    main()
