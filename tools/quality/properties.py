"""The properties a levelling method should have, each judged case by case.

Every check returns a value (how far the case went) and whether it held, so
that the worst case of many can be named. The tolerances are fixed here, not
fitted to any method's results:

  no_line_offsets  no line artefacts in the input: the line offsets left
                   are within 1 unit (RMS) of the true-label fit's
  tilt_vs_plane    no steps: the tilt left raises no more than 2 units over
                   the scan above what --level plane leaves
  lines_vs_rows    no steps: the line offsets left are within 1 unit (RMS)
                   of what --level rows leaves
  constant_added   a constant added to the raw heights (none reaching 0 or
                   65535) changes no levelled height by more than 1 (rounding)
  plane_added      likewise a plane with whole slopes (-2 to 2 units a sample)
  flip             the result of the scan flipped top to bottom, flipped
                   back, differs from the result by at most 2 anywhere
  threads          pinned to one processor and unpinned (an image of 4 MiB
                   and more is read on threads), level.bin is the same bytes
"""
import numpy as np

from runner import RunFailed, one_cpu, run_level, write_pair

LINE_TOLERANCE = 1.0    # units, RMS over the rows
SPAN_TOLERANCE = 2.0    # units over the scan
ROUNDING = 1            # units, any sample
FLIP_TOLERANCE = 2      # units, any sample
THREADS_FROM = 2 << 20  # samples: 4 MiB of image


class Property:
    def __init__(self, name, text, unit, tolerance, eligible, task, part=None, decimals=2):
        self.name = name
        self.decimals = decimals  # of its values as printed
        self.part = part          # which of the check's values is this one's
        self.text = text
        self.unit = unit
        self.tolerance = tolerance
        self.eligible = eligible  # (flags, points, lines) -> bool
        self.task = task          # "metrics" or a check run by the worker

    def holds(self, value):
        return value <= self.tolerance


def _no_line_artefacts(f, points, lines):
    return not f["line_artefacts"]


def _no_steps(f, points, lines):
    return not f["steps"]


def _not_clipped(f, points, lines):
    return not f["clipped"]


def _any(f, points, lines):
    return True


def _large(f, points, lines):
    return points * lines >= THREADS_FROM


PROPERTIES = [
    Property("no_line_offsets", "no line artefacts in: no line offsets out (within 1 unit RMS of the true-label fit)",
             "units RMS over the true-label fit", LINE_TOLERANCE, _no_line_artefacts, "metrics"),
    Property("tilt_vs_plane", "no steps: no more tilt than --level plane (within 2 units over the scan)",
             "units over the scan beyond plane", SPAN_TOLERANCE, _no_steps, "metrics"),
    Property("lines_vs_rows", "no steps: no more line offsets than --level rows (within 1 unit RMS)",
             "units RMS beyond rows", LINE_TOLERANCE, _no_steps, "metrics"),
    Property("constant_added", "a constant added to the raw heights changes the result by rounding at most",
             "units at the worst sample", ROUNDING, _not_clipped, "plane_constant", "constant", 0),
    Property("plane_added", "a plane added to the raw heights changes the result by rounding at most",
             "units at the worst sample", ROUNDING, _not_clipped, "plane_constant", "plane", 0),
    Property("flip", "the flipped scan's result is the flipped result (within 2 units)",
             "units at the worst sample", FLIP_TOLERANCE, _any, "flip", decimals=0),
    Property("threads", "threads change no byte (pinned to one processor and unpinned, images of 4 MiB and more)",
             "samples that differ", 0, _large, "threads", decimals=0),
]

BY_NAME = {p.name: p for p in PROPERTIES}


def from_metrics(prop, method, metrics, true_fit, points, lines):
    """The value of a metrics property for `method`, from the case's metrics
    (a dict of method name to Metrics, or to the failure's text)."""
    m = metrics[method]
    if isinstance(m, str):
        return float("inf")
    if prop.name == "no_line_offsets":
        return m.lines - true_fit.lines
    if prop.name == "tilt_vs_plane":
        ref = metrics.get("plane")
        return float("inf") if isinstance(ref, str) else m.span(points, lines) - ref.span(points, lines)
    if prop.name == "lines_vs_rows":
        ref = metrics.get("rows")
        return float("inf") if isinstance(ref, str) else m.lines - ref.lines
    raise ValueError(prop.name)


# --- the checks that run the program themselves ------------------------------

def _deviation(a, b):
    return int(np.max(np.abs(a.astype(np.int32) - b.astype(np.int32)))) if a.size else 0


def added_plane(raw, rng):
    """A plane with whole slopes (-2 to 2 units a sample) and a constant that
    keep every height within 1..65534, or None where the scan has no room."""
    lines, points = raw.shape
    lo, hi = int(raw.min()), int(raw.max())
    room = (lo - 1) + (65534 - hi)
    choices = [(a, b) for a in range(-2, 3) for b in range(-2, 3) if (a, b) != (0, 0)
               and abs(a) * (points - 1) + abs(b) * (lines - 1) <= room]
    if not choices:
        return None
    a, b = choices[int(rng.integers(0, len(choices)))]
    x = np.arange(points, dtype=np.int64)[None, :]
    y = np.arange(lines, dtype=np.int64)[:, None]
    plane = a * x + b * y
    pmin = int(plane.min())
    pmax = int(plane.max())
    # Any constant that keeps the plane's sum in range.
    c_lo, c_hi = 1 - lo - pmin, 65534 - hi - pmax
    c = int(rng.integers(c_lo, c_hi + 1))
    return plane + c, (a, b, c)


def added_constant(raw, rng):
    """A constant, not 0, that keeps every height within 1..65534."""
    lo, hi = int(raw.min()), int(raw.max())
    c = int(rng.integers(1 - lo, 65535 - hi))
    return c if c != 0 else (1 if hi < 65534 else -1)


def check_plane_constant(exe, folder, case, methods, rng):
    """For each method: the largest change of a levelled height when a
    constant, and when a plane, is added to the raw heights."""
    raw = case.raw
    plane = added_plane(raw, rng)
    constant = added_constant(raw, rng)
    variants = [("constant", (raw.astype(np.int64) + constant).astype(np.uint16), f"+{constant}")]
    if plane is not None:
        p, (a, b, c) = plane
        variants.append(("plane", (raw.astype(np.int64) + p).astype(np.uint16), f"+{a}x{b:+d}y{c:+d}"))
    base = {}
    write_pair(folder, raw)
    for m in methods:
        try:
            base[m] = run_level(exe, folder, m, raw.shape)[0]
        except RunFailed as e:
            base[m] = str(e)
    out = {m: {"constant": (0, "no room"), "plane": (0, "no room for a plane")} for m in methods}
    for name, image, text in variants:
        write_pair(folder, image)
        for m in methods:
            if isinstance(base[m], str):
                out[m][name] = (float("inf"), base[m])
                continue
            try:
                out[m][name] = (_deviation(run_level(exe, folder, m, raw.shape)[0], base[m]), f"added {text}")
            except RunFailed as e:
                out[m][name] = (float("inf"), str(e))
    return out


def check_flip(exe, folder, case, methods, rng):
    raw = case.raw
    out = {}
    for m in methods:
        try:
            write_pair(folder, raw)
            a = run_level(exe, folder, m, raw.shape)[0]
            write_pair(folder, raw[::-1])
            b = run_level(exe, folder, m, raw.shape)[0][::-1]
            out[m] = (_deviation(a, b), "")
        except RunFailed as e:
            out[m] = (float("inf"), str(e))
    return out


def check_threads(exe, folder, case, methods, rng):
    raw = case.raw
    write_pair(folder, raw)
    cpu = one_cpu()
    out = {}
    for m in methods:
        try:
            a = run_level(exe, folder, m, raw.shape)[0]
            b = run_level(exe, folder, m, raw.shape, cpu=cpu)[0]
            out[m] = (int(np.count_nonzero(a != b)), f"pinned to processor {cpu}")
        except RunFailed as e:
            out[m] = (float("inf"), str(e))
    return out


CHECKS = {"plane_constant": check_plane_constant, "flip": check_flip, "threads": check_threads}
