#!/usr/bin/env python3
"""Benchmark of stm2bmp against the copy floor of its own file traffic.

usage: python3 bench/bench.py [build folder] [--sizes 256,1024,4096,8192] [--runs N]

For each size it makes a scan (both directions stored), then converts it with
piped answers in a fresh folder several times, and does the same file traffic
with plain 1 MiB block copies (the copy floor). It prints, per size, the median
wall time of each, the ratio conversion / floor, nanoseconds per sample and the
peak resident memory; CPU instructions per sample on 1024 x 1024 from
callgrind; and ImageMagick converting the same raw image, where it is installed.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


TIME = shutil.which("time") or ("/usr/bin/time" if os.path.exists("/usr/bin/time") else None)


def run_child(argv, cwd, stdin_bytes=None):
    """Runs argv in cwd; returns (wall seconds, peak RSS in KiB, exit status).

    The peak comes from GNU time where it is installed: a child forked from
    this interpreter would count the interpreter's pages until its exec.
    """
    peak_file = os.path.join(cwd, ".peak")
    wrapped = [TIME, "-f", "%M", "-o", peak_file] + argv if TIME else argv
    start = time.perf_counter()
    proc = subprocess.run(wrapped, cwd=cwd, input=stdin_bytes or b"", stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE)
    if proc.returncode != 0:
        raise RuntimeError(f"{argv[0]} failed with status {proc.returncode}: {proc.stderr.decode(errors='replace')}")
    wall = time.perf_counter() - start
    peak = 0
    if TIME:
        with open(peak_file) as f:
            peak = int(f.read().split()[-1])
        os.remove(peak_file)
    return wall, peak, proc.returncode


def fresh_folder(root, scan):
    """A new folder holding links to the scan's two files."""
    folder = tempfile.mkdtemp(dir=root)
    for name in ("tp1", "tz1"):
        os.link(os.path.join(scan, name), os.path.join(folder, name))
    return folder


def measure(root, scan, argv, stdin_bytes, runs):
    walls, peaks = [], []
    for _ in range(runs):
        folder = fresh_folder(root, scan)
        wall, peak, _ = run_child(argv, folder, stdin_bytes)
        walls.append(wall)
        peaks.append(peak)
        shutil.rmtree(folder)
    return statistics.median(walls), max(peaks)


def instructions_per_sample(root, scan, exe, samples):
    if shutil.which("valgrind") is None:
        return None
    folder = fresh_folder(root, scan)
    out = os.path.join(folder, "callgrind.out")
    proc = subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", exe],
                          cwd=folder, input=b"1\nf", capture_output=True)
    shutil.rmtree(folder, ignore_errors=True)
    for line in proc.stderr.decode().splitlines():
        if "Collected" in line:
            return int(line.split()[-1]) / samples
    return None


def find_imagemagick():
    """The first `convert` on PATH that is ImageMagick's."""
    for folder in os.environ.get("PATH", "").split(os.pathsep):
        candidate = os.path.join(folder, "convert")
        if os.access(candidate, os.X_OK):
            try:
                # It must really convert, not only name its version.
                version = subprocess.run([candidate, "-version"], capture_output=True, timeout=10).stdout.decode()
                works = subprocess.run([candidate, "-size", "1x1", "xc:gray", "PGM:-"], capture_output=True,
                                       timeout=10).returncode == 0
            except (OSError, subprocess.TimeoutExpired):
                continue
            if version.startswith("Version: ImageMagick") and works:
                return candidate
    return None


def imagemagick(root, scan, size, runs):
    convert = find_imagemagick()
    if convert is None:
        return None
    argv = [convert, "-size", f"{size}x{size}", "-depth", "16", "-endian", "MSB", "gray:tz1[0]", "-auto-level",
            "-depth", "8", "+dither", "-type", "Palette", "-compress", "None", "BMP3:out.bmp"]
    try:
        return measure(root, scan, argv, None, runs)
    except RuntimeError as failure:
        return str(failure).strip()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default="build")
    parser.add_argument("--sizes", default="256,1024,4096,8192")
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    exe = os.path.join(build, "stm2bmp")
    floor = os.path.join(build, "copy_floor")
    make_sample = os.path.join(build, "make_sample")
    sizes = [int(s) for s in args.sizes.split(",")]

    root = tempfile.mkdtemp(prefix="stm2bmp-bench-", dir=os.environ.get("TMPDIR", "/tmp"))
    rows, im_rows = [], []
    try:
        for size in sizes:
            scan = os.path.join(root, f"scan{size}")
            subprocess.run([make_sample, scan, str(size), str(size)], check=True, stdout=subprocess.DEVNULL)
            runs = args.runs if size < 8192 else max(3, args.runs // 2)
            conv, conv_peak = measure(root, scan, [exe], b"1\nf", runs)
            copy, copy_peak = measure(root, scan, [floor, str(size), str(size), "f"], None, runs)
            samples = size * size
            ips = instructions_per_sample(root, scan, exe, samples) if size == 1024 else None
            rows.append((size, conv, copy, conv / copy, conv * 1e9 / samples, ips, conv_peak))
            im = imagemagick(root, scan, size, runs)
            if im is not None:
                im_rows.append((size, im))
            os.remove(os.path.join(scan, "tz1"))
    finally:
        shutil.rmtree(root, ignore_errors=True)

    print("| samples | conversion (s) | copy floor (s) | ratio | ns/sample | instructions/sample | peak RSS (MiB) |")
    print("|---|---|---|---|---|---|---|")
    for size, conv, copy, ratio, ns, ips, peak in rows:
        ips_text = f"{ips:.1f}" if ips is not None else "-"
        peak_text = f"{peak / 1024:.2f}" if TIME else "-"
        print(f"| {size} x {size} | {conv:.4f} | {copy:.4f} | {ratio:.2f} | {ns:.2f} | {ips_text} | {peak_text} |")
    if not TIME:
        print("\nGNU time is not installed (Debian package time): peak memory is not measured.")
    if im_rows:
        print()
        print("| samples | ImageMagick convert (s) | its peak RSS (MiB) |")
        print("|---|---|---|")
        for size, im in im_rows:
            if isinstance(im, str):
                print(f"| {size} x {size} | did not finish: {im.splitlines()[0]} | - |")
            else:
                print(f"| {size} x {size} | {im[0]:.4f} | {im[1] / 1024:.1f} |")
    else:
        print("\nImageMagick is not installed: its comparison is skipped.")


if __name__ == "__main__":
    main()
