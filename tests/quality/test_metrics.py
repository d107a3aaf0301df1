"""The quality check's own measures on cases whose answer is known, its
scans against their truth, and its round trip through the program."""
import numpy as np
import pytest

import kinds
import metrics
from kinds import Case
from runner import run_level, write_pair


def case_of(truth, labels=None, interior=None, raw=None):
    lines, points = truth.shape
    labels = np.zeros(truth.shape, dtype=np.int32) if labels is None else labels
    interior = np.ones(truth.shape, dtype=bool) if interior is None else interior
    raw = np.zeros(truth.shape, dtype=np.uint16) if raw is None else raw
    return Case("made", 0, points, lines, {}, raw, truth, labels, interior)


def grid(points, lines):
    return np.arange(points, dtype=np.float64)[None, :], np.arange(lines, dtype=np.float64)[:, None]


def terraces_across(points, lines, count):
    """Labels of `count` terraces side by side along the rows."""
    x, _ = grid(points, lines)
    return np.broadcast_to((x * count // points).astype(np.int32), (lines, points)).copy()


@pytest.mark.parametrize("points,lines,along,across,count", [
    (300, 200, 0.37, -0.21, 1),
    (173, 251, -1.5, 0.8, 3),   # terraces at heights of their own in R
    (97, 415, 0.002, 0.0, 5),
])
def test_a_pure_tilt_gives_that_tilt(points, lines, along, across, count):
    rng = np.random.default_rng(1)
    truth = rng.normal(30000, 40, (lines, points))
    labels = terraces_across(points, lines, count)
    x, y = grid(points, lines)
    levelled = np.rint(truth + along * x + across * y + 500.0 * labels + 100.0).astype(np.uint16)
    m = metrics.measure(levelled, case_of(truth, labels))
    # Rounding to whole units moves the fit by about 1e-4 on the narrow terraces.
    assert m.along == pytest.approx(along, abs=5e-4)
    assert m.across == pytest.approx(across, abs=5e-4)
    assert m.lines < 0.5  # rounding alone


@pytest.mark.parametrize("pattern,rms", [
    ([6, -6], 6.0),            # every other line up, the next down
    ([9, 0, 0], 18 ** 0.5),    # every third line 9 up: +6, -3, -3 about their mean
])
def test_a_known_line_offset_gives_that_offset(pattern, rms):
    points, lines = 211, 240
    rng = np.random.default_rng(2)
    truth = np.rint(rng.normal(20000, 30, (lines, points)))
    offsets = np.resize(np.asarray(pattern, dtype=np.float64), lines)[:, None]
    levelled = (truth + offsets + 700).astype(np.uint16)
    m = metrics.measure(levelled, case_of(truth))
    assert m.lines == pytest.approx(rms, abs=0.05)
    assert abs(m.along) < 1e-6 and abs(m.across) < 1e-3


def test_the_line_offsets_leave_out_samples_off_the_interior():
    points, lines = 150, 120
    truth = np.full((lines, points), 1000.0)
    interior = np.ones(truth.shape, dtype=bool)
    levelled = truth.copy()
    levelled[:, :40] += 300.0  # a bend the fit is told to leave out
    interior[:, :40] = False
    m = metrics.measure(levelled.astype(np.uint16), case_of(truth, interior=interior))
    assert m.lines == 0 and m.along == pytest.approx(0, abs=1e-9)


def test_row_jitter_is_the_rms_of_the_median_difference_of_neighbouring_rows():
    points, lines = 64, 101
    rng = np.random.default_rng(3)
    columns = rng.integers(1000, 2000, points)[None, :]
    offsets = np.resize([6, -6], lines)[:, None]
    levelled = (columns + offsets).astype(np.uint16)
    assert metrics.row_jitter(levelled) == pytest.approx(12.0)


def test_the_true_label_fit_takes_off_tilt_and_lines_exactly_without_noise():
    r = kinds.recipe("steps_jitter", 7, 300, 211)
    r["noise"] = 0.0
    case = kinds.render("steps_jitter", 7, 300, 211, r)
    levelled, clamped = metrics.true_label_fit(case)
    m = metrics.measure(levelled, case, clamped)
    assert clamped == 0
    assert m.tilt < 2e-4
    assert m.lines < 0.5


@pytest.mark.parametrize("kind", kinds.kind_names())
def test_every_kind_is_its_truth_plus_its_artefacts(kind):
    points, lines = 157, 113
    case = kinds.render(kind, 3, points, lines)
    r, f = case.recipe, kinds.flags(case.recipe)
    assert case.raw.dtype == np.uint16 and case.raw.shape == (lines, points)
    assert case.truth.shape == case.labels.shape == case.interior.shape == (lines, points)
    assert case.interior.mean() > 0.3
    assert f["steps"] == (case.labels.max() > 0)
    if kind.startswith("steps") or kind in ("lattice_steps", "smeared_lattice", "small_steps"):
        assert f["steps"]
    if kind in ("flat", "tilt", "jitter", "tip_change", "glitches", "lattice"):
        assert not f["steps"]
    assert f["line_artefacts"] == (kind in ("jitter", "tip_change", "glitches", "bow", "steps_jitter")
                                   or (kind == "mixed" and "jitter" in r))
    # What the raw heights hold beyond the truth: the tilt and the line offsets
    # (both a plane and a term of each row), the creep's bend (of each column),
    # clipped patches (left out of the interior); rounding to whole units.
    x, y = grid(points, lines)
    scale = r.get("scaled", 1.0)
    left = case.raw - case.truth - scale * r["tilt"]["along"] * x
    if "creep" in r:
        left -= scale * r["creep"]["amplitude"] * np.exp(-x / r["creep"]["tau"])
    keep = case.interior if f["clipped"] else np.ones(left.shape, dtype=bool)
    spread = np.where(keep, left, -np.inf).max(axis=1) - np.where(keep, left, np.inf).min(axis=1)
    assert spread.max() <= 1.0 + 1e-6  # what is left in each row is one value, rounded


def test_a_case_is_made_again_from_its_kind_seed_and_size():
    a = kinds.render("mixed", 11, 200, 130)
    b = kinds.render("mixed", 11, 200, 130)
    assert np.array_equal(a.raw, b.raw) and np.array_equal(a.truth, b.truth)
    assert kinds.case_from_key(a.key) == ("mixed", 11, 200, 130)


def test_the_pair_goes_through_the_program_as_it_is(exe, tmp_path):
    rng = np.random.default_rng(4)
    image = rng.integers(300, 65000, (77, 131)).astype(np.uint16)  # odd sizes, high and low bytes both used
    write_pair(str(tmp_path), image)
    assert (tmp_path / "tp1").read_bytes()[30:36] == bytes([0, 131, 0, 0, 0, 77])
    levelled, clamped = run_level(exe, str(tmp_path), "none", image.shape)
    assert clamped == 0
    assert np.array_equal(levelled, image - image.min())
