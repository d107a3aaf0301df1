#!/usr/bin/env python3
"""Benchmark of stm2bmp against the floor of its file traffic and against peers.

usage: python3 bench/bench.py [build folder] [--sizes 256,512,1024,4096,8192] [--runs N] [--quick]
                              [--batch-scans N] [--scan-files]

For each size it makes a scan (both directions stored) and measures, with the
page cache warm and a fresh folder for every run:

  - the conversion (piped answers), median wall time;
  - the copy floor: the same files, byte counts and order as the run's own
    description of it, as page-aligned 1 MiB pread/pwrite blocks; and the
    same with each written file's blocks set aside first, as the conversion
    does;
  - instructions per sample (callgrind, the whole process, user space);
  - peak resident memory (GNU time);
  - the conversion again in the folder of the previous run, where level.bin
    and temp.bin already exist (the usual rerun).

At 4096 x 4096 the same scan is also written as a Nanonis .sxm, a Createc
.dat (compressed), an Omicron MATRIX file (with its parameter file), an
RHK .sm4 file, a WSxM .stp (doubles) and .top (16-bit) and a Gwyddion .gwy
file with the same heights (make_scan_files), and each is
converted with --level plane --format png, and with no options (a scan
file's own defaults), taking turns with the pair's conversion with the same
options; the .dat file also with its floor, its zlib stream inflated alone
by ISA-L (bench/inflate_floor.cpp) as far as the plane and to its end.

With --scan-files, only that: the scan files at 4096 x 4096 against the pair.

Batches: a folder of 2000 scans of 512 x 512 as Nanonis .sxm files, and one of
2000 pairs of 256 x 256 (each scan file or pair a hard link of one made by
make_scan_files or make_sample, so the page cache holds one scan), converted
with `--all f` by one job (-j 1) and by eight side by side (-j 8), taking
turns, each run in a fresh folder: scans a second, the processors used
(user and system time over wall time) and the peak memory.

Then, at 4096 x 4096 and 8192 x 8192, every picture option against the
default conversion, taking turns with it (three times as many runs as the
conversion at 4096 x 4096 has: a pair is quick, and its ratio wants
steadying); at 4096 x 4096 --level terraces on bunched steps and on 10,
100, 300 and 700 straight steps (make_steps), pinned to one processor and
to three; the PNG formats
against the encoder alone on the same rows; and the peers a user would pick
instead: numpy with Pillow, and ImageMagick.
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
HERE = os.path.dirname(os.path.abspath(__file__))
# The scan files make_scan_files writes (the MATRIX image with its parameter file beside it).
SCAN_FILES = ("scan.sxm", "scan.dat", "scan--1_1.Z_mtrx", "scan.sm4", "scan.stp", "scan.top", "scan.gwy")


def run_child(argv, cwd, stdin_bytes=b"", cpu=None):
    """Runs argv in cwd; returns (wall seconds, peak RSS in KiB or 0). With
    `cpu` (a list), appends the user and system seconds it took."""
    peak_file = os.path.join(cwd, ".peak")
    wrapped = [TIME, "-f", "%U %S %M", "-o", peak_file] + argv if TIME else argv
    start = time.perf_counter()
    proc = subprocess.run(wrapped, cwd=cwd, input=stdin_bytes, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    wall = time.perf_counter() - start
    if proc.returncode != 0:
        name = os.path.basename(argv[0])
        raise RuntimeError(f"{name} failed with status {proc.returncode}: {proc.stderr.decode(errors='replace')}")
    peak = 0
    if TIME:
        with open(peak_file) as f:
            fields = f.read().split()
        peak = int(fields[-1])
        if cpu is not None:
            cpu.append(float(fields[-3]) + float(fields[-2]))
        os.remove(peak_file)
    return wall, peak


def fresh_folder(root, scan):
    """A new folder holding links to the scan's files (and its scan files, if made)."""
    folder = tempfile.mkdtemp(dir=root)
    for name in ("tp1", "tz1") + SCAN_FILES + ("scan_0001.mtrx",):
        if os.path.exists(os.path.join(scan, name)):
            os.link(os.path.join(scan, name), os.path.join(folder, name))
    return folder


def measure_together(root, scan, kinds, runs):
    """For each (argv, stdin bytes, in place) of `kinds`: the median wall time
    and largest peak of `runs` runs, each in a fresh folder or (in place) in a
    folder where the same run was made just before. The kinds take turns, so
    that a machine whose speed drifts slows them all alike, and each round
    starts with the next kind, so that none always follows the same one (a
    run slows down after one that left many freed pages to the kernel)."""
    walls = [[] for _ in kinds]
    peaks = [[] for _ in kinds]
    for round_ in range(runs):
        for step in range(len(kinds)):
            i = (round_ + step) % len(kinds)
            argv, stdin_bytes, in_place = kinds[i]
            folder = fresh_folder(root, scan)
            if in_place:
                run_child(argv, folder, stdin_bytes)
            wall, peak = run_child(argv, folder, stdin_bytes)
            walls[i].append(wall)
            peaks[i].append(peak)
            shutil.rmtree(folder)
    return [(statistics.median(w), max(p)) for w, p in zip(walls, peaks)]


def measure(root, scan, argv, runs, stdin_bytes=b"", in_place=False):
    return measure_together(root, scan, [(argv, stdin_bytes, in_place)], runs)[0]


def batch_folder(root, source, names):
    """A new folder of hard links to the files of `source`, by `names`: a
    list of (link name, file of source)."""
    folder = tempfile.mkdtemp(dir=root)
    for link, name in names:
        os.link(os.path.join(source, name), os.path.join(folder, link))
    return folder


def measure_batches(root, exe, make_sample, make_scan_files, count, runs):
    """Rows of (what, jobs, scans/s, processors, peak KiB): each batch with
    -j 1 and -j 8, taking turns, each run in a fresh folder of links."""
    sxm = os.path.join(root, "batch-sxm")
    subprocess.run([make_sample, sxm, "512", "512"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run([make_scan_files, sxm], check=True, stdout=subprocess.DEVNULL)
    pairs = os.path.join(root, "batch-pairs")
    subprocess.run([make_sample, pairs, "256", "256"], check=True, stdout=subprocess.DEVNULL)
    batches = [(f"{count} scans of 512 x 512, .sxm", sxm,
                [(f"s{n:04d}.sxm", "scan.sxm") for n in range(1, count + 1)]),
               (f"{count} pairs of 256 x 256", pairs,
                [(f"{p}{n}", f"{p}1") for n in range(1, count + 1) for p in ("tp", "tz")])]
    kinds = [(b, jobs) for b in batches for jobs in (1, 8)]
    walls = [[] for _ in kinds]
    cpus = [[] for _ in kinds]
    peaks = [[] for _ in kinds]
    for round_ in range(runs):
        for step in range(len(kinds)):
            i = (round_ + step) % len(kinds)
            (what, source, names), jobs = kinds[i]
            folder = batch_folder(root, source, names)
            wall, peak = run_child([exe, "-j", str(jobs), "--all", "f"], folder, cpu=cpus[i])
            walls[i].append(wall)
            peaks[i].append(peak)
            shutil.rmtree(folder)
    rows = []
    for i, ((what, _, _), jobs) in enumerate(kinds):
        wall = statistics.median(walls[i])
        used = statistics.median(c / w for c, w in zip(cpus[i], walls[i])) if cpus[i] else None
        rows.append((what, jobs, count / wall, used, max(peaks[i])))
    shutil.rmtree(sxm)
    shutil.rmtree(pairs)
    return rows


def instructions_per_sample(root, scan, argv, samples):
    if shutil.which("valgrind") is None:
        return None
    folder = fresh_folder(root, scan)
    out = os.path.join(folder, "callgrind.out")
    proc = subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}"] + argv,
                          cwd=folder, input=b"1\nf", capture_output=True)
    shutil.rmtree(folder, ignore_errors=True)
    for line in proc.stderr.decode().splitlines():
        if "Collected" in line:
            return int(line.split()[-1]) / samples
    return None


def find_imagemagick():
    """The first `convert` on PATH that is ImageMagick's and really converts."""
    for folder in os.environ.get("PATH", "").split(os.pathsep):
        candidate = os.path.join(folder, "convert")
        if os.access(candidate, os.X_OK):
            try:
                version = subprocess.run([candidate, "-version"], capture_output=True, timeout=10).stdout.decode()
                works = subprocess.run([candidate, "-size", "1x1", "xc:gray", "PGM:-"], capture_output=True,
                                       timeout=10).returncode == 0
            except (OSError, subprocess.TimeoutExpired):
                continue
            if version.startswith("Version: ImageMagick") and works:
                return candidate
    return None


def find_numpy_python():
    """A Python that has numpy and Pillow: this one, or Debian's."""
    for python in (sys.executable, "/usr/bin/python3"):
        if python and os.path.exists(python) and subprocess.run(
                [python, "-c", "import numpy, PIL"], capture_output=True).returncode == 0:
            return python
    return None


def peer(root, scan, argv, runs):
    try:
        return measure(root, scan, argv, runs)
    except RuntimeError as failure:
        said = str(failure).strip().splitlines()[0]
        # Debian's ImageMagick comes with a policy that caps the memory and
        # disk of its pixel cache: the tool stops there, by its packaging.
        if "resources exhausted" in said:
            return "stops at the resource limits of its packaged policy (" + said.split(": ", 1)[-1].split(" `")[0] + ")"
        return said


def fmt_peak(kib):
    return f"{kib / 1024:.2f}" if TIME else "-"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default="build")
    parser.add_argument("--sizes", default="256,512,1024,4096,8192")
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--quick", action="store_true", help="no callgrind, no peers")
    parser.add_argument("--batch-scans", type=int, default=2000, help="scans in each batch; 0: no batches")
    parser.add_argument("--scan-files", action="store_true",
                        help="only the scan files at 4096 x 4096 against the pair")
    args = parser.parse_args()
    if args.scan_files:
        args.sizes, args.batch_scans = "4096", 0
    build = os.path.abspath(args.build)
    exe = os.path.join(build, "stm2bmp")
    floor = os.path.join(build, "copy_floor")
    encoder = os.path.join(build, "png_encode")
    make_sample = os.path.join(build, "make_sample")
    make_scan_files = os.path.join(build, "make_scan_files")
    sizes = [int(s) for s in args.sizes.split(",")]

    root = tempfile.mkdtemp(prefix="stm2bmp-bench-", dir=os.environ.get("TMPDIR", "/tmp"))
    rows, option_rows, peer_rows, file_rows, floor_rows, batch_rows = [], [], [], [], [], []
    try:
        if args.batch_scans > 0:
            batch_rows = measure_batches(root, exe, make_sample, make_scan_files, args.batch_scans,
                                         max(3, args.runs // 2))
        for size in sizes:
            scan = os.path.join(root, f"scan{size}")
            subprocess.run([make_sample, scan, str(size), str(size)], check=True, stdout=subprocess.DEVNULL)
            runs = args.runs if size < 8192 else max(3, args.runs // 2)
            samples = size * size
            floor_argv = [floor, str(size), str(size), "f"]
            if not args.scan_files:
                (conv, conv_peak), (copy, _), (reserved, _), (again, _) = measure_together(root, scan, [
                    ([exe], b"1\nf", False), (floor_argv, b"", False), (floor_argv + ["reserve"], b"", False),
                    ([exe], b"1\nf", True)], runs)
                ips = None if args.quick else instructions_per_sample(root, scan, [exe], samples)
                rows.append((size, conv, copy, reserved, again, ips, conv_peak))

            if size in (4096, 8192) and not args.scan_files:
                options = (["--level", "plane"], ["--level", "rows"], ["--level", "none"], ["--level", "terraces"],
                           ["--level", "poly"], ["--level", "poly:5"], ["--level", "auto"],
                           ["--greys", "full"], ["--greys", "clip"], ["--palette", "viridis"],
                           ["--format", "png"], ["--format", "png16"])
                # Each option takes turns with the default, so each ratio is of one stretch of time;
                # a pair is quick, and more runs steady a ratio that the machine's drift moves.
                pair_runs = 3 * args.runs
                for option in options:
                    (base, _), (t, p) = measure_together(root, scan, [([exe, "1", "f"], b"", False),
                                                                      ([exe] + option + ["1", "f"], b"", False)],
                                                         pair_runs)
                    option_rows.append((size, " ".join(option), t, t / base, p))
            if size == 4096 and os.path.exists(make_scan_files):
                subprocess.run([make_scan_files, scan, "--matrix", "--sm4", "--wsxm", "--gwy"], check=True)
                # A scan file with the pair's options, and with none (its own defaults: what the pair
                # gets with the options of the second list).
                variants = ((["--level", "plane", "--format", "png"], ["--level", "plane", "--format", "png"]),
                            ([], ["--level", "auto", "--greys", "full", "--format", "png"]))
                inflate_floor = os.path.join(build, "inflate_floor")
                for file_options, pair_options in variants:
                    for name in SCAN_FILES:
                        kinds = [([exe] + pair_options + ["1", "f"], b"", False),
                                 ([exe] + file_options + [name, "f"], b"", False)]
                        # The compressed file's floor: its stream inflated alone, as far as the plane
                        # and to its end, where its check is.
                        floors = name == "scan.dat" and os.path.exists(inflate_floor)
                        if floors:
                            kinds += [([inflate_floor, name, "plane"], b"", False),
                                      ([inflate_floor, name, "stream"], b"", False)]
                        measured = measure_together(root, scan, kinds, 3 * args.runs)
                        (base, _), (t, p) = measured[:2]
                        file_rows.append((size, " ".join([name] + file_options), " ".join(pair_options), t,
                                          t / base, p, base))
                        if floors:
                            plane, stream = measured[2][0], measured[3][0]
                            floor_rows.append((size, " ".join([name] + file_options), t, plane, stream, base))
                for name in SCAN_FILES + ("scan_0001.mtrx",):
                    os.remove(os.path.join(scan, name))
            if size == 4096 and not args.scan_files:
                # Hundreds of steps bunched 5 to 20 samples apart: the terraces' worst case.
                bunched = os.path.join(root, f"bunched{size}")
                subprocess.run([make_sample, bunched, str(size), str(size), "bunched"], check=True,
                               stdout=subprocess.DEVNULL)
                (base, _), (t, p) = measure_together(root, bunched, [([exe, "1", "f"], b"", False),
                                                                    ([exe, "--level", "terraces", "1", "f"], b"",
                                                                     False)], 3 * args.runs)
                option_rows.append((size, "--level terraces, bunched steps", t, t / base, p))
                shutil.rmtree(bunched)
                # Straight steps by the number, 10 to 700 (5.9 samples apart), on one processor
                # and on three: within three times the default conversion, however many.
                make_steps = os.path.join(build, "make_steps")
                for count in (10, 100, 300, 700):
                    steps = os.path.join(root, f"steps{count}")
                    subprocess.run([make_steps, steps, str(size), str(size), str(count)], check=True)
                    mine = sorted(os.sched_getaffinity(0))
                    for count_cpus in (1, 3):
                        if len(mine) < count_cpus or not shutil.which("taskset"):
                            continue
                        pin = ["taskset", "-c", ",".join(str(c) for c in mine[:count_cpus])]
                        (base, _), (t, p) = measure_together(
                            root, steps, [(pin + [exe, "1", "f"], b"", False),
                                          (pin + [exe, "--level", "terraces", "1", "f"], b"", False)], 3 * args.runs)
                        where = "one processor" if count_cpus == 1 else "three processors"
                        option_rows.append((size, f"--level terraces, {count} steps, {where}", t, t / base, p))
                    shutil.rmtree(steps)
                # The tallest scan there is, bunched: the rows the terraces keep.
                tall = os.path.join(root, "bunched-tall")
                subprocess.run([make_sample, tall, "1024", "32767", "bunched"], check=True, stdout=subprocess.DEVNULL)
                (base, _), (t, p) = measure_together(root, tall, [([exe, "1", "f"], b"", False),
                                                                 ([exe, "--level", "terraces", "1", "f"], b"",
                                                                  False)], 3 * args.runs)
                option_rows.append(("1024 x 32767", "--level terraces, bunched steps", t, t / base, p))
                shutil.rmtree(tall)
                for fmt in ("png", "png16"):
                    folder = fresh_folder(root, scan)
                    run_child([exe, "1", "f"], folder, b"")  # level.bin and temp.bin to encode
                    walls = [run_child([encoder, fmt, str(size), str(size)], folder)[0] for _ in range(runs)]
                    shutil.rmtree(folder)
                    whole = next(t for s, name, t, _, _ in option_rows if s == 4096 and name == f"--format {fmt}")
                    option_rows.append((size, f"{fmt} encoder alone", statistics.median(walls),
                                        whole / statistics.median(walls), 0))
            if not args.quick and not args.scan_files and size in (1024, 4096, 8192):
                python = find_numpy_python()
                if python:
                    peer_rows.append((size, "numpy + Pillow",
                                      peer(root, scan, [python, os.path.join(HERE, "peer_numpy.py"), str(size)], 3)))
                convert = find_imagemagick()
                if convert:
                    peer_rows.append((size, "ImageMagick", peer(root, scan, [
                        convert, "-size", f"{size}x{size}", "-depth", "16", "-endian", "MSB", "gray:tz1[0]",
                        "-auto-level", "-depth", "8", "+dither", "-type", "Palette", "-compress", "None",
                        "BMP3:out.bmp"], 3)))
            os.remove(os.path.join(scan, "tz1"))
    finally:
        shutil.rmtree(root, ignore_errors=True)

    if rows:
        print("| samples | conversion (s) | copy floor (s) | ratio | floor, blocks reserved (s) | ratio "
              "| rerun in place (s) | in place / fresh | instructions/sample | peak RSS (MiB) |")
        print("|---|---|---|---|---|---|---|---|---|---|")
    for size, conv, copy, reserved, again, ips, peak in rows:
        ips_text = f"{ips:.1f}" if ips is not None else "-"
        print(f"| {size} x {size} | {conv:.4f} | {copy:.4f} | {conv / copy:.2f} | {reserved:.4f} "
              f"| {conv / reserved:.2f} | {again:.4f} | {again / conv:.2f} | {ips_text} | {fmt_peak(peak)} |")
    if option_rows:
        print()
        print("| samples | option | time (s) | against the default | peak RSS (MiB) |")
        print("|---|---|---|---|---|")
        for size, name, t, ratio, peak in option_rows:
            samples = size if isinstance(size, str) else f"{size} x {size}"
            against = f"{ratio:.2f} x the encoder alone" if "encoder" in name else f"{ratio:.2f}"
            if "encoder" in name:
                print(f"| {samples} | {name} | {t:.4f} | conversion = {against} | - |")
            else:
                print(f"| {samples} | {name} | {t:.4f} | {against} | {fmt_peak(peak)} |")
    if file_rows:
        print()
        print("| samples | scan file | time (s) | the pair, with | the pair (s) | against the pair | peak RSS (MiB) |")
        print("|---|---|---|---|---|---|---|")
        for size, name, pair_options, t, ratio, peak, base in file_rows:
            print(f"| {size} x {size} | {name} | {t:.4f} | {pair_options} | {base:.4f} | {ratio:.2f} "
                  f"| {fmt_peak(peak)} |")
    if floor_rows:
        print()
        print("| samples | compressed file | time (s) | its plane inflated (s) | its stream inflated (s) "
              "| the pair (s) | against the plane and the pair | against the stream and the pair |")
        print("|---|---|---|---|---|---|---|---|")
        for size, name, t, plane, stream, base in floor_rows:
            print(f"| {size} x {size} | {name} | {t:.4f} | {plane:.4f} | {stream:.4f} | {base:.4f} "
                  f"| {t / (plane + base):.2f} | {t / (stream + base):.2f} |")
    if peer_rows:
        print()
        print("| samples | peer | time (s) | peak RSS (MiB) |")
        print("|---|---|---|---|")
        for size, name, result in peer_rows:
            if isinstance(result, str):
                print(f"| {size} x {size} | {name} | did not finish: {result} | - |")
            else:
                print(f"| {size} x {size} | {name} | {result[0]:.4f} | {fmt_peak(result[1])} |")
    if batch_rows:
        print()
        print("| batch (--all f) | jobs | scans/s | against one job | processors used | peak RSS (MiB) |")
        print("|---|---|---|---|---|---|")
        for what, jobs, rate, used, peak in batch_rows:
            alone = next(r for w, j, r, _, _ in batch_rows if w == what and j == 1)
            used_text = f"{used:.2f}" if used is not None else "-"
            print(f"| {what} | {jobs} | {rate:.0f} | {rate / alone:.2f} | {used_text} | {fmt_peak(peak)} |")
    if not TIME:
        print("\nGNU time is not installed (Debian package time): peak memory is not measured.")


if __name__ == "__main__":
    main()
