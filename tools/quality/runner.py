"""The program as a user runs it: a legacy pair written into a folder,
`stm2bmp --level METHOD 1 f` run there with standard input closed, and
level.bin read back.

Only the executable is used, so that any two builds can be compared.
"""
import os
import re
import subprocess

import numpy as np

NUMBER = 1  # the image number of the pair: tp1, tz1


def write_pair(folder, image, number=NUMBER):
    """tp<N> (36 bytes: samples per row at byte 30, rows at byte 34, two
    bytes each, high byte first) and tz<N> (the forward image, rows of
    big-endian samples, first row first: a forward run needs no more)."""
    lines, points = image.shape
    tp = bytearray(36)
    tp[30:32] = points.to_bytes(2, "big", signed=True)
    tp[34:36] = lines.to_bytes(2, "big", signed=True)
    with open(os.path.join(folder, f"tp{number}"), "wb") as f:
        f.write(tp)
    with open(os.path.join(folder, f"tz{number}"), "wb") as f:
        f.write(image.astype(">u2").tobytes())


class RunFailed(Exception):
    pass


CLAMPED = re.compile(r"warning: (\d+) levelled heights? passed 65535")


def run_level(exe, folder, method, shape, cpu=None, number=NUMBER, timeout=600):
    """Runs the program on the pair in `folder`; returns (level.bin as a
    uint16 array of `shape`, heights clamped). `cpu`: pin the run to that
    processor (taskset), as a one-processor machine would run it."""
    argv = [os.path.abspath(exe), "--level", method, str(number), "f"]
    if cpu is not None:
        argv = ["taskset", "-c", str(cpu)] + argv
    try:
        proc = subprocess.run(argv, cwd=folder, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, timeout=timeout)
    except subprocess.TimeoutExpired:
        raise RunFailed(f"{os.path.basename(exe)} --level {method} did not finish in {timeout} s")
    err = proc.stderr.decode(errors="replace")
    if proc.returncode != 0:
        raise RunFailed(f"{os.path.basename(exe)} --level {method} exited {proc.returncode}: {err.strip()}")
    path = os.path.join(folder, "level.bin")
    lines, points = shape
    size = os.path.getsize(path)
    if size != 2 * lines * points:
        raise RunFailed(f"level.bin holds {size} bytes, not {2 * lines * points}")
    levelled = np.fromfile(path, dtype=">u2").reshape(lines, points).astype(np.uint16)
    m = CLAMPED.search(err)
    return levelled, int(m.group(1)) if m else 0


def one_cpu():
    """A processor this process may run on, for the pinned runs."""
    return min(os.sched_getaffinity(0))
