"""The Python module against the command line on one 4096 x 4096 scan file:
read + level + picture in Python beside `stm2bmp scan.sxm f` (the same
picture, its defaults: auto, full greys, PNG), taking turns, the median of
each; and the memory level() takes beyond its input, sampled as it runs
(this process's anonymous memory and the system's shared memory, which holds
the files in memory, mapped or not: each page counted once), in arrays of the
input's size.

usage: python_bench.py BUILD [--runs N] [--size N]
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np

import stm2bmp


def shmem_kib():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("Shmem:"):
                return int(line.split()[1])
    return 0


def anon_kib():
    """This process's anonymous memory: its resident memory less the files
    it maps, the files in memory among them, which Shmem counts."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("RssAnon:"):
                return int(line.split()[1])
    return 0


def peak_while(call):
    """What `call()` returns, and the most memory it held beyond what was held
    before it, in KiB, sampled every millisecond."""
    base = anon_kib() + shmem_kib()
    peak = [0]
    done = threading.Event()

    def sample():
        while not done.is_set():
            peak[0] = max(peak[0], anon_kib() + shmem_kib() - base)
            time.sleep(0.001)

    watcher = threading.Thread(target=sample)
    watcher.start()
    try:
        result = call()
    finally:
        done.set()
        watcher.join()
    peak[0] = max(peak[0], anon_kib() + shmem_kib() - base)
    return result, peak[0]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default="build")
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--size", type=int, default=4096)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    exe = os.path.join(build, "stm2bmp")
    root = tempfile.mkdtemp(prefix="stm2bmp-pybench-", dir=os.environ.get("TMPDIR", "/tmp"))
    subprocess.run([os.path.join(build, "make_sample"), root, str(args.size), str(args.size)], check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run([os.path.join(build, "make_scan_files"), root], check=True)
    os.chdir(root)
    os.mkdir("cli")
    os.mkdir("py")
    print(f"{args.size} x {args.size} scan file, {args.runs} runs each, taking turns (median wall time)")
    for name in ("scan.sxm", "scan.dat"):
        cli_times, py_times, parts = [], [], []
        for _ in range(args.runs):
            t = time.perf_counter()
            subprocess.run([exe, "--output-dir", "cli", name, "f"], check=True, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
            cli_times.append(time.perf_counter() - t)
            t0 = time.perf_counter()
            scan = stm2bmp.read(name)
            t1 = time.perf_counter()
            levelled = stm2bmp.level(scan)
            t2 = time.perf_counter()
            stem = os.path.splitext(name)[0]
            stm2bmp.picture(levelled, f"py/{stem}f.png")
            t3 = time.perf_counter()
            py_times.append(t3 - t0)
            parts.append((t1 - t0, t2 - t1, t3 - t2))
            del scan, levelled
        same = open(f"cli/{os.path.splitext(name)[0]}f.png", "rb").read() == open(
            f"py/{os.path.splitext(name)[0]}f.png", "rb").read()
        cli, py = statistics.median(cli_times), statistics.median(py_times)
        r, l, p = (statistics.median(x) for x in zip(*parts))
        print(f"  {name}: command line {cli * 1000:.0f} ms, Python {py * 1000:.0f} ms "
              f"(read {r * 1000:.0f}, level {l * 1000:.0f}, picture {p * 1000:.0f}): {py / cli:.2f} x; "
              f"the same picture: {'yes' if same else 'NO'}")

    scan = stm2bmp.read("scan.sxm")
    array_kib = scan.heights.nbytes / 1024
    print(f"level()'s memory beyond its input, in arrays of {array_kib / 1024:.0f} MiB (peak, sampled):")
    for method in ("plane", "rows", "auto", "poly", "terraces"):
        levelled, peak = peak_while(lambda: stm2bmp.level(scan, method))
        del levelled
        print(f"  {method}: {peak / array_kib:.2f}")
    holed = scan.heights.copy()
    holed[1000:1400, 2000:2600] = np.nan
    levelled, peak = peak_while(lambda: stm2bmp.level(holed, "plane"))
    print(f"  plane, 1.4 % NaN: {peak / array_kib:.2f}")
    subprocess.run(["rm", "-rf", root])
    return 0


if __name__ == "__main__":
    sys.exit(main())
