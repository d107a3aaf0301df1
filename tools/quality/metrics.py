"""What a levelled scan leaves, measured against its truth, and the best fit
that knows the true terraces.

R = levelled - truth should be a constant. On the interior samples it is fitted
with a plane and one offset per true terrace:

  tilt left      the plane's slopes, units a sample along the lines and
                 across them
  line offsets   what the fit leaves in each row: the RMS over the rows of
                 the median of the residual in the row
  row jitter     as a user measures it on the picture alone: the RMS over the
                 rows of the median of (row y - row y - 1), every sample

The true-label fit is a plane, an offset for every line and a level for every
terrace, least squares on the raw heights of the interior samples; it takes
off the plane and the line offsets, as a levelling method does, and so shows
the best a method can do.
"""
import math

import numpy as np


class Metrics:
    __slots__ = ("along", "across", "lines", "jitter", "clamped")

    def __init__(self, along, across, lines, jitter, clamped=0):
        self.along = along
        self.across = across
        self.lines = lines
        self.jitter = jitter
        self.clamped = clamped

    @property
    def tilt(self):
        """The slope left, units a sample, whatever its direction."""
        return math.hypot(self.along, self.across)

    def span(self, points, lines):
        """The height the tilt left raises over the scan, in units."""
        return abs(self.along) * (points - 1) + abs(self.across) * (lines - 1)

    def as_dict(self):
        return {k: getattr(self, k) for k in self.__slots__}


BAND = 256  # rows measured at a time, to bound the memory of a large scan


def _bands(lines):
    for y0 in range(0, lines, BAND):
        yield y0, min(lines, y0 + BAND)


def _masked_row_medians(values, mask):
    """The median of each row over its samples in `mask` (NaN for a row with none)."""
    v = np.where(mask, values, np.inf)
    v.sort(axis=1)
    n = mask.sum(axis=1)
    rows = np.arange(values.shape[0])
    lo = np.clip((n - 1) // 2, 0, values.shape[1] - 1)
    hi = np.clip(n // 2, 0, values.shape[1] - 1)
    med = (v[rows, lo] + v[rows, hi]) / 2
    return np.where(n > 0, med, np.nan)


def _residual(levelled, truth, y0, y1, v0):
    return levelled[y0:y1].astype(np.float64) - truth[y0:y1] - v0


def terrace_plane_fit(levelled, truth, labels, mask):
    """Least squares R = a x + b y + c(terrace) on `mask`, R = levelled -
    truth; returns (a, b, the RMS over the rows of the median of what the fit
    leaves in each row)."""
    lines, points = levelled.shape
    nt = int(labels.max()) + 1
    sums = np.zeros((9, nt))  # n, x, y, v, xx, yy, xy, xv, yv of each terrace
    xc, yc = (points - 1) / 2, (lines - 1) / 2
    v0 = None
    for y0, y1 in _bands(lines):
        m = mask[y0:y1]
        if not m.any():
            continue
        r = _residual(levelled, truth, y0, y1, 0.0)
        if v0 is None:
            v0 = float(np.median(r[m]))  # R is near a constant: keep the sums small
        ys, xs = np.nonzero(m)
        x = xs - xc
        y = ys + y0 - yc
        v = r[m] - v0
        t = labels[y0:y1][m]
        for i, w in enumerate((None, x, y, v, x * x, y * y, x * y, x * v, y * v)):
            sums[i] += np.bincount(t, w, minlength=nt)
    if v0 is None:
        return 0.0, 0.0, 0.0
    n, sx, sy, sv, sxx, syy, sxy, sxv, syv = sums
    safe = np.where(n > 0, n, 1.0)
    mxx = np.sum(sxx - sx * sx / safe)
    myy = np.sum(syy - sy * sy / safe)
    mxy = np.sum(sxy - sx * sy / safe)
    rx = np.sum(sxv - sx * sv / safe)
    ry = np.sum(syv - sy * sv / safe)
    (a, b), *_ = np.linalg.lstsq(np.array([[mxx, mxy], [mxy, myy]]), np.array([rx, ry]), rcond=None)
    c = (sv - a * sx - b * sy) / safe
    squares, rows = 0.0, 0
    x = np.arange(points)[None, :] - xc
    for y0, y1 in _bands(lines):
        m = mask[y0:y1]
        y = np.arange(y0, y1)[:, None] - yc
        e = _residual(levelled, truth, y0, y1, v0) - a * x - b * y - c[labels[y0:y1]]
        med = _masked_row_medians(e, m)
        med = med[np.isfinite(med)]
        squares += float(med @ med)
        rows += med.size
    return float(a), float(b), math.sqrt(squares / rows) if rows else 0.0


def row_jitter(levelled):
    """RMS over the rows of the median difference of a row from the row above."""
    lines = levelled.shape[0]
    squares = 0.0
    for y0, y1 in _bands(lines - 1):
        d = levelled[y0 + 1:y1 + 1].astype(np.int32) - levelled[y0:y1].astype(np.int32)
        med = np.median(d, axis=1)
        squares += float(med @ med)
    return math.sqrt(squares / (lines - 1))


def measure(levelled, case, clamped=0):
    """The metrics of a levelled scan (uint16, as level.bin holds it)."""
    a, b, lines = terrace_plane_fit(levelled, case.truth, case.labels, case.interior)
    return Metrics(a, b, lines, row_jitter(levelled), clamped)


def _as_written(levelled):
    """A float levelled scan as level.bin holds it: shifted so the lowest is
    0, rounded, clamped at 65535; and how many were clamped. Works in place."""
    levelled -= levelled.min()
    np.rint(levelled, out=levelled)
    clamped = int(np.count_nonzero(levelled > 65535))
    np.minimum(levelled, 65535, out=levelled)
    return levelled.astype(np.uint16), clamped


def true_label_fit(case):
    """The scan levelled by the least-squares fit that knows the true
    terraces: z = a x + o(y) + L(terrace) on the interior raw heights, a x +
    o(y) taken off (o takes the tilt across the lines and every line's
    offset). Returns (levelled as level.bin would hold it, clamped count)."""
    raw, mask, labels = case.raw, case.interior, case.labels
    lines, points = raw.shape
    nt = int(labels.max()) + 1
    xc = (points - 1) / 2
    n_y, sx_y, sz_y = np.zeros(lines), np.zeros(lines), np.zeros(lines)
    n_t, sx_t, sz_t = np.zeros(nt), np.zeros(nt), np.zeros(nt)
    cells = np.zeros((lines, nt))
    sxx = sxz = 0.0
    z0 = None
    for y0, y1 in _bands(lines):
        m = mask[y0:y1]
        if not m.any():
            continue
        ys, xs = np.nonzero(m)
        z = raw[y0:y1][m].astype(np.float64)
        if z0 is None:
            z0 = float(z.mean())
        z -= z0
        x = xs - xc
        t = labels[y0:y1][m]
        rows = y1 - y0
        n_y[y0:y1] = np.bincount(ys, minlength=rows)
        sx_y[y0:y1] = np.bincount(ys, x, minlength=rows)
        sz_y[y0:y1] = np.bincount(ys, z, minlength=rows)
        n_t += np.bincount(t, minlength=nt)
        sx_t += np.bincount(t, x, minlength=nt)
        sz_t += np.bincount(t, z, minlength=nt)
        cells[y0:y1] = np.bincount(ys * nt + t, minlength=rows * nt).reshape(rows, nt)
        sxx += float(x @ x)
        sxz += float(x @ z)
    if z0 is None:
        return _as_written(raw.astype(np.float64))
    inv = np.where(n_y > 0, 1.0 / np.where(n_y > 0, n_y, 1.0), 0.0)
    # The normal equations of (a, L) with every line's offset solved out.
    m = np.empty((nt + 1, nt + 1))
    m[0, 0] = sxx - sx_y @ (sx_y * inv)
    m[0, 1:] = m[1:, 0] = sx_t - cells.T @ (sx_y * inv)
    m[1:, 1:] = np.diag(n_t) - cells.T @ (cells * inv[:, None])
    rhs = np.empty(nt + 1)
    rhs[0] = sxz - sx_y @ (sz_y * inv)
    rhs[1:] = sz_t - cells.T @ (sz_y * inv)
    # Equilibrated first: the slope's column is thousands of times the
    # terraces', and on hundreds of narrow terraces the plain system is too
    # ill-conditioned for lstsq's cut-off (which then trades the levels for a
    # tilt). The one true null direction (a constant between the levels and
    # the offsets) is left to lstsq.
    d = np.diag(m).copy()
    d = 1.0 / np.sqrt(np.where(d > 0, d, 1.0))
    scaled, *_ = np.linalg.lstsq(m * d[:, None] * d[None, :], rhs * d, rcond=None)
    theta = scaled * d
    a, levels = theta[0], theta[1:]
    offsets = (sz_y - a * sx_y - cells @ levels) * inv
    have = n_y > 0
    if not have.all():
        rows = np.arange(lines)
        offsets = np.interp(rows, rows[have], offsets[have])
    x = np.arange(points, dtype=np.float64)[None, :] - xc
    levelled = raw.astype(np.float64)
    levelled -= a * x
    levelled -= offsets[:, None]
    return _as_written(levelled)
