"""stm2bmp for Python: scanning tunnelling microscope scans as numpy arrays
in their physical units, every levelling method of the command line on an
array, and the command line's pictures.

    >>> import stm2bmp
    >>> scan = stm2bmp.read("A230101.121030.dat")       # a Scan
    >>> scan.heights.shape, scan.unit, scan.size         # (lines, samples), "m", (x, y) in metres
    >>> flat = stm2bmp.level(scan, method="terraces")   # a levelled Scan
    >>> stm2bmp.picture(flat, "flat.png", palette="gold", scale_bar=True)

The functions are the command line's stages, built from the same C++ core:
``picture(level(read(path)), out)`` writes the bytes that ``stm2bmp path f``
writes for the same options, and ``convert`` is that command. Options take
the command line's values ("poly:3", "clip:1", "gold", "png16") and are
refused with its messages, as ValueError; a file that cannot be opened or
written raises OSError. The heavy calls let other Python threads run.
"""

import warnings

import numpy as np

from . import _core

__all__ = ["Scan", "read", "info", "level", "picture", "convert", "scan_endings", "__version__"]
__version__ = _core.version


class Scan:
    """One plane of a scan file (a channel in one direction), as read() or
    level() gives it.

    heights        float64 array (lines, samples): row 0 is the top of the
                   scanned area, column 0 its left; in `unit`; the lines
                   never scanned are left out; NaN where the file holds no
                   finite height
    unit           the unit of the heights ("m", "A", "counts", ...)
    size           (x, y) of the area the heights cover, in metres (in
                   `size_unit` where the file gives another unit, or none)
    channel        the channel's name; channels: the names of all of them
    direction      "f" (forward) or "b" (backward)
    lines_scanned  rows of heights (the file may hold more lines, unscanned)
    meta           what else the header says: "bias (V)", "set-point",
                   "date" (YYYY-MM-DD HH:MM:SS), "temperature (K)",
                   "comment", ... where the file gives them
    file           the scan file, as it was named to read()
    format         the format, as --info names it
    levelling      how the heights were levelled, as the PNG says it
                   ("rows (auto)"); None as read
    """

    def __init__(self, heights, unit, size, channel, channels, direction, lines_scanned, meta, file, format,
                 levelling=None, stored=None, size_unit="m", header=()):
        self.heights = heights
        self.unit = unit
        self.size = size
        self.size_unit = size_unit
        self.channel = channel
        self.channels = channels
        self.direction = direction
        self.lines_scanned = lines_scanned
        self.meta = meta
        self.file = file
        self.format = format
        self.levelling = levelling
        # The channel's worth of one stored value and whether the stored
        # values are whole counts: level() takes the heights back to them
        # and maps them as the command line does.
        self._stored = stored
        # The header's texts as it gives them, for a .gwy picture's metadata.
        self._header = header

    def __repr__(self):
        lines, samples = self.heights.shape
        return (f"<stm2bmp.Scan {self.file} {self.channel} {'backward' if self.direction == 'b' else 'forward'}: "
                f"{samples} x {lines} in {self.unit or 'no unit'}, {self.size[0]:.4g} x {self.size[1]:.4g} {self.size_unit}"
                + (f", levelled by {self.levelling}" if self.levelling else "") + ">")

    def _with(self, heights, levelling):
        return Scan(heights, self.unit, self.size, self.channel, self.channels, self.direction, self.lines_scanned,
                    self.meta, self.file, self.format, levelling, None, self.size_unit, self._header)


def _value(text):
    """A header's value: a number, a few numbers, or the text."""
    words = text.split()
    try:
        numbers = tuple(float(w) for w in words)
    except ValueError:
        return text
    return numbers[0] if len(numbers) == 1 else numbers if numbers else text


def _direction(direction):
    if direction not in ("f", "b"):
        raise ValueError(f"direction {direction!r}: 'f' (forward) or 'b' (backward)")
    return direction


def _path(path):
    import os
    return os.fsdecode(os.fspath(path))


def read(path, channel=None, direction="f"):
    """Reads one plane of a scan file into a Scan.

    path       a scan file of any format the command line reads (Nanonis
               .sxm, Createc .dat, ...)
    channel    the channel's name, any case; None: the first, the topography
    direction  "f" forward or "b" backward

    The heights are each stored value times the channel's scale, in the
    channel's unit, as float64, top row first and left to right whatever
    way the file stores them; lines never scanned are left out. Reads the
    file once; the array is the only copy. What the command line warns of
    the file (a header it doubts, data past the plane that it cannot read)
    is a UserWarning. ValueError if the file is no
    scan the program reads or has no such plane, OSError if it cannot be
    opened.
    """
    path = _path(path)
    d = _core.read(path, channel or "", _direction(direction))
    for said in d["warnings"]:
        warnings.warn(f"{path}: {said}", stacklevel=2)
    lines = d["heights"].shape[0]
    size = (d["width"], d["height"] * lines / d["lines"])
    return Scan(d["heights"], d["unit"], size, d["channel"], [c["name"] for c in d["channels"]], direction, lines,
                {k: _value(v) for k, v in d["meta"]}, path, d["format"], None, (d["scale"], d["whole"], d["origin"]),
                d["size_unit"], list(d["meta"]))


def info(path):
    """What `stm2bmp --info path` says of a scan file, as a dict: file,
    format, samples, lines, size (x, y in metres, or in size_unit), direction ("up" or
    "down": the way the lines were scanned), channels (each a dict of name,
    unit and directions "f", "b" or "fb"), lines_scanned, and meta (as
    Scan.meta). Reads the header and, where the header does not say how many
    lines were scanned, the first plane."""
    path = _path(path)
    d = _core.info(path)
    return {"file": path, "format": d["format"], "samples": d["samples"], "lines": d["lines"],
            "size": (d["width"], d["height"]), "size_unit": d["size_unit"], "direction": d["direction"],
            "channels": d["channels"],
            "lines_scanned": d["lines_scanned"], "meta": {k: _value(v) for k, v in d["meta"]}}


def level(heights, method="auto"):
    """Levels heights as the command line's --level does, and returns them
    levelled: a Scan for a Scan (its `levelling` says how), an array for an
    array (two dimensions, row 0 the top; another dtype or layout is copied
    once to float64).

    The levelled heights run from 0 (the lowest) up, in the heights' unit,
    as the command line's 16-bit PNG of a scan file holds them: the
    levelled image fitted onto 65536 steps of the span it leaves. A Scan
    from read() gives the command line's heights bit for bit.

    method   cost: every method reads the heights a few times, in bands on
             up to eight threads for a large array
      "auto"      the plane, or the row medians where they align the lines
                  better (what a scan file gets by default); both estimated
      "plane"     the least-squares plane through every height; one pass
      "rows"      the plane's tilt along the rows, then each row's median
                  taken off: line jitter and steps between lines; two passes
      "terraces"  flat terraces between atomic steps found row by row, and
                  one fit of a plane and an offset for each line on them
                  (creep at the line ends and stray samples left out); the
                  dearest, a few passes and per-row work
      "poly", "poly:N"  the least-squares polynomial of degree N (1 to 5,
                  plain poly: 3) in x and in y: bows and creep; one pass for
                  the moments
      "edges"     the plane through the averages of the edges (the legacy
                  converter's), fitted rather than wrapped
      "none"      nothing taken off, the span fitted alone

    NaN (and infinite) heights take no part and come back as they went in:
    each round they are set to the background the method found under them
    and the array is levelled again, until they move less than a step (at
    most 24 rounds; a few for a few holes). Then a least-squares fit (plane,
    poly, edges) is the one of the finite heights alone, a row's median lies
    within a few ranks of theirs, and the terraces are fitted on the finite
    heights of the terraces found around the holes.

    Memory: the levelled array, which holds the 16-bit image of the heights
    while it levels, and the levelled 16-bit image (a quarter of an array),
    given back as the levelled array fills.
    """
    if isinstance(heights, Scan):
        scan = heights
        out, report = _core.level(scan.heights, ["--level", method], *(scan._stored or (0.0, False, 0.0)))
        return scan._with(out, report["levelling"])
    out, _ = _core.level(heights, ["--level", method], 0.0, False, 0.0)
    return out


def picture(heights, path, greys="full", palette="grey", format="png", size=None, unit=None, scale_bar=False,
            colour_bar=False, name=None, channel=None, direction=None, levelling=None):
    """Writes heights as a picture, as the command line writes a scan
    file's from its levelled heights: the same bytes for a Scan levelled
    here with the same options (and for a Scan as read, those of
    --level none). Returns `path`.

    The heights' finite range is mapped onto 65536 steps (NaN drawn as the
    lowest), then onto the greys:
    greys    "full" lowest black, highest white; "clip" or "clip:P" the
             P-th percentile (0.5) black and the (100 - P)-th white; "LO:HI"
             two steps of 0..65535; "legacy" the old converter's 280 steps
    palette  "grey", "inverted", "gold", "viridis"
    format   "png" (8-bit, the palette), "png16" (the 16-bit steps
             themselves, with the scale keys of the usual SPM analysis
             suite), "gwy" (the same steps as a Gwyddion file of doubles
             in the unit's base, "nm" as "m"; in steps over samples
             without a size), "bmp" (the legacy bitmap)
    size     (x, y) of the area in metres: the PNG's sCAL and, for png16,
             pCAL and the keys; a Scan gives its own. unit: of the heights
             ("m" where not given)
    scale_bar, colour_bar  drawn on an 8-bit picture with a size
    name, channel, direction, levelling  what the PNG's text says of the
             scan; a Scan gives its own, and for gwy its header's bias,
             set-point and date
    """
    path = _path(path)
    if isinstance(heights, Scan):
        scan = heights
        source = {"name": scan.file, "bias": scan.direction, "levelling": scan.levelling or "none",
                  "channel": scan.channel, "unit": scan.unit, "width": scan.size[0], "height": scan.size[1],
                  "size_unit": scan.size_unit, "meta": scan._header}
        # As read, its heights are mapped as the command line maps the file's.
        source["stored_scale"], source["stored_whole"], source["stored_origin"] = scan._stored or (0.0, False, 0.0)
        array = scan.heights
    else:
        array = heights
        source = {"name": "array", "bias": "f", "levelling": "none", "channel": "Z", "unit": "m", "width": None,
                  "height": None, "size_unit": "m", "stored_scale": 0.0, "stored_whole": False, "stored_origin": 0.0,
                  "meta": []}
    for key, value in (("name", name), ("channel", channel), ("levelling", levelling)):
        if value is not None:
            source[key] = value
    if direction is not None:
        source["bias"] = _direction(direction)
    if size is not None:
        source["width"], source["height"] = (float(s) for s in size)
    if unit is not None:
        source["unit"] = unit
    bars = (["--scale-bar"] if scale_bar else []) + (["--colour-bar"] if colour_bar else [])
    if bars and source["width"] is None:
        raise ValueError(f"{bars[0]}: a picture of an array needs its size= for the bars")
    args = ["--greys", greys, "--palette", palette, "--format", format] + bars + ["--", "picture.sxm", "f"]
    _core.picture(array, path, args, source)
    return path


def convert(path, direction="f", output_dir=None, level=None, greys=None, palette=None, format=None, channel=None,
            scale_bar=False, colour_bar=False):
    """Converts a scan file as `stm2bmp [OPTIONS] path f|b` does, to the
    same picture, and returns a dict: picture (its path) and warnings (the
    lines the command line writes on standard error for it, such as the
    lines scanned of an unfinished scan). An option left None is the
    command line's default for a scan file (auto, full, grey, png).

    Takes no folder lock: the pictures of different scans have different
    names and the intermediates no name, so conversions of a folder may run
    side by side (stm2bmp.cluster). ValueError for a refused option or scan,
    OSError for a file that cannot be opened or written.
    """
    path = _path(path)
    args = []
    for option, value in (("--level", level), ("--greys", greys), ("--palette", palette), ("--format", format),
                          ("--channel", channel)):
        if value is not None:
            args += [option, value]
    if output_dir is not None:
        args += ["--output-dir", _path(output_dir)]
    args += (["--scale-bar"] if scale_bar else []) + (["--colour-bar"] if colour_bar else [])
    args += ["--", path, _direction(direction)]
    return _core.convert(path, args, direction)


def scan_endings():
    """The endings of the scan files' names the command line reads (".sxm",
    ".dat", ...), lower case."""
    return list(_core.scan_endings())
