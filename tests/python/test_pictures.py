"""picture(level(read(...))) and convert(...) give the command line's bytes
for the same scan and options, in every format; the options mean what they
mean there."""
import gc
import os
import shutil

import numpy as np
import pytest

import stm2bmp
from test_reading import sxm_reading

# (the command line's options, level(), picture()'s keywords)
cases = [
    ([], "auto", {}),
    (["--level", "plane", "--format", "png16"], "plane", {"format": "png16"}),
    (["--level", "rows", "--greys", "clip:2", "--palette", "gold"], "rows", {"greys": "clip:2", "palette": "gold"}),
    (["--level", "terraces", "--format", "bmp"], "terraces", {"format": "bmp"}),
    (["--level", "poly:4", "--greys", "1000:60000", "--palette", "viridis"], "poly:4",
     {"greys": "1000:60000", "palette": "viridis"}),
    (["--level", "edges", "--greys", "legacy", "--palette", "inverted"], "edges",
     {"greys": "legacy", "palette": "inverted"}),
    (["--level", "none", "--format", "png16"], "none", {"format": "png16"}),
    (["--level", "rows", "--format", "gwy"], "rows", {"format": "gwy"}),
    (["--level", "none", "--format", "gwy"], None, {"format": "gwy"}),
    (["--scale-bar", "--colour-bar", "--palette", "gold"], "auto",
     {"scale_bar": True, "colour_bar": True, "palette": "gold"}),
    (["--level", "rows", "--scale-bar", "--format", "bmp"], "rows", {"scale_bar": True, "format": "bmp"}),
    # A scan as read is drawn as --level none draws it.
    (["--level", "none", "--greys", "clip"], None, {"greys": "clip"}),
]

# (sample, channel, directions): floats, compressed floats, 32-bit counts
# that fall as the heights rise, doubles far from zero, 16-bit counts.
samples = [("nanonis_160.sxm", "Z", "fb"), ("nanonis_160.sxm", "Current", "fb"), ("createc_11nm.dat", "Z", "fb"),
           ("rhk_graphite_128.sm4", "Topography", "fb"), ("wsxm_600nm.stp", "Topography", "f"),
           ("wsxm_600nm.top", "Topography", "f"), ("gwy_test_128.gwy", "Test", "f")]


def picture_name(sample, direction, options):
    stem = os.path.splitext(sample)[0]
    fmt = options[options.index("--format") + 1] if "--format" in options else "png"
    return stem + direction + {"png": ".png", "png16": "-16.png", "gwy": ".gwy", "bmp": ".bmp"}[fmt]


@pytest.mark.parametrize("options,method,keywords", cases)
def test_picture_of_the_levelled_scan_is_the_command_lines(options, method, keywords, data, run, tmp_path):
    for sample, channel, directions in samples:
        shutil.copy(os.path.join(data, sample), tmp_path / sample)
        for direction in directions:
            cli = tmp_path / "cli"
            cli.mkdir(exist_ok=True)
            args = options + ["--channel", channel, "--output-dir", "cli", sample, direction]
            status, _, err = run(tmp_path, *args)
            assert status == 0, err
            expected = (cli / picture_name(sample, direction, options)).read_bytes()
            os.chdir(tmp_path)  # the picture names the scan file as the command line was given it
            scan = stm2bmp.read(sample, channel=channel, direction=direction)
            drawn = scan if method is None else stm2bmp.level(scan, method)
            ours = stm2bmp.picture(drawn, tmp_path / "ours", **keywords)
            assert open(ours, "rb").read() == expected, f"{args}"


@pytest.mark.parametrize("options,method,keywords", cases[:4] + cases[7:8])
def test_convert_writes_the_command_lines_picture(options, method, keywords, data, run, tmp_path):
    for sample, channel, _ in samples[:1] + samples[2:4]:
        shutil.copy(os.path.join(data, sample), tmp_path / sample)
        for folder in ("cli", "py"):
            (tmp_path / folder).mkdir(exist_ok=True)
        status, _, err = run(tmp_path, *options, "--output-dir", "cli", sample, "b")
        assert status == 0, err
        expected = (tmp_path / "cli" / picture_name(sample, "b", options)).read_bytes()
        os.chdir(tmp_path)
        words = {"level": method, **{k: v for k, v in keywords.items() if k in ("greys", "palette", "format")},
                 **{k: v for k, v in keywords.items() if k in ("scale_bar", "colour_bar")}}
        done = stm2bmp.convert(sample, direction="b", output_dir="py", **words)
        assert done["picture"] == os.path.join("py", picture_name(sample, "b", options))
        assert open(done["picture"], "rb").read() == expected
        # What the command line says of the scan beside its line of the batch.
        said = [line for line in err.splitlines() if " scans converted" not in line]
        assert done["warnings"] == said


def test_convert_with_the_command_lines_defaults(data, run, tmp_path):
    shutil.copy(os.path.join(data, "createc_11nm.dat"), tmp_path)
    status, _, err = run(tmp_path, "createc_11nm.dat", "f")
    assert status == 0, err
    expected = (tmp_path / "createc_11nmf.png").read_bytes()
    os.remove(tmp_path / "createc_11nmf.png")
    os.chdir(tmp_path)
    assert open(stm2bmp.convert("createc_11nm.dat")["picture"], "rb").read() == expected


def test_convert_says_what_the_command_line_warns_of(tmp_path, run):
    # A scan whose last lines were never reached: NaN from line 5 on.
    path = tmp_path / "unfinished.sxm"
    write_sxm(path, np.where(np.arange(8)[:, None] < 5, np.arange(48.0).reshape(8, 6), np.nan))
    status, _, err = run(tmp_path, "unfinished.sxm", "f")
    os.chdir(tmp_path)
    done = stm2bmp.convert("unfinished.sxm", output_dir=".")
    assert done["warnings"] and done["warnings"][0] in err


def write_sxm(path, z, down=True):
    """A small Nanonis file of one channel, forward only, rows top first."""
    lines, samples = z.shape
    header = (f":NANONIS_VERSION:\n2\n:SCAN_PIXELS:\n{samples} {lines}\n:SCAN_RANGE:\n1e-8 1e-8\n"
              f":SCAN_DIR:\n{'down' if down else 'up'}\n:DATA_INFO:\n\tChannel\tName\tUnit\tDirection\tCalibration\tOffset\n"
              "\t14\tZ\tm\tforward\t1\t0\n\n:SCANIT_END:\n\n")
    stored = z if down else z[::-1]
    with open(path, "wb") as f:
        f.write(header.encode() + b"\x1a\x04" + stored.astype(">f4").tobytes())


def test_picture_of_an_array_maps_its_range_and_takes_a_size(tmp_path):
    heights = np.add.outer(np.arange(40.0), np.arange(30.0)) * 1e-11
    plain = stm2bmp.picture(heights, tmp_path / "plain.png", format="png16")
    sized = stm2bmp.picture(heights, tmp_path / "sized.png", format="png16", size=(3e-8, 4e-8), unit="m")
    plain_bytes, sized_bytes = open(plain, "rb").read(), open(sized, "rb").read()
    assert b"sCAL" not in plain_bytes and b"pCAL" not in plain_bytes
    assert b"sCAL" in sized_bytes and b"pCAL" in sized_bytes and b"Gwy::ZMax" in sized_bytes
    # A float32 array is taken as float64; a view in another order is copied.
    quarters = np.add.outer(np.arange(40.0), np.arange(30.0)) / 4
    exact = open(stm2bmp.picture(quarters, tmp_path / "exact.png", format="png16"), "rb").read()
    again = stm2bmp.picture(quarters.astype(np.float32), tmp_path / "again.png", format="png16")
    assert open(again, "rb").read() == exact
    flipped = stm2bmp.picture(np.asfortranarray(heights), tmp_path / "view.png", format="png16")
    assert open(flipped, "rb").read() == plain_bytes


def large_sxm(sample, path, samples, lines, unscanned):
    """The sample's header for a scan of `samples` x `lines` of each plane
    (Z and Current, both directions): a tilted plane with steps and noise,
    its last `unscanned` lines never scanned (NaN)."""
    raw = open(sample, "rb").read()
    end = raw.index(b":SCANIT_END:")
    out, key = [], None
    for line in raw[:end].decode("latin-1").splitlines():
        if key == "SCAN_PIXELS":
            line = f"       {samples}       {lines}"
        elif key in ("Scan>pixels/line", "Scan>lines"):
            line = str(samples if key == "Scan>pixels/line" else lines)
        key = line[1:-1] if len(line) > 1 and line.startswith(":") and line.endswith(":") else None
        out.append(line)
    y, x = np.mgrid[0:lines, 0:samples]
    rng = np.random.default_rng(33)
    planes = []
    for scale in (1e-9, 3e-11, 1e-9, 3e-11):
        z = (x * 2e-3 + y * 1e-3 + (x + y > samples) * 0.5 + rng.normal(0, 0.05, (lines, samples))) * scale
        z[lines - unscanned:] = np.nan
        planes.append(z.astype(">f4"))
    with open(path, "wb") as f:
        f.write("\n".join(out).encode("latin-1") + b"\n" + raw[end:raw.index(b"\x1a\x04", end) + 2])
        for z in planes:
            f.write(z.tobytes())


def test_a_scan_large_enough_for_threads_reads_and_draws_as_the_command_line(data, run, tmp_path):
    # 4 MiB and more of a plane (and of its 16-bit image) is read, mapped and
    # levelled on threads, into arrays of memory of their own, which outlive
    # the Scan that held them.
    large_sxm(os.path.join(data, "nanonis_160.sxm"), tmp_path / "large.sxm", 1024, 2100, 30)
    layout = sxm_reading(tmp_path / "large.sxm")[0]
    (tmp_path / "cli").mkdir()
    os.chdir(tmp_path)
    for direction in "fb":
        status, _, err = run(tmp_path, "--output-dir", "cli", "large.sxm", direction)
        assert status == 0, err
        scan = stm2bmp.read("large.sxm", direction=direction)
        assert scan.heights.shape == (2070, 1024) and scan.lines_scanned == 2070
        expected = layout[("Z", direction == "b")][0]
        span = np.nanmax(expected) - np.nanmin(expected)
        np.testing.assert_allclose(scan.heights, expected, rtol=0, atol=2e-7 * span)
        levelled = stm2bmp.level(scan)
        ours = stm2bmp.picture(levelled, tmp_path / "ours.png")
        assert open(ours, "rb").read() == (tmp_path / "cli" / f"large{direction}.png").read_bytes()
        read_rows, levelled_rows = scan.heights[::7], levelled.heights[5:9]
        expected_rows, expected_levelled = read_rows.copy(), levelled_rows.copy()
        del scan, levelled
        gc.collect()
        assert np.array_equal(read_rows, expected_rows) and np.array_equal(levelled_rows, expected_levelled)
        assert read_rows.flags.writeable and levelled_rows.base is not None
        read_rows[0, 0] = 1.0  # its own memory, written
        assert read_rows[0, 0] == 1.0


def anonymous_kib():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("RssAnon:"))


def test_the_arrays_made_give_their_memory_back_when_they_go(data, tmp_path):
    large_sxm(os.path.join(data, "nanonis_160.sxm"), tmp_path / "large.sxm", 1024, 1100, 30)
    one = stm2bmp.level(stm2bmp.read(tmp_path / "large.sxm")).heights.nbytes // 1024
    before = anonymous_kib()
    for _ in range(20):
        levelled = stm2bmp.level(stm2bmp.read(tmp_path / "large.sxm"))
        del levelled
    assert anonymous_kib() - before < 4 * one  # 40 arrays were made
