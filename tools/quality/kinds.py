"""The kinds of synthetic scan the quality check levels, each with its truth.

A scan is drawn in two steps: `recipe(kind, seed, points, lines)` draws the
parameters (cheap: which artefacts, how strong, where the steps run), and
`render(recipe)` makes the heights. Both are fixed by the kind, the seed and
the size alone, so that one case can be made again from its three numbers.

What a case holds:

  raw       the scan as the instrument wrote it, uint16, lines x points
  truth     the surface without any artefact and without tilt: terraces,
            lattice, adsorbates and the noise of the measurement itself
  labels    the true terrace of every sample (0, 1, ...)
  interior  the samples a fit of the truth may use: not within a few samples
            of a step, not on an adsorbate or a cluster, not in the columns
            that creep bends, not clipped

The artefacts (tilt, line offsets, creep, a bow, clipped patches) are what
a levelling method is meant to take off, or at least not to follow; they
are in `raw` and nowhere else.
"""
import math
import zlib
from dataclasses import dataclass, field

import numpy as np

# Heights are kept well inside 0..65535 before anything meant to clip, so
# that a plane or a constant can be added to a scan without reaching either
# end, and a levelled result has room below 65535.
RAW_SPAN = 52000.0
TRUTH_SPAN = 56000.0
MIDDLE = 32768.0
BAND = 256  # rows rendered at a time, to bound the memory of a large scan


@dataclass
class Case:
    kind: str
    seed: int
    points: int
    lines: int
    recipe: dict
    raw: np.ndarray = None
    truth: np.ndarray = None
    labels: np.ndarray = None
    interior: np.ndarray = None

    @property
    def key(self):
        return f"{self.kind}:{self.seed}:{self.points}x{self.lines}"


def _loguniform(rng, lo, hi):
    return float(math.exp(rng.uniform(math.log(lo), math.log(hi))))


def _sign(rng):
    return 1.0 if rng.random() < 0.5 else -1.0


# --- the parts a recipe is made of -------------------------------------------

def _tilt(rng, points, lines, budget=30000.0):
    a = _sign(rng) * _loguniform(rng, 0.05, 8.0)
    b = _sign(rng) * _loguniform(rng, 0.05, 8.0)
    span = abs(a) * points + abs(b) * lines
    if span > budget:
        a *= budget / span
        b *= budget / span
    return {"along": a, "across": b}


def _u_range(points, lines, phi):
    c, s = math.cos(phi), math.sin(phi)
    corners = [x * c + y * s for x in (0, points - 1) for y in (0, lines - 1)]
    return min(corners), max(corners)


def _steps(rng, points, lines, count, height, *, spacing=None, smear=0.0, phi=None, signs="same",
           meander=True, min_gap=None):
    """Step edges as level lines of u = x cos(phi) + y sin(phi) (phi = 0: the
    edges cross the rows at right angles), all bent alike by a meander so
    that they never cross. `spacing` gives evenly spaced edges (a staircase),
    else they fall at random at least `min_gap` apart."""
    if phi is None:
        phi = math.radians(rng.uniform(-35.0, 35.0))
    lo, hi = _u_range(points, lines, phi)
    span = hi - lo
    gap = min_gap if min_gap is not None else max(20.0, 3.0 * smear)
    edges = []
    if spacing is not None:
        count = max(1, min(count, int((span - 2 * gap) / spacing)))
        first = lo + (span - spacing * (count - 1)) / 2 + rng.uniform(-0.3, 0.3) * spacing
        edges = [first + spacing * k + rng.uniform(-0.15, 0.15) * spacing for k in range(count)]
    else:
        room = span - 2 * gap
        count = max(1, min(count, int(room / gap)))
        # Random positions at least `gap` apart: spread the slack at random.
        slack = room - gap * (count - 1)
        cuts = np.sort(rng.uniform(0, slack, count))
        edges = [lo + gap + float(cuts[k]) + gap * k for k in range(count)]
    if signs == "same":
        sign = _sign(rng)
        heights = [sign * height] * len(edges)
    else:
        heights = [_sign(rng) * height * (2.0 if rng.random() < 0.15 else 1.0) for _ in edges]
    bend = None
    if meander:
        # A gentle meander shared by every edge (no two cross): a few samples
        # at most, a little less than the room between two edges.
        spacing_now = min(np.diff(edges)) if len(edges) > 1 else span
        amplitude = min(rng.uniform(0.0, 6.0), 0.2 * spacing_now)
        bend = {"amplitude": amplitude, "wavelength": rng.uniform(60.0, 600.0), "phase": rng.uniform(0, 2 * math.pi)}
    return {"phi": phi, "edges": edges, "heights": heights, "smear": smear, "bend": bend}


def _lattice(rng, corrugation, period=None):
    return {
        "period": period if period is not None else rng.uniform(4.0, 12.0),
        "corrugation": corrugation,  # peak to peak
        "angle": rng.uniform(0, math.pi / 3),
        "origin": (rng.uniform(0, 100), rng.uniform(0, 100)),
    }


def _bumps(rng, points, lines, coverage, smallest=5.0, largest=40.0, lo=100.0, hi=2000.0):
    area = points * lines
    mean_d = (smallest + largest) / 2
    count = int(coverage * area / (math.pi * mean_d * mean_d / 4))
    count = max(1, min(count, 20000))
    out = []
    for _ in range(count):
        d = rng.uniform(smallest, largest)
        out.append((rng.uniform(0, points), rng.uniform(0, lines), d / 2, _loguniform(rng, lo, hi)))
    return out


def _jitter(rng):
    return {"white": _loguniform(rng, 3.0, 150.0), "walk": _loguniform(rng, 0.3, 15.0)}


def _noise(rng, lo=1.0, hi=40.0):
    return _loguniform(rng, lo, hi)


def _few_steps_maybe(rng, points, lines, r, most=3, noise=None):
    """0 to `most` sharp steps well above the noise."""
    count = int(rng.integers(0, most + 1))
    if count:
        r["steps"] = _steps(rng, points, lines, count, _loguniform(rng, 150.0, 2500.0), signs="mixed")
        r["noise"] = min(r["noise"], abs(r["steps"]["heights"][0]) / 8)


# --- the kinds -----------------------------------------------------------------

KINDS = {}


def kind(name, summary):
    def register(f):
        KINDS[name] = (summary, f)
        return f
    return register


@kind("flat", "flat terrace, noise only")
def _flat(rng, points, lines):
    return {"noise": _noise(rng)}


@kind("tilt", "flat terrace, noise and a tilt")
def _tilt_only(rng, points, lines):
    return {"noise": _noise(rng), "tilt": _tilt(rng, points, lines)}



@kind("jitter", "flat, tilt, an offset for every line (white and drifting)")
def _jitter_lines(rng, points, lines):
    return {"noise": _noise(rng), "tilt": _tilt(rng, points, lines), "jitter": _jitter(rng)}



@kind("tip_change", "flat, tilt, the tip changes: every line from one row on jumps (a few glitch lines too)")
def _tip_change(rng, points, lines):
    changes = [(int(rng.uniform(0.1, 0.9) * lines), _sign(rng) * _loguniform(rng, 30.0, 2000.0))
               for _ in range(int(rng.integers(1, 4)))]
    return {"noise": _noise(rng), "tilt": _tilt(rng, points, lines), "tip_changes": changes,
            "glitches": _glitch_list(rng, lines, int(rng.integers(0, 3)))}


def _glitch_list(rng, lines, count):
    return [(int(rng.integers(1, lines - 3)), int(rng.integers(1, 4)), _sign(rng) * _loguniform(rng, 200.0, 5000.0))
            for _ in range(count)]


@kind("glitches", "flat, tilt, glitch lines: a few single lines (one to three) far off")
def _glitches(rng, points, lines):
    return {"noise": _noise(rng), "tilt": _tilt(rng, points, lines),
            "glitches": _glitch_list(rng, lines, int(rng.integers(1, 7)))}


@kind("steps_few", "a few sharp steps (1 to 6, up or down), tilt")
def _steps_few(rng, points, lines):
    h = _loguniform(rng, 150.0, 2500.0)
    return {"noise": h / _loguniform(rng, 8.0, 60.0), "tilt": _tilt(rng, points, lines),
            "steps": _steps(rng, points, lines, int(rng.integers(1, 7)), h, signs="mixed")}


@kind("steps_many", "a staircase of 10 to 60 sharp steps, tilt")
def _steps_many(rng, points, lines):
    count = int(rng.integers(10, 61))
    extent = max(points, lines)
    spacing = max(16.0, extent / (count + 2))
    h = min(_loguniform(rng, 100.0, 1500.0), 40000.0 / count)
    return {"noise": h / _loguniform(rng, 8.0, 60.0), "tilt": _tilt(rng, points, lines),
            "steps": _steps(rng, points, lines, count, h, spacing=spacing, min_gap=8.0)}


@kind("steps_bunched", "bunched steps 5 to 15 samples apart (a bunch, or the whole scan), tilt")
def _steps_bunched(rng, points, lines):
    spacing = rng.uniform(5.0, 15.0)
    extent = max(points, lines)
    whole = rng.random() < 0.5
    count = int(extent / spacing) if whole else int(rng.integers(5, 40))
    count = max(2, count)
    h = min(_loguniform(rng, 40.0, 600.0), 45000.0 / count)
    return {"noise": h / _loguniform(rng, 8.0, 40.0), "tilt": _tilt(rng, points, lines),
            "steps": _steps(rng, points, lines, count, h, spacing=spacing, min_gap=4.0, meander=rng.random() < 0.5)}


@kind("steps_smeared", "steps smeared by the tip over 2 to 10 samples, tilt")
def _steps_smeared(rng, points, lines):
    smear = rng.uniform(2.0, 10.0)
    h = _loguniform(rng, 150.0, 2500.0)
    count = int(rng.integers(1, 25))
    spacing = max(3.0 * smear, 20.0, max(points, lines) / (count + 2))
    count = min(count, int(40000.0 / h))
    return {"noise": h / _loguniform(rng, 8.0, 60.0), "tilt": _tilt(rng, points, lines),
            "steps": _steps(rng, points, lines, max(1, count), h, spacing=spacing, smear=smear)}


@kind("lattice", "a hexagonal atomic lattice (period 4 to 12), noise, tilt, no steps")
def _lattice_flat(rng, points, lines):
    c = _loguniform(rng, 10.0, 600.0)
    return {"noise": c / _loguniform(rng, 1.0, 20.0), "tilt": _tilt(rng, points, lines), "lattice": _lattice(rng, c)}



@kind("smeared_lattice", "steps smeared over 2 to 6 samples under a lattice of up to half a step (period 4 to 8), tilt")
def _smeared_lattice(rng, points, lines):
    smear = rng.uniform(2.0, 6.0)
    h = _loguniform(rng, 150.0, 2500.0)
    count = int(rng.integers(1, 12))
    spacing = max(3.0 * smear, 20.0, max(points, lines) / (count + 2))
    return {"noise": h / _loguniform(rng, 10.0, 60.0), "tilt": _tilt(rng, points, lines),
            "lattice": _lattice(rng, h * rng.uniform(0.1, 0.5), period=rng.uniform(4.0, 8.0)),
            "steps": _steps(rng, points, lines, count, h, spacing=spacing, smear=smear)}


@kind("lattice_steps", "steps under a lattice of up to half a step, tilt")
def _lattice_steps(rng, points, lines):
    h = _loguniform(rng, 150.0, 2500.0)
    return {"noise": h / _loguniform(rng, 10.0, 60.0), "tilt": _tilt(rng, points, lines),
            "lattice": _lattice(rng, h * rng.uniform(0.05, 0.5)),
            "steps": _steps(rng, points, lines, int(rng.integers(1, 12)), h, signs="mixed")}


@kind("small_steps", "small steps (a seventh of a step) under a lattice of up to half a step, noise")
def _small_steps(rng, points, lines):
    h = _loguniform(rng, 300.0, 3000.0)
    small = h / 7
    return {"noise": small / _loguniform(rng, 3.0, 12.0), "tilt": _tilt(rng, points, lines),
            "lattice": _lattice(rng, h * rng.uniform(0.2, 0.5)),
            "steps": _steps(rng, points, lines, int(rng.integers(1, 10)), small, signs="mixed")}


@kind("steps_off_lines", "steps a few degrees (2 to 8) off the scan lines, tilt")
def _steps_off_lines(rng, points, lines):
    h = _loguniform(rng, 150.0, 2500.0)
    phi = math.radians(90.0 + _sign(rng) * rng.uniform(2.0, 8.0))
    return {"noise": h / _loguniform(rng, 8.0, 60.0), "tilt": _tilt(rng, points, lines),
            "steps": _steps(rng, points, lines, int(rng.integers(1, 8)), h, phi=phi, signs="mixed")}


@kind("adsorbates", "adsorbates and clusters (bumps 5 to 40 samples across) on 0 to 4 steps, tilt")
def _adsorbates(rng, points, lines):
    r = {"noise": _noise(rng), "tilt": _tilt(rng, points, lines),
         "bumps": _bumps(rng, points, lines, rng.uniform(0.01, 0.10))}
    _few_steps_maybe(rng, points, lines, r, most=4)
    return r


@kind("large_cluster", "one large cluster (15 to 40 % of the scan across), 0 to 3 steps, tilt")
def _large_cluster(rng, points, lines):
    side = min(points, lines)
    d = max(20.0, rng.uniform(0.15, 0.4) * side)
    cluster = [(rng.uniform(0.2, 0.8) * points, rng.uniform(0.2, 0.8) * lines, d / 2, _loguniform(rng, 1000.0, 10000.0))]
    r = {"noise": _noise(rng), "tilt": _tilt(rng, points, lines), "bumps": cluster}
    _few_steps_maybe(rng, points, lines, r)
    return r


@kind("creep", "piezo creep: every line bends the same way over its first samples, 0 to 3 steps, tilt")
def _creep(rng, points, lines):
    tau = min(rng.uniform(5.0, 40.0), points / 12)
    r = {"noise": _noise(rng), "tilt": _tilt(rng, points, lines),
         "creep": {"amplitude": _sign(rng) * rng.uniform(100.0, 1500.0), "tau": tau}}
    _few_steps_maybe(rng, points, lines, r)
    return r


@kind("bow", "a bow along the slow axis (drift, creep of the slow scan), 0 to 3 steps, tilt")
def _bow(rng, points, lines):
    shape = ["parabola", "settling", "cubic"][int(rng.integers(0, 3))]
    r = {"noise": _noise(rng), "tilt": _tilt(rng, points, lines),
         "bow": {"amplitude": _sign(rng) * rng.uniform(100.0, 3000.0), "shape": shape}}
    _few_steps_maybe(rng, points, lines, r)
    return r


@kind("clipped", "patches clipped at 0 or 65535 (the feedback lost), 0 to 3 steps, tilt")
def _clipped(rng, points, lines):
    patches = []
    value = 0 if rng.random() < 0.5 else 65535
    for _ in range(int(rng.integers(1, 6))):
        patches.append((rng.uniform(0, points), rng.uniform(0, lines), max(2.0, rng.uniform(0.02, 0.12) * points),
                        max(1.0, rng.uniform(0.01, 0.08) * lines), value))
    # A tilt small enough that the levelled heights keep their room.
    r = {"noise": _noise(rng), "tilt": _tilt(rng, points, lines, budget=8000.0), "clip": patches}
    _few_steps_maybe(rng, points, lines, r)
    return r


@kind("steps_jitter", "sharp steps with line jitter, tilt (the everyday scan)")
def _steps_jitter(rng, points, lines):
    h = _loguniform(rng, 150.0, 2500.0)
    return {"noise": h / _loguniform(rng, 8.0, 60.0), "tilt": _tilt(rng, points, lines),
            "steps": _steps(rng, points, lines, int(rng.integers(1, 10)), h, signs="mixed"), "jitter": _jitter(rng)}


@kind("mixed", "a mix: steps (maybe smeared), lattice, adsorbates, jitter, creep, each at random")
def _mixed(rng, points, lines):
    h = _loguniform(rng, 150.0, 2500.0)
    r = {"noise": h / _loguniform(rng, 10.0, 60.0), "tilt": _tilt(rng, points, lines)}
    if rng.random() < 0.8:
        smear = rng.uniform(2.0, 6.0) if rng.random() < 0.4 else 0.0
        r["steps"] = _steps(rng, points, lines, int(rng.integers(1, 8)), h, smear=smear, signs="mixed")
    if rng.random() < 0.5:
        r["lattice"] = _lattice(rng, h * rng.uniform(0.05, 0.3))
    if rng.random() < 0.5:
        r["bumps"] = _bumps(rng, points, lines, rng.uniform(0.005, 0.05), lo=h * 0.3, hi=h * 2)
    if rng.random() < 0.5:
        j = _jitter(rng)
        r["jitter"] = {"white": min(j["white"], h / 4), "walk": j["walk"]}
    if rng.random() < 0.3:
        r["creep"] = {"amplitude": _sign(rng) * rng.uniform(100.0, 1000.0), "tau": min(rng.uniform(5.0, 30.0), points / 12)}
    return r


def kind_names():
    return list(KINDS)


def summary(kind_name):
    return KINDS[kind_name][0]


def _rng(kind_name, seed):
    return np.random.default_rng([zlib.crc32(kind_name.encode()), seed])


def recipe(kind_name, seed, points, lines):
    """The parameters of one case, drawn from the kind's ranges."""
    rng = _rng(kind_name, seed)
    r = KINDS[kind_name][1](rng, points, lines)
    r.setdefault("tilt", {"along": 0.0, "across": 0.0})
    r["base"] = MIDDLE
    return r


def flags(r):
    """What a recipe holds, as the properties ask it."""
    steps = bool(r.get("steps")) and len(r["steps"]["edges"]) > 0
    lines = any(k in r for k in ("jitter", "tip_changes", "bow")) or bool(r.get("glitches"))
    return {"steps": steps, "line_artefacts": lines, "clipped": bool(r.get("clip"))}


def describe(r):
    """A short line of the recipe's parts, for a person reading a case."""
    parts = [f"noise {r['noise']:.1f}"]
    t = r["tilt"]
    if t["along"] or t["across"]:
        parts.append(f"tilt {t['along']:+.3f}/{t['across']:+.3f}")
    if r.get("steps"):
        s = r["steps"]
        e = s["edges"]
        gap = f", {np.median(np.diff(e)):.1f} apart" if len(e) > 1 else ""
        parts.append(f"{len(e)} steps of {abs(s['heights'][0]):.0f}{gap} at {math.degrees(s['phi']):.1f} deg"
                     + (f", smeared over {s['smear']:.1f}" if s["smear"] else ""))
    if r.get("lattice"):
        parts.append(f"lattice {r['lattice']['corrugation']:.0f} period {r['lattice']['period']:.1f}")
    if r.get("bumps"):
        parts.append(f"{len(r['bumps'])} bumps")
    if r.get("jitter"):
        parts.append(f"jitter {r['jitter']['white']:.1f}+walk {r['jitter']['walk']:.1f}")
    if r.get("tip_changes"):
        parts.append(f"{len(r['tip_changes'])} tip changes")
    if r.get("glitches"):
        parts.append(f"{len(r['glitches'])} glitches")
    if r.get("creep"):
        parts.append(f"creep {r['creep']['amplitude']:.0f} tau {r['creep']['tau']:.1f}")
    if r.get("bow"):
        parts.append(f"bow {r['bow']['amplitude']:.0f} {r['bow']['shape']}")
    if r.get("clip"):
        parts.append(f"{len(r['clip'])} clipped patches")
    if r.get("scaled", 1.0) != 1.0:
        parts.append(f"scaled by {r['scaled']:.3f}")
    return ", ".join(parts)


# --- rendering -------------------------------------------------------------------

def _smooth_step(t, width):
    """0 below -width/2, 1 above width/2, a cosine ramp between (the tip's
    spread of a step)."""
    if width <= 0:
        return (t >= 0).astype(np.float64)
    s = np.clip(t / width + 0.5, 0.0, 1.0)
    return 0.5 - 0.5 * np.cos(np.pi * s)


def _render_steps(s, points, lines):
    """The terraces' heights and labels. Computed a band of rows at a time:
    the coordinate across the steps is as large as the scan."""
    x = np.arange(points, dtype=np.float64)[None, :]
    c, sn = math.cos(s["phi"]), math.sin(s["phi"])
    edges = np.asarray(s["edges"], dtype=np.float64)
    heights = np.asarray(s["heights"], dtype=np.float64)
    z = np.empty((lines, points))
    labels = np.empty((lines, points), dtype=np.int32)
    level = np.concatenate([[0.0], np.cumsum(heights)])
    e_pad = np.concatenate([[-np.inf], edges, [np.inf]])
    h_pad = np.concatenate([[0.0], heights, [0.0]])
    full = np.concatenate([[0.0, 0.0], np.cumsum(heights)])  # edges 0..i-2 climbed
    for y0 in range(0, lines, BAND):
        y = np.arange(y0, min(lines, y0 + BAND), dtype=np.float64)[:, None]
        u = x * c + y * sn
        if s["bend"]:
            b = s["bend"]
            u += b["amplitude"] * np.sin(2 * np.pi * (-x * sn + y * c) / b["wavelength"] + b["phase"])
        lab = np.searchsorted(edges, u).astype(np.int32)  # edges below each sample
        labels[y0:y0 + len(y)] = lab
        if s["smear"] <= 0:
            z[y0:y0 + len(y)] = level[lab]
            continue
        # Spread steps: only the two nearest edges are partly climbed (the
        # edges are at least three spreads apart).
        below, above = e_pad[lab], e_pad[lab + 1]  # edges i - 1 and i
        with np.errstate(invalid="ignore"):
            z[y0:y0 + len(y)] = (full[lab] + h_pad[lab] * _smooth_step(np.where(np.isfinite(below), u - below, np.inf), s["smear"])
                                 + h_pad[lab + 1] * _smooth_step(np.where(np.isfinite(above), u - above, -np.inf), s["smear"]))
    return z, labels


def _add_lattice(surface, lat):
    lines, points = surface.shape
    x = np.arange(points, dtype=np.float64)[None, :] - lat["origin"][0]
    k = 4 * math.pi / (math.sqrt(3) * lat["period"])
    scale = lat["corrugation"] / 4.5
    for y0 in range(0, lines, BAND):
        y = np.arange(y0, min(lines, y0 + BAND), dtype=np.float64)[:, None] - lat["origin"][1]
        f = np.full((len(y), points), 1.5)
        for j in range(3):
            a = lat["angle"] + j * math.pi / 3
            f += np.cos(k * (x * math.cos(a) + y * math.sin(a)))
        surface[y0:y0 + len(y)] += f * scale


def _add_bumps(surface, bumps, margin=2.0):
    """Adds the bumps (each a smooth cap, the higher where two meet); returns
    the samples they cover, with a margin."""
    lines, points = surface.shape
    z = np.zeros(surface.shape)
    covered = np.zeros(surface.shape, dtype=bool)
    for cx, cy, radius, height in bumps:
        reach = radius + margin
        x0, x1 = max(0, int(cx - reach)), min(points, int(cx + reach) + 2)
        y0, y1 = max(0, int(cy - reach)), min(lines, int(cy + reach) + 2)
        if x0 >= x1 or y0 >= y1:
            continue
        xx = np.arange(x0, x1)[None, :] - cx
        yy = np.arange(y0, y1)[:, None] - cy
        r2 = xx * xx + yy * yy
        shape = np.where(r2 < radius * radius, (1 - r2 / (radius * radius)) ** 2, 0.0) * height
        np.maximum(z[y0:y1, x0:x1], shape, out=z[y0:y1, x0:x1])
        covered[y0:y1, x0:x1] |= r2 < reach * reach
    surface += z
    return covered


def _line_offsets(r, lines, rng):
    off = np.zeros(lines)
    if "jitter" in r:
        j = r["jitter"]
        off += rng.normal(0, j["white"], lines)
        walk = np.cumsum(rng.normal(0, j["walk"], lines))
        off += walk - walk.mean()
    for row, jump in r.get("tip_changes", []):
        off[row:] += jump
    for row, count, value in r.get("glitches", []):
        off[row:row + count] += value
    if "bow" in r:
        b = r["bow"]
        t = np.linspace(-1.0, 1.0, lines)
        if b["shape"] == "parabola":
            off += b["amplitude"] * t * t
        elif b["shape"] == "cubic":
            off += b["amplitude"] * (t ** 3 - 0.3 * t)
        else:  # the slow scan settling: fast at the start, then nothing
            off += b["amplitude"] * np.exp(-(t + 1.0) * 4.0)
    return off


def _near_step(labels, reach):
    """Samples within `reach` samples of another terrace along a row or a column."""
    near = np.zeros(labels.shape, dtype=bool)
    for d in range(1, reach + 1):
        diff = labels[:, d:] != labels[:, :-d]
        near[:, d:] |= diff
        near[:, :-d] |= diff
        diff = labels[d:, :] != labels[:-d, :]
        near[d:, :] |= diff
        near[:-d, :] |= diff
    return near


def render(kind_name, seed, points, lines, r=None):
    """The case of the kind, seed and size: its raw scan, truth and labels."""
    if r is None:
        r = recipe(kind_name, seed, points, lines)
    # The noise and the line offsets come from a stream of their own, after
    # the recipe's draws, so that the recipe alone can be looked at cheaply.
    rng = np.random.default_rng([zlib.crc32(kind_name.encode()), seed, points, lines, 1])
    shape = (lines, points)
    labels = np.zeros(shape, dtype=np.int32)
    reach = 0
    if r.get("steps"):
        surface, labels = _render_steps(r["steps"], points, lines)
        reach = 2 + int(math.ceil(0.75 * r["steps"]["smear"]))
    else:
        surface = np.zeros(shape)
    if r.get("lattice"):
        _add_lattice(surface, r["lattice"])
    covered = np.zeros(shape, dtype=bool)
    if r.get("bumps"):
        covered = _add_bumps(surface, r["bumps"])
    for y0 in range(0, lines, BAND):
        band = surface[y0:y0 + BAND]
        band += rng.standard_normal(band.shape, dtype=np.float32) * np.float32(r["noise"])

    x = np.arange(points, dtype=np.float64)[None, :]
    y = np.arange(lines, dtype=np.float64)
    raw_f = surface.copy()
    raw_f += r["tilt"]["along"] * x
    raw_f += (r["tilt"]["across"] * y + _line_offsets(r, lines, rng))[:, None]
    creep_cols = np.zeros(points, dtype=bool)
    if "creep" in r:
        c = r["creep"]
        bend = c["amplitude"] * np.exp(-np.arange(points) / c["tau"])
        raw_f += bend[None, :]
        creep_cols = np.abs(bend) > 1.0

    # Keep everything in range: scale the whole scan down if it would pass the
    # room it has (truth and artefacts alike), then centre it.
    lo, hi = float(raw_f.min()), float(raw_f.max())
    tlo, thi = float(surface.min()), float(surface.max())
    scale = min(1.0, RAW_SPAN / max(hi - lo, 1e-9), TRUTH_SPAN / max(thi - tlo, 1e-9))
    if scale < 1.0:
        surface *= scale
        raw_f *= scale
        lo, hi = lo * scale, hi * scale
        r["scaled"] = scale
    shift = MIDDLE - (lo + hi) / 2
    surface += shift
    raw_f += shift
    assert raw_f.min() >= 0.5 and raw_f.max() <= 65534.5, "heights left their range before clipping"

    raw = np.rint(raw_f, out=raw_f)
    clipped = np.zeros(shape, dtype=bool)
    for cx, cy, rx, ry, value in r.get("clip", []):
        x0, x1 = max(0, int(cx - rx) - 1), min(points, int(cx + rx) + 2)
        y0, y1 = max(0, int(cy - ry) - 1), min(lines, int(cy + ry) + 2)
        xx = (np.arange(x0, x1)[None, :] - cx) / rx
        yy = (np.arange(y0, y1)[:, None] - cy) / ry
        inside = xx * xx + yy * yy <= 1.0
        raw[y0:y1, x0:x1][inside] = value
        clipped[y0:y1, x0:x1] |= inside
    if clipped.any():
        grown = clipped.copy()
        grown[1:, :] |= clipped[:-1, :]
        grown[:-1, :] |= clipped[1:, :]
        grown[:, 1:] |= clipped[:, :-1]
        grown[:, :-1] |= clipped[:, 1:]
        clipped = grown
    interior = ~covered & ~clipped
    interior[:, creep_cols] = False
    if reach:
        interior &= ~_near_step(labels, reach)
    return Case(kind_name, seed, points, lines, r, raw.astype(np.uint16), surface, labels, interior)


def case_from_key(key):
    """`KIND:SEED:POINTSxLINES` back to its three parts."""
    kind_name, seed, size = key.split(":")
    points, lines = size.lower().split("x")
    if kind_name not in KINDS:
        raise ValueError(f"no kind '{kind_name}': one of {', '.join(KINDS)}")
    return kind_name, int(seed), int(points), int(lines)
