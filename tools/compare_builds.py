#!/usr/bin/env python3
"""Runs two builds of stm2bmp on the same scans and says where they differ.

    tools/compare_builds.py OLD_STM2BMP NEW_STM2BMP [MAKE_SAMPLE] [SCAN_FILE...]

Each case runs in a fresh folder for each build: the same scan pair (made by
make_sample, or written here), the same arguments and standard input. Every
file left in the folder, standard output, standard error and the exit status
are compared. Scan files given on the command line are converted too. Prints
one line per case that differs and a count; exits 1 if any differs.
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile


def pair(folder, number, points, lines, cut=None):
    """A legacy pair of a tilted ramp with a pit, so that the edges wrap."""
    param = bytearray(64)
    param[30:32] = struct.pack(">h", points)
    param[34:36] = struct.pack(">h", lines)
    with open(os.path.join(folder, "tp" + number), "wb") as f:
        f.write(param)
    data = bytearray()
    for image in range(2):
        for y in range(lines):
            for x in range(points):
                v = (3000 + 7 * x + 11 * y + (x * 13 + y * 5) % 97 + 400 * image) % 65536
                if x == points // 2 and y == lines // 2:
                    v = 0
                data += struct.pack(">H", v)
    if cut is not None:
        data = data[:cut]
    with open(os.path.join(folder, "tz" + number), "wb") as f:
        f.write(data)


def run(exe, folder, args, stdin):
    r = subprocess.run([exe] + args, cwd=folder, input=stdin, capture_output=True, timeout=600)
    files = {}
    for root, _, names in os.walk(folder):
        for n in names:
            p = os.path.join(root, n)
            with open(p, "rb") as f:
                files[os.path.relpath(p, folder)] = f.read()
    return r.returncode, r.stdout, r.stderr, files


def cases(scan_files):
    options = [[], ["--level", "plane"], ["--level", "rows"], ["--level", "none"], ["--level", "poly"],
               ["--level", "poly:5"], ["--level", "terraces"], ["--greys", "clip", "--format", "png"],
               ["--greys", "full", "--palette", "gold"], ["--format", "png16"], ["--format", "gwy"]]
    sizes = [(512, 400, None), (37, 5, None), (1000, 2, None), (1, 300, None), (333, 2, None), (700, 600, 700 * 500)]
    for points, lines, cut in sizes:
        for bias in "fb":
            name = f"{points}x{lines} {bias}"
            yield name + " dialogue", (points, lines, cut), [], f"1\n{bias}".encode()
            yield name + " refused keys", (points, lines, cut), [], f"1\nxFB\n{bias}".encode()
            for o in options:
                yield name + " " + " ".join(o), (points, lines, cut), o + ["1", bias], b""
    yield "missing pair", None, ["5", "f"], b""
    for path in scan_files:
        for bias in "fb":
            for o in [[], ["--level", "plane"], ["--format", "png16"], ["--format", "gwy"], ["--keep-intermediates"]]:
                yield f"{os.path.basename(path)} {bias} " + " ".join(o), path, o + [os.path.basename(path), bias], b""
        yield f"{os.path.basename(path)} --info", path, ["--info", os.path.basename(path)], b""


def main():
    if len(sys.argv) < 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    old, new = sys.argv[1], sys.argv[2]
    scan_files = sys.argv[3:]
    differ = total = 0
    with tempfile.TemporaryDirectory() as scratch:
        for name, scan, args, stdin in cases(scan_files):
            results = []
            for exe in (old, new):
                folder = tempfile.mkdtemp(dir=scratch)
                if isinstance(scan, tuple):
                    pair(folder, "1", *scan)
                elif isinstance(scan, str):
                    shutil.copy(scan, folder)
                results.append(run(exe, folder, args, stdin))
                shutil.rmtree(folder)
            total += 1
            (s0, o0, e0, f0), (s1, o1, e1, f1) = results
            what = [w for w, same in [("status", s0 == s1), ("stdout", o0 == o1), ("stderr", e0 == e1),
                                      ("files", f0 == f1)] if not same]
            if what:
                differ += 1
                print(f"differs: {name}: {', '.join(what)}")
    print(f"{total - differ} of {total} cases the same")
    return 1 if differ else 0


if __name__ == "__main__":
    sys.exit(main())
