"""stm2bmp.level on arrays: what each method takes off, NaN taking no part,
the command line's refusals, and the errors of files."""
import os
import shutil
import threading

import numpy as np
import pytest

import stm2bmp


def tilted(lines=50, samples=70):
    y, x = np.mgrid[0:lines, 0:samples]
    return 1e-9 * (0.4 * x - 0.25 * y) + 1e-11 * ((7 * x + 3 * y) % 11)


@pytest.mark.parametrize("method", ["auto", "plane", "rows", "terraces", "poly", "poly:1", "poly:5", "edges", "none"])
def test_every_method_levels_an_array_onto_its_span_from_zero(method):
    levelled = stm2bmp.level(tilted(), method=method)
    assert levelled.shape == (50, 70) and levelled.dtype == np.float64
    assert levelled.min() == 0
    if method == "edges":
        # The plane through the edges' averages, which the lattice moves:
        # most of the tilt of 4e-8 is gone.
        assert levelled.max() < 1e-9
    elif method != "none":
        # The tilt is gone: what is left spans about the lattice's 1e-10.
        assert levelled.max() < 2e-10
    else:
        assert levelled.max() == pytest.approx(np.ptp(tilted()), rel=1e-9)


def test_nan_takes_no_part_and_stays_nan():
    heights = tilted()
    holed = heights.copy()
    # An adsorbate masked out: without the mask it would tilt the plane.
    holed[10:25, 40:60] = np.nan
    spiked = heights.copy()
    spiked[10:25, 40:60] += 5e-9
    masked = stm2bmp.level(holed, "plane")
    assert np.isnan(masked[10:25, 40:60]).all()
    assert np.isfinite(np.delete(masked.ravel(), np.flatnonzero(np.isnan(holed)))).all()
    # The plane of the finite heights alone, by least squares here.
    y, x = np.nonzero(np.isfinite(holed))
    a = np.column_stack([np.ones_like(x), x, y]).astype(float)
    coefficients = np.linalg.lstsq(a, holed[y, x], rcond=None)[0]
    residual = holed[y, x] - a @ coefficients
    got = masked[y, x]
    step = np.ptp(heights[np.isfinite(holed)]) / 65535
    assert np.abs((got - got.mean()) - (residual - residual.mean())).max() < 1.5 * step
    # The spike levelled as it is tilts the rest by far more.
    spiked_rest = stm2bmp.level(spiked, "plane")[y, x]
    assert np.abs((spiked_rest - spiked_rest.mean()) - (residual - residual.mean())).max() > 100 * step


def test_a_scan_levels_to_a_scan_and_an_array_to_an_array(data):
    scan = stm2bmp.read(os.path.join(data, "nanonis_160.sxm"))
    levelled = stm2bmp.level(scan, "poly:2")
    assert isinstance(levelled, stm2bmp.Scan) and levelled.levelling == "poly:2"
    assert stm2bmp.level(scan, "auto").levelling == "plane (auto)"
    assert levelled.unit == scan.unit and levelled.size == scan.size and levelled.meta == scan.meta
    assert scan.levelling is None and isinstance(stm2bmp.level(scan.heights), np.ndarray)


def test_level_leaves_its_input_alone_and_runs_beside_other_threads():
    heights = tilted(400, 500)
    before = heights.copy()
    results = [None] * 4
    threads = [threading.Thread(target=lambda i=i: results.__setitem__(i, stm2bmp.level(heights, "rows")))
               for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert np.array_equal(heights, before)
    for r in results[1:]:
        assert np.array_equal(r, results[0])


def command_line_refusal(run, folder, *args):
    status, _, err = run(folder, *args)
    assert status == 2
    line = err.splitlines()[0]
    assert line.startswith("stm2bmp: ")
    return line[len("stm2bmp: "):]  # the program's name is no part of an exception


def test_refused_options_raise_value_error_with_the_command_lines_message(run, tmp_path):
    for kind, call, args in [
        ("level", lambda: stm2bmp.level(tilted(), "bumpy"), ["--level", "bumpy"]),
        ("degree", lambda: stm2bmp.level(tilted(), "poly:9"), ["--level", "poly:9"]),
        ("greys", lambda: stm2bmp.picture(tilted(), tmp_path / "x.png", greys="clip:70"), ["--greys", "clip:70"]),
        ("palette", lambda: stm2bmp.picture(tilted(), tmp_path / "x.png", palette="pink"), ["--palette", "pink"]),
        ("format", lambda: stm2bmp.picture(tilted(), tmp_path / "x.png", format="tiff"), ["--format", "tiff"]),
    ]:
        with pytest.raises(ValueError) as refused:
            call()
        assert str(refused.value) == command_line_refusal(run, tmp_path, *args, "x.sxm", "f"), kind


def test_files_raise_os_error_and_other_files_value_error(data, run, tmp_path):
    with pytest.raises(OSError) as missing:
        stm2bmp.read(tmp_path / "none.sxm")
    status, _, err = run(tmp_path, "none.sxm", "f")
    assert "none.sxm" in str(missing.value) and "No such file" in str(missing.value)
    shutil.copy(os.path.join(data, "nanonis_spectrum.dat"), tmp_path)
    with pytest.raises(ValueError, match="spectrum"):
        stm2bmp.read(tmp_path / "nanonis_spectrum.dat")
    with pytest.raises(ValueError, match="no channel named 'Phase'"):
        stm2bmp.read(os.path.join(data, "nanonis_160.sxm"), channel="Phase")
    with pytest.raises(OSError):
        stm2bmp.picture(tilted(), tmp_path / "no" / "such" / "folder.png")
    with pytest.raises(ValueError):
        stm2bmp.level(np.zeros(10))
    with pytest.raises(ValueError):
        stm2bmp.level(np.full((4, 4), np.nan))
    with pytest.raises(ValueError, match="size="):
        stm2bmp.picture(tilted(), tmp_path / "bar.png", scale_bar=True)
