"""stm2bmp.read and stm2bmp.info on every real sample, against readings of
the files written here from their layouts alone: the same shape, the same
orientation (row 0 the top of the area, column 0 its left) and the same
physical values; and --info's facts."""
import os
import re
import zlib

import numpy as np
import pytest

import stm2bmp


def sxm_reading(path):
    """A Nanonis .sxm: a text header of :KEY: lines up to :SCANIT_END:, then
    1A 04 and every plane as big-endian float32, each channel's forward plane
    then its backward one ("both"); backward rows run right to left; a scan
    made down stores its top line first. The values are in the units of the
    DATA_INFO table."""
    raw = open(path, "rb").read()
    end = raw.index(b":SCANIT_END:")
    start = raw.index(b"\x1a\x04", end) + 2
    keys, key = {}, None
    for line in raw[:end].decode("latin-1").splitlines():
        if len(line) > 1 and line.startswith(":") and line.endswith(":"):
            key = line[1:-1]
            keys[key] = []
        elif key is not None:
            keys[key].append(line)
    samples, lines = (int(v) for v in keys["SCAN_PIXELS"][0].split())
    down = keys["SCAN_DIR"][0].strip() == "down"
    table = [row.strip("\t").split("\t") for row in keys["DATA_INFO"] if row.strip()]
    columns = table[0]
    planes = []
    for row in table[1:]:
        name, unit, direction = (row[columns.index(c)] for c in ("Name", "Unit", "Direction"))
        for backward in {"both": (False, True), "forward": (False,), "backward": (True,)}[direction]:
            planes.append((name, backward, unit))
    data = np.frombuffer(raw, ">f4", offset=start).reshape(len(planes), lines, samples)
    out = {}
    for (name, backward, unit), plane in zip(planes, data):
        kept = scanned(plane)
        z = plane[:kept].astype(np.float64)
        if backward:
            z = z[:, ::-1]
        if not down:
            z = z[::-1]
        out[(name, backward)] = (z, unit)
    return out, (float(keys["SCAN_RANGE"][0].split()[0]), float(keys["SCAN_RANGE"][0].split()[1])), lines


def scanned(plane):
    """Rows as stored up to the last one with a finite value."""
    finite = np.isfinite(plane).any(axis=1)
    return int(np.nonzero(finite)[0][-1]) + 1 if finite.any() else 0


def createc_reading(path):
    """A Createc .dat of [Paramco32]: key=value lines (a key may be "Name /
    Name"), then "DATA" and a zlib stream: one float, then every plane as
    little-endian float32, the topography and the current of each direction
    (Channels planes: forward ones first), rows from the top, left to right.
    Heights: counts x 20 V / 2^bits x GainZ x ZPiezoconst, in angstrom;
    current: counts x 20 V / 2^bits / 10^GainPre, in amperes. Lines scanned:
    ImageYPosMax - 1 where the header gives it."""
    raw = open(path, "rb").read()
    mark = raw.index(b"DATA\x78") if b"DATA\x78" in raw else raw.index(b"DATA")
    keys = {}
    for line in raw[:mark].decode("latin-1").replace("\r", "\n").split("\n"):
        if "=" not in line:
            continue
        k, v = line.split("=", 1)
        k, v = k.strip(), v.strip()
        for name in [k] + [part.strip() for part in k.split(" / ")]:
            keys.setdefault(name, v)
    samples, lines = int(keys["Num.X"]), int(keys["Num.Y"])
    planes = int(keys.get("Channels", "1"))
    stream = zlib.decompress(raw[mark + 4:])
    data = np.frombuffer(stream, "<f4", offset=4, count=planes * lines * samples).reshape(planes, lines, samples)
    bits = int(keys["DAC-Type"].split("bit")[0])
    volts = 20.0 / 2 ** bits
    z_scale = volts * float(keys["GainZ"]) * float(keys["ZPiezoconst"]) * 1e-10
    current_scale = volts / 10 ** float(keys["GainPre 10^"])
    kept = lines
    if "ImageYPosMax" in keys and 1 <= int(keys["ImageYPosMax"]) <= lines:
        kept = int(keys["ImageYPosMax"]) - 1
    quantities = [("Z", z_scale, "m"), ("Current", current_scale, "A")]
    out = {}
    for index, plane in enumerate(data):
        name, scale, unit = quantities[index % 2]
        z = plane[:kept].astype(np.float64)
        kept_here = scanned(z)
        out[(name, index >= 2)] = (z[:kept_here] * scale, unit)
    size = (float(keys["Length x[A]"]) * 1e-10, float(keys["Length y[A]"]) * 1e-10)
    return out, size, lines


def sm4_reading(path):
    """An RHK .sm4: little-endian; the page index header at byte 94 (page
    count, then its one record: type 2, the page index array's offset);
    each entry 16 bytes of GUID, data type, source, object count, minor
    version, then its records (type, offset, size) of 12 bytes: 3 the page
    header, 4 the page data. Data type 0 is an image. The page header: x
    size at 24, y size at 28, scan direction at 36 (0 right: forward, 1
    left: backward), x, y, z scale (f32) at 56, 60, 64, z offset at 80, its
    strings (record type 10 of the list at 180) u16 length + UTF-16LE: 0 the
    label, 9 the z unit. The data: i32 counts row by row, each row right to
    left, the first row the top where the y scale is negative. Value = count
    x z scale + z offset."""
    import struct
    raw = open(path, "rb").read()
    u32 = lambda at: struct.unpack_from("<I", raw, at)[0]
    f32 = lambda at: struct.unpack_from("<f", raw, at)[0]
    pages = u32(94)
    at = u32(94 + 16 + 4)
    out, size, lines = {}, None, None
    for _ in range(pages):
        data_type, count = u32(at + 16), u32(at + 24)
        records = {u32(at + 32 + 12 * k): (u32(at + 36 + 12 * k), u32(at + 40 + 12 * k)) for k in range(count)}
        at += 32 + 12 * count
        if data_type != 0:
            continue
        h = records[3][0]
        samples, rows, direction = u32(h + 24), u32(h + 28), u32(h + 36)
        x_scale, y_scale, z_scale, z_offset = f32(h + 56), f32(h + 60), f32(h + 64), f32(h + 80)
        listed = {u32(h + 180 + 12 * k): u32(h + 184 + 12 * k) for k in range(u32(h + 112))}
        strings, p = [], listed[10]
        for _ in range(struct.unpack_from("<H", raw, h + 2)[0]):
            n = struct.unpack_from("<H", raw, p)[0]
            strings.append(raw[p + 2:p + 2 + 2 * n].decode("utf-16-le"))
            p += 2 + 2 * n
        counts = np.frombuffer(raw, "<i4", count=samples * rows, offset=records[4][0]).reshape(rows, samples)
        z = counts[:, ::-1].astype(np.float64) * float(z_scale) + float(z_offset)
        if y_scale > 0:
            z = z[::-1]
        out[(strings[0], direction == 1)] = (z, strings[9])
        size, lines = (samples * abs(float(x_scale)), rows * abs(float(y_scale))), rows
    return out, size, lines


def wsxm_amplitude(text):
    """ "13.7008 nm": the number in metres (with "m" as its unit), or as it is
    where no length is named."""
    number, unit = text.split()[0], text.split()[1] if len(text.split()) > 1 else ""
    prefixes = {"nm": 1e-9, "pm": 1e-12, "\xb5m": 1e-6, "um": 1e-6, "mm": 1e-3, "m": 1.0, "\xc5": 1e-10}
    if unit in prefixes:
        return float(number) * prefixes[unit], "m"
    return float(number), unit


def wsxm_reading(path):
    """A WSxM image: a Latin-1 text header of "Key: value" lines up to the
    line [Header end] (CR LF), then nx x ny little-endian values (short:
    i16, float: f32, double: f64; i16 where the header does not say); the
    value is raw x Z Amplitude / (max(raw) - min(raw)); the first stored
    value is the bottom right corner: the picture is the array turned by
    180 degrees. One channel, "Acquisition channel", forward."""
    raw = open(path, "rb").read()
    end = raw.index(b"[Header end]\r\n") + len(b"[Header end]\r\n")
    keys = {}
    for line in raw[:end].decode("latin-1").split("\r\n"):
        if ":" in line and not line.strip().startswith("["):
            k, v = line.split(":", 1)
            keys.setdefault(k.strip(), v.strip())
    samples, lines = int(keys["Number of columns"]), int(keys["Number of rows"])
    dtype = {"short": "<i2", "integer": "<i2", "float": "<f4", "double": "<f8"}[keys.get("Image Data Type", "short")]
    data = np.frombuffer(raw, dtype, count=samples * lines, offset=end).reshape(lines, samples).astype(np.float64)
    amplitude, unit = wsxm_amplitude(keys["Z Amplitude"])
    z = data[::-1, ::-1] * (amplitude / (data.max() - data.min()))
    size = (wsxm_amplitude(keys["X Amplitude"])[0], wsxm_amplitude(keys["Y Amplitude"])[0])
    return {(keys["Acquisition channel"], False): (z, unit)}, size, lines


def gwy_reading(path):
    """A Gwyddion .gwy: GWYP, then one object: a NUL-terminated type name, a
    u32 size, components (a NUL-terminated name, a type byte, the data:
    b c one byte, i i32, q i64, d f64, s a NUL-terminated string, o an
    object, C I Q D S O a u32 count and the items). Channel N is the
    GwyDataField /N/data (xres, yres, xreal, yreal, si_unit_z's unitstr,
    data: xres x yres doubles, row 0 the top), titled /N/data/title."""
    import struct
    raw = open(path, "rb").read()
    assert raw[:4] == b"GWYP"

    def text(p):
        e = raw.index(b"\0", p)
        return raw[p:e].decode("utf-8"), e + 1

    def item(t, p):
        if t in "bc":
            return raw[p], p + 1
        if t == "i":
            return struct.unpack_from("<i", raw, p)[0], p + 4
        if t == "q":
            return struct.unpack_from("<q", raw, p)[0], p + 8
        if t == "d":
            return struct.unpack_from("<d", raw, p)[0], p + 8
        if t == "s":
            return text(p)
        if t == "o":
            return thing(p)
        n, p = struct.unpack_from("<I", raw, p)[0], p + 4
        if t == "C":
            return raw[p:p + n], p + n
        if t in "IQD":
            width = {"I": 4, "Q": 8, "D": 8}[t]
            return np.frombuffer(raw, {"I": "<i4", "Q": "<i8", "D": "<f8"}[t], count=n, offset=p), p + width * n
        items = []
        for _ in range(n):
            value, p = item(t.lower(), p)
            items.append(value)
        return items, p

    def thing(p):
        name, p = text(p)
        size, p = struct.unpack_from("<I", raw, p)[0], p + 4
        end, parts = p + size, {}
        while p < end:
            key, p = text(p)
            t = chr(raw[p])
            parts[key], p = item(t, p + 1)
        return (name, parts), end

    (_, container), _ = thing(4)
    out, size, lines = {}, None, None
    for key, value in container.items():
        if not (key.startswith("/") and key.endswith("/data")) or not isinstance(value, tuple):
            continue
        kind, field = value
        if kind != "GwyDataField":
            continue
        z = np.array(field["data"], dtype=np.float64).reshape(field["yres"], field["xres"])
        unit = field["si_unit_z"][1]["unitstr"] if "si_unit_z" in field else ""
        out[(container[key + "/title"], False)] = (z, unit)
        size, lines = (field["xreal"], field["yreal"]), field["yres"]
    return out, size, lines


# The readings of the layouts, by the endings of the samples' names: a
# sample of another format needs its own here.
readings = {".sxm": sxm_reading, ".dat": createc_reading, ".sm4": sm4_reading, ".stp": wsxm_reading,
            ".top": wsxm_reading, ".gwy": gwy_reading}

# Formats whose doubles the passes hold as floats (less the plane's first
# value): their heights agree to a float's precision of their span.
held_as_floats = (".stp", ".gwy")


def scan_samples(folder):
    """Every sample the program reads as a scan."""
    found = []
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        if os.path.splitext(name)[1].lower() not in stm2bmp.scan_endings():
            continue
        try:
            stm2bmp.info(path)
        except ValueError:
            continue  # a spectrum beside the scans
        found.append(path)
    return found


def test_every_scan_sample_has_a_reading_of_its_layout(data):
    samples = scan_samples(data)
    assert len(samples) >= 2
    missing = [s for s in samples if os.path.splitext(s)[1].lower() not in readings]
    assert not missing, f"no reading of the layout of {missing}: add one to test_reading.py"


def test_read_gives_the_heights_of_the_layout_of_every_plane_of_every_sample(data):
    checked = 0
    for path in scan_samples(data):
        ending = os.path.splitext(path)[1].lower()
        if ending not in readings:
            continue
        planes, (width, height), lines = readings[ending](path)
        for (channel, backward), (expected, unit) in planes.items():
            scan = stm2bmp.read(path, channel=channel, direction="b" if backward else "f")
            where = f"{path} {channel} {'b' if backward else 'f'}"
            assert scan.heights.dtype == np.float64, where
            assert scan.heights.shape == expected.shape, where
            assert scan.unit == unit, where
            assert scan.channel == channel
            assert scan.lines_scanned == expected.shape[0]
            assert scan.size == pytest.approx((width, height * expected.shape[0] / lines), rel=1e-12), where
            if ending in held_as_floats:
                span = np.nanmax(expected) - np.nanmin(expected)
                np.testing.assert_allclose(scan.heights, expected, rtol=0, atol=2e-7 * span, equal_nan=True,
                                           err_msg=where)
            else:
                np.testing.assert_allclose(scan.heights, expected, rtol=1e-14, atol=0, equal_nan=True, err_msg=where)
            checked += 1
    assert checked >= 17


def test_read_takes_the_channel_in_any_case_and_the_first_by_default(data):
    path = os.path.join(data, "nanonis_160.sxm")
    assert np.array_equal(stm2bmp.read(path, channel="current").heights, stm2bmp.read(path, "Current").heights)
    assert stm2bmp.read(path).channel == "Z"
    assert stm2bmp.read(path).channels == ["Z", "Current"]


def test_read_gives_the_meta_of_the_headers(data):
    sxm = stm2bmp.read(os.path.join(data, "nanonis_160.sxm"))
    assert sxm.meta["bias (V)"] == pytest.approx(0.2688)
    assert sxm.meta["set-point"] == "3.000E-11 A"
    assert sxm.meta["date"] == "2000-01-01 00:00:00"
    assert sxm.meta["temperature (K)"] == pytest.approx(290)
    assert sxm.meta["scan offset (m)"] == pytest.approx((4.709271e-7, 5.657749e-8))
    dat = stm2bmp.read(os.path.join(data, "createc_11nm.dat"))
    assert dat.meta["bias (V)"] == pytest.approx(-0.55)
    assert dat.meta["set-point"] == "3.00E-10 A"
    assert dat.meta["title"] == "LN2"
    assert dat.meta["line time (s)"] == pytest.approx(0.328)


def test_info_says_what_the_command_line_says(data, run, tmp_path):
    for path in scan_samples(data):
        d = stm2bmp.info(path)
        status, out, err = run(tmp_path, "--info", path)
        assert status == 0, err
        assert d["format"] in out
        assert f"{d['samples']} x {d['lines']}" in out
        assert d["direction"] in out
        for c in d["channels"]:
            assert c["name"] in out and c["unit"] in out
        assert str(d["lines_scanned"]) in out
        assert d["file"] == path


def test_read_warns_of_what_the_command_line_warns_of(data, run, tmp_path):
    # A compressed Createc file cut after its first plane: that plane is
    # whole, and both say the rest of the data ends early.
    whole = open(os.path.join(data, "createc_11nm.dat"), "rb").read()
    (tmp_path / "cut.dat").write_bytes(whole[:len(whole) * 2 // 3])
    status, _, err = run(tmp_path, "cut.dat", "f")
    assert status == 0, err
    said = [line for line in err.splitlines() if "warning" in line]
    assert said
    with pytest.warns(UserWarning) as caught:
        scan = stm2bmp.read(tmp_path / "cut.dat")
    assert scan.heights.shape == (512, 512)
    ours = [str(w.message) for w in caught]
    assert [o.split(": ", 1)[1] for o in ours] == [s.split(": ", 2)[2] for s in said]
