#!/usr/bin/env python3
"""The Windows program under wine against the Linux program, on the same scans.

usage: differential.py LINUX_BUILD WINDOWS_BUILD SCRATCH

Every case runs both programs in two copies of one folder and compares what
each left: every file byte for byte, except PNG pictures, whose deflate
differs (zlib on Windows, ISA-L on Linux): those are compared chunk by chunk,
the image data inflated, so the same pixels, the same filter and the same
text chunks pass. Standard output, standard error and the exit status must
be the same too. Any difference fails the run and is shown.
"""

import os
import shutil
import struct
import subprocess
import sys
import zlib

linux_build, windows_build, scratch = (os.path.abspath(a) for a in sys.argv[1:4])
linux_exe = os.path.join(linux_build, "stm2bmp")
make_sample = os.path.join(linux_build, "make_sample")
windows_exe = os.path.abspath(os.path.join(windows_build, "stm2bmp.exe"))
make_scan_files = os.path.join(linux_build, "make_scan_files")
test_data = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data")
wine = os.environ.get("WINE", "wine")


def png_parts(data):
    """The chunks of a PNG, IDAT joined and inflated: what a viewer sees."""
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        return ("not a PNG", data)
    chunks, idat, at = [], b"", 8
    while at < len(data):
        (length,) = struct.unpack(">I", data[at:at + 4])
        kind, body = data[at + 4:at + 8], data[at + 8:at + 8 + length]
        crc_ok = zlib.crc32(kind + body) == struct.unpack(">I", data[at + 8 + length:at + 12 + length])[0]
        if kind == b"IDAT":
            idat += body
        else:
            chunks.append((kind, body, crc_ok))
        at += 12 + length
    return (chunks, zlib.decompress(idat))


def folder(path):
    files = {}
    for name in sorted(os.listdir(path)):
        full = os.path.join(path, name)
        if os.path.isdir(full):
            files[name + "/"] = folder(full)
        else:
            with open(full, "rb") as f:
                data = f.read()
            files[name] = png_parts(data) if name.endswith(".png") else data
    return files


def run(exe, where, args, stdin):
    command = ([wine, exe] if exe.endswith(".exe") else [exe]) + args
    # Wine takes names and arguments in the locale's encoding: UTF-8, as the
    # Linux program has them.
    env = dict(os.environ, LC_ALL="C.UTF-8")
    done = subprocess.run(command, cwd=where, input=stdin, capture_output=True, timeout=600, env=env)
    return done.returncode, done.stdout, done.stderr


failures = []
cases = 0


def renamed(result, names):
    """The Linux program's `result` with each (linux, windows) pair of `names`
    replaced where a name shows: its output and its PNGs' text chunks."""
    def rename(value):
        for linux, windows in names:
            value = value.replace(linux.encode(), windows.encode())
        return value

    def files(tree):
        out = {}
        for name, value in tree.items():
            if isinstance(value, dict):
                value = files(value)
            elif isinstance(value, tuple) and isinstance(value[0], list):
                chunks, pixels = value
                value = ([(kind, rename(body) if kind == b"tEXt" else body, ok) for kind, body, ok in chunks], pixels)
            out[name] = value
        return out

    return dict(result, stdout=rename(result["stdout"]), stderr=rename(result["stderr"]), files=files(result["files"]))


def case(name, setup, args=(), stdin=b"", windows_args=None, cwd=".", windows_names=()):
    """Runs both programs on a folder that `setup` fills, in its subfolder
    `cwd`. The Windows program gets `windows_args` if given (either may be a
    function of the folder, for a path through it), and its output and files
    are compared with the Linux program's after `windows_names`: pairs of
    what Linux writes and what Windows writes in its place, such as a path
    with '/' and the same with '\\' (or a function of the two folders, for a
    path through them)."""
    global cases
    cases += 1
    results, places = {}, {}
    for side, exe in (("linux", linux_exe), ("windows", windows_exe)):
        where = os.path.join(scratch, f"{cases:03d}-{side}")
        shutil.rmtree(where, ignore_errors=True)
        os.makedirs(where)
        setup(where)
        given = windows_args if side == "windows" and windows_args is not None else args
        given = given(where) if callable(given) else given
        status, out, err = run(exe, os.path.join(where, cwd), list(given), stdin)
        results[side] = {"status": status, "stdout": out, "stderr": err, "files": folder(where)}
        places[side] = where
    names = windows_names(places["linux"], places["windows"]) if callable(windows_names) else windows_names
    linux, windows = renamed(results["linux"], names), results["windows"]
    differences = [what for what in linux if linux[what] != windows[what]]
    if differences:
        failures.append(name)
        print(f"DIFFERS  {name}: {', '.join(differences)}")
        for what in differences:
            if what == "files":
                for f in sorted(set(linux["files"]) | set(windows["files"])):
                    if linux["files"].get(f) != windows["files"].get(f):
                        print(f"    {f} differs")
            else:
                print(f"    linux:   {linux[what]!r}"[:400])
                print(f"    windows: {windows[what]!r}"[:400])
    else:
        print(f"same     {name}")


def sample(points, lines, number="1", cut=None):
    """make_sample's scan as scan `number`, its image file cut to `cut` bytes."""
    def setup(where):
        subprocess.run([make_sample, where, str(points), str(lines)], check=True, capture_output=True)
        if number != "1":
            for kind in ("tp", "tz"):
                os.rename(os.path.join(where, kind + "1"), os.path.join(where, kind + number))
        if cut is not None:
            os.truncate(os.path.join(where, "tz" + number), cut)
    return setup


def several(*setups):
    def setup(where):
        for s in setups:
            s(where)
    return setup


def then(setup, extra):
    def both(where):
        setup(where)
        extra(where)
    return both


# Sizes: the smallest, odd widths (pad bytes), one row of pad, a tall thin one.
for points, lines in ((1, 2), (3, 2), (7, 5), (513, 401), (1000, 3), (2, 999)):
    for direction in ("f", "b"):
        case(f"{points} x {lines} {direction}", sample(points, lines), ["1", direction])

# Short scan image files: the forward image only, half of it, nothing.
for cut in (2 * 64 * 48, 64 * 48, 10, 0):
    case(f"image file cut to {cut} bytes, b", sample(64, 48, cut=cut), ["1", "b"])
case("image file cut, f", sample(64, 48, cut=1000), ["1", "f"])

# Every levelling, every grey mapping, every palette, every format.
for level in ("edges", "terraces", "plane", "rows", "none", "poly", "poly:1", "poly:5"):
    for fmt in ("bmp", "png", "png16", "gwy"):
        case(f"--level {level} --format {fmt}", sample(301, 203), ["--level", level, "--format", fmt, "1", "b"])
for greys in ("legacy", "full", "clip", "clip:2", "100:5000"):
    case(f"--greys {greys}", sample(255, 130), ["--greys", greys, "--format", "png", "1", "f"])
    case(f"--greys {greys} bmp", sample(255, 130), ["--greys", greys, "1", "f"])
for palette in ("grey", "inverted", "gold", "viridis"):
    for fmt in ("bmp", "png"):
        case(f"--palette {palette} {fmt}", sample(129, 77), ["--palette", palette, "--format", fmt, "1", "b"])
case("a large scan: threads, writing threads, bands", sample(2100, 1100),
     ["--level", "plane", "--greys", "clip", "--format", "png", "1", "f"])
case("a large scan, png16", sample(2100, 1100), ["--format", "png16", "1", "b"])

# A name in UTF-8 from the arguments and from the dialogue (UTF-16 on Windows).
case("a number of letters outside ASCII, as an argument", sample(30, 20, "\u00e9\u65e5"), ["\u00e9\u65e5", "b"])
case("a number of letters outside ASCII, typed", sample(30, 20, "\u00e9\u65e5"), [], "\u00e9\u65e5\nf".encode())

# The dialogue from a pipe, refused keys, an end of input.
case("piped answers", sample(40, 30), [], b"1\nf")
case("piped answers with CR LF and refused keys", sample(40, 30), [], b"1\r\nxFBb")
case("input ends before the direction", sample(40, 30), [], b"1\n")
case("input ends at once", sample(40, 30), [], b"")

# Batches and --all, a failing scan among them, an output folder.
# make_sample writes scan 1, which the others are renamed from: it comes last.
batch = several(sample(61, 33, "2"), sample(20, 10, "10"), sample(50, 40, "1"),
                lambda w: open(os.path.join(w, "tp3"), "wb").write(b"short"),
                lambda w: open(os.path.join(w, "tz3"), "wb").write(b""))
case("a batch", batch, ["1", "2", "3", "10", "f"])
case("--all", batch, ["--all", "b"])
# Windows joins a folder and a name with its own separator.
case("--all --format png --output-dir", then(batch, lambda w: os.mkdir(os.path.join(w, "pictures"))),
     ["--all", "--format", "png", "--output-dir", "pictures", "f"], windows_names=[("pictures/", "pictures\\")])
case("--all in an empty folder", lambda w: None, ["--all", "f"])
# Side by side and one at a time, on both systems the same as each other.
case("a batch side by side", batch, ["-j", "4", "--all", "fb"])
case("a batch one job at a time", batch, ["--jobs", "1", "--all", "fb"])
case("a batch side by side whose last scan fails after levelling",
     then(batch, lambda w: os.mkdir(os.path.join(w, "stm10b.bmp"))), ["-j3", "1", "2", "10", "b"])

# Failed opens and refused files.
case("no parameter file", lambda w: None, ["4", "f"])
case("no image file", then(sample(20, 10), lambda w: os.remove(os.path.join(w, "tz1"))), ["1", "f"])
case("short parameter file", lambda w: open(os.path.join(w, "tp1"), "wb").write(b"x" * 20), ["1", "f"])
case("level.bin is a folder", then(sample(20, 10), lambda w: os.mkdir(os.path.join(w, "level.bin"))), ["1", "f"])
case("temp.bin is a folder", then(sample(20, 10), lambda w: os.mkdir(os.path.join(w, "temp.bin"))), ["1", "f"])
case("the picture is a folder", then(sample(20, 10), lambda w: os.mkdir(os.path.join(w, "stm1f.bmp"))), ["1", "f"])
case("--output-dir is no folder", sample(20, 10), ["--output-dir", "nowhere", "1", "f"])
case("rerun over the files of an earlier, larger run",
     then(sample(30, 20), lambda w: [open(os.path.join(w, n), "wb").write(b"\xff" * 100000)
                                     for n in ("level.bin", "temp.bin", "stm1f.bmp")]), ["1", "f"])

# Today's scan files: the real samples, and the same heights as a legacy
# scan written in every format at odd sizes.
def data(*names, cut=None):
    def setup(where):
        for name in names:
            shutil.copy(os.path.join(test_data, name), where)
            if cut is not None:
                os.truncate(os.path.join(where, name), cut)
    return setup


def scan_files(points, lines):
    def setup(where):
        sample(points, lines)(where)
        subprocess.run([make_scan_files, where], check=True, capture_output=True)
    return setup


for name in ("createc_11nm.dat", "nanonis_160.sxm", "rhk_graphite_128.sm4", "wsxm_600nm.stp", "wsxm_600nm.top",
             "gwy_test_128.gwy"):
    for direction in ("f", "b"):
        case(f"{name} {direction}", data(name), [name, direction])
    case(f"{name} png16, terraces", data(name), ["--level", "terraces", "--format", "png16", name, "b"])
    case(f"{name} gwy", data(name), ["--format", "gwy", name, "b"])
    case(f"{name} bitmap, clip, gold", data(name), ["--format", "bmp", "--greys", "clip", "--palette", "gold", name, "f"])
    case(f"{name} --channel current", data(name), ["--channel", "current", name, "f"])
    case(f"{name} --keep-intermediates", data(name), ["--keep-intermediates", "--level", "rows", name, "b"])
    case(f"--info {name}", data(name), ["--info", name])
    for cut in (100, 20000, 300000):
        case(f"{name} cut to {cut} bytes", data(name, cut=cut), [name, "f"])
    # The bars' text is the glyph table's on both sides, their numbers the
    # same digits.
    case(f"{name} both bars", data(name), ["--scale-bar", "--colour-bar", name, "b"])
    case(f"{name} both bars, bitmap, gold, clip", data(name),
         ["--scale-bar", "--color-bar", "--format", "bmp", "--palette", "gold", "--greys", "clip", name, "f"])
    case(f"{name} colour bar of the current, viridis", data(name),
         ["--colour-bar", "--channel", "current", "--palette", "viridis", name, "f"])
    case(f"{name} bars refused on png16", data(name), ["--scale-bar", "--format", "png16", name, "f"])
for points, lines in ((7, 5), (513, 401), (1000, 3)):
    for fmt in ("png", "png16", "bmp"):
        case(f"scan.sxm and scan.dat of {points} x {lines}, {fmt}", scan_files(points, lines),
             ["--format", fmt, "scan.sxm", "scan.dat", "b"])
    for fmt in ("png", "bmp"):
        case(f"scan.sxm and scan.dat of {points} x {lines}, {fmt}, both bars", scan_files(points, lines),
             ["--scale-bar", "--colour-bar", "--format", fmt, "scan.sxm", "scan.dat", "b"])
case("bars refused for a pair", sample(20, 10), ["--colour-bar", "1", "f"])
case("--all over a pair and both formats", then(scan_files(40, 30), data("createc_11nm.dat", "nanonis_160.sxm")),
     ["--all", "--level", "plane", "f"])
case("--all over an RHK scan and an RHK file of spectra only", data("rhk_graphite_128.sm4", "rhk_iv_spectrum.SM4"),
     ["--all", "b"])
case("an RHK file of spectra only", data("rhk_iv_spectrum.SM4"), ["rhk_iv_spectrum.SM4", "f"])
case("pairs and scan files side by side, intermediates kept, into --output-dir",
     then(then(scan_files(40, 30), data("createc_11nm.dat", "nanonis_160.sxm")),
          lambda w: os.mkdir(os.path.join(w, "pictures"))),
     ["--jobs=3", "--keep-intermediates", "--output-dir", "pictures", "--all", "b"],
     windows_names=[("pictures/", "pictures\\")])
case("scan files into --output-dir", then(data("createc_11nm.dat", "nanonis_160.sxm"),
                                          lambda w: os.mkdir(os.path.join(w, "pictures"))),
     ["--output-dir", "pictures", "createc_11nm.dat", "nanonis_160.sxm", "b"],
     windows_names=[("pictures/", "pictures\\")])


# Paths: Windows parts them at '\\' as at '/', after a drive; the pictures
# go into the working folder or the output folder, never beside the scan.
def into(subfolder, *names):
    """The samples `names` in `subfolder`; the other folders of `subfolder`
    made too."""
    def setup(where):
        os.makedirs(os.path.join(where, subfolder), exist_ok=True)
        for name in names:
            shutil.copy(os.path.join(test_data, name), os.path.join(where, subfolder))
    return setup


def folders(*names):
    def setup(where):
        for name in names:
            os.makedirs(os.path.join(where, name), exist_ok=True)
    return setup


def windows_path(path):
    """A path of this machine as wine names it, on its drive Z:."""
    return "Z:" + path.replace("/", "\\")


sxm = "nanonis_160.sxm"
case("..\\data\\scan.sxm: the picture in the working folder", several(into("data", sxm), folders("work")),
     ["../data/" + sxm, "f"], windows_args=["..\\data\\" + sxm, "f"], cwd="work", windows_names=[("../data/", "..\\data\\")])
case("--output-dir pics sub\\scan.sxm", several(into("sub", sxm), folders("pics")),
     ["--output-dir", "pics", "sub/" + sxm, "f"], windows_args=["--output-dir", "pics", "sub\\" + sxm, "f"],
     windows_names=[("sub/", "sub\\"), ("pics/", "pics\\")])
case("--output-dir pics\\ with a mixed path", several(into("a/b", sxm), folders("pics")),
     ["--output-dir", "pics/", "a/b/" + sxm, "b"], windows_args=["--output-dir", "pics\\", "a/b\\" + sxm, "b"],
     windows_names=[("pics/", "pics\\"), ("a/b/", "a/b\\")])
case("a batch of backslash paths, two of one stem", several(into("a", sxm, "createc_11nm.dat"), into("b", sxm)),
     ["a/" + sxm, "a/createc_11nm.dat", "b/" + sxm, "f"],
     windows_args=["a\\" + sxm, "a\\createc_11nm.dat", "b\\" + sxm, "f"],
     windows_names=[("a/", "a\\"), ("b/", "b\\")])
case("drive-relative: Z:scan.sxm, --output-dir Z:", into(".", sxm),
     ["--output-dir", ".", sxm, "f"], windows_args=["--output-dir", "Z:", "Z:" + sxm, "f"],
     windows_names=[("./nanonis_160f", "Z:nanonis_160f"), (sxm, "Z:" + sxm)])
# The line of a scan file names it as it was given.
case("an absolute path with a drive", several(into("data", sxm), folders("work")),
     lambda w: ["--format", "bmp", os.path.join(w, "data", sxm), "b"],
     windows_args=lambda w: ["--format", "bmp", windows_path(os.path.join(w, "data", sxm)), "b"], cwd="work",
     windows_names=lambda lw, ww: [(os.path.join(lw, "data", sxm), windows_path(os.path.join(ww, "data", sxm)))])
case("an absolute path with the long prefix \\\\?\\", several(into("data", sxm), folders("work")),
     lambda w: ["--format", "bmp", os.path.join(w, "data", sxm), "f"],
     windows_args=lambda w: ["--format", "bmp", "\\\\?\\" + windows_path(os.path.join(w, "data", sxm)), "f"], cwd="work",
     windows_names=lambda lw, ww: [(os.path.join(lw, "data", sxm),
                                    "\\\\?\\" + windows_path(os.path.join(ww, "data", sxm)))])
deep = "/".join(f"folder{i}-" + "x" * 50 for i in range(6))  # 350 characters: past MAX_PATH
case("a scan and its output folder past 260 characters", into(deep, sxm),
     ["--output-dir", deep, deep + "/" + sxm, "b"],
     windows_args=["--output-dir", deep.replace("/", "\\"), deep.replace("/", "\\") + "\\" + sxm, "b"],
     windows_names=[(deep + "/", deep.replace("/", "\\") + "\\")])

# The command line.
# An argument that starts with '/' is an operand, never a Windows-style option.
for args in (["--help"], ["--version"], ["--level", "tilted", "1", "f"], ["1", "x"], ["1", "2", "3"],
             ["-j", "0", "1", "2", "f"], ["--jobs=x", "1", "f"],
             ["--all"], ["--greys", "0:65536", "1", "f"], ["-x"], ["/x", "f"], ["/?"], ["/help"],
             ["/level", "plane", "1", "f"], ["/format:png", "1", "f"], ["/all", "f"]):
    case("arguments " + " ".join(args), sample(20, 10), args)

print(f"{cases - len(failures)} of {cases} cases the same")
sys.exit(1 if failures else 0)
