"""Frames per second through `for frame in stream` beside the library's own C
pull loop (pull_loop.c, loaded with ctypes), on the same fast stand-in daemon,
in one run.

Both pull 160-byte G.711 frames (20 ms periods) on a stream of their own; the
Python loops touch no payload, as the C loop does not, and copy none. Beside
iteration, which reads one frame ahead, a loop of stream.read() calls, which
does not. They take turns in short batches, so that load on the machine hits
all alike, and the ratios of their frame rates over all batches (Python / C)
are printed at the end. The build writes a launcher that runs it beside a private daemon:

    build/bench/python/python_pull_bench [--batch N] [--batches N]

which is

    zelaudio-mediad-run --fast --period-ms=20 -- PYTHON pull_bench.py \\
        --pull-loop build/bench/python/libpython_pull_loop.so --package build/python
"""

import argparse
import ctypes
import sys
import time


def iteration_batch(stream, frames: int) -> float:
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


def read_batch(stream, frames: int) -> float:
    read = stream.read
    start = time.perf_counter()
    for _ in range(frames):
        frame = read()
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
    seconds = {"C pull loop": 0.0, "for frame in stream": 0.0, "stream.read()": 0.0}
    with zelaudio.open(zelaudio.Codec.G711) as iterated, \
            zelaudio.open(zelaudio.Codec.G711) as read:
        turns = [("C pull loop", lambda: loop.pull_loop_run(c_stream, args.batch)),
                 ("for frame in stream", lambda: iteration_batch(iterated, args.batch)),
                 ("stream.read()", lambda: read_batch(read, args.batch))]
        for _, run in turns:  # all warm
            run()
        for turn in range(args.batches):
            for name, run in turns[turn % 3:] + turns[:turn % 3]:
                taken = run()
                if taken < 0:
                    sys.exit("the C pull loop failed")
                seconds[name] += taken
    loop.pull_loop_close(c_stream)
    frames = args.batch * args.batches
    for name, taken in seconds.items():
        print(f"{name + ':':22}{frames / taken:8.0f} frames/s")
    for name in ("for frame in stream", "stream.read()"):
        print(f"ratio ({name} / C pull loop): {seconds['C pull loop'] / seconds[name]:.2f}")


if __name__ == "__main__":
    main()
